/*
 * Opens a v4l2loopback node, sets its output format and writes pictures to it, turning errno
 * values into messages for the user. The search walks the video nodes in number order, probes them
 * through short-lived descriptors and hands the match to open, which checks the driver and the
 * output capability and keeps its own descriptor for the object's life. setFormat must succeed
 * before write: it stores the picture size the driver settled on, and write refuses another
 * length. The usage calls share that descriptor but work on the driver's event queue and leave the
 * format alone.
 */
#include "LoopbackOutput.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace cameratool {

namespace {

// A full field need not end in a zero byte, so the scan is bounded by the field's size.
std::string text(const __u8* bytes, std::size_t size) {
    const auto* chars = reinterpret_cast<const char*>(bytes);
    return std::string(chars, strnlen(chars, size));
}

std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// The group that may open the node, for the permission hint.
std::string nodeGroup(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        if (const group* g = ::getgrgid(st.st_gid)) return g->gr_name;
    // Reached when the node cannot be examined or its group id has no name; the hint then falls
    // back to the usual group of video devices.
    return "video";
}

OutputResult failure(OutputProblem problem, std::string message) {
    return OutputResult{nullptr, problem, std::move(message)};
}

// The error number comes in as an argument because calls made while building the message,
// nodeGroup's stat among them, may overwrite errno.
OutputResult openFailure(const std::string& path, int errnum) {
    if (errnum == EACCES || errnum == EPERM)
        return failure(OutputProblem::NoPermission,
                       "no permission to open " + path + ": add yourself to its group (sudo usermod -aG " +
                           nodeGroup(path) + " $USER) and log in again");
    if (errnum == EBUSY)
        return failure(OutputProblem::Busy, path + " is busy: it has as many users as the module allows");
    if (errnum == ENOENT || errnum == ENODEV || errnum == ENXIO)
        return failure(OutputProblem::NoModule, "no device " + path + ": load the module with: " + kLoadCommand);
    return failure(OutputProblem::Failed, "cannot open " + path + ": " + std::strerror(errnum));
}

// Here the node did open, but its output side is held, so the advice differs from that for an
// EBUSY met while opening.
OutputResult busy(const std::string& path) {
    return failure(OutputProblem::Busy, path + " is busy: another program is writing to it; stop that program, "
                                               "or load the module with one more device (devices=2)");
}

struct Identity {
    std::string driver;
    std::string card;
    std::uint32_t caps = 0;
};

std::optional<Identity> identify(capture::V4l2Io& io, int fd) {
    v4l2_capability cap{};
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return std::nullopt;
    // capabilities covers the whole device and device_caps just the node opened; the second is
    // valid only when the V4L2_CAP_DEVICE_CAPS bit is set.
    Identity id{text(cap.driver, sizeof cap.driver), text(cap.card, sizeof cap.card),
                (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities};
    return id;
}

// The video nodes under devFolder, by node number.
std::vector<std::pair<int, std::string>> videoNodes(const std::string& devFolder) {
    std::vector<std::pair<int, std::string>> nodes;
    // A folder that cannot be opened gives an empty list instead of an exception, and find then
    // reports a missing module.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(devFolder, ec)) {
        const std::string name = entry.path().filename().string();
        // At least one digit must follow the prefix: "video10" passes, "video" fails here and
        // "video1a" fails the digit test below.
        if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
        if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        nodes.emplace_back(std::atoi(name.c_str() + 5), entry.path().string());
    }
    // Pairs sort by number first, so video2 comes before video10; sorted as text, the paths would
    // come the other way round.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

}  // namespace

LoopbackOutput::LoopbackOutput(capture::V4l2Io& io, std::string path, int fd)
    : mIo(io), mPath(std::move(path)), mFd(fd) {}

LoopbackOutput::~LoopbackOutput() {
    if (mFd >= 0) mIo.close(mFd);
}

OutputResult LoopbackOutput::open(capture::V4l2Io& io, const std::string& path) {
    // Non-blocking mode matters to takeUsage, whose loop ends when a dequeue from the empty event
    // queue fails instead of waiting.
    const int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return openFailure(path, errno);
    // The object owns the descriptor from here on, so the early returns below close it.
    std::unique_ptr<LoopbackOutput> output(new LoopbackOutput(io, path, fd));
    const auto id = identify(io, fd);
    if (!id || id->driver != kLoopbackDriver)
        return failure(OutputProblem::NotLoopback, path + " is not a v4l2loopback device" +
                                                       (id ? " (its driver is " + quoted(id->driver) + ")" : "") +
                                                       "; load the module with: " + kLoadCommand);
    // With exclusive_caps=1 the node stops offering its output side while
    // another producer holds it.
    if (!(id->caps & V4L2_CAP_VIDEO_OUTPUT)) return busy(path);
    return OutputResult{std::move(output), OutputProblem::None, {}};
}

OutputResult LoopbackOutput::find(capture::V4l2Io& io, const std::string& devFolder, const std::string& label) {
    std::vector<std::string> others;  // loopback nodes with another label
    std::string busyNode;             // the first node that took no more openers
    for (const auto& [number, path] : videoNodes(devFolder)) {
        const int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            // A node we may not open could be ours: say so rather than
            // that there is none.
            const int e = errno;
            if (e == EACCES || e == EPERM) return openFailure(path, e);
            // A node that will not open cannot be asked for its label, so the search goes on and
            // this one is reported only if no labelled node turns up.
            if (e == EBUSY && busyNode.empty()) busyNode = path;
            continue;
        }
        const auto id = identify(io, fd);
        // The probe is closed before open takes its own descriptor, so the search never holds the
        // node twice.
        io.close(fd);
        if (!id || id->driver != kLoopbackDriver) continue;
        if (id->card != label) {
            others.push_back(path + " " + quoted(id->card));
            continue;
        }
        // open repeats the checks on a new descriptor, so a node that changed after the probe is
        // judged afresh. Its failure is final: later nodes are not tried.
        return open(io, path);
    }
    // Comes before the label message because the busy node may be the one that carries the label.
    if (!busyNode.empty()) return openFailure(busyNode, EBUSY);
    if (others.empty()) return failure(OutputProblem::NoModule, "no v4l2loopback device (the module is not loaded): "
                                                                "load it with: " + std::string(kLoadCommand));
    std::string found;
    for (const auto& other : others) found += (found.empty() ? "" : ", ") + other;
    return failure(OutputProblem::NoLabelledNode, "no v4l2loopback device labelled " + quoted(label) + " (there is " +
                                                      found + "): reload the module with: " + kLoadCommand +
                                                      ", or name the device with --device");
}

OutputResult LoopbackOutput::fail(OutputProblem problem, std::string message) {
    return failure(problem, std::move(message));
}

OutputResult LoopbackOutput::setFormat(const OutputFormat& format) {
    const std::size_t bytes = frameBytes(format.pixelFormat, format.width, format.height);
    const std::string size = std::to_string(format.width) + "x" + std::to_string(format.height);
    // Checked before any call to the driver, so a refused size leaves the node's format untouched.
    if (bytes == 0)
        return fail(OutputProblem::Failed,
                    "cannot write " + size + " pictures as " + std::string(formatName(format.pixelFormat)));
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = format.width;
    fmt.fmt.pix.height = format.height;
    fmt.fmt.pix.pixelformat = v4l2PixelFormat(format.pixelFormat);
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // Bytes in one row: I420 counts its luma plane alone, at one byte a pixel, and other formats
    // get two. A width of 1280 gives 1280 or 2560.
    fmt.fmt.pix.bytesperline = format.pixelFormat == OutputPixelFormat::I420 ? format.width : format.width * 2;
    fmt.fmt.pix.sizeimage = std::uint32_t(bytes);
    fmt.fmt.pix.colorspace = V4L2_COLORSPACE_REC709;
    if (mIo.ioctl(mFd, VIDIOC_S_FMT, &fmt) < 0) {
        const int e = errno;
        if (e == EBUSY) return busy(mPath);
        return fail(OutputProblem::Failed, "cannot set the format of " + mPath + " to " + size + " " +
                                               std::string(formatName(format.pixelFormat)) + ": " + std::strerror(e));
    }
    // The driver may succeed with values it adjusted, so its answer is compared with the request.
    // A larger sizeimage is accepted, and write then expects that larger length.
    if (fmt.fmt.pix.width != format.width || fmt.fmt.pix.height != format.height ||
        fmt.fmt.pix.pixelformat != v4l2PixelFormat(format.pixelFormat) || fmt.fmt.pix.sizeimage < bytes)
        return fail(OutputProblem::Failed, mPath + " took " + std::to_string(fmt.fmt.pix.width) + "x" +
                                               std::to_string(fmt.fmt.pix.height) + " instead of " + size + " " +
                                               std::string(formatName(format.pixelFormat)));
    // Streaming on the output side makes this fd the node's producer in
    // the driver's eyes. Writing alone does not in v4l2loopback 0.12: its
    // node then stays without its output side after the producer closes,
    // and no later producer (this program restarted) can have it. Drivers
    // that want buffers first refuse, which is no failure: writes work
    // there all the same.
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    mIo.ioctl(mFd, VIDIOC_STREAMON, &type);
    // The rate is only announced: a driver that keeps none is no failure.
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // The interval is the inverse of the rate: 25 gives 1/25 of a second, and a rate of 0 becomes
    // 1/30 so that the denominator is never zero.
    parm.parm.output.timeperframe = {1, format.rate ? format.rate : 30};
    mIo.ioctl(mFd, VIDIOC_S_PARM, &parm);
    // Stored only once the driver's answer is accepted; a failed call leaves both fields as they
    // were.
    mFormat = format;
    mFrameSize = fmt.fmt.pix.sizeimage;
    return OutputResult{};
}

OutputResult LoopbackOutput::write(std::span<const std::uint8_t> picture) {
    // A wrong length is refused before the system call. With a sizeimage of 1843200, as for
    // 1280x720 at two bytes a pixel, the picture must have exactly 1843200 bytes.
    if (!mFormat || picture.size() != mFrameSize)
        return fail(OutputProblem::Failed, "a picture of " + std::to_string(picture.size()) + " bytes does not fit " +
                                               mPath + " (" + std::to_string(mFrameSize) + " bytes a picture)");
    const ssize_t n = mIo.write(mFd, picture.data(), picture.size());
    if (n < 0) {
        const int e = errno;
        if (e == EBUSY) return busy(mPath);
        return fail(OutputProblem::Failed, "cannot write to " + mPath + ": " + std::strerror(e));
    }
    // A short write counts as a failure and the rest is not sent, since a second write would begin
    // a new picture.
    if (std::size_t(n) != picture.size())
        return fail(OutputProblem::Failed, mPath + " took " + std::to_string(n) + " of " +
                                               std::to_string(picture.size()) + " bytes of a picture");
    return OutputResult{};
}

bool LoopbackOutput::subscribeUsage() {
    v4l2_event_subscription sub{};
    sub.type = kClientUsageEvent;
    return mIo.ioctl(mFd, VIDIOC_SUBSCRIBE_EVENT, &sub) == 0;
}

std::optional<std::uint32_t> LoopbackOutput::takeUsage() {
    std::optional<std::uint32_t> count;
    // Drains the queue so that the newest count wins: pending counts 1, 2 and 0 give 0. Any
    // dequeue error ends the loop, and a count already read is still returned.
    for (;;) {
        v4l2_event event{};
        if (mIo.ioctl(mFd, VIDIOC_DQEVENT, &event) < 0) break;
        if (event.type != kClientUsageEvent) continue;
        std::uint32_t value = 0;
        // The event's data is a byte array, so the count is copied out instead of being read
        // through a cast pointer.
        std::memcpy(&value, event.u.data, sizeof value);
        count = value;
    }
    return count;
}

}  // namespace cameratool
