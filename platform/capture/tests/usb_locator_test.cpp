// The sysfs locator over a fixture tree, and the location numbering.
#include "capture/UsbLocator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/testing/TempDir.h"

namespace capture {
namespace {

namespace fs = std::filesystem;

TEST(UsbLocator, LocationFromBusAndDevpath) {
    struct Case {
        unsigned bus;
        const char* devpath;
        std::optional<std::uint32_t> location;
    };
    // The bus number is the top byte and each port a hex digit below it, from the left: bus 2 with
    // 1.4 gives 0x02, then 1, 4 and zeros, 0x02140000. That leaves room for ports 1 to 15, six
    // levels and a bus up to 255. Anything beyond, or a malformed path, has no location rather
    // than a truncated one that could clash with another device's.
    const Case cases[] = {
        {2, "1.4", 0x02140000},
        {1, "3", 0x01300000},
        {3, "1.2.3.4.5.6", 0x03123456},
        {255, "15.15", 0xFFFF0000},
        {0x1A, "2.10.1", 0x1A2A1000},
        {1, "0", std::nullopt},  // a root hub
        {1, "16", std::nullopt},
        {1, "1.2.3.4.5.6.7", std::nullopt},
        {1, "", std::nullopt},
        {1, "1..2", std::nullopt},
        {1, "1.2.", std::nullopt},
        {1, "x", std::nullopt},
        {1, "-1", std::nullopt},
        {256, "1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(usbLocationId(c.bus, c.devpath), c.location) << c.bus << " " << c.devpath;
}

TEST(UsbLocator, UniqueIdFormat) {
    // Location in eight lowercase hex digits, then vendor and product in four each, zero-padded so
    // that the fields keep their places: vendor 0x1 becomes 0001 in the second case.
    EXPECT_EQ(usbCameraUniqueId(0x02140000, 0x045e, 0x0779), "0x02140000045e0779");
    EXPECT_EQ(usbCameraUniqueId(0xFA120000, 0x1, 0xabcd), "0xfa1200000001abcd");
}

class UsbLocatorSysfs : public ::testing::Test {
protected:
    fs::path devices() const { return fs::path(mRoot.path()) / "sys/bus/usb/devices"; }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // Each attribute ends in a newline, as in sysfs, so the locator has to cope with it. Vendor
    // and product are hex text without a prefix.
    void device(const std::string& name, const std::string& bus, const std::string& devpath, const std::string& vendor,
                const std::string& product) {
        write(devices() / name / "busnum", bus + "\n");
        write(devices() / name / "devpath", devpath + "\n");
        write(devices() / name / "idVendor", vendor + "\n");
        write(devices() / name / "idProduct", product + "\n");
    }

    foundation::test::TempDir mRoot;
};

// Vendor and product stand low byte first, 0x5e 0x04 for 0x045e. The casts are for values above
// 0x7f, which would be a narrowing error where char is signed.
const char kCameraDescriptors[] = {
    // device
    18, 0x01, 0x00, 0x02, (char)0xef, 0x02, 0x01, 0x40, 0x5e, 0x04, 0x79, 0x07, 0, 1, 1, 2, 0, 1,
    // configuration
    9, 0x02, 60, 0, 2, 1, 0, (char)0x80, (char)0xfa,
    // video control interface 1, input terminal 4, processing unit 6
    9, 0x04, 1, 0, 1, 14, 1, 0, 0,
    13, 0x24, 0x01, 0x00, 0x01, 0x33, 0, 0, 0x6c, (char)0xdc, 0x02, 0x01, 0x02,
    8, 0x24, 0x02, 4, 0x01, 0x02, 0, 0,
    11, 0x24, 0x05, 6, 4, 0, 0, 2, 0x7f, 0x06, 0,
    // video streaming interface 2
    9, 0x04, 2, 0, 0, 14, 2, 0, 0,
};

TEST_F(UsbLocatorSysfs, FindsDevicesByLocationWithTheirIdentityAndInterface) {
    device("usb2", "2", "0", "1d6b", "0002");  // root hub: no location
    device("2-1.4", "2", "1.4", "045e", "0779");
    write(devices() / "2-1.4/product", "Desk Camera\n");
    // The length is passed because the data holds zero bytes; built from the pointer alone, the
    // string would end after two bytes.
    write(devices() / "2-1.4/descriptors", std::string(kCameraDescriptors, sizeof kCameraDescriptors));
    // video3 is made before video2, while the nodes are expected in name order.
    fs::create_directories(devices() / "2-1.4/2-1.4:1.1/video4linux/video3");
    fs::create_directories(devices() / "2-1.4/2-1.4:1.1/video4linux/video2");
    fs::create_directories(devices() / "2-1.4:1.1");  // the interface's own entry
    device("1-2", "1", "2", "abcd", "0001");  // no product name, no driver, no descriptors
    device("3-1", "3", "1", "zzzz", "0001");  // unreadable vendor

    UsbLocator locator(mRoot.path());
    std::vector<std::uint32_t> locations;
    for (const auto& d : locator.devices()) locations.push_back(d.locationId);
    // In order of location, not of creation. The root hub, the interface's entry and the device
    // with the unreadable vendor drop out.
    EXPECT_EQ(locations, (std::vector<std::uint32_t>{0x01200000, 0x02140000}));

    auto camera = locator.find(0x02140000);
    ASSERT_TRUE(camera);
    EXPECT_EQ(camera->vendorId, 0x045e);
    EXPECT_EQ(camera->productId, 0x0779);
    EXPECT_EQ(camera->productName, "Desk Camera");
    EXPECT_EQ(camera->sysfsPath, (devices() / "2-1.4").string());
    EXPECT_EQ(camera->videoControlInterface, 1);
    EXPECT_EQ(camera->videoControlDescriptors.size(), 13u + 8u + 11u);
    EXPECT_EQ(camera->videoNodes, (std::vector<std::string>{"/dev/video2", "/dev/video3"}));

    auto other = locator.find(0x01200000);
    ASSERT_TRUE(other);
    // Missing files leave their own fields empty and do not drop the device.
    EXPECT_EQ(other->productName, std::nullopt);
    EXPECT_EQ(other->videoControlInterface, std::nullopt);
    EXPECT_TRUE(other->videoNodes.empty());

    EXPECT_FALSE(locator.find(0x02100000));  // the hub above the camera is not listed
    // Bus 3, port 1 is the device with the unreadable vendor: find() has to leave out what
    // devices() leaves out.
    EXPECT_FALSE(locator.find(0x03100000));
}

TEST_F(UsbLocatorSysfs, NoTreeNoDevices) {
    UsbLocator locator(mRoot.path());
    // Nothing was written under the root, so a missing sysfs directory has to give an empty list,
    // not an error.
    EXPECT_TRUE(locator.devices().empty());
    EXPECT_FALSE(locator.find(0x02140000));
}

}  // namespace
}  // namespace capture
