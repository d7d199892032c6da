// The camera patch in each composition frame, on the fake capture backend
// and the virtual clock: the start and stop decisions as clients come and go,
// pause, another source, another camera and none; the picture that each
// execution shows (the camera's, held, none, the no-camera picture); the
// retry after a failed start or a lost camera; the target size; the
// conversion's format changes; and, with GL, that a picture still held
// downstream keeps its pixels while new frames arrive.
#include <png.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "SGPatchFixture.h"
#include "capture/Convert.h"
#include "gl/GLContext.h"
#include "gl/testing/GLTestEnv.h"
#include "graph/ImageFile.h"
#include "foundation/testing/Wait.h"
#include "graph/Patch.h"

namespace {

using namespace sgpatchtest;
using foundation::test::waitUntil;

using Pixel = std::array<int, 3>;  // B, G, R

// What a frame of the fake camera (every byte `fill`, YUYV) looks like once
// converted: the converter's own answer for a tiny frame of the same bytes.
Pixel greyOf(std::uint8_t fill) {
    capture::Converter converter;
    const capture::FrameLayout layout{capture::pixelFormatForMediaSubType(fourCharCode("YUYV")), 2, 1, 4, 4};
    const std::vector<std::uint8_t> bytes(4, fill);
    std::array<std::uint8_t, 8> out{};
    EXPECT_TRUE(converter.convertToBgra(layout, bytes, out.data(), 8).ok());
    return {out[0], out[1], out[2]};
}

const Pixel kSlate = {0x50, 0x40, 0x38};       // the no-camera picture when no file can be read
const Pixel kPartnerGrey = {0x70, 0x70, 0x70};  // the second partner edition's

std::string resourceFolder() { return std::string(TEST_SOURCE_DIR) + "/../../resources"; }

// A PNG of width x height: the left half `left`, the right half `right`.
void writePng(const std::string& path, int width, int height, Pixel left, Pixel right) {
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel& p = x < width / 2 ? left : right;
            std::uint8_t* out = &rgb[(std::size_t(y) * width + x) * 3];
            out[0] = std::uint8_t(p[2]);
            out[1] = std::uint8_t(p[1]);
            out[2] = std::uint8_t(p[0]);
        }
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr)) << image.message;
}

class SGPatchExecutionTest : public SGPatchTest {
protected:
    // The patch as the root composition makes it: set up beside a
    // composition folder (the no-camera resource's), then run by frames.
    SGPatchPlugIn& makeExecutingPatch(const std::string& device = kCamera,
                                      const std::string& compositionFolder = "") {
        SGPatchPlugIn& patch = makePatch(device);
        graph::SetupContext setup(nullptr, compositionFolder.empty() ? "" : compositionFolder + "/Composition.qtz",
                                  "camera");
        EXPECT_TRUE(patch.setup({}, setup).ok());
        mIn.inputDevice = device;
        mIn.inputTargetWidth = 640;
        mIn.inputTargetHeight = 480;
        // The first execution sees every input as changed, as the graph
        // reports it.
        exec({"inputEnabled", "inputOtherSource", "inputDevice", "inputCameraPaused", "inputTargetWidth",
              "inputTargetHeight"});
        return patch;
    }
    void exec(std::set<std::string> changed = {}) {
        mPatch->setInputs(mIn, std::move(changed));
        graph::ExecutionContext context(mGL, 0, mArguments);
        mPatch->executeFrame(context);
    }
    // One execution with these changes, then the main loop's turn.
    void step(std::set<std::string> changed = {}) {
        exec(std::move(changed));
        turn();
    }
    void enable(bool on) {
        mIn.inputEnabled = on;
        exec({"inputEnabled"});
    }
    // The camera running with a frame of `fill` shown.
    void runWithPicture(std::uint8_t fill) {
        enable(true);
        turn();
        ASSERT_TRUE(mPatch->isSessionRunning());
        ASSERT_TRUE(camera()->deliverFrame(fill));
        exec();
        ASSERT_EQ(centre(), greyOf(fill));
    }
    // The centre pixel of the output picture; none for no picture.
    std::optional<Pixel> centre() const { return pixelAt(0.5, 0.5); }
    std::optional<Pixel> pixelAt(double fx, double fy) const {
        const graph::Image image = mPatch->outputImage();
        if (image.isNull()) return std::nullopt;
        foundation::Result<graph::Bitmap> read = image.readPixels();
        EXPECT_TRUE(read.ok()) << read.message();
        if (!read) return std::nullopt;
        const int x = std::min(int(fx * read->width), read->width - 1);
        const int y = std::min(int(fy * read->height), read->height - 1);
        const std::uint8_t* p = read->bytes.data() + std::size_t(y) * read->bytesPerRow + std::size_t(x) * 4;
        return Pixel{p[0], p[1], p[2]};
    }
    std::size_t starts() const { return mLog.countPrefix("doSeqGrab: "); }
    // The streaming camera goes away, as an unplugged one does: its stream
    // fails and it leaves the backend's list. True once the patch has torn
    // its session down.
    bool loseTheCamera() {
        camera()->markGone();
        mCameras.backend()->removeCamera(kCamera);
        return waitUntil([&] {
            turn();
            return !mPatch->hasCaptureSession();
        });
    }
    // For each case of a table: these cameras, and no list or cache of the
    // previous case's.
    void freshCameras(std::vector<FakeCaptureCameraSpec> cameras) {
        mPatch.reset();
        SGPatchPlugIn::resetClassStateForTesting();
        makeCameras(std::move(cameras));
        mIn = {};
        mLog.clear();
        mPosts.clear();
    }

    SGPatchPlugIn::Inputs mIn;
    gl::GLContext* mGL = nullptr;
    Value mArguments;
};

// ---- Clients come and go ----

TEST_F(SGPatchExecutionTest, ClientsArrivingStartTheCameraWhoseFramesFollowNoPicture) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makeExecutingPatch();
    EXPECT_EQ(centre(), std::nullopt);  // cameras exist: no picture, never the no-camera one
    EXPECT_EQ(patch.outputs().outputBrightness, -1.0);
    EXPECT_EQ(starts(), 0u);

    enable(true);
    EXPECT_FALSE(patch.hasCaptureSession());  // handed to the main thread
    EXPECT_EQ(centre(), std::nullopt);
    turn();
    EXPECT_TRUE(patch.isSessionRunning());
    exec();
    EXPECT_EQ(centre(), std::nullopt);  // no frame stored yet

    ASSERT_TRUE(camera()->deliverFrame(0x40));
    exec();
    EXPECT_EQ(centre(), greyOf(0x40));
    ASSERT_TRUE(camera()->deliverFrame(0xC0));
    exec();
    EXPECT_EQ(centre(), greyOf(0xC0));
    EXPECT_EQ(patch.outputs().outputVideoWidth, 640);
    EXPECT_EQ(patch.outputs().outputVideoHeight, 480);
    EXPECT_EQ(starts(), 1u);
}

TEST_F(SGPatchExecutionTest, TheLastClientLeavingStopsNothingUntilStopCameraWhichHoldsThePicture) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makeExecutingPatch();
    runWithPicture(0x40);

    enable(false);
    turn();
    EXPECT_TRUE(patch.isSessionRunning());
    EXPECT_EQ(centre(), std::nullopt);  // that execution's picture
    exec();
    EXPECT_EQ(centre(), greyOf(0x40));  // the camera again while it runs

    foundation::NotificationCenter::defaultCenter().post(kStopCameraNotification);
    turn();
    EXPECT_FALSE(patch.hasCaptureSession());
    advance(2900ms);
    exec();
    EXPECT_EQ(centre(), greyOf(0x40));  // held
    advance(100ms);
    exec();
    EXPECT_EQ(centre(), std::nullopt);
    EXPECT_EQ(starts(), 1u);
}

// ---- Pause, another source, another camera, none ----

TEST_F(SGPatchExecutionTest, PauseHoldsTheLastPictureAsLongAsItLasts) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makeExecutingPatch();
    runWithPicture(0x40);

    mIn.inputCameraPaused = true;
    step({"inputCameraPaused"});
    EXPECT_FALSE(patch.hasCaptureSession());
    EXPECT_EQ(centre(), greyOf(0x40));
    for (int i = 0; i < 4; ++i) {
        advance(2s);  // well past the hold
        exec();
        EXPECT_EQ(centre(), greyOf(0x40));
    }
    EXPECT_FALSE(patch.hasCaptureSession());
    EXPECT_EQ(starts(), 1u);

    mIn.inputCameraPaused = false;
    step({"inputCameraPaused"});
    EXPECT_TRUE(patch.isSessionRunning());
}

TEST_F(SGPatchExecutionTest, AnotherSourceOrNoCameraChosenStopsTheCameraWithItsHold) {
    struct Case {
        const char* what;
        void (*change)(SGPatchPlugIn::Inputs&);
        const char* key;
    };
    const Case cases[] = {
        {"another source", [](SGPatchPlugIn::Inputs& in) { in.inputOtherSource = true; }, "inputOtherSource"},
        {"no camera chosen", [](SGPatchPlugIn::Inputs& in) { in.inputDevice = ""; }, "inputDevice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCameras({cameraWith({format(640, 480)})});
        SGPatchPlugIn& patch = makeExecutingPatch();
        runWithPicture(0x40);

        c.change(mIn);
        exec({c.key});
        EXPECT_EQ(centre(), std::nullopt);
        turn();
        EXPECT_FALSE(patch.hasCaptureSession());
        EXPECT_TRUE(patch.isHolding());
        // No new start while it lasts, nor after.
        advance(5s);
        exec();
        turn();
        EXPECT_FALSE(patch.hasCaptureSession());
        EXPECT_EQ(centre(), std::nullopt);
        EXPECT_EQ(starts(), 1u);
    }
}

TEST_F(SGPatchExecutionTest, AnotherCameraChosenRestartsOnItAndDropsTheNewestFrame) {
    makeCameras({cameraWith({format(640, 480)}), cameraWith({format(640, 480)}, "cam-2", "Second Camera")});
    SGPatchPlugIn& patch = makeExecutingPatch();
    runWithPicture(0x40);

    mIn.inputDevice = "cam-2";
    exec({"inputDevice"});
    EXPECT_EQ(centre(), std::nullopt);
    EXPECT_FALSE(patch.currentBuffer());
    turn();
    ASSERT_TRUE(patch.isSessionRunning());
    EXPECT_FALSE(camera()->isOpen());
    ASSERT_TRUE(camera("cam-2")->isOpen());
    ASSERT_TRUE(camera("cam-2")->deliverFrame(0xC0));
    exec();
    EXPECT_EQ(centre(), greyOf(0xC0));
}

TEST_F(SGPatchExecutionTest, WithoutAnyCameraTheNoCameraPictureShowsThroughOneIdleStart) {
    struct Case {
        const char* what;
        bool partnerEdition;
        bool resource;
        Pixel centre;
    };
    const std::optional<graph::Bitmap> standin = [] {
        auto read = graph::readImageFile(resourceFolder() + "/standin.png");
        EXPECT_TRUE(read.ok()) << read.message();
        return read ? std::optional(std::move(read.value())) : std::nullopt;
    }();
    ASSERT_TRUE(standin);
    ASSERT_EQ(standin->width, 640);
    ASSERT_EQ(standin->height, 480);
    const std::uint8_t* middle = standin->bytes.data() + 240 * standin->bytesPerRow + 320 * 4;
    const Case cases[] = {
        {"the resource beside the composition", false, true, {middle[0], middle[1], middle[2]}},
        {"no file to read", false, false, kSlate},
        {"the second partner edition", true, true, kPartnerGrey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCameras({});
        mCameras.defaults().setBool("Fennora", c.partnerEdition);
        SGPatchPlugIn& patch = makeExecutingPatch("", c.resource ? resourceFolder() : "");
        EXPECT_EQ(centre(), c.centre);
        const graph::Image first = patch.outputImage();
        ASSERT_FALSE(first.isNull());
        EXPECT_EQ(first.width(), 640);
        EXPECT_EQ(first.height(), 480);

        enable(true);
        for (int i = 0; i < 5; ++i) step();
        EXPECT_TRUE(patch.hasCaptureSession());  // idle
        EXPECT_FALSE(patch.isSessionRunning());
        EXPECT_EQ(starts(), 1u);
        EXPECT_EQ(patch.outputImage(), first);  // made once, shown throughout
    }
    // A partner-edition picture is grey in every byte but the unused alpha.
    const auto bytes = mPatch->outputImage().readPixels();
    ASSERT_TRUE(bytes.ok());
    for (std::size_t i = 0; i < bytes->bytes.size(); i += 4) {
        ASSERT_EQ(bytes->bytes[i], 0x70);
        ASSERT_EQ(bytes->bytes[i + 1], 0x70);
        ASSERT_EQ(bytes->bytes[i + 2], 0x70);
    }
}

// A stop before any picture was set (the last client of a first start left)
// must not leave a system without cameras black for as long as its idle
// session lasts: there is no last picture to hold.
TEST_F(SGPatchExecutionTest, AHoldWithNothingToHoldStillShowsTheNoCameraPicture) {
    makeCameras({});
    SGPatchPlugIn& patch = makePatch("");
    foundation::NotificationCenter::defaultCenter().post(kStopCameraNotification);
    turn();
    ASSERT_TRUE(patch.isHolding());
    graph::SetupContext setup(nullptr, "", "camera");
    ASSERT_TRUE(patch.setup({}, setup).ok());
    mIn.inputEnabled = true;
    exec({"inputEnabled", "inputOtherSource", "inputDevice", "inputCameraPaused"});
    turn();
    for (int i = 0; i < 3; ++i) step();
    EXPECT_TRUE(patch.hasCaptureSession());
    EXPECT_EQ(centre(), kSlate);
}

TEST_F(SGPatchExecutionTest, StandInPicturesAreStretchedOverTheFrameAndBadOnesFallBack) {
    const std::string wide = mDir.path() + "/wide.png";
    writePng(wide, 1280, 720, {0, 0, 255}, {255, 0, 0});
    const std::string tall = mDir.path() + "/tall.png";
    writePng(tall, 100, 800, {0, 255, 0}, {255, 255, 255});
    const std::string notAPicture = mDir.path() + "/notes.png";
    std::ofstream(notAPicture) << "not a picture at all";
    // Claims 100000 x 100000 pixels in a few bytes: refused from its header.
    const std::string bomb = mDir.path() + "/bomb.png";
    {
        std::ofstream out(bomb, std::ios::binary);
        const unsigned char header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                        0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 2, 0, 0, 0, 0x8B, 0x36, 0x3F, 0x9B};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    struct Case {
        const char* what;
        std::string standIn;
        Pixel left, right;
    };
    const Case cases[] = {
        {"1280 x 720, stretched to 640 x 480", wide, {0, 0, 255}, {255, 0, 0}},
        {"100 x 800, stretched", tall, {0, 255, 0}, {255, 255, 255}},
        {"a file that is no picture", notAPicture, kSlate, kSlate},
        {"a picture too large to decode", bomb, kSlate, kSlate},
        {"a file that is not there", mDir.path() + "/missing.png", kSlate, kSlate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCameras({});
        mCameras.defaults().setString(kStandInKey, c.standIn);
        makeExecutingPatch("");
        const graph::Image image = mPatch->outputImage();
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), 640);
        EXPECT_EQ(image.height(), 480);
        EXPECT_EQ(pixelAt(0.02, 0.02), c.left);
        EXPECT_EQ(pixelAt(0.25, 0.98), c.left);
        EXPECT_EQ(pixelAt(0.75, 0.02), c.right);
        EXPECT_EQ(pixelAt(0.98, 0.98), c.right);
    }
    // An unreadable choice falls back to the resource when there is one.
    freshCameras({});
    mCameras.defaults().setString(kStandInKey, notAPicture);
    makeExecutingPatch("", resourceFolder());
    EXPECT_NE(centre(), kSlate);
    EXPECT_GE(mLog.countPrefix("no-camera picture: "), 1u);
}

// ---- Failures ----

TEST_F(SGPatchExecutionTest, ACameraRemovedWhileStreamingIsHeldThenAskedForEvery2Seconds) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makeExecutingPatch();
    runWithPicture(0x40);

    ASSERT_TRUE(loseTheCamera());
    EXPECT_TRUE(patch.waiting());
    ASSERT_EQ(errorsPosted(), (std::vector<std::int64_t>{capture::kDeviceGoneError}));
    // Held through the 3.0 s hold; no start while the wait lasts.
    advance(1900ms);
    step();
    EXPECT_EQ(centre(), greyOf(0x40));
    EXPECT_EQ(errorsPosted().size(), 1u);
    // The retry: the list the patch has still names the camera, which no
    // longer opens.
    advance(100ms);
    step();
    step();
    EXPECT_EQ(errorsPosted().size(), 2u);
    EXPECT_EQ(errorsPosted().back(), capture::kDeviceGoneError);
    EXPECT_EQ(centre(), greyOf(0x40));
    // Past the hold the picture goes: black, never a frozen camera.
    advance(2s);
    step();
    step();
    EXPECT_EQ(errorsPosted().size(), 3u);
    EXPECT_EQ(centre(), std::nullopt);
    // Once the list is rebuilt without it (the camera choice does so on the
    // disconnect notice), no camera is left: the no-camera picture, and
    // the starts asked for every 2.0 s find none.
    SGPatchPlugIn::globalQTCaptureDeviceList(true);
    step();
    EXPECT_EQ(centre(), kSlate);
    advance(2s);
    step();
    step();
    EXPECT_EQ(centre(), kSlate);
    EXPECT_TRUE(patch.hasCaptureSession());  // idle: nothing to open
    EXPECT_FALSE(patch.isSessionRunning());
}

// As in the agent: the camera choice, refreshed after the disconnect,
// chooses no camera; the start that follows finds none and leaves an idle
// session. Once the hold is over the hosts see the no-camera picture, not
// the lost camera's last frame for as long as the idle session lasts.
TEST_F(SGPatchExecutionTest, ACameraRemovedAndUnchosenEndsInTheNoCameraPictureNotAFrozenFrame) {
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makeExecutingPatch();
    runWithPicture(0x40);

    ASSERT_TRUE(loseTheCamera());
    advance(500ms);
    SGPatchPlugIn::globalQTCaptureDeviceList(true);
    mIn.inputDevice = "";
    step({"inputDevice"});
    EXPECT_EQ(centre(), greyOf(0x40));  // held
    for (int i = 0; i < 3; ++i) step();
    EXPECT_TRUE(patch.hasCaptureSession());  // idle: nothing to open
    EXPECT_EQ(centre(), greyOf(0x40));      // still within the hold
    advance(3s);
    step();
    EXPECT_EQ(centre(), kSlate);
    advance(10s);
    step();
    EXPECT_EQ(centre(), kSlate);
}

// ---- Target size and the conversion ----

TEST_F(SGPatchExecutionTest, ATargetSizeChangeRestartsARunningCameraOnlyWhileClientsExist) {
    makeCameras({cameraWith({format(640, 480), format(1280, 720)})});
    SGPatchPlugIn& patch = makeExecutingPatch();
    runWithPicture(0x40);

    mIn.inputTargetWidth = 1280;
    mIn.inputTargetHeight = 720;
    step({"inputTargetWidth", "inputTargetHeight"});
    ASSERT_TRUE(patch.isSessionRunning());
    ASSERT_TRUE(camera()->lastRequest());
    EXPECT_EQ(camera()->lastRequest()->width, 1280u);
    EXPECT_EQ(camera()->lastRequest()->height, 720u);
    ASSERT_TRUE(camera()->deliverFrame(0x80));
    exec();
    EXPECT_EQ(patch.outputImage().width(), 1280);
    EXPECT_EQ(patch.outputImage().height(), 720);
    EXPECT_EQ(mLog.count("new decompressed format from camera is YUYV, 640x480 converting to "
                         "kCVPixelFormatType_32BGRA"),
              1u);
    EXPECT_EQ(mLog.count("new decompressed format from camera is YUYV, 1280x720 converting to "
                         "kCVPixelFormatType_32BGRA"),
              1u);

    // Without clients the size is only kept for the next start.
    enable(false);
    turn();
    const std::size_t startsBefore = starts();
    mIn.inputTargetWidth = 640;
    mIn.inputTargetHeight = 480;
    step({"inputTargetWidth", "inputTargetHeight"});
    EXPECT_EQ(starts(), startsBefore);
    EXPECT_EQ(camera()->lastRequest()->width, 1280u);
    EXPECT_EQ(patch.widthToUse(), 640);
    EXPECT_EQ(patch.heightToUse(), 480);
}

// ---- With GL: the pictures handed to the graph ----

TEST_F(SGPatchExecutionTest, APictureHeldDownstreamKeepsItsPixelsWhileNewFramesArrive) {
    GLTEST_MAKE_CONTEXT(context);
    ASSERT_TRUE(context->makeCurrent().ok());
    mGL = context.get();
    makeCameras({cameraWith({format(640, 480)})});
    SGPatchPlugIn& patch = makeExecutingPatch();
    runWithPicture(0x40);

    {
        // An intercept keeps the picture of that frame, as the effect
        // picker's and the navigator's do.
        const graph::Image kept = patch.outputImage();
        ASSERT_TRUE(kept.texture(graph::ExecutionContext(mGL, 0, mArguments)));
        for (std::uint8_t fill : {0x80, 0xA0, 0xC0, 0xE0}) {
            ASSERT_TRUE(camera()->deliverFrame(fill));
            exec();
            EXPECT_EQ(centre(), greyOf(fill));
            EXPECT_NE(patch.outputImage(), kept);
        }
        auto bytes = kept.readPixels();
        ASSERT_TRUE(bytes.ok()) << bytes.message();
        const std::uint8_t* p = bytes->bytes.data() + 240 * bytes->bytesPerRow + 320 * 4;
        EXPECT_EQ((Pixel{p[0], p[1], p[2]}), greyOf(0x40));
        // The same frame again gives the same picture, without a new upload.
        const graph::Image last = patch.outputImage();
        exec();
        EXPECT_EQ(patch.outputImage(), last);
    }
    mPatch.reset();
    mGL = nullptr;
    gl::GLContext::clearCurrent();
}

}  // namespace
