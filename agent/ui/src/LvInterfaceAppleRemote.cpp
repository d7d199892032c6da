// The remote controller: button codes to steps, and the remote's life.
#include "ui/LvInterfaceAppleRemote.h"

#include "engine/AppController.h"
#include "engine/LumivoFrameSender.h"
#include "foundation/Format.h"
#include "input/EvdevRemoteControl.h"
#include "shared/KestromLogger.h"

namespace ui {

// Turns button events of a remote control into the step dictionaries that the base controller
// works on, and owns the remote that sends them. The constructor makes the remote, names itself
// its delegate and starts it; events then arrive in remoteButton, which looks the code up in a
// table, logs it and calls the base class to step on a press or to end a hold on a release. The
// destructor undoes the setup and gives up the global pointer, which startRemoteControl sets.
std::atomic<LvInterfaceAppleRemote*> LvInterfaceAppleRemote::sGlobalRemote{nullptr};

namespace {

struct ButtonEntry {
    const char* name;
    const char* property;
    int multiplier;
    bool swapsWhenFlipped;  // Left and Right follow the client's mirror
};

// Codes 1 to 7; the held codes add input::kRemoteHoldFlag.
constexpr ButtonEntry kButtons[] = {
    {"Up", "tilt", 1, false},           {"Down", "tilt", -1, false},  {"Left", "pan", -1, true},
    {"Right", "pan", 1, true},          {"Center", "zoom", -1, false}, {"Menu", "zoom", 1, false},
    {"Play/Pause", "rotation", 90, false},
};

const ButtonEntry* entryFor(std::uint32_t code, bool& held) {
    // The comparison is strict, so a code equal to the flag itself counts as a plain code. The
    // flag is taken off before the lookup, and held and plain codes share one table row.
    held = code > input::kRemoteHoldFlag;
    const std::uint32_t plain = held ? code - input::kRemoteHoldFlag : code;
    // Codes start at 1 and the table at 0: code 1 is "Up", code 7 is "Play/Pause", and 0 or 8
    // gives nullptr.
    if (plain < 1 || plain > std::size(kButtons)) return nullptr;
    return &kButtons[plain - 1];
}

}  // namespace

// The base is initialised before the members, so options.stepping is read before options is moved
// from.
LvInterfaceAppleRemote::LvInterfaceAppleRemote(controller::PictureProperties& delegate, RemoteOptions options)
    : LvInterfaceController(delegate, options.stepping), mRemoteOptions(std::move(options)) {
    setupRemote();
}

LvInterfaceAppleRemote::~LvInterfaceAppleRemote() {
    cleanupRemote();
    LvInterfaceAppleRemote* self = this;
    // Clears the global pointer only if it still names this object; a controller that was started
    // later stays registered. The exchange needs a local because it overwrites its first argument
    // on failure.
    sGlobalRemote.compare_exchange_strong(self, nullptr);
}

std::string LvInterfaceAppleRemote::buttonNameForButtonCode(std::uint32_t code) {
    bool held = false;
    if (const ButtonEntry* entry = entryFor(code, held)) return std::string(entry->name) + (held ? " (hold)" : "");
    return foundation::format("Button %x", code);
}

std::optional<foundation::Dictionary> LvInterfaceAppleRemote::buttonMap(std::uint32_t code, bool flip) {
    bool held = false;
    const ButtonEntry* entry = entryFor(code, held);
    if (!entry) return std::nullopt;
    // Flipping reverses the sign for Left and Right only. Code 3 gives pan with -1, or +1 when
    // flipped; Up stays tilt with 1 either way.
    const int multiplier = entry->swapsWhenFlipped && flip ? -entry->multiplier : entry->multiplier;
    foundation::Dictionary d{{"property", entry->property}, {"multiplier", multiplier}};
    // This key makes the base class start a repeating hold; without it a press is a single step.
    if (held) d["animate"] = true;
    return d;
}

void LvInterfaceAppleRemote::setupRemote() {
    KestromLog("LvInterfaceAppleRemote setupRemote");
    if (mRemote) return;
    if (mRemoteOptions.makeRemote) mRemote = mRemoteOptions.makeRemote();
    if (!mRemote) return;
    // The delegate is set before the start, so events that the start itself brings about already
    // have a receiver.
    mRemote->setDelegate(this);
    (void)mRemote->startExclusive();
}

void LvInterfaceAppleRemote::cleanupRemote() {
    KestromLog("LvInterfaceAppleRemote cleanupRemote");
    if (!mRemote) return;
    if (mRemote->isStarted()) mRemote->stop();
    mRemote->setDelegate(nullptr);
    mRemote.reset();
}

void LvInterfaceAppleRemote::startRemoteControl() {
    startRemote();
    sGlobalRemote.store(this);
}

void LvInterfaceAppleRemote::startRemote() {
    if (!mRemote || mRemote->isStarted()) return;
    const bool started = mRemote->startExclusive();
    if (started)
        KestromLog("Starting the remote control in exclusive mode succeeded");
    else
        KestromLog("Starting the remote control in exclusive mode failed");
}

void LvInterfaceAppleRemote::stopRemoteControl() {
    if (!mRemote || !mRemote->isStarted()) return;
    mRemote->stop();
    KestromLog("Remote control stopped");
}

void LvInterfaceAppleRemote::remoteButton(const input::RemoteButtonEvent& event) {
    std::string model;
    switch (event.model) {
        case 2: model = foundation::format("Aluminum:%d", event.remoteId); break;
        case 1: model = foundation::format("White Plastic:%d", event.remoteId); break;
        case 0: model = foundation::format("Undetermined:%d", event.remoteId); break;
        default: break;
    }
    const bool flip = mRemoteOptions.shouldFlip && mRemoteOptions.shouldFlip();
    const std::optional<foundation::Dictionary> map = buttonMap(event.code, flip);
    const std::string name = buttonNameForButtonCode(event.code);
    if (event.pressed)
        KestromLog("%@ pressed (%@, %@)", name, model, event.hardware.product);
    else
        KestromLog("%@ released (%@, %@)", name, model, event.hardware.product);
    // Unknown codes are logged under their hexadecimal name but cause no step.
    if (!map) return;
    if (event.pressed)
        performControllerButtonPress(foundation::Value(*map));
    else
        stopAnimationForControllerButtonRelease(foundation::Value(*map));
}

void LvInterfaceAppleRemote::hardwareFound(const input::RemoteHardware& hardware) {
    mFoundRemote.store(true);
    KestromLog("Found hardware: %@ by %@ (Transport: %@)", hardware.product, hardware.manufacturer,
               hardware.transport);
}

void LvInterfaceAppleRemote::hardwareFailed(const std::string& error, int internalCode) {
    KestromLog("Initialization of hardware failed with error %@ (%@)", error, internalCode);
}

void LvInterfaceAppleRemote::hardwareReleased(const input::RemoteHardware& hardware) {
    KestromLog("Released hardware: %@ by %@ (Transport: %@)", hardware.product, hardware.manufacturer,
               hardware.transport);
}

// The callbacks keep references to app and loop, so both must outlive the returned controller. The
// frame sender is looked up at each button event, and without one nothing is flipped.
std::unique_ptr<LvInterfaceAppleRemote> makeAgentRemoteController(AppController& app, foundation::RunLoop& loop) {
    LvInterfaceAppleRemote::RemoteOptions options;
    options.makeRemote = [&loop]() -> std::unique_ptr<input::RemoteControl> {
        input::EvdevRemoteControl::Options remote;
        remote.loop = &loop;
        return std::make_unique<input::EvdevRemoteControl>(std::move(remote));
    };
    options.shouldFlip = [&app] {
        const LumivoFrameSender* sender = app.frameSender();
        return sender && sender->shouldFlip();
    };
    return std::make_unique<LvInterfaceAppleRemote>(app.pictureProperties(), std::move(options));
}

}  // namespace ui
