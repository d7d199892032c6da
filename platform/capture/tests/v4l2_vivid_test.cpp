// The V4L2 calls of the capture code against the kernel's virtual capture
// driver (vivid), through V4l2Io::system(). Labelled v4l2: they run in the
// VM of tools/v4l2vm/run, where vivid is loaded with one capture node.
// Elsewhere no vivid node exists and every test skips.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "capture/V4l2Io.h"
#include "capture/testing/VividNode.h"
#include "foundation/testing/Wait.h"

namespace {

using capture::V4l2Io;
using capture::testing::findVividNode;

// How long one frame may take to come before the test gives up; it only
// keeps a broken driver from hanging the run.
constexpr int kFramePatienceMs = 10000;
constexpr unsigned kFrames = 30;
constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 480;
constexpr unsigned kBuffers = 4;

std::string errnoText() { return std::strerror(errno); }

std::string driverOf(const v4l2_capability& cap) {
    return std::string(reinterpret_cast<const char*>(cap.driver), strnlen(reinterpret_cast<const char*>(cap.driver), sizeof cap.driver));
}

// An open node, closed through the seam.
class Node {
public:
    Node(V4l2Io& io, int fd) : mIo(io), mFd(fd) {}
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { close(); }

    int fd() const { return mFd; }
    void close() {
        if (mFd >= 0) mIo.close(mFd);
        mFd = -1;
    }

private:
    V4l2Io& mIo;
    int mFd;
};

// The mmap buffers of a capture queue, unmapped through the seam. A mapping
// holds the open file, so the driver sees its last user go only once they
// are all gone.
class MappedBuffers {
public:
    explicit MappedBuffers(V4l2Io& io) : mIo(io) {}
    MappedBuffers(const MappedBuffers&) = delete;
    MappedBuffers& operator=(const MappedBuffers&) = delete;
    ~MappedBuffers() { unmap(); }

    void add(void* address, std::size_t length) { mMaps.emplace_back(address, length); }
    std::size_t size() const { return mMaps.size(); }
    const std::uint8_t* data(std::size_t index) const { return static_cast<const std::uint8_t*>(mMaps[index].first); }
    void unmap() {
        for (auto& [address, length] : mMaps) mIo.munmap(address, length);
        mMaps.clear();
    }

private:
    V4l2Io& mIo;
    std::vector<std::pair<void*, std::size_t>> mMaps;
};

class VividCapture : public ::testing::Test {
protected:
    void SetUp() override {
        mPath = findVividNode(mIo);
        if (mPath.empty()) GTEST_SKIP() << capture::testing::kNoVividNode;
        // Non-blocking, so that a dequeue never waits: poll() bounds every wait.
        mNode.emplace(mIo, mIo.open(mPath.c_str(), O_RDWR | O_NONBLOCK));
        ASSERT_GE(mNode->fd(), 0) << "cannot open " << mPath << ": " << errnoText();
    }

    int fd() const { return mNode->fd(); }

    // 640x480 YUYV at a tenth of a second a frame, kBuffers mmap buffers,
    // all queued, stream on. The slow rate leaves the emulated machine room:
    // the driver counts a frame it had no time to fill as dropped, and the
    // sequence test below would see that as a gap.
    void startStreaming(v4l2_format& format) {
        format = {};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = kWidth;
        format.fmt.pix.height = kHeight;
        format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_S_FMT, &format), 0) << "S_FMT: " << errnoText();
        ASSERT_EQ(format.fmt.pix.width, kWidth);
        ASSERT_EQ(format.fmt.pix.height, kHeight);
        ASSERT_EQ(format.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
        ASSERT_GE(format.fmt.pix.bytesperline, kWidth * 2);
        ASSERT_GE(format.fmt.pix.sizeimage, format.fmt.pix.bytesperline * kHeight);

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe = {1, 10};
        ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_S_PARM, &parm), 0) << "S_PARM: " << errnoText();

        v4l2_requestbuffers request{};
        request.count = kBuffers;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_REQBUFS, &request), 0) << "REQBUFS: " << errnoText();
        ASSERT_EQ(request.count, kBuffers);

        for (unsigned i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_QUERYBUF, &buffer), 0) << "QUERYBUF " << i << ": " << errnoText();
            ASSERT_GE(buffer.length, format.fmt.pix.sizeimage);
            void* address = mIo.mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd(), buffer.m.offset);
            ASSERT_NE(address, MAP_FAILED) << "mmap of buffer " << i << ": " << errnoText();
            mBuffers.add(address, buffer.length);
            ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_QBUF, &buffer), 0) << "QBUF " << i << ": " << errnoText();
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_STREAMON, &type), 0) << "STREAMON: " << errnoText();
    }

    // What poll() says of the node, within the frame patience (0: nothing).
    short pollNode() {
        pollfd p{fd(), POLLIN, 0};
        const int ready = mIo.poll(&p, 1, kFramePatienceMs);
        return ready > 0 ? p.revents : 0;
    }

    V4l2Io& mIo = V4l2Io::system();
    std::string mPath;
    // Declared before the buffers, so that they are unmapped before it closes.
    std::optional<Node> mNode;
    MappedBuffers mBuffers{mIo};
};

TEST_F(VividCapture, QueryCapNamesVividWithStreamingCapture) {
    v4l2_capability cap{};
    ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_QUERYCAP, &cap), 0) << "QUERYCAP: " << errnoText();
    EXPECT_EQ(driverOf(cap), "vivid");
    ASSERT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS) << "the driver reports no per-node capabilities";
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) << std::hex << cap.device_caps;
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_STREAMING) << std::hex << cap.device_caps;
    EXPECT_FALSE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) << "one capture node, single-planar";
}

TEST_F(VividCapture, EnumFmtListsYuyv) {
    std::set<std::uint32_t> formats;
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The list ends with EINVAL; the bound only stops a driver that never ends it.
    for (desc.index = 0; desc.index < 1000; ++desc.index) {
        if (mIo.ioctl(fd(), VIDIOC_ENUM_FMT, &desc) != 0) {
            EXPECT_EQ(errno, EINVAL) << "ENUM_FMT " << desc.index << ": " << errnoText();
            break;
        }
        EXPECT_TRUE(formats.insert(desc.pixelformat).second) << "format listed twice, at " << desc.index;
    }
    EXPECT_LT(desc.index, 1000u) << "the list never ended";
    EXPECT_TRUE(formats.count(V4L2_PIX_FMT_YUYV)) << formats.size() << " formats, none YUYV";
}

// Every frame of a stream comes, in order: each dequeued buffer is one the
// test queued, full, without the error flag, with the next sequence number
// and a later time stamp, and holds the driver's picture, not blank memory.
TEST_F(VividCapture, StreamsThirtyFramesInSequenceWithoutGaps) {
    v4l2_format format{};
    ASSERT_NO_FATAL_FAILURE(startStreaming(format));

    std::optional<std::uint32_t> lastSequence;
    std::uint64_t lastStampUs = 0;
    std::vector<std::uint32_t> gaps;
    for (unsigned frame = 0; frame < kFrames; ++frame) {
        const short events = pollNode();
        ASSERT_TRUE(events & POLLIN) << "frame " << frame << ": no frame within " << kFramePatienceMs
                                     << " ms (poll events " << events << ")";
        ASSERT_FALSE(events & POLLERR) << "frame " << frame;

        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_DQBUF, &buffer), 0) << "DQBUF, frame " << frame << ": " << errnoText();
        ASSERT_LT(buffer.index, mBuffers.size());
        EXPECT_FALSE(buffer.flags & V4L2_BUF_FLAG_ERROR) << "frame " << frame;
        EXPECT_EQ(buffer.bytesused, format.fmt.pix.sizeimage) << "frame " << frame;
        if (lastSequence && buffer.sequence != *lastSequence + 1) gaps.push_back(buffer.sequence);
        const std::uint64_t stampUs = std::uint64_t(buffer.timestamp.tv_sec) * 1000000 + buffer.timestamp.tv_usec;
        EXPECT_GT(stampUs, lastStampUs) << "frame " << frame << " is not later than the one before";
        lastSequence = buffer.sequence;
        lastStampUs = stampUs;

        if (frame == 0) {
            // Colour bars: one row holds several colours.
            const std::uint8_t* row = mBuffers.data(buffer.index);
            const std::set<std::uint8_t> values(row, row + format.fmt.pix.bytesperline);
            EXPECT_GT(values.size(), 4u) << "the first frame's first row is nearly uniform";
        }
        ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_QBUF, &buffer), 0) << "QBUF, frame " << frame << ": " << errnoText();
    }
    EXPECT_EQ(gaps, std::vector<std::uint32_t>{}) << "sequence numbers that came after a gap";

    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_STREAMOFF, &type), 0) << "STREAMOFF: " << errnoText();
    // Stream off hands every buffer back: none is left to dequeue.
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    EXPECT_NE(mIo.ioctl(fd(), VIDIOC_DQBUF, &buffer), 0);
    EXPECT_EQ(errno, EINVAL) << errnoText();
}

// The driver's "Disconnect" button pulls the device away mid-stream, as an
// unplugged camera: poll() reports it at once instead of waiting for a frame,
// and the dequeue fails. Once the last user has let go the driver brings the
// node back, so the tests after this one find it as the VM loaded it.
TEST_F(VividCapture, DisconnectWhileStreamingEndsTheWaitWithAnError) {
    std::optional<std::uint32_t> disconnect;
    v4l2_queryctrl control{};
    control.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (mIo.ioctl(fd(), VIDIOC_QUERYCTRL, &control) == 0) {
        if (control.type == V4L2_CTRL_TYPE_BUTTON &&
            std::strncmp(reinterpret_cast<const char*>(control.name), "Disconnect", sizeof control.name) == 0) {
            disconnect = control.id;
        }
        control.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    ASSERT_TRUE(disconnect) << "vivid offers no Disconnect button";

    v4l2_format format{};
    ASSERT_NO_FATAL_FAILURE(startStreaming(format));
    ASSERT_TRUE(pollNode() & POLLIN) << "the stream delivered no frame before the disconnect";

    v4l2_control press{};
    press.id = *disconnect;
    press.value = 1;
    ASSERT_EQ(mIo.ioctl(fd(), VIDIOC_S_CTRL, &press), 0) << "pressing Disconnect: " << errnoText();

    const short events = pollNode();
    EXPECT_TRUE(events & (POLLERR | POLLHUP)) << "poll events after the disconnect: " << events;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    // A frame done before the press must not hide the disconnect either.
    EXPECT_NE(mIo.ioctl(fd(), VIDIOC_DQBUF, &buffer), 0) << "a frame was dequeued after the disconnect";
    EXPECT_TRUE(errno == ENODEV || errno == EIO) << errnoText();

    mBuffers.unmap();
    mNode->close();
    const bool back = foundation::test::waitUntil([&] { return findVividNode(mIo) == mPath; });
    EXPECT_TRUE(back) << mPath << " did not come back after its last user closed it";
}

}  // namespace
