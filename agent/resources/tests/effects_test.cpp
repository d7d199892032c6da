// The effect compositions of Builtin/ and Compositions/, one test case per
// file: each loads, is an image filter with a display name, renders the test
// pattern at 1280 x 720 on llvmpipe without a GL error, changes the picture
// against "Normal", every input a user sets changes it again, and its
// thumbnail through the wrapper shows it. Beside
// them: "Normal" and the thumbnail wrapper "minicomp", and the contact sheet
// of every effect on the test pattern.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EffectHarness.h"
#include "engine/LVQuickTimePluginPlugIn.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"
#include "gl/Objects.h"
#include "gl/testing/ColorTarget.h"
#include "gl/testing/GLTestEnv.h"
#include "graph/CompositionRepository.h"
#include "media/PixelFormat.h"
#include "ui/EffectPickerController.h"

using effects::EffectFile;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// "Normal" gives the picture back exactly, and renders are deterministic, so
// an effect that truly does something differs by far more than rounding.
// 3 of 255 on average over the whole picture is a visible change: a tenth
// of the picture moved by 30 levels, or a tone change of the whole of it.
constexpr double kEffectMargin = 3.0;
// A user's input moved from its default to the end of its range: smaller
// changes count (a radius, a strength), but at least a few percent of the
// picture by a clearly visible step, not one level of rounding here and there.
constexpr double kInputMargin = 0.5;

std::string normalPath() { return effects::resourceFolder() + "/Normal.qtz"; }
std::string minicompPath() { return effects::resourceFolder() + "/minicomp.qtz"; }

// The inputs a user sets: those that are not the protocol's (but for the
// position) and not of a type without a control of this kind.
bool userSets(const graph::PortInfo& info) {
    if (info.key == "_protocolInput_X" || info.key == "_protocolInput_Y") return true;
    if (info.key.rfind("_protocolInput_", 0) == 0) return false;
    switch (info.type) {
        case graph::PortType::Boolean:
        case graph::PortType::Index:
        case graph::PortType::Number:
        case graph::PortType::Color: return true;
        default: return false;
    }
}

// A value away from the input's default: the top of its range (the bottom
// when the default is the top), the other truth value, the opposite colour.
foundation::Value awayFromDefault(const graph::PortInfo& info) {
    const std::optional<graph::PortValue> def = graph::defaultForPort(info);
    const foundation::Value d = def ? def->value() : foundation::Value();
    switch (info.type) {
        case graph::PortType::Boolean: return foundation::Value(!d.toBool());
        case graph::PortType::Color: {
            // The opposite colour; a mid grey is its own opposite, so it
            // gets pure red instead.
            double rgb[3], apart = 0;
            for (std::size_t i = 0; i < 3; ++i) {
                rgb[i] = 1.0 - d.at(i).toReal();
                apart = std::max(apart, std::abs(rgb[i] - d.at(i).toReal()));
            }
            if (apart < 0.3) rgb[0] = 1, rgb[1] = 0, rgb[2] = 0;
            return foundation::Value(foundation::Array{foundation::Value(rgb[0]), foundation::Value(rgb[1]),
                                                       foundation::Value(rgb[2]), foundation::Value(1.0)});
        }
        default: {
            const double top = info.maximum.value_or(1.0), bottom = info.minimum.value_or(0.0);
            return foundation::Value(d.toReal() >= top ? bottom : top);
        }
    }
}

// A context current on this thread and a 1280 x 720 framebuffer bound.
struct GLFixture {
    std::unique_ptr<gl::GLContext> context;
    gltest::ColorTarget target;
    void bind(int w, int h) {
        target = gltest::ColorTarget::make(*context, w, h);
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
};

#define EFFECTS_GL_FIXTURE(var, w, h)                 \
    GLTEST_MAKE_CONTEXT(var##Context);                \
    ASSERT_TRUE(var##Context->makeCurrent().ok());   \
    GLFixture var{std::move(var##Context), {}};       \
    var.bind(w, h)

foundation::Result<graph::Bitmap> renderFile(gl::GLContext& context, const std::string& path,
                                             const effects::Scene& scene,
                                             const std::vector<std::pair<std::string, foundation::Value>>& inputs = {}) {
    auto renderer = graph::Renderer::create(context, path);
    if (!renderer) return renderer.error();
    for (const auto& [key, value] : inputs)
        if (!(*renderer)->setValueForInputKey(value, key))
            return foundation::Error{"the input " + key + " refuses " + value.description()};
    return effects::runScene(**renderer, scene);
}

bool writePng(const graph::Bitmap& b, const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(b.width);
    image.height = png_uint_32(b.height);
    image.format = PNG_FORMAT_BGRA;
    return png_image_write_to_file(&image, path.c_str(), 0, b.bytes.data(), png_int_32(b.bytesPerRow), nullptr) != 0;
}

class EffectFileTest : public ::testing::TestWithParam<EffectFile> {};

// A picture or a movie whose frames' top half is red and bottom half blue,
// as the movie framework would open it, for the media effect.
class TwoTone final : public media::MoviePlayer {
public:
    TwoTone(int width, int height, bool movie) {
        mInfo.width = width;
        mInfo.height = height;
        mInfo.duration = media::Time::make(movie ? 600 : 0, media::kMovieTimeScale);
        if (movie) mFrame = *frameAtTime({}, 0, 0);
    }
    const media::MovieInfo& info() const override { return mInfo; }
    void play() override {}
    void stop() override {}
    double rate() const override { return 0; }
    void setLoops(bool) override {}
    bool loops() const override { return false; }
    void setMuted(bool) override {}
    bool muted() const override { return false; }
    media::Time currentTime() const override { return media::Time::make(0, media::kMovieTimeScale); }
    void setCurrentTime(media::Time) override {}
    void gotoBeginning() override {}
    foundation::Result<media::MovieFrame> frameAtTime(media::Time, int width, int height) override {
        if (width == 0 || height == 0) width = mInfo.width, height = mInfo.height;
        auto buffer = media::PixelBuffer::create(std::uint32_t(width), std::uint32_t(height), media::kPixelFormatBGRA);
        if (!buffer) return buffer.error();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = (*buffer)->writableBaseAddress() + std::size_t(y) * (*buffer)->bytesPerRow() + x * 4;
                const bool top = y < height / 2;
                p[0] = top ? 0 : 255;
                p[1] = 0;
                p[2] = top ? 255 : 0;
                p[3] = 255;
            }
        return media::MovieFrame(std::move(*buffer));
    }
    media::MovieFrame currentFrame() const override { return mFrame; }

private:
    media::MovieInfo mInfo;
    media::MovieFrame mFrame;
};

// The media effect's patch opens "<w>x<h>.still" files as two-tone stills
// and "<w>x<h>.movie" files as two-tone movies.
class MediaPatchEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // The patch's main-thread calls go to the test thread's loop.
        (void)foundation::RunLoop::main();
        auto registered = LVQuickTimePluginPlugIn::registerPatchClass(
            [](const std::string& path) -> foundation::Result<std::unique_ptr<media::MoviePlayer>> {
                int w = 0, h = 0;
                const std::filesystem::path file(path);
                const std::string kind = file.extension().string();
                if (std::sscanf(file.stem().string().c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 ||
                    (kind != ".still" && kind != ".movie"))
                    return foundation::Error{"not a two-tone file: " + path};
                return std::unique_ptr<media::MoviePlayer>(std::make_unique<TwoTone>(w, h, kind == ".movie"));
            });
        ASSERT_TRUE(registered) << registered.message();
    }
};

[[maybe_unused]] ::testing::Environment* const kMediaPatchEnvironment =
    ::testing::AddGlobalTestEnvironment(new MediaPatchEnvironment);

}  // namespace

TEST_P(EffectFileTest, LoadsRendersAndChangesThePicture) {
    const EffectFile& file = GetParam();
    auto composition = graph::Composition::loadFile(file.path);
    ASSERT_TRUE(composition) << composition.message();
    const graph::Composition& c = **composition;
    EXPECT_TRUE(c.conformsToProtocol(graph::kProtocolImageFilter));
    ASSERT_NE(c.inputInfo(graph::kProtocolInputImage), nullptr);
    EXPECT_EQ(c.inputInfo(graph::kProtocolInputImage)->type, graph::PortType::Image);
    ASSERT_NE(c.outputInfo(graph::kProtocolOutputImage), nullptr);
    EXPECT_EQ(c.outputInfo(graph::kProtocolOutputImage)->type, graph::PortType::Image);
    EXPECT_FALSE(c.name().empty()) << "no display name";

    // The built-in folder registers it under "/" and its file name.
    if (file.folder == "Builtin") {
        graph::CompositionRepository repository;
        auto added = repository.addComposition("/" + file.stem, file.path);
        ASSERT_TRUE(added) << added.message();
        EXPECT_EQ((*added)->identifier(), "/" + file.stem);
        EXPECT_EQ((*added)->filePath(), file.path);
        EXPECT_EQ(repository
                      .compositionsWithProtocolAndAttributes(graph::kProtocolImageFilter,
                                                             {{std::string(graph::kAttributeBuiltIn), true}})
                      .size(),
                  1u);
    }

    EFFECTS_GL_FIXTURE(gl, kWidth, kHeight);
    const effects::Scene scene = effects::Scene::make(kWidth, kHeight);
    auto normal = renderFile(*gl.context, normalPath(), scene);
    ASSERT_TRUE(normal) << normal.message();
    auto shown = renderFile(*gl.context, file.path, scene);
    ASSERT_TRUE(shown) << shown.message();
    ASSERT_EQ(shown->width, kWidth);
    ASSERT_EQ(shown->height, kHeight);
    const double againstNormal = effects::meanAbsoluteDifference(*shown, *normal);
    EXPECT_GT(againstNormal, kEffectMargin) << "the effect leaves the picture nearly as it is";

    for (const std::string& key : c.inputKeys()) {
        const graph::PortInfo& info = *c.inputInfo(key);
        if (!userSets(info)) continue;
        SCOPED_TRACE("input " + key);
        EXPECT_FALSE(info.name.empty()) << "a user's input has a display name";
        if (info.type == graph::PortType::Number || info.type == graph::PortType::Index) {
            ASSERT_TRUE(info.minimum && info.maximum) << "a number a user sets has a range";
            EXPECT_LT(*info.minimum, *info.maximum);
        }
        const foundation::Value away = awayFromDefault(info);
        auto changed = renderFile(*gl.context, file.path, scene, {{key, away}});
        ASSERT_TRUE(changed) << changed.message();
        EXPECT_GT(effects::meanAbsoluteDifference(*changed, *shown), kInputMargin)
            << "setting it to " << away.description() << " leaves the picture as it is";
    }
}

// The effects pane shows each effect as a 128 x 96 thumbnail through the
// wrapper: the effect works at that size too (sizes of its own inside,
// reduced passes, positions) and the thumbnail shows it.
TEST_P(EffectFileTest, ShowsInItsThumbnail) {
    constexpr int kW = 128, kH = 96;
    EFFECTS_GL_FIXTURE(gl, kW, kH);
    auto r = graph::Renderer::create(*gl.context, minicompPath());
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(GetParam().path), "compositionLocation"));
    const effects::Scene scene = effects::Scene::make(kW, kH);
    for (int frame = 0; frame <= scene.movedFrames; ++frame) {
        ASSERT_TRUE((*r)->setValueForInputKey(frame < scene.movedFrames ? scene.moved : scene.still, "inputImage"));
        ASSERT_TRUE((*r)->renderAtTime(frame / 30.0)) << "frame " << frame;
        ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << "frame " << frame;
    }
    graph::Bitmap thumbnail;
    thumbnail.width = kW;
    thumbnail.height = kH;
    thumbnail.bytesPerRow = kW * 4;
    thumbnail.bytes.resize(thumbnail.bytesPerRow * kH);
    glReadPixels(0, 0, kW, kH, GL_BGRA, GL_UNSIGNED_BYTE, thumbnail.bytes.data());
    // Rows come bottom-up; the picture is compared the same way round.
    graph::Bitmap picture = effects::testPattern(kW, kH);
    for (int y = 0; y < kH / 2; ++y)
        std::swap_ranges(picture.bytes.begin() + y * picture.bytesPerRow,
                         picture.bytes.begin() + (y + 1) * picture.bytesPerRow,
                         picture.bytes.begin() + (kH - 1 - y) * picture.bytesPerRow);
    EXPECT_GT(effects::meanAbsoluteDifference(thumbnail, picture), kEffectMargin)
        << "the thumbnail shows the picture nearly as it is";
}

INSTANTIATE_TEST_SUITE_P(Effects, EffectFileTest, ::testing::ValuesIn(effects::effectFiles()),
                         [](const ::testing::TestParamInfo<EffectFile>& info) { return info.param.caseName(); });
// Before the first effect file exists there are no cases at all.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EffectFileTest);

// The catalogue's keys (the effects of the order list that are not face
// effects): each has its file, so a lost effect fails here and not in a
// user's effects pane.
TEST(EffectCatalogue, EveryKeyHasItsFile) {
    const std::vector<std::string>& faces = ui::faceEffectNames();
    std::size_t keys = 0;
    for (const std::string& key : ui::makerOrderList()) {
        if (std::find(faces.begin(), faces.end(), key) != faces.end()) continue;
        ++keys;
        const std::string path = key.front() == '/' ? effects::resourceFolder() + "/Builtin" + key + ".qtz"
                                                    : effects::resourceFolder() + "/Compositions/" + key + ".qtz";
        EXPECT_TRUE(std::filesystem::exists(path)) << key << ": no " << path;
    }
    EXPECT_EQ(keys, 48u) << "the order list's effects besides the face effects";
}

// The media effect with a picture or a movie: it fills the frame with its
// shape kept (bars beside a 4:3 one, above and below a 2:1 one), upright,
// and the camera picture is gone; the same path again, emptied, brings the
// camera picture with the card back. The movie's rows are padded in memory
// (300 pixels do not fill a whole number of 64-byte blocks).
TEST(ShareMediaComposition, ShowsThePictureFittedAndUpright) {
    struct Case {
        int width, height;
        const char* kind;
        int barX, barY;  // the black margins in a 1280 x 720 frame
    };
    foundation::test::TempDir dir;
    EFFECTS_GL_FIXTURE(gl, kWidth, kHeight);
    const std::string path = effects::resourceFolder() + "/Compositions/Share Media.qtz";
    const graph::Image camera = graph::Image::fromBitmap(effects::testPattern(kWidth, kHeight));
    for (const Case& c : {Case{400, 300, ".still", 160, 0}, Case{800, 400, ".still", 0, 40},
                          Case{300, 225, ".movie", 160, 0}, Case{300, 100, ".movie", 0, 147}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + c.kind);
        const std::string picture =
            dir.path() + "/" + std::to_string(c.width) + "x" + std::to_string(c.height) + c.kind;
        std::ofstream(picture) << "still";
        auto renderer = graph::Renderer::create(*gl.context, path);
        ASSERT_TRUE(renderer) << renderer.message();
        graph::Renderer& r = **renderer;
        ASSERT_TRUE(r.setValueForInputKey(camera, graph::kProtocolInputImage));
        ASSERT_TRUE(r.setValueForInputKey(foundation::Value(picture), "moviePath"));
        ASSERT_TRUE(r.setValueForInputKey(foundation::Value("0"), "moviePathRef"));
        // The file opens on the patch's own thread; frames go on meanwhile.
        double t = 0;
        graph::Bitmap shown;
        const auto centre = [&](const graph::Bitmap& b, int x, int y) {
            const std::uint8_t* p = b.bytes.data() + std::size_t(y) * b.bytesPerRow + std::size_t(x) * 4;
            return std::array<int, 3>{p[0], p[1], p[2]};
        };
        ASSERT_TRUE(foundation::test::waitUntil([&] {
            if (!r.renderAtTime(t += 1 / 30.0)) return false;
            auto pixels = r.valueForOutputKey(graph::kProtocolOutputImage).image().readPixels();
            if (!pixels) return false;
            shown = std::move(*pixels);
            return centre(shown, kWidth / 2, kHeight / 4) == std::array<int, 3>{0, 0, 255};
        })) << "the picture never showed";
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        // Top red, bottom blue, the bars black, the picture's edges where the fit puts them.
        EXPECT_EQ(centre(shown, kWidth / 2, kHeight * 3 / 4), (std::array<int, 3>{255, 0, 0}));
        EXPECT_EQ(centre(shown, c.barX + 4, c.barY + 4), (std::array<int, 3>{0, 0, 255}));
        EXPECT_EQ(centre(shown, kWidth - c.barX - 4, kHeight - c.barY - 4), (std::array<int, 3>{255, 0, 0}));
        if (c.barX > 0) {
            EXPECT_EQ(centre(shown, c.barX - 4, kHeight / 4), (std::array<int, 3>{0, 0, 0}));
            EXPECT_EQ(centre(shown, kWidth - c.barX + 4, kHeight * 3 / 4), (std::array<int, 3>{0, 0, 0}));
        }
        if (c.barY > 0) {
            EXPECT_EQ(centre(shown, kWidth / 2, c.barY - 4), (std::array<int, 3>{0, 0, 0}));
            EXPECT_EQ(centre(shown, kWidth / 2, kHeight - c.barY + 4), (std::array<int, 3>{0, 0, 0}));
        }

        // No media: the camera picture again, darkened, with the card.
        ASSERT_TRUE(r.setValueForInputKey(foundation::Value(""), "moviePath"));
        ASSERT_TRUE(r.setValueForInputKey(foundation::Value("1"), "moviePathRef"));
        ASSERT_TRUE(r.renderAtTime(t += 1 / 30.0));
        auto back = r.valueForOutputKey(graph::kProtocolOutputImage).image().readPixels();
        ASSERT_TRUE(back) << back.message();
        auto card = renderFile(*gl.context, path, effects::Scene::make(kWidth, kHeight));
        ASSERT_TRUE(card) << card.message();
        EXPECT_LT(effects::meanAbsoluteDifference(*back, *card), 0.5);
    }
}

TEST(NormalComposition, GivesThePictureBackExactly) {
    auto composition = graph::Composition::loadFile(normalPath());
    ASSERT_TRUE(composition) << composition.message();
    EXPECT_EQ((*composition)->name(), "Normal");
    EXPECT_TRUE((*composition)->conformsToProtocol(graph::kProtocolImageFilter));
    EFFECTS_GL_FIXTURE(gl, kWidth, kHeight);
    const effects::Scene scene = effects::Scene::make(kWidth, kHeight);
    auto shown = renderFile(*gl.context, normalPath(), scene);
    ASSERT_TRUE(shown) << shown.message();
    EXPECT_EQ(effects::meanAbsoluteDifference(*shown, effects::testPattern(kWidth, kHeight)), 0.0);
}

namespace {

// A thumbnail-sized framebuffer and the wrapper loaded on it.
class Minicomp : public ::testing::Test {
protected:
    static constexpr int kW = 128, kH = 96;

    graph::Bitmap drawn() {
        graph::Bitmap b;
        b.width = kW;
        b.height = kH;
        b.bytesPerRow = kW * 4;
        b.bytes.resize(b.bytesPerRow * kH);
        glReadPixels(0, 0, kW, kH, GL_BGRA, GL_UNSIGNED_BYTE, b.bytes.data());
        // GL's rows are bottom-up.
        for (int y = 0; y < kH / 2; ++y)
            std::swap_ranges(b.bytes.begin() + y * b.bytesPerRow, b.bytes.begin() + (y + 1) * b.bytesPerRow,
                             b.bytes.begin() + (kH - 1 - y) * b.bytesPerRow);
        return b;
    }
    graph::Bitmap render(graph::Renderer& r, double t) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        EXPECT_TRUE(r.renderAtTime(t));
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        return drawn();
    }

    foundation::test::TempDir mDir;
};

graph::Bitmap inverted(graph::Bitmap b) {
    for (std::size_t i = 0; i < b.bytes.size(); ++i)
        if (i % 4 != 3) b.bytes[i] = std::uint8_t(255 - b.bytes[i]);
    return b;
}

}  // namespace

TEST_F(Minicomp, DrawsTheEffectOfItsLocationOrElseThePicture) {
    // An effect of the test's own, so that what the wrapper draws is known.
    std::ofstream(mDir.path() + "/invert.qtz") << R"(<plist version="1.0"><dict>
      <key>attributes</key><dict><key>name</key><string>Invert</string>
        <key>protocols</key><array><string>graph.protocol.imageFilter</string></array></dict>
      <key>inputs</key><array><dict><key>key</key><string>_protocolInput_Image</string><key>type</key><string>Image</string>
        <key>connect</key><string>f.inputImage</string></dict></array>
      <key>outputs</key><array><dict><key>key</key><string>_protocolOutput_Image</string><key>type</key><string>Image</string>
        <key>from</key><string>f.outputImage</string></dict></array>
      <key>nodes</key><array><dict><key>id</key><string>f</string><key>class</key><string>GLSLFilter</string>
        <key>settings</key><dict><key>fragmentSource</key><string>#version 120
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect inputImage;
void main() { vec4 c = texture2DRect(inputImage, gl_TexCoord[0].st); gl_FragColor = vec4(1.0 - c.rgb, 1.0); }
</string><key>inputs</key><array><dict><key>key</key><string>inputImage</string><key>type</key><string>Image</string></dict></array>
        </dict></dict></array></dict></plist>)";
    EFFECTS_GL_FIXTURE(gl, kW, kH);
    auto r = graph::Renderer::create(*gl.context, minicompPath());
    ASSERT_TRUE(r) << r.message();
    const graph::Bitmap picture = effects::testPattern(kW, kH);
    ASSERT_TRUE((*r)->setValueForInputKey(graph::Image::fromBitmap(picture), "inputImage"));

    struct Case {
        std::string location;
        graph::Bitmap expected;
    };
    const Case cases[] = {
        {"", picture},                                  // nothing named: the picture itself
        {mDir.path() + "/invert.qtz", inverted(picture)},  // the effect's picture, filling the thumbnail
        {normalPath(), picture},
        {mDir.path() + "/missing.qtz", picture},  // a file that does not load
        {mDir.path() + "/invert.qtz", inverted(picture)},
        {"", picture},  // unloaded again
    };
    double t = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("compositionLocation \"" + c.location + "\"");
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(c.location), "compositionLocation"));
        const graph::Bitmap thumbnail = render(**r, t += 1);
        EXPECT_LT(effects::meanAbsoluteDifference(thumbnail, c.expected), 0.5);
    }
}

// Every effect on the test pattern, Normal first, then in file-name order,
// scaled into a sheet of 7 columns (the file names in the log, in order).
TEST(EffectContactSheet, WritesEveryEffect) {
    constexpr int kCellW = 160, kCellH = 90, kColumns = 7;
    std::vector<EffectFile> files = effects::effectFiles();
    files.insert(files.begin(), EffectFile{normalPath(), "", "Normal"});
    const int rows = int((files.size() + kColumns - 1) / kColumns);
    graph::Bitmap sheet;
    sheet.width = kColumns * kCellW;
    sheet.height = rows * kCellH;
    sheet.bytesPerRow = std::size_t(sheet.width) * 4;
    sheet.bytes.assign(sheet.bytesPerRow * std::size_t(sheet.height), 0);

    EFFECTS_GL_FIXTURE(gl, kWidth, kHeight);
    const effects::Scene scene = effects::Scene::make(kWidth, kHeight);
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto shown = renderFile(*gl.context, files[i].path, scene);
        EXPECT_TRUE(shown) << files[i].stem << ": " << shown.message();
        std::printf("contact sheet %zu (row %zu, column %zu): %s\n", i, i / kColumns, i % kColumns,
                    files[i].stem.c_str());
        if (shown)
            effects::pasteScaled(*shown, sheet, int(i % kColumns) * kCellW, int(i / kColumns) * kCellH, kCellW,
                                 kCellH);
    }
    const std::string path = std::string(TEST_BINARY_DIR) + "/effects-contact-sheet.png";
    ASSERT_TRUE(writePng(sheet, path)) << path;
    std::printf("contact sheet: %s\n", path.c_str());
    EXPECT_GT(std::filesystem::file_size(path), 0u);
}
