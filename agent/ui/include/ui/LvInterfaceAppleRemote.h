// The remote controller: turns the button events of the platform's remote
// control into steps of the stepping engine, and holds the remote
// exclusively while it is started. The process-wide global remote is the
// one whose startRemoteControl ran last; the arrow keys of the settings
// window (LvTestWindow) drive pan and tilt through it.
//
// Owner: the agent controller (Options::makeRemoteController).
// Thread rules: main thread (the remote control's loop), but
// globalRemote(), foundRemote() and the stepping engine's queries: any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/RunLoop.h"
#include "input/RemoteControl.h"
#include "ui/LvInterfaceController.h"

class AppController;

namespace ui {

class LvInterfaceAppleRemote final : public LvInterfaceController, private input::RemoteControlDelegate {
public:
    struct RemoteOptions {
        Options stepping;
        // Makes the remote object; null, or an answer of null: no remote.
        std::function<std::unique_ptr<input::RemoteControl>()> makeRemote;
        // The client application mirrors its preview (the frame server's
        // shouldFlip), asked at every button event. Empty: never.
        std::function<bool()> shouldFlip;
    };

    LvInterfaceAppleRemote(controller::PictureProperties& delegate, RemoteOptions options);
    ~LvInterfaceAppleRemote() override;

    // Makes and starts the remote object when there is none yet.
    void setupRemote();
    // Stops and lets go of it.
    void cleanupRemote();
    // startRemote(), then this controller is the global remote.
    void startRemoteControl() override;
    void stopRemoteControl() override;
    // Starts the remote exclusively unless it is started.
    void startRemote();
    // Remote hardware has been reported.
    bool foundRemote() const override { return mFoundRemote.load(); }

    static LvInterfaceAppleRemote* globalRemote() { return sGlobalRemote.load(); }

    // "Up", "Down (hold)", ..., "Button 9" for a code without a name.
    static std::string buttonNameForButtonCode(std::uint32_t code);
    // The step of a button code: "property", "multiplier", and "animate"
    // for the held codes; Left and Right swap when flip is true. None for
    // a code without an entry.
    static std::optional<foundation::Dictionary> buttonMap(std::uint32_t code, bool flip);

    // The remote control's events (also for tests).
    void remoteButton(const input::RemoteButtonEvent& event) override;
    void hardwareFound(const input::RemoteHardware& hardware) override;
    void hardwareFailed(const std::string& error, int internalCode) override;
    void hardwareReleased(const input::RemoteHardware& hardware) override;

private:
    RemoteOptions mRemoteOptions;
    std::unique_ptr<input::RemoteControl> mRemote;
    std::atomic<bool> mFoundRemote{false};
    static std::atomic<LvInterfaceAppleRemote*> sGlobalRemote;
};

// The agent's remote controller: the picture properties of app stepped by
// the evdev remote on loop (the main loop), flipped as the frame server's
// client mirrors. Main thread.
std::unique_ptr<LvInterfaceAppleRemote> makeAgentRemoteController(AppController& app, foundation::RunLoop& loop);

}  // namespace ui
