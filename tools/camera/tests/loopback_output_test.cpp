/*
 * Exercises LoopbackOutput against a fake V4L2 driver, so no kernel module or real device is
 * needed. Tests plug fake nodes into a temporary /dev, reach one through find or open, then go
 * through setFormat and write in that order, and read back what the driver recorded. Failures are
 * brought about by driver faults, missing nodes or a rival producer, and are checked by their
 * OutputProblem and by the words of the message.
 */
#include "LoopbackOutput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "capture/testing/FakeV4l2Driver.h"
#include "foundation/testing/TempDir.h"

namespace cameratool {
namespace {

using capture::testing::FakeV4l2Driver;
using capture::testing::FakeV4l2Loopback;
using capture::testing::fakeV4l2Camera;
using capture::testing::fakeV4l2Loopback;
using capture::testing::plugWithNodeFile;

// Each test gets its own driver and folder. Outputs opened in a test's body are destroyed before
// either of them, because the fixture outlives the body.
class LoopbackOutputTest : public ::testing::Test {
protected:
    std::string dev() const { return mDir.path() + "/dev"; }
    std::string node(int n) const { return dev() + "/video" + std::to_string(n); }
    void SetUp() override { std::filesystem::create_directories(dev()); }

    foundation::test::TempDir mDir;
    FakeV4l2Driver driver;
};

TEST_F(LoopbackOutputTest, FindsTheNodeLabelledLumivoAmongCamerasAndOtherLoopbacks) {
    plugWithNodeFile(driver, fakeV4l2Camera(node(0)));
    plugWithNodeFile(driver, fakeV4l2Loopback(node(2), "OBS Virtual Camera"));
    // Node 10 is plugged before node 3 and also sorts before it as text, so a search that kept
    // either of those orders would return the wrong one.
    plugWithNodeFile(driver, fakeV4l2Loopback(node(10), "Lumivo"));
    plugWithNodeFile(driver, fakeV4l2Loopback(node(3), "Lumivo"));
    OutputResult found = LoopbackOutput::find(driver, dev());
    ASSERT_TRUE(found.output) << found.message;
    // By node number, not by name: video3 comes before video10.
    EXPECT_EQ(found.output->path(), node(3));
    // Only the chosen node stays open.
    EXPECT_EQ(driver.openFds(), 1u);
}

// Does not use the fixture, since each case needs a fresh driver and folder: a node left from one
// case would change what find reports in the next.
TEST(LoopbackOutputProblemsTest, EachProblemAUserCanMendIsOneLineThatSaysHow) {
    // Each case sets up its own /dev; `held` keeps another producer's
    // output open while the case looks.
    using SetUp = std::function<void(FakeV4l2Driver&, const std::string& dev, std::unique_ptr<LoopbackOutput>& held)>;
    struct Case {
        const char* what;
        SetUp setUp;
        OutputProblem problem;
        std::vector<std::string> says;  // "@" stands for the fixture's /dev
    };
    auto withErrno = [](int errnum) {
        // errnum is captured by value because the lambda runs in the loop below, long after
        // withErrno has returned.
        return [errnum](FakeV4l2Driver& d, const std::string& dev, std::unique_ptr<LoopbackOutput>&) {
            auto n = fakeV4l2Loopback(dev + "/video1");
            n.faults.openErrno = errnum;
            plugWithNodeFile(d, n);
        };
    };
    const std::vector<Case> cases = {
        {"no node at all", [](FakeV4l2Driver&, const std::string&, std::unique_ptr<LoopbackOutput>&) {},
         OutputProblem::NoModule,
         {"no v4l2loopback device", "sudo modprobe v4l2loopback devices=1 exclusive_caps=1 max_buffers=8 card_label=Lumivo"}},
        {"only a camera",
         [](FakeV4l2Driver& d, const std::string& dev, std::unique_ptr<LoopbackOutput>&) {
             plugWithNodeFile(d, fakeV4l2Camera(dev + "/video0"));
         },
         OutputProblem::NoModule, {"card_label=Lumivo"}},
        {"a loopback with another label",
         [](FakeV4l2Driver& d, const std::string& dev, std::unique_ptr<LoopbackOutput>&) {
             plugWithNodeFile(d, fakeV4l2Loopback(dev + "/video5", "Dummy video device (0x0000)"));
         },
         OutputProblem::NoLabelledNode,
         {"labelled \"Lumivo\"", "@/video5 \"Dummy video device (0x0000)\"", "card_label=Lumivo", "--device"}},
        {"no permission", withErrno(EACCES), OutputProblem::NoPermission,
         {"no permission to open @/video1", "usermod -aG", "log in again"}},
        {"as many openers as allowed", withErrno(EBUSY), OutputProblem::Busy, {"@/video1 is busy"}},
        {"another producer",
         [](FakeV4l2Driver& d, const std::string& dev, std::unique_ptr<LoopbackOutput>& held) {
             plugWithNodeFile(d, fakeV4l2Loopback(dev + "/video1"));
             auto other = LoopbackOutput::open(d, dev + "/video1");
             // ASSERT leaves only this lambda, not the test, so the loop still goes on to its own
             // checks with held empty.
             ASSERT_TRUE(other.output);
             ASSERT_EQ(other.output->setFormat({OutputPixelFormat::Yuyv, 64, 48}).problem, OutputProblem::None);
             ASSERT_EQ(other.output->write(blankFrame(OutputPixelFormat::Yuyv, 64, 48)).problem, OutputProblem::None);
             // Passed out to the caller so that it stays open. If it were closed at the end of the
             // lambda, the node would be free again and find would succeed.
             held = std::move(other.output);
         },
         OutputProblem::Busy, {"@/video1 is busy", "another program is writing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        foundation::test::TempDir dir;
        const std::string dev = dir.path() + "/dev";
        std::filesystem::create_directories(dev);
        FakeV4l2Driver driver;
        // Declared after driver, so the rival output is destroyed before the driver it was opened
        // on.
        std::unique_ptr<LoopbackOutput> held;
        c.setUp(driver, dev, held);
        const OutputResult found = LoopbackOutput::find(driver, dev);
        EXPECT_FALSE(found.output);
        EXPECT_EQ(found.problem, c.problem) << found.message;
        EXPECT_EQ(found.message.find('\n'), std::string::npos);
        // A copy, because the "@" is replaced in it: "@/video1 is busy" becomes the case's own
        // /dev path followed by "/video1 is busy".
        for (std::string part : c.says) {
            if (auto at = part.find('@'); at != std::string::npos) part.replace(at, 1, dev);
            EXPECT_NE(found.message.find(part), std::string::npos) << found.message;
        }
    }
}

TEST_F(LoopbackOutputTest, ANamedNodeMustBeALoopbackThatTakesAProducer) {
    plugWithNodeFile(driver, fakeV4l2Camera(node(0)));
    const OutputResult camera = LoopbackOutput::open(driver, node(0));
    EXPECT_EQ(camera.problem, OutputProblem::NotLoopback);
    EXPECT_NE(camera.message.find("\"fake\""), std::string::npos) << camera.message;
    // A refused node must not stay open: the descriptor used to examine it has to be closed again.
    EXPECT_EQ(driver.openFds(), 0u);

    const OutputResult missing = LoopbackOutput::open(driver, node(7));
    // A named node that does not exist is reported like a module that is not loaded, so the user
    // gets the same command to load it.
    EXPECT_EQ(missing.problem, OutputProblem::NoModule);
    EXPECT_NE(missing.message.find("card_label=Lumivo"), std::string::npos);

    plugWithNodeFile(driver, fakeV4l2Loopback(node(1), "Any Label"));
    EXPECT_TRUE(LoopbackOutput::open(driver, node(1)).output) << "a node named on the command line needs no label";
}

TEST_F(LoopbackOutputTest, AnnouncesTheFormatAndTurnsTheNodeIntoACaptureDeviceByWriting) {
    plugWithNodeFile(driver, fakeV4l2Loopback(node(1)));
    auto opened = LoopbackOutput::open(driver, node(1));
    ASSERT_TRUE(opened.output);
    LoopbackOutput& out = *opened.output;
    struct Case {
        OutputPixelFormat format;
        std::uint32_t width, height, v4l2, bytesPerLine, size;
    };
    // The packed formats take 2 bytes a pixel: 640 * 2 = 1280 a line, times 480 is 614400. I420's
    // line length is that of its luma plane, 1280, and its two quarter-size chroma planes bring
    // 1280 * 720 = 921600 up to 1382400. The same open output changes format each time, and the
    // last, Uyvy 320x240, is the one written below.
    for (const Case& c : {Case{OutputPixelFormat::Yuyv, 640, 480, V4L2_PIX_FMT_YUYV, 1280, 614400},
                          Case{OutputPixelFormat::I420, 1280, 720, V4L2_PIX_FMT_YUV420, 1280, 1382400},
                          Case{OutputPixelFormat::Uyvy, 320, 240, V4L2_PIX_FMT_UYVY, 640, 153600}}) {
        SCOPED_TRACE(std::string(formatName(c.format)));
        ASSERT_EQ(out.setFormat({c.format, c.width, c.height, 30}).problem, OutputProblem::None);
        const v4l2_pix_format pix = driver.outputFormat(node(1));
        EXPECT_EQ(pix.pixelformat, c.v4l2);
        EXPECT_EQ(pix.width, c.width);
        EXPECT_EQ(pix.height, c.height);
        EXPECT_EQ(pix.bytesperline, c.bytesPerLine);
        EXPECT_EQ(out.frameSize(), c.size);
    }

    // A consumer sees a capture device only once a picture was written.
    auto captureCaps = [&] {
        const int fd = driver.open(node(1).c_str(), 0);
        v4l2_capability cap{};
        driver.ioctl(fd, VIDIOC_QUERYCAP, &cap);
        driver.close(fd);
        return (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
    };
    EXPECT_FALSE(captureCaps());
    const auto blank = blankFrame(OutputPixelFormat::Uyvy, 320, 240);
    ASSERT_EQ(out.write(blank).problem, OutputProblem::None);
    EXPECT_TRUE(captureCaps());
    ASSERT_EQ(driver.writtenFrames(node(1)).size(), 1u);
    EXPECT_EQ(driver.writtenFrames(node(1)).back().bytes, blank);

    // A picture of another size is refused before it reaches the driver.
    const OutputResult wrong = out.write(std::vector<std::uint8_t>(blank.size() - 2));
    EXPECT_EQ(wrong.problem, OutputProblem::Failed);
    EXPECT_EQ(driver.writtenFrameCount(node(1)), 1u);
}

TEST_F(LoopbackOutputTest, AProducerThatClosesLeavesTheNodeToTheNextOne) {
    plugWithNodeFile(driver, fakeV4l2Loopback(node(1)));
    plugWithNodeFile(driver, fakeV4l2Loopback(node(2)));
    // The driver's fault that this guards against: a producer that only
    // writes leaves the node without its output side.
    {
        // Goes to the driver directly, without LoopbackOutput, to show the state that a producer
        // which only sets a format and writes leaves behind.
        const int fd = driver.open(node(2).c_str(), 0);
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        // 64 pixels at 2 bytes make lines of 128 bytes, and 48 lines make 6144, the size of the
        // blank picture written next.
        fmt.fmt.pix = {64, 48, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE, 128, 128 * 48, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(driver.ioctl(fd, VIDIOC_S_FMT, &fmt), 0);
        const auto blank = blankFrame(OutputPixelFormat::Yuyv, 64, 48);
        ASSERT_EQ(driver.write(fd, blank.data(), blank.size()), ssize_t(blank.size()));
        driver.close(fd);
        // Busy although the descriptor is closed and nobody is writing any more.
        EXPECT_EQ(LoopbackOutput::open(driver, node(2)).problem, OutputProblem::Busy);
    }
    // The output is closed as opened goes out of scope at the end of each round. If closing left
    // node 1 as node 2 was left above, the second round could not open it.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto opened = LoopbackOutput::open(driver, node(1));
        ASSERT_TRUE(opened.output) << opened.message;
        ASSERT_EQ(opened.output->setFormat({OutputPixelFormat::Yuyv, 64, 48}).problem, OutputProblem::None);
        ASSERT_EQ(opened.output->write(blankFrame(OutputPixelFormat::Yuyv, 64, 48)).problem, OutputProblem::None);
    }
}

TEST_F(LoopbackOutputTest, FormatAndWriteFailuresSayWhatFailed) {
    plugWithNodeFile(driver, fakeV4l2Loopback(node(1)));
    auto opened = LoopbackOutput::open(driver, node(1));
    ASSERT_TRUE(opened.output);
    // The odd width is the point: I420 halves the chroma planes in both directions, and 641 has no
    // whole half.
    EXPECT_EQ(opened.output->setFormat({OutputPixelFormat::I420, 641, 480}).problem, OutputProblem::Failed);
    // The last argument limits the fault to one call, which is why a later setFormat on this node
    // can succeed. The same ioctl fails twice here with different errors: EBUSY has to become
    // Busy, EINVAL a plain Failed.
    driver.failIoctl(node(1), VIDIOC_S_FMT, EBUSY, 1);
    EXPECT_EQ(opened.output->setFormat({OutputPixelFormat::Yuyv, 640, 480}).problem, OutputProblem::Busy);
    driver.failIoctl(node(1), VIDIOC_S_FMT, EINVAL, 1);
    const OutputResult refused = opened.output->setFormat({OutputPixelFormat::Yuyv, 640, 480});
    EXPECT_EQ(refused.problem, OutputProblem::Failed);
    EXPECT_NE(refused.message.find("640x480 yuyv"), std::string::npos) << refused.message;
    // No format remains after the failures, so the write that follows has no frame size to match
    // and must be refused before it reaches the driver.
    EXPECT_FALSE(opened.output->format());
    // Writing before any format is announced.
    EXPECT_EQ(opened.output->write(std::vector<std::uint8_t>(16)).problem, OutputProblem::Failed);
    EXPECT_EQ(driver.writtenFrameCount(node(1)), 0u);
    // The node unplugged while writing.
    ASSERT_EQ(opened.output->setFormat({OutputPixelFormat::Yuyv, 64, 48}).problem, OutputProblem::None);
    driver.unplug(node(1));
    const OutputResult gone = opened.output->write(blankFrame(OutputPixelFormat::Yuyv, 64, 48));
    EXPECT_EQ(gone.problem, OutputProblem::Failed);
    EXPECT_NE(gone.message.find("cannot write to " + node(1)), std::string::npos) << gone.message;
}

TEST_F(LoopbackOutputTest, UsageEventsGiveTheNewestConsumerCount) {
    plugWithNodeFile(driver, fakeV4l2Loopback(node(1)));
    // This node offers no usage events, so subscribeUsage has to answer false for it and not
    // pretend to be waiting.
    plugWithNodeFile(driver, fakeV4l2Loopback(node(2), "Lumivo", FakeV4l2Loopback{.usageEvents = false}));
    auto withEvents = LoopbackOutput::open(driver, node(1));
    auto without = LoopbackOutput::open(driver, node(2));
    ASSERT_TRUE(withEvents.output && without.output);
    EXPECT_FALSE(without.output->subscribeUsage());
    ASSERT_TRUE(withEvents.output->subscribeUsage());
    // Subscribing alone brings no count: with no event pending the result is empty, which is
    // different from a count of zero.
    EXPECT_FALSE(withEvents.output->takeUsage());
    driver.setConsumers(node(1), 1);
    EXPECT_EQ(withEvents.output->takeUsage(), 1u);
    // Taking the count uses up the event, so a second call finds nothing.
    EXPECT_FALSE(withEvents.output->takeUsage());
    driver.setConsumers(node(1), 2);
    driver.setConsumers(node(1), 0);
    // Two events are pending, 2 and then 0, and one call passes over the older. The 0 is a real
    // value here: an empty result would not equal it.
    EXPECT_EQ(withEvents.output->takeUsage(), 0u) << "the newest of the pending events";
}

}  // namespace
}  // namespace cameratool
