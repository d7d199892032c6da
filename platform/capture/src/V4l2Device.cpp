/*
 * Wraps one open V4L2 node and turns its ioctls into typed results. open() is the way to a usable
 * object: it checks that the node can capture and stream, and keeps its names. The other calls
 * fill a zeroed kernel struct, send it through request() and turn a failure into an error text
 * that names the node. Listings ask for one index or id after another until the driver answers
 * EINVAL, which ends them without an error. The object owns its file descriptor, hands it over
 * when moved and takes no locks itself.
 */
#include "capture/V4l2Device.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace capture {

namespace {

using foundation::Error;
using foundation::Result;

// Kernel text fields are arrays of fixed length. The search for the end stops at N, so a text that
// fills its array without a closing zero is not read past its end.
template <std::size_t N>
std::string fixedString(const __u8 (&text)[N]) {
    return std::string(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), N));
}

// Why a node that opened is no camera of ours, in words a log reader knows.
std::string notCaptureReason(std::uint32_t caps) {
    // Asked first, because a metadata node usually lacks video capture too and would otherwise get
    // the vaguer reason. The last answer is reached only when video capture is there and streaming
    // is not.
    if (caps & V4L2_CAP_META_CAPTURE) return "metadata node";
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) return "no video capture";
    return "no streaming";
}

}  // namespace

V4l2Device::V4l2Device(V4l2Io& io, std::string path, int fd) : mIo(&io), mPath(std::move(path)), mFd(fd) {}

// Leaves -1 in the source, so that its destructor does not close the descriptor that now belongs
// to this object.
V4l2Device::V4l2Device(V4l2Device&& other) noexcept
    : mIo(other.mIo),
      mPath(std::move(other.mPath)),
      mFd(std::exchange(other.mFd, -1)),
      mCard(std::move(other.mCard)),
      mDriver(std::move(other.mDriver)),
      mBusInfo(std::move(other.mBusInfo)),
      mCapabilities(other.mCapabilities) {}

V4l2Device& V4l2Device::operator=(V4l2Device&& other) noexcept {
    if (this != &other) {
        // The node held so far is closed before its descriptor is overwritten, or it would stay
        // open with no owner. The check above keeps a self-assignment from closing its own node.
        closeNode();
        mIo = other.mIo;
        mPath = std::move(other.mPath);
        mFd = std::exchange(other.mFd, -1);
        mCard = std::move(other.mCard);
        mDriver = std::move(other.mDriver);
        mBusInfo = std::move(other.mBusInfo);
        mCapabilities = other.mCapabilities;
    }
    return *this;
}

V4l2Device::~V4l2Device() { closeNode(); }

void V4l2Device::closeNode() {
    // Sets mFd to -1 in the same step, so a second call does nothing and a descriptor number that
    // was reused meanwhile is not closed by mistake.
    if (mFd >= 0) mIo->close(std::exchange(mFd, -1));
}

Result<V4l2Device> V4l2Device::open(V4l2Io& io, const std::string& path) {
    // Non-blocking, so that taking a frame from the node's queue returns at once with EAGAIN when
    // none is ready.
    const int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return Error{"cannot open " + path + ": " + std::strerror(errno)};
    // From here on the object owns fd: each early return below closes the node through the
    // destructor.
    V4l2Device device(io, path, fd);

    v4l2_capability cap{};
    if (int e = device.request(VIDIOC_QUERYCAP, &cap)) return Error{device.failure("cannot query capabilities", e)};
    // capabilities covers the whole physical device, device_caps only this node. A camera with a
    // video and a metadata node reports video capture in the former for both, so the node's own
    // set is preferred when the driver fills it in.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE) || !(caps & V4L2_CAP_STREAMING))
        return Error{"not a capture device: " + path + " (" + notCaptureReason(caps) + ")"};

    device.mCard = fixedString(cap.card);
    device.mDriver = fixedString(cap.driver);
    device.mBusInfo = fixedString(cap.bus_info);
    device.mCapabilities = caps;
    return device;
}

// Returns 0 on success, else the errno. A failure that left errno at 0 becomes EIO, so callers can
// rely on nonzero meaning failure.
int V4l2Device::request(unsigned long request, void* arg) const {
    if (mIo->ioctl(mFd, request, arg) < 0) return errno ? errno : EIO;
    return 0;
}

std::string V4l2Device::failure(const std::string& what, int errnum) const {
    return what + " on " + mPath + ": " + std::strerror(errnum);
}

// Collects the formats in the driver's order. EINVAL at index 0 gives an empty list, which is a
// success and not an error.
Result<std::vector<V4l2FormatDescription>> V4l2Device::formats() {
    std::vector<V4l2FormatDescription> out;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc desc{};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (int e = request(VIDIOC_ENUM_FMT, &desc)) {
            if (e == EINVAL) break;  // the end of the list
            return Error{failure("cannot enumerate formats", e)};
        }
        out.push_back({desc.pixelformat, desc.flags, fixedString(desc.description)});
    }
    return out;
}

// Gives either several discrete sizes or a single range. Discrete entries fill only width and
// height and leave the maximum and step at 0, so check kind before reading those.
Result<std::vector<V4l2FrameSize>> V4l2Device::frameSizes(std::uint32_t pixelFormat) {
    std::vector<V4l2FrameSize> out;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size{};
        size.index = index;
        size.pixel_format = pixelFormat;
        if (int e = request(VIDIOC_ENUM_FRAMESIZES, &size)) {
            // Also the answer for a pixel format the driver does not know: the list is then empty.
            if (e == EINVAL) break;
            return Error{failure("cannot enumerate frame sizes", e)};
        }
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            out.push_back({V4l2FrameSize::Kind::Discrete, size.discrete.width, size.discrete.height, 0, 0, 0, 0});
            continue;
        }
        // A range is the whole answer: the driver gives it at index 0 only.
        const auto& s = size.stepwise;
        out.push_back({size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? V4l2FrameSize::Kind::Continuous
                                                                  : V4l2FrameSize::Kind::Stepwise,
                       s.min_width, s.min_height, s.max_width, s.max_height, s.step_width, s.step_height});
        break;
    }
    return out;
}

// Works like frameSizes(), for one pixel format at one exact size. The values are times per frame,
// so the minimum of a range is its fastest rate: from 1/60 to 1/5 means 60 down to 5 frames per
// second.
Result<std::vector<V4l2FrameInterval>> V4l2Device::frameIntervals(std::uint32_t pixelFormat, std::uint32_t width,
                                                                  std::uint32_t height) {
    std::vector<V4l2FrameInterval> out;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_frmivalenum ival{};
        ival.index = index;
        ival.pixel_format = pixelFormat;
        ival.width = width;
        ival.height = height;
        if (int e = request(VIDIOC_ENUM_FRAMEINTERVALS, &ival)) {
            if (e == EINVAL) break;
            return Error{failure("cannot enumerate frame intervals", e)};
        }
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            out.push_back({V4l2FrameInterval::Kind::Discrete,
                           {ival.discrete.numerator, ival.discrete.denominator}, {}, {}});
            continue;
        }
        const auto& s = ival.stepwise;
        out.push_back({ival.type == V4L2_FRMIVAL_TYPE_CONTINUOUS ? V4l2FrameInterval::Kind::Continuous
                                                                  : V4l2FrameInterval::Kind::Stepwise,
                       {s.min.numerator, s.min.denominator},
                       {s.max.numerator, s.max.denominator},
                       {s.step.numerator, s.step.denominator}});
        // As with sizes, a range is complete in one answer, so asking for the next index is not
        // needed.
        break;
    }
    return out;
}

namespace {

V4l2Format fromPix(const v4l2_pix_format& pix) {
    return {pix.width, pix.height, pix.pixelformat, pix.bytesperline, pix.sizeimage};
}

}  // namespace

Result<V4l2Format> V4l2Device::format() {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = request(VIDIOC_G_FMT, &fmt)) return Error{failure("cannot get the format", e)};
    return fromPix(fmt.fmt.pix);
}

// The driver may adjust what it is asked for and writes its choice back into fmt. The result is
// that choice, so callers must go on with the returned size and line length, not with their own
// arguments.
Result<V4l2Format> V4l2Device::setFormat(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = pixelFormat;
    // Asks for whole frames instead of interlaced fields. Line length and image size stay 0 and
    // are left to the driver.
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (int e = request(VIDIOC_S_FMT, &fmt)) return Error{failure("cannot set the format", e)};
    return fromPix(fmt.fmt.pix);
}

// Returns the time per frame as the driver gives it, possibly with a zero numerator, so check
// before dividing.
Result<V4l2Fraction> V4l2Device::frameInterval() {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int e = request(VIDIOC_G_PARM, &parm)) return Error{failure("cannot get the frame interval", e)};
    return V4l2Fraction{parm.parm.capture.timeperframe.numerator, parm.parm.capture.timeperframe.denominator};
}

// As with setFormat(), the result is the interval the driver settled on, which may not be the one
// asked for.
Result<V4l2Fraction> V4l2Device::setFrameInterval(V4l2Fraction interval) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = interval.numerator;
    parm.parm.capture.timeperframe.denominator = interval.denominator;
    if (int e = request(VIDIOC_S_PARM, &parm)) return Error{failure("cannot set the frame interval", e)};
    return V4l2Fraction{parm.parm.capture.timeperframe.numerator, parm.parm.capture.timeperframe.denominator};
}

// Walks the controls by id: with the NEXT_CTRL flag the driver answers with the first control
// above the given id, so the ids need not be known or lie close together.
Result<std::vector<V4l2Control>> V4l2Device::controls() {
    std::vector<V4l2Control> out;
    std::uint32_t id = 0;
    for (;;) {
        v4l2_queryctrl query{};
        query.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
        if (int e = request(VIDIOC_QUERYCTRL, &query)) {
            if (e == EINVAL) break;  // no control after id
            return Error{failure("cannot query controls", e)};
        }
        // Ids must grow strictly, which guarantees that the loop ends. The answer 5 after 5, or 3
        // after 5, stops the listing with an error.
        if (query.id <= id) return Error{failure("cannot query controls", ELOOP)};  // a driver that walks back
        // Moved on before the skips below; otherwise a disabled control would be asked for again
        // and again.
        id = query.id;
        if (query.flags & V4L2_CTRL_FLAG_DISABLED) continue;
        // A class entry is only a heading for a group of controls and has no value to get or set.
        if (query.type == V4L2_CTRL_TYPE_CTRL_CLASS) continue;
        V4l2Control control{query.id,      query.type,    fixedString(query.name), query.minimum, query.maximum,
                            query.step,    query.default_value, query.flags, {}};
        if (query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
            // Counted in 64 bits: with a maximum of 2147483647, a 32-bit index would overflow on
            // its last step and the loop would not end properly.
            for (std::int64_t index = query.minimum; index <= query.maximum; ++index) {
                v4l2_querymenu item{};
                item.id = query.id;
                item.index = static_cast<std::uint32_t>(index);
                if (int e = request(VIDIOC_QUERYMENU, &item)) {
                    // Menu indexes may have holes, so EINVAL skips one item here, while in the
                    // outer loop it ends the list.
                    if (e == EINVAL) continue;  // a gap in the menu
                    return Error{failure("cannot query the menu of " + control.name, e)};
                }
                // Name and value share the same storage in v4l2_querymenu, so only the one that
                // fits the control's type may be read: text for a menu, a number for an integer
                // menu.
                if (query.type == V4L2_CTRL_TYPE_MENU)
                    control.menu.push_back({item.index, fixedString(item.name), 0});
                else
                    control.menu.push_back({item.index, {}, item.value});
            }
        }
        out.push_back(std::move(control));
    }
    return out;
}

Result<std::int32_t> V4l2Device::control(std::uint32_t id) {
    v4l2_control ctrl{};
    ctrl.id = id;
    if (int e = request(VIDIOC_G_CTRL, &ctrl)) return Error{failure("cannot get control " + std::to_string(id), e)};
    return ctrl.value;
}

// Returns only success or failure. A caller that needs the value the driver settled on reads it
// back with control().
Result<void> V4l2Device::setControl(std::uint32_t id, std::int32_t value) {
    v4l2_control ctrl{};
    ctrl.id = id;
    ctrl.value = value;
    if (int e = request(VIDIOC_S_CTRL, &ctrl)) return Error{failure("cannot set control " + std::to_string(id), e)};
    return {};
}

}  // namespace capture
