// The remote against the kernel's own input layer: a virtual remote made
// with uinput, whose held Right key must raise pan through the hold's steps
// and stop at release, while the device is grabbed so that another reader
// of its node sees none of its events. Runs where /dev/uinput can be
// opened (the VM of tools/v4l2vm/run); elsewhere it skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "StepFixture.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UniqueFd.h"
#include "input/EvdevRemoteControl.h"
#include "ui/LvInterfaceAppleRemote.h"

namespace {

using namespace std::chrono_literals;
using foundation::UniqueFd;

constexpr const char* kDeviceName = "Lumivo Test Remote";

// A uinput device with the remote's keys; its event node once the kernel
// has made it.
class VirtualRemote {
public:
    bool create(std::string& why) {
        mFd.reset(::open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!mFd) {
            why = std::string("cannot open /dev/uinput: ") + std::strerror(errno);
            return false;
        }
        ::ioctl(mFd.get(), UI_SET_EVBIT, EV_KEY);
        for (int key : {KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT, KEY_OK, KEY_MENU, KEY_PLAYPAUSE})
            ::ioctl(mFd.get(), UI_SET_KEYBIT, key);
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0x1234;
        setup.id.product = 0x5678;
        std::strncpy(setup.name, kDeviceName, sizeof setup.name - 1);
        if (::ioctl(mFd.get(), UI_DEV_SETUP, &setup) < 0 || ::ioctl(mFd.get(), UI_DEV_CREATE) < 0) {
            why = std::string("cannot create a uinput device: ") + std::strerror(errno);
            return false;
        }
        char sysname[64] = {};
        if (::ioctl(mFd.get(), UI_GET_SYSNAME(sizeof sysname), sysname) < 0) {
            why = std::string("no sysfs name of the uinput device: ") + std::strerror(errno);
            return false;
        }
        // devtmpfs makes the node soon after; bounded, not timed.
        const std::filesystem::path input = std::filesystem::path("/sys/class/input") / sysname;
        for (int attempt = 0; attempt < 500 && mNode.empty(); ++attempt) {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(input, error)) {
                const std::string name = entry.path().filename();
                if (name.rfind("event", 0) == 0 && std::filesystem::exists("/dev/input/" + name))
                    mNode = "/dev/input/" + name;
            }
            if (mNode.empty()) std::this_thread::sleep_for(10ms);
        }
        if (mNode.empty()) why = "the uinput device got no event node";
        return !mNode.empty();
    }
    ~VirtualRemote() {
        if (mFd) ::ioctl(mFd.get(), UI_DEV_DESTROY);
    }

    void key(std::uint16_t code, int value) {
        emit(EV_KEY, code, value);
        emit(EV_SYN, SYN_REPORT, 0);
    }
    const std::string& node() const { return mNode; }

private:
    void emit(std::uint16_t type, std::uint16_t code, int value) {
        input_event event{};
        event.type = type;
        event.code = code;
        event.value = value;
        ASSERT_EQ(::write(mFd.get(), &event, sizeof event), ssize_t(sizeof event));
    }

    UniqueFd mFd;
    std::string mNode;
};

// The system's devices, narrowed to the test's own: nothing else on the
// machine is ever grabbed.
class OnlyNode final : public input::EvdevDevices {
public:
    explicit OnlyNode(std::string node) : mNode(std::move(node)), mSystem(input::makeSystemEvdevDevices()) {}
    std::vector<input::EvdevCandidate> scan() override {
        std::vector<input::EvdevCandidate> found;
        for (auto& candidate : mSystem->scan())
            if (candidate.node == mNode) found.push_back(std::move(candidate));
        return found;
    }
    UniqueFd open(const std::string& node) override { return mSystem->open(node); }
    int grab(int fd) override { return mSystem->grab(fd); }

private:
    std::string mNode;
    std::unique_ptr<input::EvdevDevices> mSystem;
};

int pendingEvents(int fd) {
    input_event events[16];
    int count = 0;
    for (ssize_t n; (n = ::read(fd, events, sizeof events)) > 0;) count += int(n / sizeof(input_event));
    return count;
}

TEST(UinputRemote, AHeldRightKeyRaisesPanThroughTheHoldAndTheDeviceIsGrabbed) {
    VirtualRemote device;
    std::string why;
    if (!device.create(why)) GTEST_SKIP() << why;

    foundation::VirtualClock clock;
    foundation::RunLoop loop(clock);
    steptest::FakeProperties properties;
    properties.set("pan", 0.3);
    ui::LvInterfaceAppleRemote::RemoteOptions options;
    options.stepping.clock = &clock;
    options.makeRemote = [&] {
        input::EvdevRemoteControl::Options o;
        o.loop = &loop;
        o.devices = std::make_unique<OnlyNode>(device.node());
        return std::make_unique<input::EvdevRemoteControl>(std::move(o));
    };
    ui::LvInterfaceAppleRemote remote(properties, std::move(options));
    ASSERT_TRUE(remote.foundRemote()) << "the uinput device at " << device.node() << " was not taken";

    UniqueFd other(::open(device.node().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other) << std::strerror(errno);
    auto pump = [&] {
        while (loop.runOnce()) {
        }
    };

    device.key(KEY_RIGHT, 1);
    pump();
    clock.advance(500ms);  // the hold time: Right (hold)
    EXPECT_TRUE(remote.isAnimating("pan"));
    clock.advance(750ms);  // marks at 0 to 0.7 s
    device.key(KEY_RIGHT, 0);
    pump();
    EXPECT_FALSE(remote.isAnimating("pan"));
    clock.advance(3s);
    const std::vector<float> pan = properties.writtenValues("pan");
    ASSERT_EQ(pan.size(), 9u);
    float expected = 0.3f;
    for (float v : pan) EXPECT_EQ(v, expected += 0.01f);
    EXPECT_EQ(pendingEvents(other.get()), 0) << "another reader saw the grabbed device's events";

    // Once let go, the device's events reach other readers again.
    remote.stopRemoteControl();
    device.key(KEY_RIGHT, 1);
    device.key(KEY_RIGHT, 0);
    EXPECT_GT(pendingEvents(other.get()), 0);
    pump();
    EXPECT_EQ(properties.writtenValues("pan").size(), 9u);
}

}  // namespace
