// FakeV4l2Driver: a scripted V4L2 driver behind V4l2Io, so the real V4L2
// code runs in ordinary tests. It holds a table of nodes (capabilities,
// identity, formats with sizes and intervals, controls), fills the buffers
// of a streaming node with a pattern when the test says frames are due,
// plays scripted faults and logs every ioctl.
//
// Each open fd is a real eventfd that the driver keeps readable while the
// node has something to report (a filled buffer, a failure), so poll()
// works with real threads and with other real fds in the same set. The
// buffers are memfds, so mappings behave as the kernel's do: they outlive
// REQBUFS 0 and the fd until they are unmapped. The driver answers as for a
// non-blocking fd (DQBUF with nothing filled gives EAGAIN).
//
// Thread rules: any thread (one lock over all state).
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/V4l2Io.h"

namespace capture::testing {

struct FakeV4l2Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Discrete frame intervals (seconds per frame), the first the default.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals = {{1, 30}};
};

struct FakeV4l2FormatEntry {
    std::uint32_t pixelFormat = 0;
    std::string description;
    std::vector<FakeV4l2Size> sizes;  // discrete sizes, the first the default
    // When set, the sizes are this one range instead (stepwise).
    struct Range {
        std::uint32_t minWidth, maxWidth, stepWidth, minHeight, maxHeight, stepHeight;
    };
    std::optional<Range> stepwise;
    // Bytes of padding after each row's pixels (uncompressed formats).
    std::uint32_t rowPadding = 0;
};

struct FakeV4l2ControlEntry {
    std::uint32_t id = 0;
    std::uint32_t type = 0;  // V4L2_CTRL_TYPE_*
    std::string name;
    std::int32_t minimum = 0, maximum = 0, step = 1, defaultValue = 0;
    std::uint32_t flags = 0;
    std::map<std::uint32_t, std::string> menu;  // index -> name; indexes left out are gaps
};

// One ioctl that fails with a chosen errno (non-zero) before the driver
// looks at it: every time, or only the next `times` times (then it answers
// as usual again).
struct FakeV4l2IoctlFault {
    unsigned long request = 0;  // VIDIOC_*
    int errnum = 0;
    std::optional<std::uint32_t> times;
};

// Faults a node plays.
struct FakeV4l2Faults {
    int openErrno = 0;      // open() fails with it
    int reqbufsErrno = 0;   // REQBUFS with a count > 0 fails with it
    int streamonErrno = 0;  // STREAMON fails with it
    // After this many frames were dequeued the node is unplugged.
    std::optional<std::uint32_t> unplugAfterFrames;
    // After this many frames were dequeued the stream fails: poll reports
    // POLLERR and DQBUF EIO, while the node stays.
    std::optional<std::uint32_t> ioErrorAfterFrames;
    // Filled buffers report this many bytes used instead of a full frame.
    std::optional<std::uint32_t> shortBytesUsed;
    // ioctls that fail; for a request the first entry not yet spent plays.
    // An unplugged node answers ENODEV all the same.
    std::vector<FakeV4l2IoctlFault> ioctlErrors;
    // Filled buffers carry V4L2_BUF_FLAG_ERROR (a frame the driver could
    // not fill cleanly).
    bool errorFlag = false;
};

// A loopback node: its output side takes a producer's frames by write()
// and counts the consumers reading its capture side. Loopback nodes answer
// only the ioctls a producer uses: QUERYCAP, G_FMT/S_FMT and S_PARM of the
// output type, and SUBSCRIBE_EVENT/DQEVENT of the client-usage event.
struct FakeV4l2Loopback {
    // Capture only once a producer has written, and output only while no
    // producer holds it (the driver's exclusive_caps=1).
    bool exclusiveCaps = true;
    // As v4l2loopback 0.12 does: a producer that only wrote, and never
    // streamed on the output side, leaves the node without its output
    // side when it closes (no later producer can set a format).
    bool writeOnlyProducerLocksOutput = true;
    // The driver sends the client-usage event (private event 0) whenever
    // the number of consumers changes; without it SUBSCRIBE_EVENT fails
    // with EINVAL, as older drivers answer.
    bool usageEvents = true;
};

// The loopback client-usage event: its data starts with the consumer count.
inline constexpr std::uint32_t kFakeV4l2ClientUsageEvent = 0x08000000;  // V4L2_EVENT_PRIVATE_START

// One frame a producer wrote, with the output format it was written in.
struct FakeV4l2WrittenFrame {
    std::uint32_t pixelFormat = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bytes;
};

struct FakeV4l2Node {
    std::string path = "/dev/video0";
    std::uint32_t capabilities = 0;  // V4L2_CAP_*; V4L2_CAP_DEVICE_CAPS is added
    std::uint32_t deviceCaps = 0;    // this node's
    std::string driver = "fake";
    std::string card = "Fake Camera";
    std::string busInfo = "usb-0000:00:14.0-1";
    std::vector<FakeV4l2FormatEntry> formats;
    std::vector<FakeV4l2ControlEntry> controls;
    FakeV4l2Faults faults;
    std::optional<FakeV4l2Loopback> loopback;
};

// A video-capture streaming node with YUYV 640x480 and 320x240 and MJPG
// 1280x720, and a brightness control.
FakeV4l2Node fakeV4l2Camera(std::string path = "/dev/video0");

// A loopback node as the module loads it with card_label=card (driver
// "v4l2 loopback", bus "platform:v4l2loopback-000").
FakeV4l2Node fakeV4l2Loopback(std::string path = "/dev/video0", std::string card = "Lumivo",
                              FakeV4l2Loopback loopback = {});

// One logged ioctl.
struct FakeV4l2Call {
    std::string path;
    unsigned long request = 0;
    std::string name;  // "REQBUFS", "S_FMT", ...
    std::uint32_t argument = 0;  // REQBUFS count, QBUF/DQBUF index, S_FMT pixel format; else 0
    int errnum = 0;  // 0 when it succeeded
};

// Fills a buffer of a frame; the default writes the sequence's low byte
// into every byte.
using FakeV4l2Pattern = std::function<void(std::span<std::uint8_t> bytes, std::uint32_t sequence)>;

class FakeV4l2Driver final : public V4l2Io {
public:
    FakeV4l2Driver();
    explicit FakeV4l2Driver(std::vector<FakeV4l2Node> nodes);
    ~FakeV4l2Driver() override;

    // V4l2Io
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, std::size_t length) override;
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override;
    ssize_t write(int fd, const void* bytes, std::size_t size) override;

    // Loopback nodes. The number of consumers streaming from the capture
    // side; a change sends every subscriber a client-usage event.
    void setConsumers(const std::string& path, std::uint32_t count);
    // Frames written so far, oldest first (kept: at most `keep` of them,
    // the newest), and how many were written in all.
    std::vector<FakeV4l2WrittenFrame> writtenFrames(const std::string& path) const;
    std::size_t writtenFrameCount(const std::string& path) const;
    void setWrittenFramesKept(const std::string& path, std::size_t keep);
    // The output format a producer set (pixel format 0 before any S_FMT).
    v4l2_pix_format outputFormat(const std::string& path) const;

    // Hot-plug: a node appears, or goes (open fds then answer ENODEV).
    void plug(FakeV4l2Node node);
    void unplug(const std::string& path);
    // Faults from now on (another program taking the device, say).
    void setFaults(const std::string& path, FakeV4l2Faults faults);
    // From now on the ioctl request on path fails with errnum: every time,
    // or only the next `times` times. Adds to the node's other faults.
    void failIoctl(const std::string& path, unsigned long request, int errnum,
                   std::optional<std::uint32_t> times = std::nullopt);

    // A control's current value on path (none for a control the node does
    // not have), and a value put straight in, as the camera itself might.
    std::optional<std::int32_t> controlValue(const std::string& path, std::uint32_t id) const;
    void setControlValue(const std::string& path, std::uint32_t id, std::int32_t value);

    // Frames the camera produces: each fills the next queued buffer as soon
    // as there is one while the node streams.
    void queueFrames(const std::string& path, std::uint32_t count);
    // Frames the camera produced while no buffer was queued: lost, but the
    // sequence counts them.
    void dropFrames(const std::string& path, std::uint32_t count);
    void setPattern(FakeV4l2Pattern pattern);

    std::vector<FakeV4l2Call> calls() const;
    // The names of the logged calls on path, in order.
    std::vector<std::string> callNames(const std::string& path) const;
    void clearCalls();
    // Buffers of path that the driver holds queued (not yet filled).
    std::size_t queuedBuffers(const std::string& path) const;
    // Mappings made through mmap() and not yet unmapped.
    std::size_t liveMappings() const;
    std::size_t openFds() const;
    // Calls of close() on an fd the driver did not have open (never opened,
    // or closed already).
    std::size_t strayCloses() const;

private:
    struct Buffer;
    struct NodeState;
    struct OpenFile;

    int doIoctl(OpenFile& file, unsigned long request, void* arg, std::uint32_t& argument);
    int injectedErrno(NodeState& node, unsigned long request);
    NodeState* findNode(const std::string& path);
    const NodeState* findNode(const std::string& path) const;
    int loopbackIoctl(OpenFile& file, unsigned long request, void* arg, std::uint32_t& argument);
    void pump(NodeState& node);
    void ring(NodeState& node);

    mutable std::mutex mMutex;
    std::vector<std::unique_ptr<NodeState>> mNodes;  // unplugged nodes stay, marked gone
    std::map<int, std::unique_ptr<OpenFile>> mFiles;
    std::map<void*, std::size_t> mMappings;
    std::vector<FakeV4l2Call> mCalls;
    std::size_t mStrayCloses = 0;
    FakeV4l2Pattern mPattern;
};

// Plugs node into driver and makes an empty file at node.path (and its
// folders), so that a backend listing a fixture /dev finds the node there.
void plugWithNodeFile(FakeV4l2Driver& driver, FakeV4l2Node node);

}  // namespace capture::testing
