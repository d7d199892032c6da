// The remote control over evdev: device choice, grabs, and key events
// turned into the remote's press, release and hold codes.
#include "input/EvdevRemoteControl.h"

#include <linux/input.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/SystemLog.h"

namespace input {

namespace {

// The letter rows of a keyboard: a device with any of these types text.
bool hasLetterKeys(const KeySet& keys) {
    // Key codes follow the physical rows, not the alphabet, so each row is one unbroken range
    // (KEY_Q 16 to KEY_P 25) while A to Z is not.
    static constexpr std::uint16_t kRows[][2] = {{KEY_Q, KEY_P}, {KEY_A, KEY_L}, {KEY_Z, KEY_M}};
    for (const auto& row : kRows) {
        for (std::uint16_t code = row[0]; code <= row[1]; ++code) {
            if (keys.test(code)) return true;
        }
    }
    return false;
}

}  // namespace

// Three codes share Center. Presses are tracked by key code, not by button, so OK and Enter held
// together give two separate Center presses.
KeyTable defaultKeyTable() {
    return {
        {KEY_UP, RemoteButton::Up},
        {KEY_DOWN, RemoteButton::Down},
        {KEY_LEFT, RemoteButton::Left},
        {KEY_RIGHT, RemoteButton::Right},
        {KEY_OK, RemoteButton::Center},
        {KEY_SELECT, RemoteButton::Center},
        {KEY_ENTER, RemoteButton::Center},
        {KEY_MENU, RemoteButton::Menu},
        {KEY_PLAYPAUSE, RemoteButton::PlayPause},
    };
}

bool qualifies(const KeySet& keys, const KeyTable& table) {
    // Tested first because a typing keyboard also has arrows and Enter and would otherwise match
    // the table.
    if (hasLetterKeys(keys)) return false;
    for (const auto& [code, button] : table) {
        // The table comes from the options and may hold any 16-bit code; bitset::test throws for
        // one at or beyond kKeyCount.
        if (code < kKeyCount && keys.test(code)) return true;
    }
    return false;
}

// The state of one key between its down and its up; an entry in Device::down means the key is
// pressed.
struct EvdevRemoteControl::Key {
    RemoteButton button{};
    bool held = false;  // the hold time passed while down
    foundation::TimerRef holdTimer;
};

// One grabbed device. Callbacks keep its raw address, so it lives on the heap and must not move
// while its source or a hold timer exists.
struct EvdevRemoteControl::Device {
    std::string node;
    RemoteHardware hardware;
    foundation::UniqueFd fd;
    std::unique_ptr<foundation::FdSource> source;
    std::map<std::uint16_t, Key> down;  // keys down now
    bool gone = false;
};

EvdevRemoteControl::EvdevRemoteControl(Options options) : mOptions(std::move(options)) {
    if (!mOptions.devices) mOptions.devices = makeSystemEvdevDevices();
}

EvdevRemoteControl::~EvdevRemoteControl() {
    // Cleared before stop() so that the releases it produces reach no delegate during destruction.
    mDelegate = nullptr;
    stop();
}

// A call while already started adds no second timer and keeps the reported failures; it only looks
// for devices at once.
bool EvdevRemoteControl::startExclusive() {
    if (!mStarted) {
        mStarted = true;
        mReportedFailures.clear();
        // Devices plugged in later, and those another program holds now,
        // are taken at a later look.
        mRetry = mOptions.loop->addTimer(mOptions.retryInterval, foundation::TimerRepeat::Repeating,
                                         [this](foundation::Timer&) { lookForDevices(); });
    }
    return lookForDevices();
}

void EvdevRemoteControl::stop() {
    // The timer's callback holds a bare this, so it has to be invalidated before the remote can go
    // away.
    if (mRetry) mRetry->invalidate();
    mRetry.reset();
    mStarted = false;
    while (!mDevices.empty()) dropDevice(mDevices.begin()->first);
}

std::vector<std::string> EvdevRemoteControl::heldNodes() const {
    std::vector<std::string> nodes;
    for (const auto& [node, device] : mDevices) nodes.push_back(node);
    return nodes;
}

bool EvdevRemoteControl::lookForDevices() {
    if (!mStarted) return false;
    for (EvdevCandidate& candidate : mOptions.devices->scan()) {
        if (mDevices.count(candidate.node) || !qualifies(candidate.keys, mOptions.keys)) continue;
        auto failed = [&](const std::string& what, int error) {
            // Reported once per device and start, not at every retry.
            auto [it, first] = mReportedFailures.emplace(candidate.node, error);
            // The same errno as last time stays quiet, but a different one is reported: EACCES,
            // EACCES, ENODEV gives two reports.
            if (!first && it->second == error) return;
            it->second = error;
            const std::string text =
                foundation::format("cannot %@ %@: %@", what, candidate.node, std::strerror(error));
            foundation::systemLog(text);
            if (mDelegate) mDelegate->hardwareFailed(text, error);
        };
        foundation::UniqueFd fd = mOptions.devices->open(candidate.node);
        if (!fd) {
            // The reason is still in errno here; a call placed between open() and this line could
            // overwrite it.
            failed("open", errno);
            continue;
        }
        if (int error = mOptions.devices->grab(fd.get())) {
            // EBUSY: another program holds it; the next look tries again.
            if (error != EBUSY) failed("grab", error);
            else if (mReportedFailures.emplace(candidate.node, EBUSY).second)
                foundation::systemLog(foundation::format("%@ is held by another program; trying again later",
                                                         candidate.node));
            continue;
        }
        // Success forgets the old failure, so the same error after a later unplugging is reported
        // afresh.
        mReportedFailures.erase(candidate.node);
        auto device = std::make_unique<Device>();
        device->node = candidate.node;
        device->hardware = candidate.hardware;
        device->fd = std::move(fd);
        // Moving the unique_ptr into the map leaves the Device where it is, so this pointer stays
        // good for the source's callback.
        Device* raw = device.get();
        device->source = mOptions.loop->addFdSource(raw->fd.get(), EPOLLIN, [this, raw](std::uint32_t) {
            readEvents(*raw);
        });
        // Without a source the device and its descriptor go out of scope here, which ends the
        // grab; the next look starts over.
        if (!device->source) continue;
        mDevices.emplace(candidate.node, std::move(device));
        // Called after the device is in the map, so heldNodes() already lists it.
        if (mDelegate) mDelegate->hardwareFound(raw->hardware);
    }
    return !mDevices.empty();
}

void EvdevRemoteControl::readEvents(Device& device) {
    // An ended stream can wake the loop again before the posted drop has run.
    if (device.gone) return;
    input_event events[64];
    // Reads until EAGAIN. This relies on the descriptor being non-blocking; otherwise the last
    // read would stall the loop.
    for (;;) {
        const ssize_t n = ::read(device.fd.get(), events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            // Unplugged (ENODEV), or the stream ended: let it go once this
            // callback has returned.
            device.gone = true;
            std::string node = device.node;
            // Dropping the device right here would destroy the source whose callback is running.
            // The node is copied because the device may be gone by then, and the weak pointer
            // turns the task into nothing if the remote has been destroyed.
            mOptions.loop->post([this, node, alive = std::weak_ptr<int>(mAlive)] {
                if (alive.lock()) dropDevice(node);
            });
            return;
        }
        const std::size_t count = std::size_t(n) / sizeof(input_event);
        for (std::size_t i = 0; i < count && !device.gone; ++i) {
            const input_event& event = events[i];
            if (event.type == EV_KEY)
                keyEvent(device, event.code, event.value);
            else if (event.type == EV_SYN && event.code == SYN_DROPPED)
                // The kernel lost events: which keys are still down is
                // unknown, so none is left holding.
                releaseAll(device);
        }
    }
}

// Nothing is sent at key-down, because only time tells a press from a hold. With the default 500
// ms, Up let go after 200 ms sends 1 pressed and 1 released at key-up; let go after 800 ms, it
// sends 0x10001 pressed at 500 ms and 0x10001 released at 800 ms.
void EvdevRemoteControl::keyEvent(Device& device, std::uint16_t code, int value) {
    auto entry = mOptions.keys.find(code);
    if (entry == mOptions.keys.end()) return;
    if (value == 1) {
        // A repeated down keeps the first timer, so the hold time counts from the first press.
        if (device.down.count(code)) return;
        Key& key = device.down[code];
        key.button = entry->second;
        // The callback refers to the device, so the timer must be invalidated before the device is
        // freed; releaseAll() sees to that through the key-up path.
        key.holdTimer = mOptions.loop->addTimer(mOptions.holdTime, foundation::TimerRepeat::Once,
                                                [this, &device, code](foundation::Timer&) {
                                                    holdTimeReached(device, code);
                                                });
    } else if (value == 0) {
        auto it = device.down.find(code);
        // An up without a known down, such as for a key already pressed when the device was
        // grabbed, or one let go by releaseAll().
        if (it == device.down.end()) return;
        // Taken out of the map before anything is sent, so the delegate is called with the key
        // already up.
        Key key = std::move(it->second);
        device.down.erase(it);
        if (key.holdTimer) key.holdTimer->invalidate();
        if (key.held) {
            send(device, buttonCode(key.button, true), false);
        } else {
            send(device, buttonCode(key.button, false), true);
            send(device, buttonCode(key.button, false), false);
        }
    }
    // value 2 is the kernel's auto-repeat: the hold covers it.
}

void EvdevRemoteControl::holdTimeReached(Device& device, std::uint16_t code) {
    auto it = device.down.find(code);
    if (it == device.down.end() || it->second.held) return;
    // Tells the later key-up to release the held code instead of sending a short press.
    it->second.held = true;
    send(device, buttonCode(it->second.button, true), true);
}

// Plays a key-up for each pressed key, so one not yet held still comes out as a short press. The
// loop ends only because keyEvent() erases the entry, which it does for codes in the table; the
// table must therefore not change while keys are down.
void EvdevRemoteControl::releaseAll(Device& device) {
    while (!device.down.empty()) keyEvent(device, device.down.begin()->first, 0);
}

void EvdevRemoteControl::dropDevice(const std::string& node) {
    auto it = mDevices.find(node);
    // A posted drop may arrive after stop() has already let the device go.
    if (it == mDevices.end()) return;
    std::unique_ptr<Device> device = std::move(it->second);
    // The caller may pass the map's own key, as stop() does, so node must not be read after this.
    mDevices.erase(it);
    // Held buttons are released before hardwareReleased(), so the delegate is not left with one
    // pressed on a device that has gone.
    releaseAll(*device);
    // The source watches the descriptor by number, so it goes before the descriptor is closed and
    // the number can be reused.
    device->source.reset();
    device->fd.reset();  // closing the node ends the grab
    if (mDelegate) mDelegate->hardwareReleased(device->hardware);
}

// Without a delegate the event is dropped, though the key state has still advanced. Model and
// remoteId keep their 0, as nothing here determines them.
void EvdevRemoteControl::send(const Device& device, std::uint32_t code, bool pressed) {
    if (!mDelegate) return;
    RemoteButtonEvent event;
    event.code = code;
    event.pressed = pressed;
    event.hardware = device.hardware;
    mDelegate->remoteButton(event);
}

}  // namespace input
