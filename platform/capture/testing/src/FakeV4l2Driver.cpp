/*
 * Answers the V4L2 system calls from state in memory, so that capture and loopback code can run
 * without a device. An opened fd is a real eventfd that leads through mFiles to its OpenFile and
 * NodeState, and buffers are memfds, so polling and mapping go through the kernel. Frames asked
 * for with queueFrames wait as a count until pump finds a streaming node with a queued buffer;
 * DQBUF then hands the filled buffer out. A capture caller has to go through REQBUFS, QBUF and
 * STREAMON to get there. One mutex guards the state, and ring keeps the eventfds in step with it.
 */
#include "capture/testing/FakeV4l2Driver.h"

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

namespace capture::testing {

namespace {

// Buffer lengths are rounded up to this, as a driver's mappings are whole pages.
constexpr std::size_t kPage = 4096;

// The 0 is a signal: ENUM_FMT flags such a format as compressed and setPix gives it no line
// length. A raw format added to a node must be listed here too.
std::uint32_t bytesPerPixel(std::uint32_t pixelFormat) {
    switch (pixelFormat) {
        case V4L2_PIX_FMT_YUYV:
        case V4L2_PIX_FMT_UYVY:
        case V4L2_PIX_FMT_YVYU:
        case V4L2_PIX_FMT_VYUY: return 2;
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24: return 3;
        case V4L2_PIX_FMT_XBGR32:
        case V4L2_PIX_FMT_ABGR32:
        case V4L2_PIX_FMT_BGR32:
        case V4L2_PIX_FMT_RGB32: return 4;
        default: return 0;  // compressed
    }
}

// These names are what callNames returns. A request missing here is still logged, as "?".
const char* requestName(unsigned long request) {
    switch (request) {
        case VIDIOC_QUERYCAP: return "QUERYCAP";
        case VIDIOC_ENUM_FMT: return "ENUM_FMT";
        case VIDIOC_ENUM_FRAMESIZES: return "ENUM_FRAMESIZES";
        case VIDIOC_ENUM_FRAMEINTERVALS: return "ENUM_FRAMEINTERVALS";
        case VIDIOC_G_FMT: return "G_FMT";
        case VIDIOC_S_FMT: return "S_FMT";
        case VIDIOC_G_PARM: return "G_PARM";
        case VIDIOC_S_PARM: return "S_PARM";
        case VIDIOC_QUERYCTRL: return "QUERYCTRL";
        case VIDIOC_QUERYMENU: return "QUERYMENU";
        case VIDIOC_G_CTRL: return "G_CTRL";
        case VIDIOC_S_CTRL: return "S_CTRL";
        case VIDIOC_REQBUFS: return "REQBUFS";
        case VIDIOC_QUERYBUF: return "QUERYBUF";
        case VIDIOC_QBUF: return "QBUF";
        case VIDIOC_DQBUF: return "DQBUF";
        case VIDIOC_STREAMON: return "STREAMON";
        case VIDIOC_STREAMOFF: return "STREAMOFF";
        case VIDIOC_SUBSCRIBE_EVENT: return "SUBSCRIBE_EVENT";
        case VIDIOC_UNSUBSCRIBE_EVENT: return "UNSUBSCRIBE_EVENT";
        case VIDIOC_DQEVENT: return "DQEVENT";
        default: return "?";
    }
}

// What the call log keeps of a call the driver did not look at: the
// caller's own argument (a dequeue's index is the driver's answer).
std::uint32_t inputArgument(unsigned long request, const void* arg) {
    // The request decides which struct arg points to. For a request not listed, arg is not read
    // and 0 is logged.
    switch (request) {
        case VIDIOC_REQBUFS: return static_cast<const v4l2_requestbuffers*>(arg)->count;
        case VIDIOC_QBUF: return static_cast<const v4l2_buffer*>(arg)->index;
        case VIDIOC_S_FMT: return static_cast<const v4l2_format*>(arg)->fmt.pix.pixelformat;
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: return static_cast<const v4l2_control*>(arg)->id;
        default: return 0;
    }
}

// Clearing first and copying at most size - 1 bytes keeps the field terminated: a 16-byte field
// takes 15 characters of a longer name.
void copyName(__u8* dst, std::size_t size, const std::string& src) {
    std::memset(dst, 0, size);
    std::memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

}  // namespace

// A buffer goes from App (the caller's) through QBUF to Queued, through pump to Done and through
// DQBUF back to App. STREAMOFF takes it to App from either of the others.
struct FakeV4l2Driver::Buffer {
    enum class State { App, Queued, Done };
    // Owned by the node and closed in freeBuffers, so copies of a Buffer must not close it.
    int memfd = -1;
    std::size_t length = 0;
    // The value a caller passes to mmap to name this buffer, not a position in the memfd.
    std::uint32_t offset = 0;
    State state = State::App;
    std::uint32_t bytesUsed = 0;
    std::uint32_t sequence = 0;
    bool errorFlag = false;
};

// One plugged device. It stays in mNodes after unplug and until the driver goes, because open
// files point to it.
struct FakeV4l2Driver::NodeState {
    FakeV4l2Node config;
    bool gone = false;
    bool ioError = false;  // the stream failed; cleared by STREAMOFF
    v4l2_pix_format pix{};
    v4l2_fract interval{1, 30};
    std::map<std::uint32_t, std::int32_t> controlValues;
    // Not owned; mFiles owns them, and close takes a file out of here before it is destroyed.
    std::vector<OpenFile*> files;
    OpenFile* owner = nullptr;  // the fd whose buffers these are
    std::vector<Buffer> buffers;
    // Both queues hold indexes into buffers, oldest first.
    std::deque<std::uint32_t> queued;
    std::deque<std::uint32_t> done;
    bool streaming = false;
    std::uint32_t sequence = 0;
    // Frames asked for that have not found a buffer yet; STREAMOFF does not clear them.
    std::uint32_t pendingFrames = 0;
    // Counts over the node's whole life, across streams, for the faults that strike after so many
    // frames.
    std::uint32_t dequeued = 0;
    // Loopback nodes.
    v4l2_pix_format outPix{};
    v4l2_fract outInterval{1, 30};
    OpenFile* writer = nullptr;  // the producer's fd
    bool written = false;        // a frame came since the node was last idle
    bool outputLocked = false;   // a write-only producer closed (see FakeV4l2Loopback)
    std::uint32_t consumers = 0;
    std::deque<FakeV4l2WrittenFrame> writtenFrames;
    // Goes on counting when old frames are dropped from writtenFrames.
    std::size_t writtenCount = 0;
    std::size_t keepWritten = 64;

    // Closing a memfd leaves the caller's mappings of it valid. Clearing owner is what lets S_FMT,
    // or REQBUFS on another fd, go ahead again.
    void freeBuffers() {
        for (Buffer& b : buffers) ::close(b.memfd);
        buffers.clear();
        queued.clear();
        done.clear();
        owner = nullptr;
    }
};

struct FakeV4l2Driver::OpenFile {
    int fd = -1;
    NodeState* node = nullptr;
    // Whether the eventfd's counter is above zero, so that ring touches it on a change and not
    // each time.
    bool signaled = false;
    bool usageSubscribed = false;
    std::deque<std::uint32_t> usageEvents;  // consumer counts not yet dequeued
    bool streamingOutput = false;           // STREAMON of the output type
};

FakeV4l2Node fakeV4l2Camera(std::string path) {
    FakeV4l2Node node;
    node.path = std::move(path);
    // The device as a whole also has metadata capture, which this node lacks, so a caller must go
    // by the device caps to tell what the node does.
    node.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    node.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // The first format, size and interval are what plug starts the node with: YUYV, 640 x 480,
    // 1/30 s.
    node.formats = {
        {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", {{640, 480, {{1, 30}, {1, 15}}}, {320, 240, {{1, 30}}}}, {}, 0},
        {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", {{1280, 720, {{1, 30}, {1, 60}}}}, {}, 0},
    };
    node.controls = {{V4L2_CID_BRIGHTNESS, V4L2_CTRL_TYPE_INTEGER, "Brightness", 0, 255, 1, 128, 0, {}}};
    return node;
}

// No formats are listed, since the producer's S_FMT sets the format. Having loopback set is what
// sends the node's requests to loopbackIoctl.
FakeV4l2Node fakeV4l2Loopback(std::string path, std::string card, FakeV4l2Loopback loopback) {
    FakeV4l2Node node;
    node.path = std::move(path);
    node.driver = "v4l2 loopback";
    node.card = std::move(card);
    node.busInfo = "platform:v4l2loopback-000";
    node.loopback = loopback;
    return node;
}

namespace {

// Adjusts a request to what the entry offers, as V4L2 drivers do, in place of refusing it. The
// caller must read the answer back. An entry without sizes or a range takes the size as asked.
void setPix(const FakeV4l2FormatEntry& entry, std::uint32_t width, std::uint32_t height, v4l2_pix_format& pix) {
    if (entry.stepwise) {
        const auto& r = *entry.stepwise;
        // Rounds down to a whole number of steps above the minimum: 333 with minimum 160 and step
        // 16 gives 160 + 10 * 16 = 320. Step 0 means clamp only, and avoids a division by zero.
        auto fit = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi, std::uint32_t step) {
            v = std::clamp(v, lo, hi);
            return step ? lo + (v - lo) / step * step : v;
        };
        width = fit(width, r.minWidth, r.maxWidth, r.stepWidth);
        height = fit(height, r.minHeight, r.maxHeight, r.stepHeight);
    } else if (!entry.sizes.empty()) {
        const FakeV4l2Size* best = &entry.sizes.front();
        // Width and height differences added up: 500 x 400 is 220 away from 640 x 480 and 340 from
        // 320 x 240, so the first wins. A tie keeps the size listed first. The casts to long keep
        // the unsigned subtraction from wrapping.
        auto distance = [&](const FakeV4l2Size& s) {
            return std::labs(long(s.width) - long(width)) + std::labs(long(s.height) - long(height));
        };
        for (const auto& s : entry.sizes)
            if (distance(s) < distance(*best)) best = &s;
        width = best->width;
        height = best->height;
    }
    pix = {};
    pix.width = width;
    pix.height = height;
    pix.pixelformat = entry.pixelFormat;
    pix.field = V4L2_FIELD_NONE;
    const std::uint32_t bpp = bytesPerPixel(entry.pixelFormat);
    // Rows of raw formats include the padding, so readers must go by bytesperline and not by the
    // width. Compressed formats get 0 and a bound instead: 1280 x 720 gives 1843200 bytes.
    pix.bytesperline = bpp ? width * bpp + entry.rowPadding : 0;
    pix.sizeimage = bpp ? pix.bytesperline * height : width * height * 2;
    pix.colorspace = V4L2_COLORSPACE_SRGB;
}

// Matches exactly, without the nearest-size search of setPix; null for a size that is not listed.
const FakeV4l2Size* findSize(const FakeV4l2FormatEntry& entry, std::uint32_t width, std::uint32_t height) {
    for (const auto& s : entry.sizes)
        if (s.width == width && s.height == height) return &s;
    return nullptr;
}

}  // namespace

FakeV4l2Driver::FakeV4l2Driver() : FakeV4l2Driver(std::vector<FakeV4l2Node>{}) {}

FakeV4l2Driver::FakeV4l2Driver(std::vector<FakeV4l2Node> nodes) {
    for (auto& n : nodes) plug(std::move(n));
}

// Takes no lock, so other threads must be done with the driver. Mappings the caller left behind
// are released as well.
FakeV4l2Driver::~FakeV4l2Driver() {
    for (auto& [fd, file] : mFiles) ::close(fd);
    for (auto& node : mNodes) node->freeBuffers();
    for (auto& [address, length] : mMappings) ::munmap(address, length);
}

// Plugging a path again adds a second node, and findNode prefers the newest. Files opened before
// still refer to the old one.
void FakeV4l2Driver::plug(FakeV4l2Node config) {
    std::lock_guard lock(mMutex);
    auto node = std::make_unique<NodeState>();
    node->config = std::move(config);
    // QUERYCTRL's walk takes the first id above the last one, which works only in rising order.
    std::sort(node->config.controls.begin(), node->config.controls.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& c : node->config.controls) node->controlValues[c.id] = c.defaultValue;
    if (!node->config.formats.empty()) {
        const auto& f = node->config.formats.front();
        // A range starts at its largest size, a list at its first entry, and a format with neither
        // at 0 x 0.
        const std::uint32_t w = f.stepwise ? f.stepwise->maxWidth : (f.sizes.empty() ? 0 : f.sizes[0].width);
        const std::uint32_t h = f.stepwise ? f.stepwise->maxHeight : (f.sizes.empty() ? 0 : f.sizes[0].height);
        setPix(f, w, h, node->pix);
        if (!f.stepwise && !f.sizes.empty() && !f.sizes[0].intervals.empty())
            node->interval = {f.sizes[0].intervals[0].first, f.sizes[0].intervals[0].second};
    }
    mNodes.push_back(std::move(node));
}

// The node is marked and not removed, since open files still point to it. Its ioctls now answer
// ENODEV, and ring wakes whoever polls it.
void FakeV4l2Driver::unplug(const std::string& path) {
    std::lock_guard lock(mMutex);
    if (NodeState* node = findNode(path)) {
        node->gone = true;
        ring(*node);
    }
}

// Replaces the whole set, including what failIoctl has added.
void FakeV4l2Driver::setFaults(const std::string& path, FakeV4l2Faults faults) {
    std::lock_guard lock(mMutex);
    if (NodeState* node = findNode(path)) node->config.faults = faults;
}

// Adds to the faults already set. Without times the request fails until the faults are replaced.
void FakeV4l2Driver::failIoctl(const std::string& path, unsigned long request, int errnum,
                               std::optional<std::uint32_t> times) {
    std::lock_guard lock(mMutex);
    if (NodeState* node = findNode(path)) node->config.faults.ioctlErrors.push_back({request, errnum, times});
}

std::optional<std::int32_t> FakeV4l2Driver::controlValue(const std::string& path, std::uint32_t id) const {
    std::lock_guard lock(mMutex);
    const NodeState* node = findNode(path);
    if (!node) return std::nullopt;
    auto it = node->controlValues.find(id);
    if (it == node->controlValues.end()) return std::nullopt;
    return it->second;
}

// Sets the value directly, without the range and read-only checks of S_CTRL. An unknown path or id
// is ignored.
void FakeV4l2Driver::setControlValue(const std::string& path, std::uint32_t id, std::int32_t value) {
    std::lock_guard lock(mMutex);
    NodeState* node = findNode(path);
    if (!node) return;
    if (auto it = node->controlValues.find(id); it != node->controlValues.end()) it->second = value;
}

// Frames beyond the buffers at hand are kept: 5 frames with 4 queued buffers fill 4 now and the
// last at the next QBUF. On an idle node they wait for STREAMON.
void FakeV4l2Driver::queueFrames(const std::string& path, std::uint32_t count) {
    std::lock_guard lock(mMutex);
    if (NodeState* node = findNode(path)) {
        node->pendingFrames += count;
        pump(*node);
    }
}

// Makes a gap for the reader: after frame 4, dropping 2 gives the next frame number 7. STREAMON
// starts again at 0, so call it on a running stream.
void FakeV4l2Driver::dropFrames(const std::string& path, std::uint32_t count) {
    std::lock_guard lock(mMutex);
    if (NodeState* node = findNode(path)) node->sequence += count;
}

// The pattern runs inside pump with mMutex held, so it must not call back into the driver.
void FakeV4l2Driver::setPattern(FakeV4l2Pattern pattern) {
    std::lock_guard lock(mMutex);
    mPattern = std::move(pattern);
}

std::vector<FakeV4l2Call> FakeV4l2Driver::calls() const {
    std::lock_guard lock(mMutex);
    return mCalls;
}

std::vector<std::string> FakeV4l2Driver::callNames(const std::string& path) const {
    std::lock_guard lock(mMutex);
    std::vector<std::string> names;
    for (const auto& c : mCalls)
        if (c.path == path) names.push_back(c.name);
    return names;
}

void FakeV4l2Driver::clearCalls() {
    std::lock_guard lock(mMutex);
    mCalls.clear();
}

// Counts buffers that wait for a frame, not the filled ones that wait for DQBUF.
std::size_t FakeV4l2Driver::queuedBuffers(const std::string& path) const {
    std::lock_guard lock(mMutex);
    const NodeState* node = findNode(path);
    return node ? node->queued.size() : 0;
}

std::size_t FakeV4l2Driver::liveMappings() const {
    std::lock_guard lock(mMutex);
    return mMappings.size();
}

std::size_t FakeV4l2Driver::openFds() const {
    std::lock_guard lock(mMutex);
    return mFiles.size();
}

std::size_t FakeV4l2Driver::strayCloses() const {
    std::lock_guard lock(mMutex);
    return mStrayCloses;
}

// The caller holds mMutex. The search runs from the newest node back, and may return one that is
// gone, so callers that care check that.
FakeV4l2Driver::NodeState* FakeV4l2Driver::findNode(const std::string& path) {
    for (auto it = mNodes.rbegin(); it != mNodes.rend(); ++it)
        if ((*it)->config.path == path) return it->get();
    return nullptr;
}

const FakeV4l2Driver::NodeState* FakeV4l2Driver::findNode(const std::string& path) const {
    return const_cast<FakeV4l2Driver*>(this)->findNode(path);
}

// Moves pending frames into queued buffers, one each and oldest first, until either runs out.
// QBUF, STREAMON and queueFrames all call it, since each can supply the part that was missing. The
// caller holds mMutex.
void FakeV4l2Driver::pump(NodeState& node) {
    while (node.streaming && !node.gone && node.pendingFrames > 0 && !node.queued.empty()) {
        const std::uint32_t index = node.queued.front();
        node.queued.pop_front();
        Buffer& b = node.buffers[index];
        const std::uint32_t sequence = node.sequence++;
        void* bytes = ::mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0);
        if (bytes != MAP_FAILED) {
            // Covers the image without the page rounding behind it. sizeimage still matches the
            // buffer, because S_FMT is refused while buffers exist.
            std::span<std::uint8_t> span(static_cast<std::uint8_t*>(bytes), node.pix.sizeimage);
            if (mPattern)
                mPattern(span, sequence);
            else
                std::memset(span.data(), int(sequence & 0xff), span.size());
            ::munmap(bytes, b.length);
        }
        b.state = Buffer::State::Done;
        b.sequence = sequence;
        // The fault changes the reported length; the bytes were written in full above.
        b.bytesUsed = node.config.faults.shortBytesUsed.value_or(node.pix.sizeimage);
        b.errorFlag = node.config.faults.errorFlag;
        node.done.push_back(index);
        --node.pendingFrames;
    }
    // Also when no frame moved, as a newly queued buffer or a new stream changes what poll should
    // say.
    ring(node);
}

// Makes each fd readable exactly when a poll should wake. An eventfd does this by its counter:
// writing 1 makes it readable, reading sets it back to 0.
void FakeV4l2Driver::ring(NodeState& node) {
    for (OpenFile* file : node.files) {
        const bool owns = node.owner == file;
        // A loopback fd wakes for usage events. A capture fd wakes for a filled buffer or a failed
        // stream, and also when it neither streams nor has buffers queued, which V4L2 reports as
        // an error and not as a wait. An unplugged node wakes both kinds.
        const bool readable =
            node.config.loopback ? node.gone || !file->usageEvents.empty()
                                 : node.gone || (owns && (node.ioError || !node.done.empty())) ||
                                       !(owns && (node.streaming || !node.queued.empty()));
        if (readable == file->signaled) continue;
        std::uint64_t value = 1;
        if (readable) {
            // On failure signaled keeps its old value, so the next ring tries again.
            if (::write(file->fd, &value, sizeof value) < 0) continue;
        } else {
            if (::read(file->fd, &value, sizeof value) < 0) continue;
        }
        file->signaled = readable;
    }
}

// Opens are not logged in calls(). An unplugged path looks as if it did not exist, and the flags
// make no difference: DQBUF does not block in any case.
int FakeV4l2Driver::open(const char* path, int /*flags*/) {
    std::lock_guard lock(mMutex);
    NodeState* node = findNode(path);
    if (!node || node->gone) {
        errno = ENOENT;
        return -1;
    }
    if (node->config.faults.openErrno) {
        errno = node->config.faults.openErrno;
        return -1;
    }
    // The counter starts at 0, which matches signaled being false. Without EFD_NONBLOCK a read in
    // ring could block while mMutex is held.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    auto file = std::make_unique<OpenFile>();
    file->fd = fd;
    file->node = node;
    node->files.push_back(file.get());
    mFiles[fd] = std::move(file);
    // A fresh capture fd has no buffers, so it becomes readable at once and a poll on it ends with
    // POLLERR.
    ring(*node);
    return fd;
}

// An fd this driver does not know, for example one closed before, is counted for strayCloses and
// not passed to the system, where the number may belong to something else.
int FakeV4l2Driver::close(int fd) {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(fd);
    if (it == mFiles.end()) {
        ++mStrayCloses;
        errno = EBADF;
        return -1;
    }
    OpenFile* file = it->second.get();
    NodeState& node = *file->node;
    // Closing the fd that owns the buffers ends the stream and frees them, so another fd can set
    // the format.
    if (node.owner == file) {
        node.streaming = false;
        node.freeBuffers();
    }
    // A producer that wrote frames without STREAMON can leave the output locked; S_FMT then
    // answers EBUSY, even for a new opener.
    if (node.writer == file) {
        node.writer = nullptr;
        if (node.config.loopback && node.config.loopback->writeOnlyProducerLocksOutput && node.written &&
            !file->streamingOutput)
            node.outputLocked = true;
    }
    // Must happen before the file is destroyed below, or ring would follow a dangling pointer.
    std::erase(node.files, file);
    // The last opener gone, a loopback node forgets its format, as the
    // driver frees its buffers then.
    if (node.config.loopback && node.files.empty() && node.consumers == 0) {
        node.written = false;
        node.outPix = {};
    }
    ::close(fd);
    mFiles.erase(it);
    return 0;
}

// An unplugged node comes first, then injected faults, then the real handling. Calls on a known fd
// are logged with their errno, failed ones included, and ring runs once here for whatever the
// request changed.
int FakeV4l2Driver::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(fd);
    if (it == mFiles.end()) {
        errno = EBADF;
        return -1;
    }
    OpenFile& file = *it->second;
    std::uint32_t argument = 0;
    int e = file.node->gone ? ENODEV : injectedErrno(*file.node, request);
    if (e)
        argument = inputArgument(request, arg);
    else
        e = doIoctl(file, request, arg, argument);
    mCalls.push_back({file.node->config.path, request, requestName(request), argument, e});
    ring(*file.node);
    if (e) {
        errno = e;
        return -1;
    }
    return 0;
}

// The first matching fault answers in place of the driver, which then changes nothing. With times
// 2 the request fails twice, the entry is erased and the third call goes through.
int FakeV4l2Driver::injectedErrno(NodeState& node, unsigned long request) {
    auto& faults = node.config.faults.ioctlErrors;
    auto it = std::find_if(faults.begin(), faults.end(), [&](const FakeV4l2IoctlFault& f) {
        return f.request == request && f.errnum != 0 && (!f.times || *f.times > 0);
    });
    if (it == faults.end()) return 0;
    const int e = it->errnum;
    if (it->times && --*it->times == 0) faults.erase(it);
    return e;
}

// Returns 0 or an errno value and leaves setting errno to ioctl. argument is what the call log
// shows. The caller holds mMutex.
int FakeV4l2Driver::doIoctl(OpenFile& file, unsigned long request, void* arg, std::uint32_t& argument) {
    if (file.node->config.loopback) return loopbackIoctl(file, request, arg, argument);
    NodeState& node = *file.node;
    const FakeV4l2Node& config = node.config;
    // Buffers belong to the fd that requested them. Another fd of the node may query formats and
    // controls but gets EBUSY for buffers and streaming.
    const bool owns = node.owner == &file;
    auto findFormat = [&](std::uint32_t pixelFormat) -> const FakeV4l2FormatEntry* {
        for (const auto& f : config.formats)
            if (f.pixelFormat == pixelFormat) return &f;
        return nullptr;
    };
    auto findControl = [&](std::uint32_t id) -> const FakeV4l2ControlEntry* {
        for (const auto& c : config.controls)
            if (c.id == id) return &c;
        return nullptr;
    };

    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            copyName(cap->driver, sizeof cap->driver, config.driver);
            copyName(cap->card, sizeof cap->card, config.card);
            copyName(cap->bus_info, sizeof cap->bus_info, config.busInfo);
            cap->version = (6u << 16) | (1u << 8);  // 6.1.0
            // The flag tells the caller that device_caps is filled in, so it is left out when the
            // node has none.
            cap->capabilities = config.capabilities | (config.deviceCaps ? V4L2_CAP_DEVICE_CAPS : 0);
            cap->device_caps = config.deviceCaps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* desc = static_cast<v4l2_fmtdesc*>(arg);
            // EINVAL past the last index is how a caller's enumeration ends, here and in the size
            // and interval requests.
            if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= config.formats.size()) return EINVAL;
            const auto& f = config.formats[desc->index];
            desc->pixelformat = f.pixelFormat;
            desc->flags = bytesPerPixel(f.pixelFormat) ? 0 : V4L2_FMT_FLAG_COMPRESSED;
            copyName(desc->description, sizeof desc->description, f.description);
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* size = static_cast<v4l2_frmsizeenum*>(arg);
            const auto* f = findFormat(size->pixel_format);
            if (!f) return EINVAL;
            if (f->stepwise) {
                // A range is a single answer at index 0.
                if (size->index != 0) return EINVAL;
                const auto& r = *f->stepwise;
                size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                size->stepwise = {r.minWidth, r.maxWidth, r.stepWidth, r.minHeight, r.maxHeight, r.stepHeight};
                return 0;
            }
            if (size->index >= f->sizes.size()) return EINVAL;
            size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size->discrete = {f->sizes[size->index].width, f->sizes[size->index].height};
            return 0;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* ival = static_cast<v4l2_frmivalenum*>(arg);
            const auto* f = findFormat(ival->pixel_format);
            if (!f) return EINVAL;
            // The size must match a listed one, so a format described by a range has no intervals
            // to list unless it also lists that size.
            const auto* s = findSize(*f, ival->width, ival->height);
            if (!s || ival->index >= s->intervals.size()) return EINVAL;
            ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            ival->discrete = {s->intervals[ival->index].first, s->intervals[ival->index].second};
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            fmt->fmt.pix = node.pix;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || config.formats.empty()) return EINVAL;
            argument = fmt->fmt.pix.pixelformat;
            // Existing buffers were sized for the current format, so they must be released with
            // REQBUFS 0 first; stopping the stream is not enough.
            if (node.streaming || node.owner) return EBUSY;
            const auto* f = findFormat(fmt->fmt.pix.pixelformat);
            // An unknown pixel format becomes the first one and the call succeeds, so a caller
            // must compare what comes back.
            if (!f) f = &config.formats.front();
            setPix(*f, fmt->fmt.pix.width, fmt->fmt.pix.height, node.pix);
            fmt->fmt.pix = node.pix;
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* parm = static_cast<v4l2_streamparm*>(arg);
            if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (request == VIDIOC_S_PARM) {
                const auto* f = findFormat(node.pix.pixelformat);
                const auto* s = f ? findSize(*f, node.pix.width, node.pix.height) : nullptr;
                const v4l2_fract want = parm->parm.capture.timeperframe;
                // A zero denominator would be divided by below.
                if (!want.denominator) return EINVAL;
                if (s && !s->intervals.empty()) {
                    auto seconds = [](std::uint32_t n, std::uint32_t d) { return double(n) / double(d); };
                    auto best = s->intervals.front();
                    // Takes the nearest interval by time: 1/25 s on a size with 1/30 and 1/15
                    // gives 1/30, as 0.007 s is less than 0.027 s. A tie keeps the earlier entry.
                    for (const auto& i : s->intervals)
                        if (std::fabs(seconds(i.first, i.second) - seconds(want.numerator, want.denominator)) <
                            std::fabs(seconds(best.first, best.second) - seconds(want.numerator, want.denominator)))
                            best = i;
                    node.interval = {best.first, best.second};
                } else {
                    // Nothing is listed to choose from, so the wish is taken as it is.
                    node.interval = want;
                }
            }
            // Both requests end here, so S_PARM reports the interval really set.
            parm->parm.capture = {};
            parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            parm->parm.capture.timeperframe = node.interval;
            return 0;
        }
        case VIDIOC_QUERYCTRL: {
            auto* query = static_cast<v4l2_queryctrl*>(arg);
            const FakeV4l2ControlEntry* c = nullptr;
            if (query->id & V4L2_CTRL_FLAG_NEXT_CTRL) {
                // With the flags masked off, the id is the one found last; 0 starts the walk. The
                // answer is the lowest id above it, and EINVAL after the last ends the walk.
                const std::uint32_t after = query->id & ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
                for (const auto& entry : config.controls)
                    if (entry.id > after) {
                        c = &entry;
                        break;
                    }
            } else {
                c = findControl(query->id);
            }
            if (!c) return EINVAL;
            *query = {};
            query->id = c->id;
            query->type = c->type;
            copyName(query->name, sizeof query->name, c->name);
            query->minimum = c->minimum;
            query->maximum = c->maximum;
            query->step = c->step;
            query->default_value = c->defaultValue;
            query->flags = c->flags;
            return 0;
        }
        case VIDIOC_QUERYMENU: {
            auto* item = static_cast<v4l2_querymenu*>(arg);
            const auto* c = findControl(item->id);
            if (!c || (c->type != V4L2_CTRL_TYPE_MENU && c->type != V4L2_CTRL_TYPE_INTEGER_MENU)) return EINVAL;
            auto entry = c->menu.find(item->index);
            // Menus may have holes, so a missing index is an error for that index alone and a
            // caller should go on to the next.
            if (entry == c->menu.end()) return EINVAL;
            if (c->type == V4L2_CTRL_TYPE_MENU)
                copyName(item->name, sizeof item->name, entry->second);
            else
                item->value = std::strtoll(entry->second.c_str(), nullptr, 10);
            return 0;
        }
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* ctrl = static_cast<v4l2_control*>(arg);
            const auto* c = findControl(ctrl->id);
            argument = ctrl->id;
            if (!c) return EINVAL;
            if (request == VIDIOC_S_CTRL) {
                if (c->flags & V4L2_CTRL_FLAG_READ_ONLY) return EACCES;
                if (c->type == V4L2_CTRL_TYPE_MENU || c->type == V4L2_CTRL_TYPE_INTEGER_MENU) {
                    // A menu value must be an existing entry; there is no nearest one to fall back
                    // on.
                    if (ctrl->value < 0 || !c->menu.contains(std::uint32_t(ctrl->value))) return EINVAL;
                } else {
                    // Other types are clamped and the call succeeds: 300 for Brightness sets 255,
                    // which the caller reads back in ctrl.
                    ctrl->value = std::clamp(ctrl->value, c->minimum, c->maximum);
                }
                node.controlValues[c->id] = ctrl->value;
            }
            ctrl->value = node.controlValues[c->id];
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* req = static_cast<v4l2_requestbuffers*>(arg);
            argument = req->count;
            if (req->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || req->memory != V4L2_MEMORY_MMAP) return EINVAL;
            if (node.owner && !owns) return EBUSY;
            // Applies to the owner as well: STREAMOFF comes before buffers can be released or
            // replaced.
            if (node.streaming) return EBUSY;
            if (req->count == 0) {
                node.freeBuffers();  // mappings that remain keep their pages
                return 0;
            }
            // Placed after the release above, so the fault stops new buffers but not the freeing
            // of old ones.
            if (config.faults.reqbufsErrno) return config.faults.reqbufsErrno;
            node.freeBuffers();
            const std::uint32_t count = std::min<std::uint32_t>(req->count, VIDEO_MAX_FRAME);
            // Rounds up to whole pages: YUYV at 320 x 240 needs 153600 bytes, 37.5 pages, and gets
            // 38, or 155648 bytes.
            const std::size_t length = (node.pix.sizeimage + kPage - 1) / kPage * kPage;
            for (std::uint32_t i = 0; i < count; ++i) {
                Buffer b;
                b.memfd = ::memfd_create("fake-v4l2-buffer", MFD_CLOEXEC);
                if (b.memfd < 0 || ::ftruncate(b.memfd, off_t(length)) < 0) {
                    // Saved first, because close may change errno. A failure part of the way frees
                    // the buffers made so far, so the node ends up with none and no owner.
                    const int e = errno;
                    if (b.memfd >= 0) ::close(b.memfd);
                    node.freeBuffers();
                    return e ? e : ENOMEM;
                }
                b.length = length;
                // Distinct for each buffer, so mmap can find it: with a length of 614400, buffer 2
                // has offset 1228800.
                b.offset = std::uint32_t(i * length);
                node.buffers.push_back(b);
            }
            node.owner = &file;
            req->count = count;
            req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (buf->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buf->memory != V4L2_MEMORY_MMAP) return EINVAL;
            if (!owns) return EBUSY;
            if (request == VIDIOC_DQBUF) {
                if (!node.streaming) return EINVAL;
                // Checked before the filled buffers, so a failed stream gives none of them out
                // until STREAMOFF clears the error.
                if (node.ioError) return EIO;
                if (node.done.empty()) return EAGAIN;
                buf->index = node.done.front();
                node.done.pop_front();
            }
            // For DQBUF this is the index the driver picked just above; for the other two it comes
            // from the caller and must be checked.
            argument = buf->index;
            if (buf->index >= node.buffers.size()) return EINVAL;
            Buffer& b = node.buffers[buf->index];
            if (request == VIDIOC_QBUF) {
                // Refuses a buffer that is queued already or filled and not yet dequeued, which
                // would put its index into a queue twice.
                if (b.state != Buffer::State::App) return EINVAL;
                b.state = Buffer::State::Queued;
                node.queued.push_back(buf->index);
                // A waiting frame may fill the buffer at once, in which case the flags below
                // already say done and not queued.
                pump(node);
            } else if (request == VIDIOC_DQBUF) {
                b.state = Buffer::State::App;
                ++node.dequeued;
                // The frame that reaches the limit is still handed out: with 3, the third DQBUF
                // succeeds and the next call gets ENODEV. The stream error below works alike and
                // gives EIO at the next DQBUF.
                if (config.faults.unplugAfterFrames && node.dequeued >= *config.faults.unplugAfterFrames)
                    node.gone = true;
                if (config.faults.ioErrorAfterFrames && node.dequeued >= *config.faults.ioErrorAfterFrames)
                    node.ioError = true;
            }
            buf->length = std::uint32_t(b.length);
            buf->m.offset = b.offset;
            buf->bytesused = b.state == Buffer::State::Queued ? 0 : b.bytesUsed;
            buf->sequence = b.sequence;
            buf->field = V4L2_FIELD_NONE;
            buf->flags = V4L2_BUF_FLAG_MAPPED | (b.state == Buffer::State::Queued ? V4L2_BUF_FLAG_QUEUED : 0) |
                         (b.state == Buffer::State::Done ? V4L2_BUF_FLAG_DONE : 0) |
                         (b.state != Buffer::State::Queued && b.errorFlag ? V4L2_BUF_FLAG_ERROR : 0);
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            if (node.owner && !owns) return EBUSY;
            if (request == VIDIOC_STREAMOFF) {
                node.streaming = false;
                node.ioError = false;
                // The caller gets back every buffer, also filled ones it never dequeued, and must
                // queue them again before the next stream can fill them.
                for (Buffer& b : node.buffers) b.state = Buffer::State::App;
                node.queued.clear();
                node.done.clear();
                return 0;
            }
            if (!owns || node.buffers.empty()) return EINVAL;
            if (config.faults.streamonErrno) return config.faults.streamonErrno;
            // A second STREAMON on a running stream does not restart the numbers.
            if (!node.streaming) node.sequence = 0;
            node.streaming = true;
            // Buffers are usually queued before this point, so frames already asked for can be
            // filled now.
            pump(node);
            return 0;
        }
        default: return ENOTTY;
    }
}

// The producer's side of a loopback node: S_FMT, then write, with usage events to tell whether
// anybody watches. Return value and argument work as in doIoctl.
int FakeV4l2Driver::loopbackIoctl(OpenFile& file, unsigned long request, void* arg, std::uint32_t& argument) {
    NodeState& node = *file.node;
    const FakeV4l2Node& config = node.config;
    const FakeV4l2Loopback& loopback = *config.loopback;
    // The producer role goes to an fd with S_FMT, STREAMON or write and is given up in close.
    const bool otherWriter = node.writer && node.writer != &file;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            *cap = {};
            copyName(cap->driver, sizeof cap->driver, config.driver);
            copyName(cap->card, sizeof cap->card, config.card);
            copyName(cap->bus_info, sizeof cap->bus_info, config.busInfo);
            cap->version = (6u << 16) | (1u << 8);
            std::uint32_t caps = V4L2_CAP_STREAMING | V4L2_CAP_READWRITE | V4L2_CAP_EXT_PIX_FORMAT;
            // With exclusiveCaps the node shows capture once a frame was written, and output while
            // no producer has it. Without, it shows both throughout.
            if (!loopback.exclusiveCaps || node.written) caps |= V4L2_CAP_VIDEO_CAPTURE;
            if (!loopback.exclusiveCaps || (!node.writer && !node.outputLocked)) caps |= V4L2_CAP_VIDEO_OUTPUT;
            cap->device_caps = caps;
            cap->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            const bool output = fmt->type == V4L2_BUF_TYPE_VIDEO_OUTPUT;
            if (!output && fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return EINVAL;
            // The output side sees the format once it is set; the capture side has to wait for the
            // first frame.
            if (node.outPix.pixelformat == 0 || (!output && !node.written)) return EINVAL;
            fmt->fmt.pix = node.outPix;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return EINVAL;
            argument = fmt->fmt.pix.pixelformat;
            // Another producer's format holds while it writes.
            if ((otherWriter && node.written) || node.outputLocked) return EBUSY;
            v4l2_pix_format pix{};
            pix.pixelformat = fmt->fmt.pix.pixelformat;
            // Clamped, then rounded down to an even number, as these formats share chroma between
            // two pixels: 641 becomes 640.
            pix.width = std::clamp<std::uint32_t>(fmt->fmt.pix.width, 2, 8192) & ~1u;
            pix.height = std::clamp<std::uint32_t>(fmt->fmt.pix.height, 2, 8192) & ~1u;
            pix.field = V4L2_FIELD_NONE;
            switch (pix.pixelformat) {
                case V4L2_PIX_FMT_YUYV:
                case V4L2_PIX_FMT_UYVY:
                    pix.bytesperline = pix.width * 2;
                    pix.sizeimage = pix.bytesperline * pix.height;
                    break;
                case V4L2_PIX_FMT_YUV420:
                    pix.bytesperline = pix.width;
                    pix.sizeimage = pix.width * pix.height * 3 / 2;
                    break;
                // Returns before outPix and writer are touched, so a refused format leaves the
                // node as it was.
                default: return EINVAL;
            }
            pix.colorspace = V4L2_COLORSPACE_REC709;
            node.outPix = pix;
            // Setting the format also claims the node. An fd that set a format but wrote nothing
            // can be displaced this way.
            node.writer = &file;
            fmt->fmt.pix = pix;
            return 0;
        }
        case VIDIOC_G_PARM:
        case VIDIOC_S_PARM: {
            auto* parm = static_cast<v4l2_streamparm*>(arg);
            if (parm->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) return EINVAL;
            if (request == VIDIOC_S_PARM) {
                if (!parm->parm.output.timeperframe.denominator) return EINVAL;
                node.outInterval = parm->parm.output.timeperframe;
            }
            parm->parm.output = {};
            parm->parm.output.capability = V4L2_CAP_TIMEPERFRAME;
            parm->parm.output.timeperframe = node.outInterval;
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            if (*static_cast<int*>(arg) != V4L2_BUF_TYPE_VIDEO_OUTPUT) return EINVAL;
            if (otherWriter) return EBUSY;
            if (request == VIDIOC_STREAMON) {
                if (node.outPix.pixelformat == 0) return EINVAL;
                node.writer = &file;
                // Keeps close from locking the output, which it does for producers that only
                // write.
                file.streamingOutput = true;
            }
            return 0;
        }
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT: {
            auto* sub = static_cast<v4l2_event_subscription*>(arg);
            argument = sub->type;
            if (sub->type != kFakeV4l2ClientUsageEvent || !loopback.usageEvents) return EINVAL;
            file.usageSubscribed = request == VIDIOC_SUBSCRIBE_EVENT;
            // Events not yet read go with the subscription, which also lets ring stop signaling
            // the fd.
            if (!file.usageSubscribed) file.usageEvents.clear();
            return 0;
        }
        case VIDIOC_DQEVENT: {
            auto* event = static_cast<v4l2_event*>(arg);
            // ENOENT is V4L2's answer for no event waiting, so a caller can read until it comes.
            if (file.usageEvents.empty()) return ENOENT;
            *event = {};
            event->type = kFakeV4l2ClientUsageEvent;
            const std::uint32_t count = file.usageEvents.front();
            file.usageEvents.pop_front();
            // The payload is a plain byte array, so the count is copied in and must be copied out
            // the same way.
            std::memcpy(event->u.data, &count, sizeof count);
            event->pending = std::uint32_t(file.usageEvents.size());
            argument = count;
            return 0;
        }
        default: return ENOTTY;
    }
}

// Takes one whole frame per call: a size other than sizeimage is EINVAL, with no partial writes.
// The log shows request 0 and the size, refused writes included, and a first write claims the node
// as S_FMT does.
ssize_t FakeV4l2Driver::write(int fd, const void* bytes, std::size_t size) {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(fd);
    if (it == mFiles.end()) {
        errno = EBADF;
        return -1;
    }
    OpenFile& file = *it->second;
    NodeState& node = *file.node;
    int e = 0;
    if (node.gone)
        e = ENODEV;
    else if (!node.config.loopback)
        e = EINVAL;
    else if (node.writer && node.writer != &file)
        e = EBUSY;
    else if (node.outPix.pixelformat == 0 || size != node.outPix.sizeimage)
        e = EINVAL;
    mCalls.push_back({node.config.path, 0, "write", std::uint32_t(size), e});
    if (e) {
        errno = e;
        return -1;
    }
    node.writer = &file;
    node.written = true;
    FakeV4l2WrittenFrame frame{node.outPix.pixelformat, node.outPix.width, node.outPix.height, {}};
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    frame.bytes.assign(p, p + size);
    node.writtenFrames.push_back(std::move(frame));
    while (node.writtenFrames.size() > node.keepWritten) node.writtenFrames.pop_front();
    ++node.writtenCount;
    return ssize_t(size);
}

// Setting the same count again queues nothing. Each subscribed fd gets its own copy, since fds
// read their events independently; an fd that subscribes later does not learn of earlier counts.
void FakeV4l2Driver::setConsumers(const std::string& path, std::uint32_t count) {
    std::lock_guard lock(mMutex);
    NodeState* node = findNode(path);
    if (!node || !node->config.loopback || node->consumers == count) return;
    node->consumers = count;
    for (OpenFile* file : node->files)
        if (file->usageSubscribed) file->usageEvents.push_back(count);
    ring(*node);
}

std::vector<FakeV4l2WrittenFrame> FakeV4l2Driver::writtenFrames(const std::string& path) const {
    std::lock_guard lock(mMutex);
    const NodeState* node = findNode(path);
    if (!node) return {};
    return {node->writtenFrames.begin(), node->writtenFrames.end()};
}

std::size_t FakeV4l2Driver::writtenFrameCount(const std::string& path) const {
    std::lock_guard lock(mMutex);
    const NodeState* node = findNode(path);
    return node ? node->writtenCount : 0;
}

// Trims at once and for later writes. With 0 no frame is kept, while writtenFrameCount goes on.
void FakeV4l2Driver::setWrittenFramesKept(const std::string& path, std::size_t keep) {
    std::lock_guard lock(mMutex);
    if (NodeState* node = findNode(path)) {
        node->keepWritten = keep;
        while (node->writtenFrames.size() > keep) node->writtenFrames.pop_front();
    }
}

v4l2_pix_format FakeV4l2Driver::outputFormat(const std::string& path) const {
    std::lock_guard lock(mMutex);
    const NodeState* node = findNode(path);
    return node ? node->outPix : v4l2_pix_format{};
}

// The offset picks the buffer, by the value that QUERYBUF gave.
void* FakeV4l2Driver::mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    std::lock_guard lock(mMutex);
    auto it = mFiles.find(fd);
    if (it == mFiles.end()) {
        errno = EBADF;
        return MAP_FAILED;
    }
    NodeState& node = *it->second->node;
    if (node.gone) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    for (const Buffer& b : node.buffers) {
        if (b.offset != std::uint32_t(offset)) continue;
        // A shorter mapping is allowed; a longer one would reach past the memfd's end.
        if (length > b.length) break;
        // Starts at 0, since each buffer has a memfd of its own and the caller's offset has done
        // its work. The mapping keeps the pages even after the buffers are freed.
        void* address = ::mmap(addr, length, prot, flags, b.memfd, 0);
        if (address != MAP_FAILED) mMappings[address] = length;
        return address;
    }
    errno = EINVAL;
    return MAP_FAILED;
}

// Accepts only an address and length that mmap recorded, so a double or partial unmapping fails
// with EINVAL and the mapping stays counted in liveMappings.
int FakeV4l2Driver::munmap(void* addr, std::size_t length) {
    std::lock_guard lock(mMutex);
    auto it = mMappings.find(addr);
    if (it == mMappings.end() || it->second != length) {
        errno = EINVAL;
        return -1;
    }
    mMappings.erase(it);
    return ::munmap(addr, length);
}

// Waits in the system's poll on the eventfds, then replaces their plain readiness with what V4L2
// would report. Foreign fds in the same call keep the result they got.
int FakeV4l2Driver::poll(pollfd* fds, nfds_t count, int timeoutMs) {
    // Done without mMutex: a queueFrames or unplug on another thread needs it to end this wait.
    const int r = ::poll(fds, count, timeoutMs);
    if (r < 0) return r;
    std::lock_guard lock(mMutex);
    // Counted anew, as the translation can change which entries have events.
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        auto it = mFiles.find(fds[i].fd);
        if (it != mFiles.end()) {
            const OpenFile* file = it->second.get();
            const NodeState& node = *file->node;
            const bool owns = node.owner == file;
            // The cases follow the conditions of ring and must be kept in step with them, or a
            // poll would wake with nothing to report. Errors are reported without being asked for,
            // as poll does.
            short events = 0;
            if (node.gone)
                events = POLLERR | POLLHUP;
            else if (node.config.loopback)
                events = short((file->usageEvents.empty() ? 0 : POLLPRI) |
                               (fds[i].events & (POLLOUT | POLLWRNORM)));
            else if (owns && node.ioError)
                events = POLLERR;
            else if (owns && !node.done.empty())
                events = short(fds[i].events & (POLLIN | POLLRDNORM));
            else if (!(owns && (node.streaming || !node.queued.empty())))
                events = POLLERR;
            fds[i].revents = events;
        }
        if (fds[i].revents) ++ready;
    }
    return ready;
}

// Puts a one-byte plain file at the node's path, so code that looks through the directory finds
// it, while opening still goes through the driver. The file exists before the node is plugged;
// path is a copy, since node is moved from at the end.
void plugWithNodeFile(FakeV4l2Driver& driver, FakeV4l2Node node) {
    const std::filesystem::path path(node.path);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path).put('\0');
    driver.plug(std::move(node));
}

}  // namespace capture::testing
