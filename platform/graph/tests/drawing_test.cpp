// The drawing patches on llvmpipe: GLSL filters, billboards under the
// caller's model-view, render-in-image, clear, blend, transforms.
#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>

#include "GLTestSupport.h"
#include "GraphTestSupport.h"
#include "graph/Renderer.h"

using namespace graph;
using namespace graphtest;

namespace {

std::string input(const std::string& key, const std::string& type, const std::string& extra = "") {
    return "<dict>" + str("key", key) + str("type", type) + extra + "</dict>";
}

std::string connectTo(const std::string& target) {
    return "<key>connect</key><string>" + target + "</string>";
}

std::string output(const std::string& key, const std::string& type, const std::string& from) {
    return "<dict>" + str("key", key) + str("type", type) + str("from", from) + "</dict>";
}

// 3 x 2 pixels, all different, so that a mirrored or turned result shows.
const std::vector<std::uint32_t> kKnown = {0xFF102030, 0xFF405060, 0xFF708090,
                                           0xFFA0B0C0, 0xFFD0E0F0, 0xFF00FF7F};

std::vector<std::uint32_t> inverted(const std::vector<std::uint32_t>& argb) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t p : argb) out.push_back((p & 0xFF000000u) | (~p & 0x00FFFFFFu));
    return out;
}

// A filter inverting its "inputImage", shown by a billboard filling the
// viewport, the filter's result also published as "result".
std::string invertComposition(const std::string& filterSettings) {
    return "<key>inputs</key><array>" + input("picture", "Image", connectTo("invert.inputImage")) + "</array>" +
           "<key>outputs</key><array>" + output("result", "Image", "invert.outputImage") + "</array>" +
           nodes(node("invert", "GLSLFilter",
                      "<key>settings</key><dict>" + filterSettings +
                          "<key>inputs</key><array>" + input("inputImage", "Image") + "</array></dict>") +
                 node("show", "Billboard", "<key>inputs</key><dict><key>inputBlending</key><integer>0</integer></dict>")) +
           connections(connection("invert.outputImage", "show.inputImage"));
}

}  // namespace

TEST(GLSLFilter, InvertsAKnownImage) {
    GRAPHTEST_MAKE_CONTEXT(context);
    TempDir dir;
    // The same inversion with a rectangle sampler inline and a 2D sampler in
    // a file next to the composition (so the pixels are uploaded as a 2D texture).
    dir.write("invert.frag",
              "#version 120\nuniform sampler2D inputImage;\nvoid main() {\n"
              "  vec4 c = texture2D(inputImage, gl_TexCoord[0].st);\n"
              "  gl_FragColor = vec4(vec3(c.a) - c.rgb, c.a);\n}\n");
    const std::string variants[] = {
        "<key>fragmentSource</key><string>#version 120\n#extension GL_ARB_texture_rectangle : enable\n"
        "uniform sampler2DRect inputImage;\nvoid main() {\n"
        "  vec4 c = texture2DRect(inputImage, gl_TexCoord[0].st);\n"
        "  gl_FragColor = vec4(vec3(c.a) - c.rgb, c.a);\n}\n</string>",
        str("fragmentFile", "invert.frag"),
    };
    for (const std::string& settings : variants) {
        SCOPED_TRACE(settings.substr(0, 40));
        std::string path = dir.write("invert.qtz", plistXml(invertComposition(settings)));
        auto r = Renderer::create(*context, path);
        ASSERT_TRUE(r) << r.message();
        Image picture = imageOf(3, 2, kKnown);
        ASSERT_TRUE((*r)->setValueForInputKey(picture, "picture"));
        Framebuffer fb(*context, 3, 2);
        ASSERT_TRUE(fb.complete());
        fb.bind();
        ASSERT_TRUE((*r)->renderAtTime(0));
        std::vector<std::uint32_t> drawn;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) drawn.push_back(fb.pixel(x, y));
        EXPECT_EQ(drawn, inverted(kKnown));

        // The published result reads back upright, at the input's size.
        Image result = (*r)->valueForOutputKey("result").image();
        ASSERT_FALSE(result.isNull());
        EXPECT_EQ(result.width(), 3);
        EXPECT_EQ(result.height(), 2);
        auto pixels = result.readPixels();
        ASSERT_TRUE(pixels) << pixels.message();
        EXPECT_EQ(argbOf(*pixels), inverted(kKnown));
        fb.unbind();
    }
}

TEST(GLSLFilter, UniformsFromPortsAndSizes) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // A generator: no image, a colour and a number as uniforms, its own size.
    auto c = compose(
        "<key>outputs</key><array>" + output("result", "Image", "gen.outputImage") + "</array>" +
        nodes(node("gen", "GLSLFilter",
                   "<key>settings</key><dict><key>fragmentSource</key><string>#version 120\n"
                   "uniform vec4 tint; uniform float gain; uniform vec2 outputSize;\n"
                   "void main() { gl_FragColor = vec4(tint.rgb * gain, outputSize.x == 5.0 ? 1.0 : 0.0); }\n"
                   "</string><key>inputs</key><array>" +
                       input("tint", "Color") + input("gain", "Number", "<key>max</key><real>0.5</real>") +
                       "</array></dict><key>inputs</key><dict><key>outputWidth</key><integer>5</integer>"
                       "<key>outputHeight</key><integer>3</integer><key>gain</key><real>4</real>"
                       "<key>tint</key><array><real>1</real><real>0.5</real><real>0</real></array></dict>")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE((*r)->renderAtTime(0));
    Image result = (*r)->valueForOutputKey("result").image();
    ASSERT_EQ(result.width(), 5);
    ASSERT_EQ(result.height(), 3);
    auto pixels = result.readPixels();
    ASSERT_TRUE(pixels) << pixels.message();
    // gain clamped to 0.5: (0.5, 0.25, 0), alpha 1 from the size check.
    for (std::uint32_t p : argbOf(*pixels)) {
        EXPECT_EQ(p >> 24, 0xFFu);
        EXPECT_NEAR(double((p >> 16) & 0xFF), 127.5, 1);
        EXPECT_NEAR(double((p >> 8) & 0xFF), 63.75, 1);
        EXPECT_EQ(p & 0xFF, 0u);
    }
}

TEST(GLSLFilter, RunsTheFirstVariantWhoseInputsHoldTheirValues) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // One pixel whose colour says which program ran: red for ONLY_A, green
    // (with b's uniform in blue) for BOTH, and the program as written shows a.
    const std::string program =
        "#version 120\nuniform float a; uniform bool b;\nvoid main() {\n"
        "#if defined(BOTH)\n  gl_FragColor = vec4(0.0, 1.0, b ? 1.0 : 0.0, 1.0);\n"
        "#elif defined(ONLY_A)\n  gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0);\n"
        "#else\n  gl_FragColor = vec4(0.0, 0.0, a, 1.0);\n#endif\n}\n";
    auto c = compose(
        "<key>inputs</key><array>" + input("a", "Number", connectTo("gen.a")) +
        input("b", "Boolean", connectTo("gen.b")) + "</array>" +
        "<key>outputs</key><array>" + output("result", "Image", "gen.outputImage") + "</array>" +
        nodes(node("gen", "GLSLFilter",
                   "<key>settings</key><dict><key>fragmentSource</key><string>" + program +
                       "</string><key>inputs</key><array>" + input("a", "Number") + input("b", "Boolean") +
                       "</array><key>variants</key><array>"
                       "<dict><key>define</key><string>BOTH</string><key>when</key><dict>"
                       "<key>a</key><real>0</real><key>b</key><true/></dict></dict>"
                       "<dict><key>define</key><string>ONLY_A</string><key>when</key><dict>"
                       "<key>a</key><integer>0</integer></dict></dict>"
                       "</array></dict><key>inputs</key><dict><key>outputWidth</key><integer>1</integer>"
                       "<key>outputHeight</key><integer>1</integer></dict>")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    struct Case {
        double a;
        bool b;
        std::uint32_t argb;
    };
    // In this order, so that each change of program is seen both ways.
    const Case cases[] = {
        {0.0, false, 0xFFFF0000u},  // ONLY_A
        {0.0, true, 0xFF00FFFFu},   // BOTH, listed first, with b's uniform set
        {1.0, true, 0xFF0000FFu},   // neither: the program as written, with a's uniform
        {0.0, true, 0xFF00FFFFu},
        {1.0, false, 0xFF0000FFu},
        {0.0, false, 0xFFFF0000u},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.a) + (k.b ? " true" : " false"));
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(k.a), "a"));
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(k.b), "b"));
        ASSERT_TRUE((*r)->renderAtTime(0));
        auto pixels = (*r)->valueForOutputKey("result").image().readPixels();
        ASSERT_TRUE(pixels) << pixels.message();
        ASSERT_EQ(argbOf(*pixels).size(), 1u);
        EXPECT_EQ(argbOf(*pixels)[0], k.argb);
    }
}

// A pass-through variant gives the input's image itself while its inputs
// hold their values and the output keeps the image's size; otherwise the
// program runs (here an inversion that ignores "amount", so any pass shows).
TEST(GLSLFilter, APassThroughVariantGivesTheImageItselfAtItsSize) {
    GRAPHTEST_MAKE_CONTEXT(context);
    auto c = compose(
        "<key>inputs</key><array>" + input("picture", "Image", connectTo("invert.inputImage")) +
        input("amount", "Number", connectTo("invert.amount")) +
        input("size", "Index",
              "<key>connect</key><array><string>invert.outputWidth</string><string>invert.outputHeight</string>"
              "</array>") +
        "</array>" +
        "<key>outputs</key><array>" + output("result", "Image", "invert.outputImage") + "</array>" +
        nodes(node("invert", "GLSLFilter",
                   "<key>settings</key><dict><key>fragmentSource</key><string>#version 120\n"
                   "#extension GL_ARB_texture_rectangle : enable\nuniform sampler2DRect inputImage;\n"
                   "uniform float amount;\nvoid main() {\n"
                   "  vec4 c = texture2DRect(inputImage, gl_TexCoord[0].st);\n"
                   "  gl_FragColor = vec4(vec3(c.a) - c.rgb, c.a);\n}\n</string><key>inputs</key><array>" +
                       input("inputImage", "Image") + input("amount", "Number") +
                       "</array><key>variants</key><array><dict><key>passThrough</key><string>inputImage</string>"
                       "<key>when</key><dict><key>amount</key><real>0</real></dict></dict></array></dict>")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    const Image picture = imageOf(3, 2, kKnown);
    ASSERT_TRUE((*r)->setValueForInputKey(picture, "picture"));
    struct Case {
        double amount;
        int size;  // output width and height; 0: the image's
        bool passed;
    };
    // In this order, so that each change is seen both ways.
    const Case cases[] = {{0, 0, true}, {1, 0, false}, {0, 0, true}, {0, 1, false}, {0, 0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.amount) + " size " + std::to_string(k.size));
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(k.amount), "amount"));
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(k.size), "size"));
        ASSERT_TRUE((*r)->renderAtTime(0));
        const Image result = (*r)->valueForOutputKey("result").image();
        ASSERT_FALSE(result.isNull());
        auto pixels = result.readPixels();
        ASSERT_TRUE(pixels) << pixels.message();
        if (k.passed) {
            EXPECT_EQ(argbOf(*pixels), kKnown);
        } else if (k.size) {
            // The program made an image of the size asked for.
            EXPECT_EQ(result.width(), k.size);
            EXPECT_EQ(result.height(), k.size);
        } else {
            EXPECT_EQ(argbOf(*pixels), inverted(kKnown));
        }
    }
}

// "nearestWhenAligned": an image as large as the output is read unfiltered,
// so a read on the edge between two of its pixels gives one of them; a
// smaller image, stretched over the output, stays filtered.
TEST(GLSLFilter, NearestWhenAlignedReadsOnlyOutputSizedImagesUnfiltered) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // Columns alternately black and white: "large" 8 x 2 (the output's
    // size), "small" 4 x 2.
    auto columns = [](int w) {
        std::vector<std::uint32_t> px;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < w; ++x) px.push_back(x % 2 ? 0xFFFFFFFFu : 0xFF000000u);
        return px;
    };
    // Red: "large" half a pixel to the right, on the edge to the next
    // column; green: "small" where the output pixel falls on it.
    const std::string program =
        "#version 120\n#extension GL_ARB_texture_rectangle : enable\n"
        "uniform sampler2DRect large;\nuniform sampler2DRect small;\n"
        "void main() { gl_FragColor = vec4(texture2DRect(large, gl_TexCoord[0].st + vec2(0.5, 0.0)).r,\n"
        "                                  texture2DRect(small, gl_TexCoord[1].st).g, 0.0, 1.0); }\n";
    auto filterWith = [&](const std::string& setting) {
        return compose("<key>inputs</key><array>" + input("large", "Image", connectTo("fx.large")) +
                       input("small", "Image", connectTo("fx.small")) + "</array>" + "<key>outputs</key><array>" +
                       output("result", "Image", "fx.outputImage") + "</array>" +
                       nodes(node("fx", "GLSLFilter",
                                  "<key>settings</key><dict>" + str("fragmentSource", program) + setting +
                                      "<key>inputs</key><array>" + input("large", "Image") + input("small", "Image") +
                                      "</array></dict>")));
    };
    struct Case {
        const char* setting;
        bool largeUnfiltered;
    };
    const Case cases[] = {
        {"", false},
        {"<key>nearestWhenAligned</key><true/>", true},
        {"<key>nearestWhenAligned</key><array><string>large</string></array>", true},
        {"<key>nearestWhenAligned</key><array><string>small</string></array>", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.setting);
        auto c = filterWith(k.setting);
        ASSERT_TRUE(c) << c.message();
        auto r = Renderer::create(*context, *c);
        ASSERT_TRUE(r) << r.message();
        ASSERT_TRUE((*r)->setValueForInputKey(imageOf(8, 2, columns(8)), "large"));
        ASSERT_TRUE((*r)->setValueForInputKey(imageOf(4, 2, columns(4)), "small"));
        ASSERT_TRUE((*r)->renderAtTime(0));
        auto pixels = (*r)->valueForOutputKey("result").image().readPixels();
        ASSERT_TRUE(pixels) << pixels.message();
        ASSERT_EQ(pixels->width, 8);
        for (int x = 0; x < 7; ++x) {
            SCOPED_TRACE(x);
            const std::uint8_t* p = pixels->bytes.data() + 4 * x;  // first row, BGRA
            // Unfiltered, the read on the edge takes the next column (white after black).
            if (k.largeUnfiltered) EXPECT_EQ(p[2], x % 2 ? 0 : 255);
            else EXPECT_NEAR(p[2], 128, 2);
            // Inside its edge pixels, the small image is read between its
            // pixels' centres: a mix whatever the setting names.
            if (x > 0) {
                EXPECT_GT(p[1], 20);
                EXPECT_LT(p[1], 235);
            }
        }
    }
    const std::pair<const char*, const char*> refusals[] = {
        {"<key>nearestWhenAligned</key><integer>1</integer>",
         "the setting \"nearestWhenAligned\" must be a Boolean or an array of image input keys"},
        {"<key>nearestWhenAligned</key><array><string>nowhere</string></array>",
         "\"nearestWhenAligned\": \"nowhere\" is not an image input of the program"},
    };
    for (const auto& [setting, message] : refusals) {
        SCOPED_TRACE(setting);
        auto wrong = filterWith(setting);
        ASSERT_TRUE(wrong) << wrong.message();
        auto refused = Renderer::create(*context, *wrong);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.message().find(message), std::string::npos) << refused.message();
    }
}

TEST(Billboard, DrawsUnderTheCallersRotatedModelView) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // Quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
    std::vector<std::uint32_t> quads;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            quads.push_back(y < 4 ? (x < 4 ? 0xFFFF0000 : 0xFF00FF00) : (x < 4 ? 0xFF0000FF : 0xFFFFFFFF));
    const std::uint32_t red = 0xFFFF0000, green = 0xFF00FF00, blue = 0xFF0000FF, white = 0xFFFFFFFF;
    auto c = compose("<key>inputs</key><array>" + input("picture", "Image", connectTo("show.inputImage")) +
                     "</array>" + nodes(node("show", "Billboard")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE((*r)->setValueForInputKey(imageOf(8, 8, quads), "picture"));
    Framebuffer fb(*context, 64, 64);
    ASSERT_TRUE(fb.complete());

    struct Case {
        double degrees;  // counter-clockwise, about the middle, in pixels
        std::uint32_t topLeft, topRight, bottomLeft, bottomRight;
    };
    const Case cases[] = {
        {0, red, green, blue, white},
        {90, green, white, red, blue},
        {180, white, blue, green, red},
        {270, blue, red, white, green},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.degrees);
        fb.bind();
        graphtest::turnAbout(32, 32, k.degrees);
        ASSERT_TRUE((*r)->renderAtTime(0));
        EXPECT_EQ(fb.pixel(16, 16), k.topLeft);
        EXPECT_EQ(fb.pixel(48, 16), k.topRight);
        EXPECT_EQ(fb.pixel(16, 48), k.bottomLeft);
        EXPECT_EQ(fb.pixel(48, 48), k.bottomRight);
    }
    glLoadIdentity();
}

TEST(RenderInImage, ClearBlendTransformAndDimensions) {
    GRAPHTEST_MAKE_CONTEXT(context);
    auto colorClear = [](const std::string& id, const std::string& rgba) {
        return node(id, "RenderInImage",
                    "<key>inputs</key><dict><key>inputWidth</key><integer>8</integer><key>inputHeight</key>"
                    "<integer>4</integer></dict><key>graph</key><dict>" +
                        nodes(node("c", "Clear", "<key>inputs</key><dict><key>inputColor</key><array>" + rgba +
                                                     "</array></dict>")) +
                        "</dict>");
    };
    auto c = compose(
        "<key>outputs</key><array>" + output("mixed", "Image", "mix.outputImage") +
        output("width", "Index", "size.outputWidth") + output("height", "Index", "size.outputHeight") +
        output("moved", "Image", "shift.outputImage") + "</array>" +
        nodes(colorClear("red", "<real>1</real><real>0</real><real>0</real><real>1</real>") +
              colorClear("blue", "<real>0</real><real>0</real><real>1</real><real>1</real>") +
              node("mix", "Blend", "<key>inputs</key><dict><key>inputAmount</key><real>0.5</real></dict>") +
              node("size", "ImageDimensions") +
              // A sprite 1 unit wide, moved right by half a unit: it covers the right half.
              node("shift", "RenderInImage",
                   "<key>inputs</key><dict><key>inputWidth</key><integer>8</integer><key>inputHeight</key>"
                   "<integer>8</integer></dict><key>graph</key><dict>" +
                       nodes(node("t", "Transform",
                                  "<key>inputs</key><dict><key>inputTranslateX</key><real>0.5</real></dict>"
                                  "<key>graph</key><dict>" +
                                      nodes(node("s", "Sprite",
                                                 "<key>inputs</key><dict><key>inputWidth</key><real>1</real>"
                                                 "<key>inputBlending</key><integer>0</integer></dict>")) +
                                      "</dict>")) +
                       "</dict>")) +
        connections(connection("red.outputImage", "mix.inputImage") +
                    connection("blue.outputImage", "mix.inputBackgroundImage") +
                    connection("red.outputImage", "size.inputImage")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Framebuffer fb(*context, 32, 32);
    fb.bind();
    ASSERT_TRUE((*r)->renderAtTime(0));
    EXPECT_EQ((*r)->valueForOutputKey("width").value(), foundation::Value(8));
    EXPECT_EQ((*r)->valueForOutputKey("height").value(), foundation::Value(4));

    auto mixed = (*r)->valueForOutputKey("mixed").image().readPixels();
    ASSERT_TRUE(mixed) << mixed.message();
    EXPECT_EQ(mixed->width, 8);
    for (std::uint32_t p : argbOf(*mixed)) {
        EXPECT_EQ(p >> 24, 0xFFu);
        EXPECT_NEAR(double((p >> 16) & 0xFF), 127.5, 1);
        EXPECT_EQ((p >> 8) & 0xFF, 0u);
        EXPECT_NEAR(double(p & 0xFF), 127.5, 1);
    }
    auto moved = (*r)->valueForOutputKey("moved").image().readPixels();
    ASSERT_TRUE(moved) << moved.message();
    auto px = argbOf(*moved);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(px[std::size_t(8 * 4 + x)], x < 4 ? 0u : 0xFFFFFFFFu) << x;

    // A second frame renders into a fresh image: the first one, still
    // held here, keeps its pixels.
    Image first = (*r)->valueForOutputKey("mixed").image();
    ASSERT_TRUE((*r)->renderAtTime(1));
    EXPECT_FALSE((*r)->valueForOutputKey("mixed").image() == first);
    EXPECT_EQ(argbOf(*first.readPixels()), argbOf(*mixed));
}

namespace {

// A provider that outputs a texture of its own, as a camera patch does: a
// rectangle texture filled top row first, so flipped.
// swizzled: uploaded the cheap way, the BGRA bytes as they lie with a
// swizzle that swaps red and blue back.
class TextureSourcePatch : public Patch {
public:
    explicit TextureSourcePatch(bool swizzled = false) : Patch(ExecutionMode::Provider), mSwizzled(swizzled) {
        mOut = *addOutputPort(PortInfo{"outputImage", PortType::Image, {}, {}, {}, {}});
    }
    bool execute(ExecutionContext& context, double, const foundation::Value&) override {
        if (!mOut->value().image().isNull()) return true;
        // Top row red, green; bottom row blue, white (BGRA bytes).
        const std::uint8_t rows[] = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255};
        gl::Texture texture = gl::Texture::generate(*context.glContext());
        glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        if (mSwizzled) {
            Image::setBgraSwizzle(GL_TEXTURE_RECTANGLE);
            glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, rows);
        } else {
            glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, 2, 2, 0, GL_BGRA, GL_UNSIGNED_BYTE, rows);
        }
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        mOut->setValue(
            Image::fromTexture(std::move(texture), TextureTarget::Rectangle, 2, 2, true, context, mSwizzled));
        return true;
    }

private:
    bool mSwizzled;
    OutputPort* mOut;
};

}  // namespace

// Either way the texture is stored, the picture shows in its colours and
// reads back as its bytes.
TEST(Billboard, ShowsATextureImageOfAPatchUpright) {
    GRAPHTEST_MAKE_CONTEXT(context);
    ASSERT_TRUE(PatchRegistry::registerClass("TextureSource", [] { return std::make_unique<TextureSourcePatch>(); }));
    ASSERT_TRUE(PatchRegistry::registerClass("SwizzledTextureSource",
                                             [] { return std::make_unique<TextureSourcePatch>(true); }));
    for (const char* source : {"TextureSource", "SwizzledTextureSource"}) {
        SCOPED_TRACE(source);
        auto c = compose("<key>outputs</key><array>" + output("picture", "Image", "source.outputImage") + "</array>" +
                         nodes(node("source", source) + node("show", "Billboard")) +
                         connections(connection("source.outputImage", "show.inputImage")));
        ASSERT_TRUE(c) << c.message();
        auto r = Renderer::create(*context, *c);
        ASSERT_TRUE(r) << r.message();
        Framebuffer fb(*context, 64, 64);
        fb.bind();
        ASSERT_TRUE((*r)->renderAtTime(0));
        EXPECT_EQ(fb.pixel(16, 16), 0xFFFF0000u);
        EXPECT_EQ(fb.pixel(48, 16), 0xFF00FF00u);
        EXPECT_EQ(fb.pixel(16, 48), 0xFF0000FFu);
        EXPECT_EQ(fb.pixel(48, 48), 0xFFFFFFFFu);
        auto pixels = (*r)->valueForOutputKey("picture").image().readPixels();
        ASSERT_TRUE(pixels) << pixels.message();
        EXPECT_EQ(argbOf(*pixels), (std::vector<std::uint32_t>{0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF}));
    }
}

namespace {

// "picture" shown by a billboard filling the viewport, straight or (through)
// first through a filter that hands it on as an image of its own (rendered,
// so unflipped, as an effect's is); "Turn", "Blending" and "Tint" are the
// billboard's rotation, blending and colour.
std::string shownComposition(bool through) {
    const std::string program =
        "#version 120\n#extension GL_ARB_texture_rectangle : enable\nuniform sampler2DRect inputImage;\n"
        "void main() { gl_FragColor = texture2DRect(inputImage, gl_TexCoord[0].st); }\n";
    const std::string shown = through ? "pass.inputImage" : "show.inputImage";
    return "<key>inputs</key><array>" + input("picture", "Image", connectTo(shown)) +
           input("Turn", "Number", connectTo("show.inputRotation")) +
           input("Blending", "Index", connectTo("show.inputBlending")) +
           input("Tint", "Color", connectTo("show.inputColor")) + "</array>" +
           nodes(node("pass", "GLSLFilter",
                      "<key>settings</key><dict>" + str("fragmentSource", program) + "<key>inputs</key><array>" +
                          input("inputImage", "Image") + "</array></dict>") +
                 node("show", "Billboard")) +
           (through ? connections(connection("pass.outputImage", "show.inputImage")) : "");
}

}  // namespace

// One image pixel on each framebuffer pixel, a billboard gives the
// picture's pixels exactly, wherever the viewport lies: copied in as they
// are where that is what drawing would give (replacing, untinted, upright,
// a rendered image), drawn otherwise, and nothing outside the viewport.
TEST(Billboard, OneToOneGivesThePicturesPixelsExactlyCopiedOrDrawn) {
    GRAPHTEST_MAKE_CONTEXT(context);
    std::vector<std::uint32_t> picture;  // 4 x 4, every pixel its own
    for (std::uint32_t i = 0; i < 16; ++i) picture.push_back(0xFF000000u | (i * 0x0F1A2Bu + 0x102030u));
    const Color white{1, 1, 1, 1}, redOnly{1, 0, 0, 1};
    struct Case {
        const char* what;
        bool through;  // a rendered image (else the uploaded picture itself)
        double turn;
        int blending;
        Color tint;
    };
    const Case cases[] = {
        {"rendered, copied", true, 0, 0, white},
        {"rendered, turned half way", true, 180, 0, white},
        {"rendered, laid over", true, 0, 1, white},
        {"rendered, tinted", true, 0, 0, redOnly},
        {"uploaded, upright", false, 0, 0, white},
        {"uploaded, turned half way", false, 180, 0, white},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = compose(shownComposition(k.through));
        ASSERT_TRUE(c) << c.message();
        auto r = Renderer::create(*context, *c);
        ASSERT_TRUE(r) << r.message();
        ASSERT_TRUE((*r)->setValueForInputKey(imageOf(4, 4, picture), "picture"));
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(k.turn), "Turn"));
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(k.blending), "Blending"));
        ASSERT_TRUE((*r)->setValueForInputKey(colorValue(k.tint), "Tint"));
        Framebuffer fb(*context, 8, 8);
        ASSERT_TRUE(fb.complete());
        fb.bind();
        // The viewport: 4 x 4 pixels from (3, 1) up (GL's corner: bottom left).
        glViewport(3, 1, 4, 4);
        graphtest::turnAbout(0, 0, 0);
        ASSERT_TRUE((*r)->renderAtTime(0));
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // From the top-left corner: the viewport spans x 3..6, y 3..6.
                const bool inside = x >= 3 && x < 7 && y >= 3 && y < 7;
                std::uint32_t want = 0;
                if (inside) {
                    int px = x - 3, py = y - 3;
                    if (k.turn == 180) px = 3 - px, py = 3 - py;
                    want = picture[std::size_t(py * 4 + px)];
                    if (k.tint.green == 0) want &= 0xFFFF0000u;
                }
                ASSERT_EQ(fb.pixel(x, y), want) << "at " << x << ", " << y;
            }
    }
}

namespace {

// An inverting program drawn straight into the framebuffer by a
// GLSLBillboard (settings as given), with "Scale" as its width.
// offset: added to the coordinates it reads at.
std::string programBillboardComposition(const std::string& extraSettings, const std::string& offset = "0.0") {
    const std::string program =
        "#version 120\n#extension GL_ARB_texture_rectangle : enable\n"
        "uniform sampler2DRect inputImage;\nuniform vec2 outputSize;\n"
        "void main() { vec4 p = texture2DRect(inputImage, gl_TexCoord[0].st + vec2(" + offset + ", 0.0));\n"
        "  gl_FragColor = outputSize == vec2(8.0, 8.0) ? vec4(vec3(p.a) - p.rgb, p.a) : vec4(0.0); }\n";
    return "<key>inputs</key><array>" + input("picture", "Image", connectTo("show.inputImage")) +
           input("Scale", "Number", connectTo("show.inputWidth")) + "</array>" +
           nodes(node("show", "GLSLBillboard",
                      "<key>settings</key><dict>" + str("fragmentSource", program) + extraSettings +
                          "<key>inputs</key><array>" + input("inputImage", "Image") + "</array></dict>" +
                          "<key>inputs</key><dict><key>inputBlending</key><integer>0</integer></dict>"));
}

}  // namespace

TEST(GLSLBillboard, DrawsItsProgramUnderTheCallersModelViewWithOrWithoutFiltering) {
    GRAPHTEST_MAKE_CONTEXT(context);
    std::vector<std::uint32_t> quads;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            quads.push_back(y < 4 ? (x < 4 ? 0xFFFF0000 : 0xFF00FF00) : (x < 4 ? 0xFF0000FF : 0xFFFFFFFF));
    // Inverted: red -> cyan, green -> magenta, blue -> yellow, white -> black.
    const std::uint32_t cyan = 0xFF00FFFF, magenta = 0xFFFF00FF, yellow = 0xFFFFFF00, black = 0xFF000000;
    for (const char* setting : {"", "<key>nearestWhenAligned</key><true/>"}) {
        SCOPED_TRACE(setting);
        auto c = compose(programBillboardComposition(setting));
        ASSERT_TRUE(c) << c.message();
        auto r = Renderer::create(*context, *c);
        ASSERT_TRUE(r) << r.message();
        ASSERT_TRUE((*r)->setValueForInputKey(imageOf(8, 8, quads), "picture"));
        Framebuffer fb(*context, 8, 8);
        ASSERT_TRUE(fb.complete());

        // One image pixel on each framebuffer pixel, turned by quarter turns:
        // every pixel is its own inverted colour, filtered or not.
        struct Case {
            double degrees;
            std::uint32_t topLeft, topRight, bottomLeft, bottomRight;
        };
        const Case cases[] = {
            {0, cyan, magenta, yellow, black},
            {90, magenta, black, cyan, yellow},
            {180, black, yellow, magenta, cyan},
            {270, yellow, cyan, black, magenta},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.degrees);
            fb.bind();
            graphtest::turnAbout(4, 4, k.degrees);
            ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(2.0), "Scale"));
            ASSERT_TRUE((*r)->renderAtTime(0));
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x) {
                    const std::uint32_t want = y < 4 ? (x < 4 ? k.topLeft : k.topRight)
                                                     : (x < 4 ? k.bottomLeft : k.bottomRight);
                    ASSERT_EQ(fb.pixel(x, y), want) << "at " << x << ", " << y;
                }
        }

        // Twice as large: the image is read filtered, so the pixels where two
        // quadrants meet are a mix of both, and a quadrant's inside is its colour.
        fb.bind();
        glLoadIdentity();
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(4.0), "Scale"));
        ASSERT_TRUE((*r)->renderAtTime(1));
        EXPECT_EQ(fb.pixel(1, 1), cyan);
        const std::uint32_t across = fb.pixel(3, 1);  // between cyan and magenta
        EXPECT_NE(across, cyan);
        EXPECT_NE(across, magenta);
        EXPECT_EQ(across & 0xFF0000FFu, 0xFF0000FFu);  // both have full blue
        glLoadIdentity();
    }

    // Read half a pixel to the right, on the edge between two image pixels:
    // unfiltered where aligned (the right-hand pixel), a mix otherwise.
    for (bool nearest : {false, true}) {
        SCOPED_TRACE(nearest);
        auto c = compose(programBillboardComposition(
            nearest ? "<key>nearestWhenAligned</key><true/>" : "", "0.5"));
        ASSERT_TRUE(c) << c.message();
        auto r = Renderer::create(*context, *c);
        ASSERT_TRUE(r) << r.message();
        ASSERT_TRUE((*r)->setValueForInputKey(imageOf(8, 8, quads), "picture"));
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(2.0), "Scale"));
        Framebuffer fb(*context, 8, 8);
        ASSERT_TRUE(fb.complete());
        fb.bind();
        graphtest::turnAbout(0, 0, 0);
        ASSERT_TRUE((*r)->renderAtTime(0));
        EXPECT_EQ(fb.pixel(1, 1), cyan);
        if (nearest) EXPECT_EQ(fb.pixel(3, 1), magenta);
        else EXPECT_NE(fb.pixel(3, 1), magenta);
        EXPECT_NE(fb.pixel(3, 1), cyan);
    }
}

// Zoomed in, only the part of the image that the framebuffer shows is
// computed: each quadrant's inside, magnified four times and moved to the
// middle, comes out as that quadrant's inverted
// colour right after a frame that computed all of another picture, and a
// quad wholly outside draws nothing.
TEST(GLSLBillboard, ZoomedInComputesWhatItShowsExactly) {
    GRAPHTEST_MAKE_CONTEXT(context);
    std::vector<std::uint32_t> quads;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            quads.push_back(y < 4 ? (x < 4 ? 0xFFFF0000 : 0xFF00FF00) : (x < 4 ? 0xFF0000FF : 0xFFFFFFFF));
    std::string composition = programBillboardComposition("<key>nearestWhenAligned</key><true/>");
    const std::string scale = input("Scale", "Number", connectTo("show.inputWidth"));
    composition.replace(composition.find(scale), scale.size(),
                        scale + input("X", "Number", connectTo("show.inputX")) +
                            input("Y", "Number", connectTo("show.inputY")));
    auto c = compose(composition);
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE((*r)->setValueForInputKey(imageOf(8, 8, quads), "picture"));
    // 8 units wide on a viewport 2 units wide: one image pixel on 4 x 4.
    ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(8.0), "Scale"));
    Framebuffer fb(*context, 8, 8);
    ASSERT_TRUE(fb.complete());
    double t = 0;
    // The framebuffer's single colour after a draw with the picture's centre
    // at (x, y) units, turned about the framebuffer's centre; 0 when its
    // pixels differ.
    auto drawAt = [&](double x, double y, double degrees) -> std::uint32_t {
        fb.bind();
        glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        graphtest::turnAbout(0, 0, degrees);
        EXPECT_TRUE((*r)->setValueForInputKey(foundation::Value(x), "X"));
        EXPECT_TRUE((*r)->setValueForInputKey(foundation::Value(y), "Y"));
        EXPECT_TRUE((*r)->renderAtTime(t++));
        glLoadIdentity();
        const std::uint32_t first = fb.pixel(0, 0);
        for (int py = 0; py < 8; ++py)
            for (int px = 0; px < 8; ++px)
                if (fb.pixel(px, py) != first) return 0;
        return first;
    };
    {
        const double degrees = 0;
        std::vector<std::uint32_t> seen;
        // A quadrant's centre is 2 units from the picture's.
        const std::pair<double, double> centres[] = {{2, 2}, {-2, -2}, {-2, 2}, {2, -2}};
        for (const auto& [x, y] : centres) {
            // The frame before computes the whole of another picture.
            ASSERT_TRUE((*r)->setValueForInputKey(imageOf(8, 8, std::vector<std::uint32_t>(64, 0xFF808080)),
                                                  "picture"));
            ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(2.5), "Scale"));
            drawAt(0, 0, degrees);
            ASSERT_TRUE((*r)->setValueForInputKey(imageOf(8, 8, quads), "picture"));
            ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(8.0), "Scale"));
            const std::uint32_t colour = drawAt(-x, -y, degrees);
            EXPECT_NE(colour, 0u) << "at " << x << ", " << y << ": one quadrant, one colour";
            seen.push_back(colour);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::uint32_t>{0xFF000000, 0xFF00FFFF, 0xFFFF00FF, 0xFFFFFF00}));
    }
    EXPECT_EQ(drawAt(20, 0, 0), 0xFF808080u) << "wholly outside: the framebuffer as it was";
    EXPECT_EQ(drawAt(0, -9, 0), 0xFF808080u);
}

TEST(StringLength, CountsCharacters) {
    GRAPHTEST_MAKE_CONTEXT(context);
    auto c = compose("<key>inputs</key><array>" + input("text", "String", connectTo("length.inputString")) +
                     "</array><key>outputs</key><array>" + output("length", "Index", "length.outputLength") +
                     "</array>" + nodes(node("length", "StringLength")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    const std::pair<const char*, std::int64_t> cases[] = {{"", 0}, {"/a/b.qtz", 8}, {"caf\xC3\xA9", 4}};
    double t = 0;
    for (const auto& [text, length] : cases) {
        SCOPED_TRACE(text);
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(std::string(text)), "text"));
        ASSERT_TRUE((*r)->renderAtTime(t++));
        EXPECT_EQ((*r)->valueForOutputKey("length").value().toInteger(), length);
    }
}

TEST(Multiplexer, PassesTheFirstSourceAtIndexZeroAndTheSecondAtAnyOther) {
    GRAPHTEST_MAKE_CONTEXT(context);
    auto c = compose("<key>inputs</key><array>" + input("index", "Index", connectTo("choose.inputIndex")) +
                     input("a", "String", connectTo("choose.source_0")) +
                     input("b", "String", connectTo("choose.source_1")) + "</array><key>outputs</key><array>" +
                     output("chosen", "String", "choose.output") + "</array>" +
                     nodes(node("choose", "Multiplexer",
                                "<key>settings</key><dict><key>type</key><string>String</string></dict>")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(std::string("first")), "a"));
    ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(std::string("second")), "b"));
    const std::pair<std::int64_t, const char*> cases[] = {{0, "first"}, {1, "second"}, {7, "second"}, {0, "first"}};
    double t = 0;
    for (const auto& [index, chosen] : cases) {
        SCOPED_TRACE(index);
        ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(index), "index"));
        ASSERT_TRUE((*r)->renderAtTime(t++));
        EXPECT_EQ((*r)->valueForOutputKey("chosen").value(), foundation::Value(std::string(chosen)));
    }
    // A change of the chosen source passes on; one of the other does not.
    ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(std::string("again")), "a"));
    ASSERT_TRUE((*r)->setValueForInputKey(foundation::Value(std::string("unseen")), "b"));
    ASSERT_TRUE((*r)->renderAtTime(t++));
    EXPECT_EQ((*r)->valueForOutputKey("chosen").value(), foundation::Value(std::string("again")));
}
