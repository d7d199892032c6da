/*
 * Answers UVC control requests by translating them into V4L2 control ioctls on a video node. A
 * request's unit and selector pick a row of the mapping table, a query fetches the control's flags
 * and range, and then the request either sets the value or is answered from the query, a read or
 * the menu. Values cross between little-endian bytes and V4L2 integers, except exposure mode,
 * which is a bit on one side and a menu index on the other. A node that did not open answers
 * NotResponding to every request.
 */
#include "capture/UvcV4l2Bridge.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>

namespace capture {

namespace {

enum class Unit { CameraTerminal, ProcessingUnit };

struct ControlMapping {
    Unit unit;
    std::uint8_t selector;
    std::uint32_t v4l2Id;
    std::uint16_t length;  // bytes of the control's data
    bool exposureMenu;     // mode bits on the wire, menu index in V4L2
};

// Rows are found by unit and selector together, since selectors repeat across units: 0x02 is
// exposure mode on the camera terminal but brightness on the processing unit.
constexpr ControlMapping kMappings[] = {
    {Unit::CameraTerminal, 0x02, V4L2_CID_EXPOSURE_AUTO, 1, true},
    {Unit::CameraTerminal, 0x04, V4L2_CID_EXPOSURE_ABSOLUTE, 4, false},
    {Unit::CameraTerminal, 0x06, V4L2_CID_FOCUS_ABSOLUTE, 2, false},
    {Unit::CameraTerminal, 0x08, V4L2_CID_FOCUS_AUTO, 1, false},
    {Unit::ProcessingUnit, 0x02, V4L2_CID_BRIGHTNESS, 2, false},
    {Unit::ProcessingUnit, 0x03, V4L2_CID_CONTRAST, 2, false},
    {Unit::ProcessingUnit, 0x04, V4L2_CID_GAIN, 2, false},
    {Unit::ProcessingUnit, 0x07, V4L2_CID_SATURATION, 2, false},
    {Unit::ProcessingUnit, 0x08, V4L2_CID_SHARPNESS, 2, false},
    {Unit::ProcessingUnit, 0x0A, V4L2_CID_WHITE_BALANCE_TEMPERATURE, 2, false},
    {Unit::ProcessingUnit, 0x0B, V4L2_CID_AUTO_WHITE_BALANCE, 1, false},
};

// Automatic-exposure mode bits against the V4L2 menu, index = menu value.
constexpr std::uint8_t kExposureModeBits[] = {
    0x02,  // V4L2_EXPOSURE_AUTO
    0x01,  // V4L2_EXPOSURE_MANUAL
    0x04,  // V4L2_EXPOSURE_SHUTTER_PRIORITY
    0x08,  // V4L2_EXPOSURE_APERTURE_PRIORITY
};

// Information bits of a control.
constexpr std::uint8_t kInfoSupportsGet = 0x01;
constexpr std::uint8_t kInfoSupportsSet = 0x02;
constexpr std::uint8_t kInfoDisabledByAuto = 0x04;
constexpr std::uint8_t kInfoAutoUpdate = 0x08;

// The camera did not answer: a failed or timed-out USB transfer (the USB
// stack's EPROTO, EILSEQ and ETIMEDOUT, the driver's EIO) or a device that
// is gone (ENODEV once the node is unregistered, ESHUTDOWN and ENXIO from
// the host controller). A refusal (ERANGE, EINVAL, EACCES, EBUSY, a
// stall's EPIPE) is the camera's answer.
UvcStatus statusOfErrno(int error) {
    switch (error) {
    case EIO:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case EPROTO:
    case EILSEQ:
        return UvcStatus::NotResponding;
    default:
        return UvcStatus::Failed;
    }
}

void putLittleEndian(std::span<std::uint8_t> data, std::uint32_t value) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = i < 4 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0;
}

// Does not sign-extend: FF FF gives 65535, so a caller that expects a signed value has to narrow
// it.
std::uint32_t getLittleEndian(std::span<const std::uint8_t> data) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < data.size() && i < 4; ++i) value |= std::uint32_t{data[i]} << (8 * i);
    return value;
}

}  // namespace

// The destructor closes the node through mIo, so the object behind io has to outlive the bridge.
UvcV4l2Bridge::UvcV4l2Bridge(V4l2Io& io, std::string nodePath, std::uint8_t interfaceNumber,
                             std::uint8_t cameraTerminalId, std::uint8_t processingUnitId)
    : mIo(io),
      mNodePath(std::move(nodePath)),
      mInterfaceNumber(interfaceNumber),
      mCameraTerminalId(cameraTerminalId),
      mProcessingUnitId(processingUnitId) {
    mFd = mIo.open(mNodePath.c_str(), O_RDWR | O_NONBLOCK);
}

UvcV4l2Bridge::~UvcV4l2Bridge() {
    if (mFd >= 0) mIo.close(mFd);
}

UvcStatus UvcV4l2Bridge::controlRequest(const UsbSetupPacket& setup, std::span<std::uint8_t> data) {
    if (mFd < 0) return UvcStatus::NotResponding;
    if (data.size() != setup.wLength || (setup.wIndex & 0xFF) != mInterfaceNumber) return UvcStatus::Failed;

    // The high bytes carry the address: wIndex 0x0200 is unit 2 on interface 0, and wValue 0x0400
    // is selector 4, which on the processing unit is gain.
    std::uint8_t unitId = setup.wIndex >> 8;
    std::uint8_t selector = setup.wValue >> 8;
    if ((setup.wValue & 0xFF) != 0) return UvcStatus::Failed;
    std::optional<Unit> unit;
    if (unitId == mCameraTerminalId) unit = Unit::CameraTerminal;
    else if (unitId == mProcessingUnitId) unit = Unit::ProcessingUnit;
    if (!unit) return UvcStatus::Failed;
    const ControlMapping* mapping = nullptr;
    for (const auto& m : kMappings)
        if (m.unit == *unit && m.selector == selector) mapping = &m;
    if (!mapping) return UvcStatus::Failed;

    bool isSet = setup.bmRequestType == kUvcSetRequestType && setup.bRequest == kUvcSetCur;
    bool isGet = setup.bmRequestType == kUvcGetRequestType;
    if (!isSet && !isGet) return UvcStatus::Failed;
    // kUvcGetInfo replies with one byte whatever the control's size; the length check also
    // guarantees that data[0] exists when that reply is written.
    std::uint16_t expectedLength = setup.bRequest == kUvcGetInfo ? 1 : mapping->length;
    if (setup.wLength != expectedLength) return UvcStatus::Failed;

    v4l2_queryctrl query{};
    query.id = mapping->v4l2Id;
    // Queried on every request, so the flags are the ones the driver reports now. The range also
    // decides whether a set value is signed and answers the minimum, maximum and step requests.
    if (mIo.ioctl(mFd, VIDIOC_QUERYCTRL, &query) < 0) return statusOfErrno(errno);
    if (query.flags & V4L2_CTRL_FLAG_DISABLED) return UvcStatus::Failed;

    if (isSet) {
        if (query.flags & V4L2_CTRL_FLAG_READ_ONLY) return UvcStatus::Failed;
        std::uint32_t raw = getLittleEndian(data);
        v4l2_control control{};
        control.id = mapping->v4l2Id;
        if (mapping->exposureMenu) {
            // Exactly one mode bit names a menu item.
            std::optional<std::int32_t> index;
            // 0x08 gives index 3; 0x06 has two bits set, equals no entry and is refused.
            for (std::int32_t i = 0; i < static_cast<std::int32_t>(std::size(kExposureModeBits)); ++i)
                if (raw == kExposureModeBits[i]) index = i;
            if (!index) return UvcStatus::Failed;
            control.value = *index;
        } else if (query.minimum < 0 && mapping->length == 2) {
            // 0xFFC0 becomes -64 here; without the narrowing it would be sent as 65472, which is
            // how a control with no negative range reads it.
            control.value = static_cast<std::int16_t>(raw);  // signed on the wire
        } else {
            control.value = static_cast<std::int32_t>(raw);
        }
        if (mIo.ioctl(mFd, VIDIOC_S_CTRL, &control) < 0) return statusOfErrno(errno);
        return UvcStatus::Ok;
    }

    switch (setup.bRequest) {
    case kUvcGetCur: {
        if (query.flags & V4L2_CTRL_FLAG_WRITE_ONLY) return UvcStatus::Failed;
        v4l2_control control{};
        control.id = mapping->v4l2Id;
        if (mIo.ioctl(mFd, VIDIOC_G_CTRL, &control) < 0) return statusOfErrno(errno);
        std::uint32_t value = static_cast<std::uint32_t>(control.value);
        if (mapping->exposureMenu) {
            // Keeps a menu value beyond the four known modes from indexing past the table.
            if (control.value < 0 || control.value >= static_cast<std::int32_t>(std::size(kExposureModeBits)))
                return UvcStatus::Failed;
            value = kExposureModeBits[control.value];
        }
        putLittleEndian(data, value);
        return UvcStatus::Ok;
    }
    case kUvcGetMin:
    case kUvcGetMax:
        if (mapping->exposureMenu) return UvcStatus::Failed;  // a bitmap has no range
        // The cast keeps the two's complement bits and putLittleEndian writes only the low bytes,
        // so a minimum of -64 in a two-byte control goes out as C0 FF.
        putLittleEndian(data, static_cast<std::uint32_t>(setup.bRequest == kUvcGetMin ? query.minimum
                                                                                      : query.maximum));
        return UvcStatus::Ok;
    case kUvcGetRes: {
        if (!mapping->exposureMenu) {
            putLittleEndian(data, static_cast<std::uint32_t>(query.step));
            return UvcStatus::Ok;
        }
        // The supported modes: every menu item the driver describes.
        std::uint32_t modes = 0;
        // The bounds keep i inside the table even if the driver's menu is longer. If only items 1
        // and 3 exist, the result is 0x01 | 0x08 = 0x09.
        for (std::int32_t i = std::max(query.minimum, 0);
             i <= query.maximum && i < static_cast<std::int32_t>(std::size(kExposureModeBits)); ++i) {
            v4l2_querymenu menu{};
            menu.id = mapping->v4l2Id;
            menu.index = static_cast<std::uint32_t>(i);
            // EINVAL marks a menu item the driver does not offer, so the loop goes on; another
            // error ends the request.
            if (mIo.ioctl(mFd, VIDIOC_QUERYMENU, &menu) == 0) modes |= kExposureModeBits[i];
            else if (errno != EINVAL) return statusOfErrno(errno);
        }
        putLittleEndian(data, modes);
        return UvcStatus::Ok;
    }
    case kUvcGetInfo: {
        // Write-only and read-only each take a capability away, while the other two flags add a
        // bit: a read-only volatile control reports 0x01 | 0x08 = 0x09.
        std::uint8_t info = 0;
        if (!(query.flags & V4L2_CTRL_FLAG_WRITE_ONLY)) info |= kInfoSupportsGet;
        if (!(query.flags & V4L2_CTRL_FLAG_READ_ONLY)) info |= kInfoSupportsSet;
        if (query.flags & V4L2_CTRL_FLAG_INACTIVE) info |= kInfoDisabledByAuto;
        if (query.flags & V4L2_CTRL_FLAG_VOLATILE) info |= kInfoAutoUpdate;
        data[0] = info;
        return UvcStatus::Ok;
    }
    // Other get codes are refused here even when the control is mapped and the query succeeded.
    default:
        return UvcStatus::Failed;
    }
}

}  // namespace capture
