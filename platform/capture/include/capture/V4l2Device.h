// V4l2Device: one open V4L2 video-capture node, reached only through V4l2Io:
// its identity, the formats, sizes and frame intervals it offers, its
// current format and frame interval, and its controls.
//
// Owner: whoever opened it (move-only; the node is closed when it goes). A
// V4l2Stream borrows it and must go first.
//
// Thread rules: thread-bound (the thread that uses it; a stream's poll
// thread only ever uses fd() and io()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/V4l2Io.h"
#include "foundation/Result.h"

namespace capture {

struct V4l2Fraction {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
    bool operator==(const V4l2Fraction&) const = default;
};

// One entry of the format enumeration.
struct V4l2FormatDescription {
    std::uint32_t pixelFormat = 0;  // fourcc
    std::uint32_t flags = 0;        // V4L2_FMT_FLAG_*
    std::string description;
};

// A frame size: one size (discrete), or a range from the minimum to the
// maximum in steps (stepwise; a continuous range has steps of 1).
struct V4l2FrameSize {
    enum class Kind { Discrete, Stepwise, Continuous };
    Kind kind = Kind::Discrete;
    std::uint32_t width = 0;  // the size, or the minimum of a range
    std::uint32_t height = 0;
    std::uint32_t maxWidth = 0;  // ranges only
    std::uint32_t maxHeight = 0;
    std::uint32_t stepWidth = 0;
    std::uint32_t stepHeight = 0;
    bool operator==(const V4l2FrameSize&) const = default;
};

// A frame interval (seconds per frame): one value, or a range.
struct V4l2FrameInterval {
    enum class Kind { Discrete, Stepwise, Continuous };
    Kind kind = Kind::Discrete;
    V4l2Fraction interval;  // the value, or the minimum of a range
    V4l2Fraction maximum;   // ranges only
    V4l2Fraction step;
    bool operator==(const V4l2FrameInterval&) const = default;
};

// The format frames come in. bytesPerLine may exceed what the pixels of a
// row need (0 for compressed formats); sizeImage is the most a frame takes.
struct V4l2Format {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = 0;
    std::uint32_t bytesPerLine = 0;
    std::uint32_t sizeImage = 0;
    bool operator==(const V4l2Format&) const = default;
};

struct V4l2MenuItem {
    std::uint32_t index = 0;
    std::string name;  // menus
    std::int64_t value = 0;  // integer menus
    bool operator==(const V4l2MenuItem&) const = default;
};

struct V4l2Control {
    std::uint32_t id = 0;
    std::uint32_t type = 0;  // V4L2_CTRL_TYPE_*
    std::string name;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t step = 0;
    std::int32_t defaultValue = 0;
    std::uint32_t flags = 0;  // V4L2_CTRL_FLAG_*
    std::vector<V4l2MenuItem> menu;  // menu and integer-menu controls: the valid entries
};

class V4l2Device {
public:
    // Opens path (non-blocking) and keeps it only if it captures video by
    // streaming: the node's own capabilities (the device's when the driver
    // gives no per-node ones) must have VIDEO_CAPTURE and STREAMING, which
    // leaves out metadata, output and radio nodes.
    static foundation::Result<V4l2Device> open(V4l2Io& io, const std::string& path);

    V4l2Device(V4l2Device&& other) noexcept;
    V4l2Device& operator=(V4l2Device&& other) noexcept;
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;
    ~V4l2Device();

    const std::string& path() const { return mPath; }
    const std::string& card() const { return mCard; }
    const std::string& driver() const { return mDriver; }
    const std::string& busInfo() const { return mBusInfo; }
    // The capabilities that decided (device_caps where given).
    std::uint32_t capabilities() const { return mCapabilities; }

    foundation::Result<std::vector<V4l2FormatDescription>> formats();
    foundation::Result<std::vector<V4l2FrameSize>> frameSizes(std::uint32_t pixelFormat);
    foundation::Result<std::vector<V4l2FrameInterval>> frameIntervals(std::uint32_t pixelFormat,
                                                                      std::uint32_t width, std::uint32_t height);

    foundation::Result<V4l2Format> format();
    // Asks for a format; the answer is what the driver chose, which may
    // differ (nearest size, another pixel format). Refused while buffers
    // are allocated.
    foundation::Result<V4l2Format> setFormat(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat);

    foundation::Result<V4l2Fraction> frameInterval();
    // The answer is the interval the driver chose.
    foundation::Result<V4l2Fraction> setFrameInterval(V4l2Fraction interval);

    // Every control, in the driver's order, menus with their valid entries;
    // disabled controls and control classes are left out.
    foundation::Result<std::vector<V4l2Control>> controls();
    foundation::Result<std::int32_t> control(std::uint32_t id);
    foundation::Result<void> setControl(std::uint32_t id, std::int32_t value);

    V4l2Io& io() const { return *mIo; }
    int fd() const { return mFd; }

    // One ioctl on the node: 0, or the errno it failed with.
    int request(unsigned long request, void* arg) const;
    // "<what> on <path>: <strerror(errnum)>".
    std::string failure(const std::string& what, int errnum) const;

private:
    V4l2Device(V4l2Io& io, std::string path, int fd);
    void closeNode();

    V4l2Io* mIo;
    std::string mPath;
    int mFd = -1;
    std::string mCard;
    std::string mDriver;
    std::string mBusInfo;
    std::uint32_t mCapabilities = 0;
};

}  // namespace capture
