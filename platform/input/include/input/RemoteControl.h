// Remote control: a small button remote (an infra-red receiver, or the
// media keys of a keyboard) that one program holds exclusively while it
// listens, so that its presses do not also reach the desktop.
//
// The buttons are reported with the codes such remotes traditionally use:
// 1 to 7 for a press of Up, Down, Left, Right, Center, Menu and Play/Pause,
// and the same code with kRemoteHoldFlag added while the button is held.
// A short press comes as a press and a release of the plain code; a press
// held longer than the hold time comes as a press of the held code and, at
// key-up, its release. The backend: EvdevRemoteControl.h.
//
// Owner: whoever makes it. Thread rules: thread-bound to the run loop it
// was made for; the delegate is called there.
#pragma once

#include <cstdint>
#include <string>

namespace input {

enum class RemoteButton : std::uint32_t {
    Up = 1,
    Down = 2,
    Left = 3,
    Right = 4,
    Center = 5,
    Menu = 6,
    PlayPause = 7,
};

inline constexpr std::uint32_t kRemoteHoldFlag = 0x10000;

inline constexpr std::uint32_t buttonCode(RemoteButton button, bool held) {
    return std::uint32_t(button) + (held ? kRemoteHoldFlag : 0);
}

// What the hardware says of itself.
struct RemoteHardware {
    std::string product;
    std::string manufacturer;
    std::string transport;
    bool operator==(const RemoteHardware&) const = default;
};

struct RemoteButtonEvent {
    std::uint32_t code = 0;
    bool pressed = false;
    RemoteHardware hardware;
    // The model of remote (0: undetermined) and the identifier it sends;
    // hardware that cannot tell leaves both 0.
    int model = 0;
    int remoteId = 0;
};

class RemoteControlDelegate {
public:
    virtual ~RemoteControlDelegate() = default;
    virtual void remoteButton(const RemoteButtonEvent& event) = 0;
    // A device was taken exclusively and is being listened to.
    virtual void hardwareFound(const RemoteHardware& /*hardware*/) {}
    // A device could not be used; error says what failed and why,
    // internalCode is the system's error number (0: none).
    virtual void hardwareFailed(const std::string& /*error*/, int /*internalCode*/) {}
    // A device that was listened to has gone or was let go.
    virtual void hardwareReleased(const RemoteHardware& /*hardware*/) {}
};

class RemoteControl {
public:
    virtual ~RemoteControl() = default;
    // Borrowed; null: events are dropped.
    virtual void setDelegate(RemoteControlDelegate* delegate) = 0;
    // Starts listening with exclusive access. True when a device is held
    // now; false when none could be taken yet (none there, or another
    // program holds it), in which case the remote keeps trying while it
    // stays started.
    virtual bool startExclusive() = 0;
    virtual bool isStarted() const = 0;
    // Lets every device go; a held button is released first.
    virtual void stop() = 0;
};

}  // namespace input
