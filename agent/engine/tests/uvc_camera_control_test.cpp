// The USB Video Class controller against a fake device located in a sysfs
// fixture: the setup packets byte for byte (camera on interface 3, terminal
// 5, processing unit 9), normalisation both ways, the vendor's exposure
// steps, the automatic-exposure modes, retries and the log lines.
#include "engine/UVCCameraControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "FrameServerFixture.h"
#include "capture/UvcFakeDevice.h"
#include "foundation/testing/TempDir.h"

namespace {

namespace fs = std::filesystem;
using capture::UsbSetupPacket;
using capture::UvcFakeDevice;
using capture::UvcStatus;
using Bytes = std::vector<std::uint8_t>;
using Logged = UvcFakeDevice::LoggedRequest;

constexpr std::uint32_t kLocation = 0x02140000;  // bus 2, ports 1 then 4
constexpr std::uint8_t kInterface = 3;
constexpr std::uint8_t kTerminal = 5;
constexpr std::uint8_t kUnit = 9;

// The interface, terminal and unit constants are spliced into the bytes, so the index words the
// tests expect, such as 0x0503 and 0x0903, hold only if the controller parses these descriptors.
Bytes cameraDescriptors(bool withProcessingUnit) {
    Bytes bytes = {18, 0x01, 0x00, 0x02, 0xef, 0x02, 0x01, 0x40, 0x34, 0x12, 0x01, 0x00, 0, 1, 1, 2, 0, 1,
                   9, 0x02, 60, 0, 2, 1, 0, 0x80, 0xfa,
                   9, 0x04, 0, 0, 0, 1, 1, 0, 0,  // audio control first
                   9, 0x04, kInterface, 0, 1, 14, 1, 0, 0,
                   13, 0x24, 0x01, 0x00, 0x01, 0x33, 0, 0, 0x6c, 0xdc, 0x02, 0x01, 0x02,
                   8, 0x24, 0x02, kTerminal, 0x01, 0x02, 0, 0};
    // Class-specific descriptors belong to the interface before them, so the optional unit has to
    // go in ahead of the next interface descriptor.
    if (withProcessingUnit) bytes.insert(bytes.end(), {11, 0x24, 0x05, kUnit, kTerminal, 0, 0, 2, 0x7f, 0x06, 0});
    bytes.insert(bytes.end(), {9, 0x04, 4, 0, 0, 14, 2, 0, 0});
    return bytes;
}

class UVCCameraControlTest : public ::testing::Test {
protected:
    // Parent directories are created on each write, so callers need no setup order. Binary mode
    // keeps the descriptor bytes unaltered.
    void writeFile(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Call this before open(), because the locator searches this tree. The bus and port path match
    // kLocation; the vendor is hexadecimal text without a prefix, as sysfs gives it.
    void addCamera(const std::string& vendor, bool withProcessingUnit = true, bool withName = true) {
        fs::path dir = fs::path(mRoot.path()) / "sys/bus/usb/devices/2-1.4";
        writeFile(dir / "busnum", "2\n");
        writeFile(dir / "devpath", "1.4\n");
        writeFile(dir / "idVendor", vendor + "\n");
        writeFile(dir / "idProduct", "0001\n");
        if (withName) writeFile(dir / "product", "Desk Camera\n");
        Bytes bytes = cameraDescriptors(withProcessingUnit);
        // Building the string from iterators keeps the zero bytes; a C string would stop at the
        // first one.
        writeFile(dir / "descriptors", std::string(bytes.begin(), bytes.end()));
    }
    // Builds the controller in place, replacing an earlier one. The factory hands ownership of the
    // fake to the controller and keeps a plain pointer for the test, so the pointer is good only
    // while that controller lives. When no device matches the location the factory does not run
    // and the pointer stays null.
    UVCCameraControl& open(std::uint32_t location = kLocation) {
        mControl.emplace(location, capture::UsbLocator(mRoot.path()), [this](const capture::UsbDeviceInfo&) {
            auto device = std::make_unique<UvcFakeDevice>();
            mDevice = device.get();
            return device;
        });
        return *mControl;
    }
    // Needs an earlier open() that found the camera; otherwise this dereferences null.
    UvcFakeDevice& device() { return *mDevice; }
    // Sets what the fake returns for one request on one control. Function 1 in the table is the
    // camera terminal; the other rows used here go to the processing unit. The value is raw bits,
    // cut to the length requested: 0xDEADBEEF read as two bytes gives 0xBEEF.
    void answer(std::uint8_t request, const UVCControlInfo& c, std::uint32_t value) {
        std::uint8_t unit = c.unit == 1 ? kTerminal : kUnit;
        device().setAnswer(request, static_cast<std::uint8_t>(c.selector), unit, value);
    }
    // A negative minimum is passed as two's complement in the control's own width, for example
    // 0xFFC0 for -64 in two bytes.
    void range(const UVCControlInfo& c, std::uint32_t min, std::uint32_t max) {
        answer(capture::kUvcGetMin, c, min);
        answer(capture::kUvcGetMax, c, max);
    }
    // The data of the last set-current request.
    Bytes lastSent() const {
        // Searches from the end, because range reads come before a set in the same log. With no
        // set logged the result is empty, which cannot equal a non-empty expectation.
        for (auto it = mDevice->log().rbegin(); it != mDevice->log().rend(); ++it)
            if (it->setup.bRequest == capture::kUvcSetCur) return it->data;
        return {};
    }

    // Members are destroyed in reverse order, so the controller goes before the log capture and
    // the directory it was given.
    foundation::test::TempDir mRoot;
    frametest::LogCapture mLog{foundation::Clock::system()};
    std::optional<UVCCameraControl> mControl;
    UvcFakeDevice* mDevice = nullptr;
};

// One expected request: row indexes uvc_controls, wValue has the selector in its high byte, and
// wIndex has the unit in its high byte and the interface in its low byte, so 0x0903 is unit 9 on
// interface 3.
struct PacketRow {
    int row;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
    std::uint32_t max;  // the range is 0..max; setting 1.0 sends max
    // The maximum in little-endian order, padded to wLength: 0x00012345 in four bytes becomes 45
    // 23 01 00.
    Bytes sent;
};
// Rows 0, 1, 9 and 10 address the terminal and the others the processing unit. Values such as
// 0x0102 have two different bytes, so a swapped byte order shows.
const PacketRow kPacketRows[] = {
    {0, 0x0200, 0x0503, 1, 0x08, {0x08}},
    {1, 0x0400, 0x0503, 4, 0x00012345, {0x45, 0x23, 0x01, 0x00}},
    {2, 0x0200, 0x0903, 2, 0x0040, {0x40, 0x00}},
    {3, 0x0300, 0x0903, 2, 0x0102, {0x02, 0x01}},
    {4, 0x0400, 0x0903, 2, 0x00FF, {0xFF, 0x00}},
    {5, 0x0700, 0x0903, 2, 0x1000, {0x00, 0x10}},
    {6, 0x0800, 0x0903, 2, 0x0007, {0x07, 0x00}},
    {7, 0x0A00, 0x0903, 2, 0x1964, {0x64, 0x19}},
    {8, 0x0B00, 0x0903, 1, 0x01, {0x01}},
    {9, 0x0600, 0x0503, 2, 0x00FA, {0xFA, 0x00}},
    {10, 0x0800, 0x0503, 1, 0x01, {0x01}},
};

TEST_F(UVCCameraControlTest, SetupPacketsPerControlRow) {
    addCamera("1234");
    open();
    for (const PacketRow& r : kPacketRows) {
        SCOPED_TRACE(r.row);
        const UVCControlInfo& c = uvc_controls[r.row];
        // Without this the previous row's requests would still be in the log and the full
        // comparison below would fail.
        device().clearLog();
        range(c, 0, r.max);
        answer(capture::kUvcGetCur, c, 0);
        EXPECT_EQ(mControl->getValueForControl(c), 0.0f);
        ASSERT_TRUE(mControl->setValue(1.0f, c));
        // Gets log the data answered: the minimum and current 0, the maximum
        // in the same bytes that setting 1.0 sends.
        Bytes zero(r.wLength, 0);
        // The read asks for minimum, maximum and current; the write asks for the range again
        // before it sends. The range is therefore not cached between calls, and comparing the
        // whole log also catches an extra or reordered request.
        const std::vector<Logged> expected = {
            {{0xA1, 0x82, r.wValue, r.wIndex, r.wLength}, zero},
            {{0xA1, 0x83, r.wValue, r.wIndex, r.wLength}, r.sent},
            {{0xA1, 0x81, r.wValue, r.wIndex, r.wLength}, zero},
            {{0xA1, 0x82, r.wValue, r.wIndex, r.wLength}, zero},
            {{0xA1, 0x83, r.wValue, r.wIndex, r.wLength}, r.sent},
            {{0x21, 0x01, r.wValue, r.wIndex, r.wLength}, r.sent},
        };
        EXPECT_EQ(device().log(), expected);
    }
}

TEST_F(UVCCameraControlTest, NamedControlsUseTheirRows) {
    addCamera("1234");
    UVCCameraControl& control = open();
    using Set = std::function<bool(float)>;
    using Get = std::function<float()>;
    // On/off controls are wrapped as floats, true being 1.0, so they share one loop with the
    // numeric ones. Row 0 is left to the exposure mode test, since its value is a mode and not a
    // position in a range.
    struct Named {
        const char* what;
        Set set;
        Get get;
        int row;
    };
    const Named named[] = {
        {"exposure", [&](float v) { return control.setExposure(v); }, [&] { return control.getExposure(); }, 1},
        {"gain", [&](float v) { return control.setGain(v); }, [&] { return control.getGain(); }, 4},
        {"brightness", [&](float v) { return control.setBrightness(v); }, [&] { return control.getBrightness(); }, 2},
        {"contrast", [&](float v) { return control.setContrast(v); }, [&] { return control.getContrast(); }, 3},
        {"saturation", [&](float v) { return control.setSaturation(v); }, [&] { return control.getSaturation(); }, 5},
        {"sharpness", [&](float v) { return control.setSharpness(v); }, [&] { return control.getSharpness(); }, 6},
        {"white balance", [&](float v) { return control.setWhiteBalance(v); },
         [&] { return control.getWhiteBalance(); }, 7},
        {"focus", [&](float v) { return control.setFocus(v); }, [&] { return control.getFocus(); }, 9},
        {"auto white balance", [&](float v) { return control.setAutoWhiteBalance(v != 0); },
         [&] { return control.getAutoWhiteBalance() ? 1.0f : 0.0f; }, 8},
        {"auto focus", [&](float v) { return control.setAutoFocus(v != 0); },
         [&] { return control.getAutoFocus() ? 1.0f : 0.0f; }, 10},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.what);
        const UVCControlInfo& c = uvc_controls[n.row];
        // With a range of 0..1 the raw value equals the normalised one, so the same expected byte
        // suits numeric and on/off controls.
        range(c, 0, 1);
        device().clearLog();
        ASSERT_TRUE(n.set(1.0f));
        // This refers into the device's log, so it is used up before n.get() adds further entries.
        const Logged& last = device().log().back();
        EXPECT_EQ(last.setup.wValue, c.selector << 8);
        EXPECT_EQ(last.setup.wIndex, (c.unit == 1 ? kTerminal : kUnit) << 8 | kInterface);
        EXPECT_EQ(last.setup.wLength, c.size);
        ASSERT_EQ(last.data.size(), static_cast<std::size_t>(c.size));
        EXPECT_EQ(last.data[0], 1);
        // No current value was answered for this row, so the read has to reflect the value just
        // set.
        EXPECT_EQ(n.get(), 1.0f);
        ASSERT_TRUE(n.set(0.0f));
        EXPECT_EQ(n.get(), 0.0f);
    }
}

TEST_F(UVCCameraControlTest, NormalisationBothWays) {
    addCamera("1234");
    UVCCameraControl& control = open();
    // Brightness is signed: -64..64 with 0 current reads as the middle.
    range(uvc_controls[2], 0xFFC0, 0x0040);
    answer(capture::kUvcGetCur, uvc_controls[2], 0);
    EXPECT_EQ(control.getBrightness(), 0.5f);
    // 0xFFE0 must be sign-extended from two bytes: (-32 + 64) / 128 is 0.25.
    answer(capture::kUvcGetCur, uvc_controls[2], 0xFFE0);  // -32
    EXPECT_EQ(control.getBrightness(), 0.25f);
    // Position 0.0 is the minimum, -64, sent as 0xFFC0 with the low byte first.
    ASSERT_TRUE(control.setBrightness(0.0f));
    EXPECT_EQ(lastSent(), (Bytes{0xC0, 0xFF}));
    // 0.75 * 128 - 64 is 32, or 0x20.
    ASSERT_TRUE(control.setBrightness(0.75f));
    EXPECT_EQ(lastSent(), (Bytes{0x20, 0x00}));

    // Unsigned 16-bit data above 32767 stays positive.
    range(uvc_controls[3], 0, 0xFFFF);
    // Taken as signed, 0xFFFF would be -1 and the maximum would fall below the minimum, so
    // signedness has to follow the control's row.
    answer(capture::kUvcGetCur, uvc_controls[3], 0xFFFF);
    EXPECT_EQ(control.getContrast(), 1.0f);

    // Set truncates toward zero: 0.5 of 0..7 is 3.5.
    range(uvc_controls[6], 0, 7);
    ASSERT_TRUE(control.setSharpness(0.5f));
    EXPECT_EQ(lastSent(), (Bytes{0x03, 0x00}));
}

TEST_F(UVCCameraControlTest, EmptyRangeReadsZeroAndSetsTheMinimum) {
    addCamera("1234");
    UVCCameraControl& control = open();
    range(uvc_controls[4], 10, 10);
    // Current equals both ends, so a plain division would be 0 / 0 and give NaN.
    answer(capture::kUvcGetCur, uvc_controls[4], 10);
    float read = control.getGain();
    EXPECT_FALSE(std::isnan(read));
    EXPECT_EQ(read, 0.0f);
    // Any position in a range of no width lands on its single value, 10.
    ASSERT_TRUE(control.setGain(0.7f));
    EXPECT_EQ(lastSent(), (Bytes{10, 0}));
    // An empty input range maps to the lower end of the output range, here 5. The next check is
    // the ordinary case: (3 - 2) / (4 - 2) is 0.5.
    EXPECT_EQ(UVCCameraControl::mapValue(3.0f, 2.0f, 2.0f, 5.0f, 9.0f), 5.0f);
    EXPECT_EQ(UVCCameraControl::mapValue(3.0f, 2.0f, 4.0f, 0.0f, 1.0f), 0.5f);
}

TEST_F(UVCCameraControlTest, SetClampsBeforeConvertingToAnInteger) {
    addCamera("1234");
    UVCCameraControl& control = open();
    // Exposure time: four bytes, so the whole 32-bit value is on the wire.
    range(uvc_controls[1], 0, 100000);
    // The clamp is to the limits of a signed 32-bit integer and not to the control's range, so
    // 1e30 sends 0x7FFFFFFF and not 100000. Converting an out-of-range float to an integer is
    // undefined in C++, hence the clamp comes first. NaN becomes 0, and 0.5 gives 50000, which is
    // 0xC350.
    const std::pair<float, Bytes> cases[] = {
        {1e30f, {0xFF, 0xFF, 0xFF, 0x7F}},
        {std::numeric_limits<float>::infinity(), {0xFF, 0xFF, 0xFF, 0x7F}},
        {-1e30f, {0x00, 0x00, 0x00, 0x80}},
        {std::numeric_limits<float>::quiet_NaN(), {0x00, 0x00, 0x00, 0x00}},
        {0.5f, {0x50, 0xC3, 0x00, 0x00}},
    };
    for (const auto& [value, sent] : cases) {
        ASSERT_TRUE(control.setExposure(value)) << value;
        EXPECT_EQ(lastSent(), sent) << value;
    }
}

TEST_F(UVCCameraControlTest, SteppedExposureOfTheVendor) {
    addCamera("045e");
    UVCCameraControl& control = open();
    ASSERT_EQ(control.vendorID(), 0x045Eu);
    // A position takes the first step at or above it: 0.2 still sends 9 while 0.21 moves on to 19,
    // and 0.9 sends 1250 while 0.91 sends 2500. Zero still sends the lowest step, 5.
    const std::pair<float, std::uint32_t> sets[] = {
        {0.5f, 78}, {0.95f, 2500}, {0.01f, 5}, {0.0f, 5}, {0.2f, 9}, {0.21f, 19}, {0.9f, 1250}, {0.91f, 2500},
    };
    for (auto [value, sent] : sets) {
        device().clearLog();
        ASSERT_TRUE(control.setExposure(value));
        ASSERT_EQ(device().log().size(), 1u) << value;  // no range read
        // The largest step, 2500, fits in two bytes, so the upper two of the four are zero.
        Bytes expected = {static_cast<std::uint8_t>(sent), static_cast<std::uint8_t>(sent >> 8), 0, 0};
        EXPECT_EQ(device().log()[0].data, expected) << value;
        EXPECT_EQ(device().log()[0].setup, (UsbSetupPacket{0x21, 0x01, 0x0400, 0x0503, 4}));
    }
    // Reading also rounds up to a step: 5 is the lowest step but 6 already reads as 0.2, and 1251
    // is past 1250 and reads as 1.0. 0xFFFFFFFF reads as the lowest step, as a negative number
    // would.
    const std::pair<std::uint32_t, float> gets[] = {
        {100, 0.6f}, {1251, 1.0f}, {0, 0.01f}, {5, 0.01f}, {6, 0.2f}, {1250, 0.9f}, {0xFFFFFFFF, 0.01f},
    };
    for (auto [read, answered] : gets) {
        answer(capture::kUvcGetCur, uvc_controls[1], read);
        EXPECT_EQ(control.getExposure(), answered) << read;
    }
}

TEST_F(UVCCameraControlTest, AutomaticExposureModes) {
    addCamera("1234");
    UVCCameraControl& control = open();
    struct Case {
        std::uint32_t supported;
        std::optional<std::uint8_t> sent;
    };
    // The first number is a bit mask of supported modes. Turning automatic exposure on picks 2 if
    // present, then 8, then 4: 0x0F sends 2, 0x0D sends 8 and 0x05 sends 4. With only 0x01 there
    // is no automatic mode to send.
    const Case cases[] = {{0x05, 4}, {0x01, std::nullopt}, {0x0F, 2}, {0x09, 8}, {0x0D, 8}, {0x03, 2}};
    for (const auto& c : cases) {
        answer(capture::kUvcGetRes, uvc_controls[0], c.supported);
        device().clearLog();
        EXPECT_EQ(control.setAutoExposure(true), c.sent.has_value()) << c.supported;
        EXPECT_EQ(device().log().front().setup, (UsbSetupPacket{0xA1, 0x84, 0x0200, 0x0503, 1}));
        if (c.sent) {
            EXPECT_EQ(lastSent(), Bytes{*c.sent}) << c.supported;
        } else {
            // The call fails after reading the supported modes, without sending a set.
            EXPECT_EQ(device().log().size(), 1u) << c.supported;
        }
    }
    answer(capture::kUvcGetRes, uvc_controls[0], 0x0F);
    ASSERT_TRUE(control.setAutoExposure(false));
    EXPECT_EQ(lastSent(), Bytes{0x01});
    // Mode 1 is manual; each of the other three reads as automatic.
    for (auto [mode, on] : {std::pair{1u, false}, {2u, true}, {4u, true}, {8u, true}}) {
        answer(capture::kUvcGetCur, uvc_controls[0], mode);
        EXPECT_EQ(control.getAutoExposure(), on) << mode;
    }
}

TEST_F(UVCCameraControlTest, CapabilityTests) {
    addCamera("1234");
    UVCCameraControl& control = open();
    struct Case {
        std::uint32_t info;
        std::uint32_t supports;
        bool exposure;
        bool whiteBalance;
    };
    // Either of the two low info bits is enough, so 0x01 and 0x02 pass while 0x0C does not.
    // Exposure also needs bit 0x01 among the supported modes, which is why 0x0E fails there yet
    // leaves white balance true.
    const Case cases[] = {
        {0x03, 0x01, true, true}, {0x01, 0x0F, true, true}, {0x02, 0x03, true, true},
        {0x00, 0x0F, false, false}, {0x0C, 0x01, false, false}, {0x03, 0x0E, false, true},
    };
    for (const auto& c : cases) {
        answer(capture::kUvcGetInfo, uvc_controls[0], c.info);
        answer(capture::kUvcGetRes, uvc_controls[0], c.supports);
        answer(capture::kUvcGetInfo, uvc_controls[8], c.info);
        mLog.clear();
        EXPECT_EQ(control.hasAutoExposure(), c.exposure) << c.info << " " << c.supports;
        EXPECT_EQ(control.hasAutoWhiteBalance(), c.whiteBalance) << c.info;
        // The supported modes are read and logged even when the info value is 0, so the same five
        // lines are expected in each case.
        EXPECT_EQ(mLog.lines(), (std::vector<std::string>{
                                    "hasAutoExposure",
                                    foundation::format("hasAutoExposure info: 0x%x", c.info),
                                    foundation::format("hasAutoExposure supports: 0x%x", c.supports),
                                    "hasAutoWhiteBalance",
                                    foundation::format("hasAutoWhiteBalance info: 0x%x", c.info),
                                }));
    }
    EXPECT_EQ(device().log().back().setup, (UsbSetupPacket{0xA1, 0x86, 0x0B00, 0x0903, 1}));
}

TEST_F(UVCCameraControlTest, UnitsTheDescriptorsDoNotNameAreAssumed) {
    addCamera("1234", /*withProcessingUnit=*/false);
    UVCCameraControl& control = open();
    // The terminal is still found in the descriptors. Functions 2 and 3 fall back to their own
    // number as the unit, and the numbers outside the known functions, 8 and -1, give 0.
    EXPECT_EQ(control.unitIdForFunction(1), kTerminal);
    EXPECT_EQ(control.unitIdForFunction(2), 2);
    EXPECT_EQ(control.unitIdForFunction(3), 3);
    EXPECT_EQ(control.unitIdForFunction(8), 0);
    EXPECT_EQ(control.unitIdForFunction(-1), 0);
    control.setGain(0.0f);
    // The fallback reaches the wire: unit 2 in the high byte, interface 3 in the low one.
    EXPECT_EQ(device().log().back().setup.wIndex, 0x0203);
}

TEST_F(UVCCameraControlTest, NotRespondingGetsOneMoreAttempt) {
    addCamera("1234");
    UVCCameraControl& control = open();
    mLog.clear();
    struct Case {
        std::vector<UvcStatus> statuses;
        bool ok;
        std::size_t attempts;
        std::vector<std::string> lines;
    };
    // Only NotResponding earns a second attempt; Failed ends the request at once. The logged code
    // is that of the last attempt, so NotResponding followed by Failed reports e00002bc, and the
    // "2" marks a failure on the second try. A retry that succeeds logs nothing.
    const Case cases[] = {
        {{UvcStatus::NotResponding, UvcStatus::Ok}, true, 2, {}},
        {{UvcStatus::NotResponding, UvcStatus::NotResponding}, false, 2,
         {"CameraControl Error: Control request failed 2: e00002ed"}},
        {{UvcStatus::NotResponding, UvcStatus::Failed}, false, 2,
         {"CameraControl Error: Control request failed 2: e00002bc"}},
        {{UvcStatus::Failed}, false, 1, {"CameraControl Error: Control request failed: e00002bc"}},
    };
    for (const auto& c : cases) {
        device().clearLog();
        mLog.clear();
        // Statuses are used up one per request. Setting auto focus reads no range first, so the
        // queue applies to the set itself and the log size equals the number of attempts.
        device().queueStatuses(c.statuses);
        EXPECT_EQ(control.setAutoFocus(true), c.ok);
        ASSERT_EQ(device().log().size(), c.attempts);
        EXPECT_EQ(device().log().back(), device().log().front());  // the same request again
        EXPECT_EQ(mLog.lines(), c.lines);
    }
}

TEST_F(UVCCameraControlTest, FailingReadsAreZero) {
    addCamera("1234");
    UVCCameraControl& control = open();
    // Nothing answered: range 0..0 and current 0.
    EXPECT_EQ(control.getDataFor(capture::kUvcGetCur, 2, 4, 2), 0);
    EXPECT_EQ(control.getGain(), 0.0f);
    EXPECT_FALSE(control.getAutoFocus());
    // Range answered, current failing: raw 0 over the range.
    range(uvc_controls[3], 0xFFFFFF9C, 100);  // -100 as four bytes; the control has two
    range(uvc_controls[4], 0, 200);
    // The order matches the requests of a read: minimum and maximum succeed, then the current
    // value fails. Raw 0 over 0..200 gives 0.0. The queue is then empty, so the second read gets
    // 150 / 200, or 0.75.
    device().queueStatuses({UvcStatus::Ok, UvcStatus::Ok, UvcStatus::Failed});
    answer(capture::kUvcGetCur, uvc_controls[4], 150);
    EXPECT_EQ(control.getGain(), 0.0f);
    EXPECT_EQ(control.getGain(), 0.75f);
}

TEST_F(UVCCameraControlTest, GetZeroExtendsShortData) {
    addCamera("1234");
    UVCCameraControl& control = open();
    device().setAnswer(capture::kUvcGetCur, 4, kUnit, 0xDEADBEEF);
    // The arguments are request, length, selector and function; function 2 is resolved to the
    // processing unit. The two bytes are not sign-extended, and the length passed in sets the
    // width, whatever the table says for the control.
    EXPECT_EQ(control.getDataFor(capture::kUvcGetCur, 2, 4, 2), 0xBEEF);
    EXPECT_EQ(control.getDataFor(capture::kUvcGetCur, 4, 4, 2), 0xDEADBEEF);
    EXPECT_EQ(device().log().back().setup.wLength, 4);
}

TEST_F(UVCCameraControlTest, IdentityFromTheDevice) {
    addCamera("045e");
    // Cleared before open(), because construction itself logs the identity lines checked below.
    mLog.clear();
    UVCCameraControl& control = open();
    EXPECT_EQ(control.name(), "Desk Camera");
    EXPECT_EQ(control.vendorID(), 0x045Eu);
    EXPECT_EQ(control.productID(), 1u);
    // The second line prints the vendor and product in decimal: 0x045E is 1118.
    EXPECT_EQ(mLog.lines(), (std::vector<std::string>{"Camera Product Name is Desk Camera",
                                                      "Camera Product Name is 1118 1"}));
}

TEST_F(UVCCameraControlTest, NoNameWhenTheDeviceGivesNone) {
    addCamera("1234", true, /*withName=*/false);
    UVCCameraControl& control = open();
    // A missing product file gives no name at all, not an empty one, and the identifiers are still
    // read.
    EXPECT_EQ(control.name(), std::nullopt);
    EXPECT_EQ(control.vendorID(), 0x1234u);
}

TEST_F(UVCCameraControlTest, NoDeviceAtTheLocation) {
    addCamera("1234");
    mLog.clear();
    // Same bus and first port, but the second port is 5, for which the fixture has no directory.
    UVCCameraControl& control = open(0x02150000);
    EXPECT_EQ(mDevice, nullptr);  // nothing was opened
    EXPECT_EQ(control.vendorID(), 0u);
    EXPECT_EQ(control.productID(), 0u);
    EXPECT_EQ(control.name(), std::nullopt);
    EXPECT_EQ(control.unitIdForFunction(2), 2);
    EXPECT_FALSE(control.setGain(0.5f));
    EXPECT_EQ(control.getGain(), 0.0f);
    EXPECT_FALSE(control.setAutoExposure(false));
    // Each request tried without a device logs one line, and failed range reads do not stop the
    // write. Setting gain tries minimum, maximum and set; reading it tries minimum, maximum and
    // current; the remaining two come from setAutoExposure(false).
    EXPECT_EQ(mLog.count("CameraControl Error: No interface to send request"), 8u);
}

}  // namespace
