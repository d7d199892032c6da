// Test harness for the agent controller: a private home, runtime and
// defaults folder, a temporary bundle, a virtual clock with the main loop on
// the test thread, a private notification centre, a frame server on them,
// a fake power source, and links that write every call they get into one
// event list.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/AppController.h"
#include "engine/AppControllerLinks.h"
#include "engine/Globals.h"
#include "engine/Locks.h"
#include "engine/RenderSize.h"
#include "engine/LumivoFrameSender.h"
#include "foundation/Bundle.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "graph/Composition.h"
#include "foundation/testing/PrivateBus.h"
#include "gl/testing/GLTestEnv.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "gl/GLContext.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sys/FakePowerSource.h"

// Stands outside the namespace because a declaration inside it would name a different variable
// from the C library's.
extern char** environ;

namespace agenttest {

using namespace std::chrono_literals;

using foundation::test::ScopedEnv;
using foundation::test::TempDir;

// Replaces earlier content. The stream closes when the function returns, so a read that follows
// sees the whole text.
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
}

// A file that cannot be opened gives an empty string, which lets logLines be polled before the log
// exists.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A bundle folder "<dir>/Lumivo.app" with an Info.plist and a resources
// folder.
inline std::string makeBundle(const std::string& dir, const std::string& version = "3.0.0") {
    const std::string bundle = dir + "/Lumivo.app";
    // mkdir makes one level at a time, so parents come before children in this list; dir itself
    // must already exist.
    for (const std::string& folder : {bundle, bundle + "/Contents", bundle + "/Contents/MacOS",
                                      bundle + "/Contents/Resources"})
        ::mkdir(folder.c_str(), 0755);
    // The version is the one entry a caller can vary. The executable name has to match the file
    // made below.
    writeFile(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\"><dict>\n"
              "<key>CFBundleIdentifier</key><string>com.example.agent-test</string>\n"
              "<key>CFBundleExecutable</key><string>LumivoAgent</string>\n"
              "<key>CFBundleShortVersionString</key><string>" +
                  version +
                  "</string>\n"
                  "</dict></plist>\n");
    // An empty file is enough, as the fixture does not run it.
    writeFile(bundle + "/Contents/MacOS/LumivoAgent", "");
    return bundle;
}

// Every call the links got, in order, from any thread.
class Events {
public:
    void add(std::string event) {
        std::lock_guard lock(mMutex);
        mEvents.push_back(std::move(event));
    }
    // Hands out a copy, so a test can walk the list while other threads go on adding to it.
    std::vector<std::string> all() const {
        std::lock_guard lock(mMutex);
        return mEvents;
    }
    // Compares whole strings, so an event with a size or a suffix has to be given in full. It
    // locks through all(); taking the mutex here as well would deadlock, because it is not
    // recursive.
    std::size_t count(const std::string& event) const {
        std::size_t n = 0;
        for (const std::string& e : all()) n += e == event;
        return n;
    }
    // Lets a test drop the launch events and look just at what follows.
    void clear() {
        std::lock_guard lock(mMutex);
        mEvents.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEvents;
};

// Counts the posts of one name on a centre.
class PostCounter {
public:
    // The observer keeps a pointer to this object, so the counter has to stay at one address while
    // it is registered. The mutex member already rules out copying and moving.
    PostCounter(foundation::NotificationCenter& center, const std::string& name)
        : mObservation(center.addObserver(name, [this](const foundation::Notification& n) {
              std::lock_guard lock(mMutex);
              mInfos.push_back(n.userInfo);
          })) {}
    std::vector<foundation::Value> infos() const {
        std::lock_guard lock(mMutex);
        return mInfos;
    }
    // Goes through infos() for its locking, at the price of copying the list.
    std::size_t count() const { return infos().size(); }

private:
    mutable std::mutex mMutex;
    std::vector<foundation::Value> mInfos;
    // Declared last so that the mutex and the list exist before the observer is registered, and so
    // that it is destroyed before them.
    foundation::Observation mObservation;
};

// Writes one line per call into the shared list, which it holds by reference; the list must
// outlive the window. Some lines carry the state at the time of the call, so a test can check
// order and state together.
class RecordingWindow : public controller::SettingsWindow {
public:
    explicit RecordingWindow(Events& events) : mEvents(events) {}
    void awakeFromNib() override { mEvents.add("window awakeFromNib"); }
    void setupAutoHideMenu() override { mEvents.add("setupAutoHideMenu"); }
    // The suffix marks calls that did not come from the timer.
    void checkActiveApp(bool fromTimer) override { mEvents.add(fromTimer ? "checkActiveApp" : "checkActiveApp null"); }
    void setMode(int pane) override {
        const AppController* shared = AppController::appController();
        // Notes whether an error was waiting when the pane changed, which could not be told
        // afterwards. The shared controller may be null, so it is checked before use.
        mEvents.add("setMode " + std::to_string(pane) + (shared && shared->showError() ? " (error pending)" : ""));
    }
    void rerunPaneSwitch() override {
        const AppController* shared = AppController::appController();
        mEvents.add(std::string("rerunPaneSwitch") + (shared && shared->showError() ? " (error pending)" : ""));
    }
    void showErrorMessage() override { mEvents.add("showErrorMessage"); }
    void hideShowErrorMessage() override { mEvents.add("hideShowErrorMessage"); }
    void restoreWindowPosition() override { mEvents.add("restoreWindowPosition"); }
    void saveWindowPosition() override { mEvents.add("saveWindowPosition"); }
    void showOrHideOurWindows(bool show) override { mEvents.add(std::string("showOrHideOurWindows ") + (show ? "1" : "0")); }
    void openButton() override { mEvents.add("openButton"); }
    // As the window does: the minimised state is the one stored.
    bool weWereMinimizedToStatusBar() const override {
        const AppController* shared = AppController::appController();
        // Reads the stored default on each call, so a test steers the answer through the defaults;
        // without a controller the answer is false.
        return shared && shared->defaults().boolForKey("MainWindowMinimizedDemo");
    }
    void startZoomSpinner() override { mEvents.add("startZoomSpinner"); }
    void stopZoomSpinner() override { mEvents.add("stopZoomSpinner"); }
    // As the status menu's owner does: the three debug items at the end,
    // once.
    void addDebugItemsToMenu(controller::Menu& menu) override {
        // Recorded before the check below, so a repeated call still shows in the list although the
        // menu stays as it is.
        mEvents.add("addDebugItemsToMenu");
        // The debug log item's tag serves as the mark that the items were already added.
        if (menu.itemWithTag(AppController::kDebugLogItemTag)) return;
        menu.addItem(controller::MenuItem::separatorItem());
        menu.addItem(controller::MenuItem("Debug Log", AppController::kDebugLogItemTag));
        menu.addItem(controller::MenuItem("Show Log Folder", 3142));
    }
    void showInformationSheet(const std::string& title, const std::string& button,
                              const std::string& message) override {
        // The three texts are joined with slashes, for example "sheet Title / OK / Message", and a
        // test has to match the whole line.
        mEvents.add("sheet " + title + " / " + button + " / " + message);
    }

private:
    Events& mEvents;
};

class RecordingPicker : public controller::EffectPicker {
public:
    explicit RecordingPicker(Events& events) : mEvents(events) {}
    // A missing context gets its own wording, so a test can tell that set-up ran without GL.
    void doSetup(gl::GLContext* context) override { mEvents.add(context ? "doSetup" : "doSetup without context"); }
    void doUnsetup() override { mEvents.add("doUnsetup"); }

private:
    Events& mEvents;
};

class RecordingPresets : public controller::Presets {
public:
    explicit RecordingPresets(Events& events) : mEvents(events) {}
    void setupPresetMenu() override { mEvents.add("setupPresetMenu"); }
    // The flag is part of the event, so counting "presetModified YES" leaves out the calls that
    // clear it.
    void presetModified(bool modified) override { mEvents.add(modified ? "presetModified YES" : "presetModified NO"); }

private:
    Events& mEvents;
};

// Commands are recorded, while the three queries just answer from the public fields and leave no
// event. Tests change those fields through the fixture's mCamera.
class RecordingCameraChoice : public controller::CameraChoice {
public:
    explicit RecordingCameraChoice(Events& events) : mEvents(events) {}
    void startupCamera() override { mEvents.add("startupCamera"); }
    std::optional<std::string> selectedVideoDevice() const override { return device; }
    std::optional<std::string> selectedSluice() const override { return sluice; }
    void refreshDevices() override { mEvents.add("refreshDevices"); }
    std::size_t videoDeviceCount() override { return cameras; }

    // One camera and no selection is the starting state; an empty optional means that nothing was
    // chosen.
    std::size_t cameras = 1;
    std::optional<std::string> device;
    std::optional<std::string> sluice;

private:
    Events& mEvents;
};

class RecordingPersistence : public controller::SettingsPersistence {
public:
    explicit RecordingPersistence(Events& events) : mEvents(events) {}
    foundation::Value currentSettings() override {
        mEvents.add("currentSettings");
        // A fixed dictionary with one known entry, so a test can recognise these settings wherever
        // the controller puts them.
        return foundation::Value(foundation::Dictionary{{"Saturation", foundation::Value(0.5)}});
    }
    // The key is part of the event, which shows which stored settings were asked for.
    void restoreSettings(const std::string& key) override { mEvents.add("restoreSettings " + key); }
    void saveCurrentSettings() override { mEvents.add("saveCurrentSettings"); }
    void saveThePrefs() override { mEvents.add("saveThePrefs"); }
    void refreshFromPrefs() override { mEvents.add("refreshFromPrefs"); }

private:
    Events& mEvents;
};

// Uses two lists so that size changes, which can come from several threads, can be checked for
// order without other calls between them.
class RecordingPictureControls : public controller::PictureControls {
public:
    RecordingPictureControls(Events& events, Events& sizeEvents) : mEvents(events), mSizeEvents(sizeEvents) {}
    // The fraction is dropped to keep the text simple: 90.0 is recorded as "setRotation 90".
    void setRotation(double degrees) override { mEvents.add("setRotation " + std::to_string(int(degrees))); }
    void setRotateImage() override { mEvents.add("setRotateImage"); }
    void observeRenderer(controller::Renderer&) override { mEvents.add("observeRenderer"); }
    void grabLatestHardwareSettings() override { mEvents.add("grabLatestHardwareSettings"); }
    void navigatorNeedsDisplay() override { mEvents.add("navigatorNeedsDisplay"); }
    // The render size's calls go to a list of their own.
    void setIs169(bool is169) override {
        // The hook runs before the event is added, so a test can hold a change at this point or
        // look at the state ahead of it.
        if (onSetIs169) onSetIs169();
        mSizeEvents.add(is169 ? "setIs169 YES" : "setIs169 NO");
    }
    // Set before launch; runs on the thread of each change.
    std::function<void()> onSetIs169;
    void setupRotation() override { mSizeEvents.add("setupRotation"); }

private:
    Events& mEvents;
    Events& mSizeEvents;
};

// The same class stands in for the remote and the scripting controller; the name at the front of
// each event tells them apart.
class RecordingInterfaceController : public controller::InterfaceController {
public:
    RecordingInterfaceController(Events& events, std::string name) : mEvents(events), mName(std::move(name)) {}
    void startRemoteControl() override { mEvents.add(mName + " start"); }
    void stopRemoteControl() override { mEvents.add(mName + " stop"); }
    bool foundRemote() const override {
        // Recording from a const method works because the list is held by reference. The answer is
        // false, so no remote is ever found.
        mEvents.add(mName + " foundRemote");
        return false;
    }

private:
    Events& mEvents;
    std::string mName;
};

// The renderer as the controller sees it. Its loop returns at once (the
// agent's never does), so the render thread ends and can be joined.
class FakeRenderer : public controller::Renderer {
public:
    // Constructed by the makeRenderer link, which may run on the render thread, so what it shares
    // with the test is locked or atomic, or set before use.
    FakeRenderer(Events& events, Events& sizeEvents) : mEvents(events), mSizeEvents(sizeEvents) {}
    void setFrameSender(LumivoFrameSender&) override { mEvents.add("renderer setFrameSender"); }
    void setContext(gl::GLContext&) override { mEvents.add("renderer setContext"); }
    void initMe(controller::Size size) override {
        // Sizes are cut to whole numbers, so 1280.0 by 720.0 reads "renderer initMe 1280x720".
        mEvents.add("renderer initMe " + std::to_string(int(size.width)) + "x" + std::to_string(int(size.height)));
    }
    void clientsChanged() override { mEvents.add("renderer clientsChanged"); }
    // Answers from the atomics below, not from the frame server, so a test sets the client state
    // directly.
    bool haveClients() const override { return clients.load(); }
    std::size_t numClients() const override { return clientCount.load(); }
    void setFormatSize(controller::Size size) override {
        // As the render object does, under the draw lock; the yield leaves
        // room for another change to slip in if changes were not serialised.
        std::lock_guard draw(mDrawLock);
        std::this_thread::yield();
        mSizeEvents.add("renderer setFormatSize " + std::to_string(int(size.width)) + "x" +
                        std::to_string(int(size.height)));
    }
    void timerThreadLoop() override {
        mEvents.add("renderer timerThreadLoop");
        // Set after the event is added: once a test sees the flag, the event is already in the
        // list.
        loopEntered = true;
    }
    // Kept apart from the events: every string input comes this way too.
    void setInputValue(const std::string& key, const foundation::Value& value) override {
        // Inputs can be set on one thread while a test reads them on another.
        std::lock_guard lock(mInputsLock);
        mInputs[key] = value;
    }
    foundation::Value inputValue(const std::string& key) const override {
        std::lock_guard lock(mInputsLock);
        auto it = mInputs.find(key);
        // A key that was not set gives an empty value and does not create an entry.
        return it == mInputs.end() ? foundation::Value() : it->second;
    }
    // The root composition's published inputs, read from its file, as the
    // real renderer answers them.
    std::vector<std::string> inputKeys() const override { return rootComposition().inputKeys(); }
    std::optional<graph::PortType> inputType(const std::string& key) const override {
        // An unknown key has no port info and becomes an empty optional.
        const graph::PortInfo* info = rootComposition().inputInfo(key);
        return info ? std::optional(info->type) : std::nullopt;
    }
    static const graph::Composition& rootComposition() {
        // Loaded on first use and shared by the renderers of one test process. Initialising a
        // local static is thread-safe, so the test and render threads may both come here first.
        static const std::shared_ptr<const graph::Composition> composition = [] {
            auto loaded = graph::Composition::loadFile(std::string(TEST_SOURCE_DIR) + "/../../resources/Composition.qtz");
            EXPECT_TRUE(loaded.ok()) << loaded.message();
            return loaded ? loaded.value() : nullptr;
        }();
        return *composition;
    }

    // The effect calls, apart from the events: displayIt and setNeedsDisplay.
    void displayIt(bool display) override { displayEvents.add(display ? "displayIt 1" : "displayIt 0"); }
    void setNeedsDisplay() override { displayEvents.add("setNeedsDisplay"); }
    std::shared_ptr<graph::PublishedPorts> effectPatch() const override { return effect; }

    // Set by the test and read from whichever thread asks the renderer, hence atomic.
    std::atomic<bool> clients{false};
    std::atomic<std::size_t> clientCount{0};
    // renderThreadDone polls this from the test thread to learn that set-up has reached the loop.
    std::atomic<bool> loopEntered{false};
    Events displayEvents;
    std::shared_ptr<graph::PublishedPorts> effect;  // set before the effect calls

private:
    Events& mEvents;
    Events& mSizeEvents;
    mutable std::mutex mInputsLock;
    std::map<std::string, foundation::Value> mInputs;  // guarded by mInputsLock
};

// A private session bus, so that this test's notifications never meet
// another test's.
using foundation::test::PrivateBus;

// The process id separates test programs that run side by side and the counter separates servers
// within one of them: process 1234 gets "AgentTest-1234-0", then "AgentTest-1234-1".
inline std::string uniqueServerName() {
    static std::atomic<int> counter{0};
    return "AgentTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Has to match the controller's log line to the letter, because logCount compares whole lines.
inline constexpr const char* kNotAvailable = "no renderer available yet: clients are answered, nothing is rendered";

// How the render thread's set-up ends in a test.
enum class RendererSetup {
    // Recognised by the renderer's loopEntered flag; the other three outcomes are recognised by a
    // line in the log.
    Renderer,        // a real GL context and a fake renderer
    NoGLContext,     // the GL context cannot be made
    RendererFails,   // a real GL context; the renderer cannot be made
    NotAvailable,    // a real GL context; no renderer in this build
};

// Members are built in declaration order: first the folder, then the environment that points into
// it, then the clock, loop and bundle. The controller comes last and goes first. A test adjusts
// the settings members, calls launch(), and then drives the controller through ping(), advance()
// and runUntil().
class AppControllerTest : public ::testing::Test {
protected:
    // busAddress: the session bus to use; none (the default): no bus at all.
    explicit AppControllerTest(std::optional<std::string> busAddress = std::nullopt)
        : mHomeEnv("HOME", mDir.path()),
          mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mStateEnv("XDG_STATE_HOME", mDir.path() + "/state"),
          mRuntimeEnv("XDG_RUNTIME_DIR", runtimeFolder()),
          // No session bus unless a test brings its own: distributed posts
          // then do nothing (tests that need the bus have "Dbus" in their name).
          mBusEnv("DBUS_SESSION_BUS_ADDRESS", busAddress ? *busAddress : "unix:path=" + mDir.path() + "/no-bus"),
          mThreadsEnv("LP_NUM_THREADS", std::string("2")),
          mMainLoop(mClock),
          mBundlePath(makeBundle(mDir.path())),
          mBundle(foundation::Bundle::forPath(mBundlePath)) {
        // Registered before the defaults and the controller are made, so that code asking for the
        // main loop finds the fixture's.
        foundation::RunLoop::setMain(&mMainLoop);
        // These are globals that outlive a fixture, so a value left by an earlier test in the same
        // process would leak into this one.
        gCurrentAspect = 0;
        gForcedAspect = 0;
        mDefaults = std::make_unique<foundation::UserDefaults>("com.example.agent-test");
        // renderThreadDone and logCount read the log file, so without it some set-up outcomes
        // could not be detected.
        mDefaults->setBool("LogToFile", true);
    }
    ~AppControllerTest() override {
        // The controller goes while its main loop is still registered and the links' event lists
        // still exist. The loop is unregistered after that, because it is about to be destroyed.
        mController.reset();
        foundation::RunLoop::setMain(nullptr);
    }

    // Called from the constructor's initialiser list, when just the folder and the first
    // environment members exist; it may therefore use mDir but none of the later members.
    std::string runtimeFolder() {
        const std::string path = mDir.path() + "/run";
        ::mkdir(path.c_str(), 0700);
        // Mode 0700 above matters: the XDG base directory rules require a runtime folder that its
        // owner alone can access.
        return path;
    }

    // Some settings are copied at this point (mBuild, mHasDisplay, and whether a renderer factory
    // exists), so they must be set before launch(). The links capture the fixture and read its
    // members when they are called, so the fixture has to outlive the controller.
    AppController::Options options() {
        AppController::Options o;
        o.build = mBuild;
        o.defaults = mDefaults.get();
        o.bundle = &mBundle;
        o.mainLoop = &mMainLoop;
        o.notificationCenter = &mCenter;
        o.distributedCenter = &distributedCenter();
        o.hasDisplay = mHasDisplay;
        o.makeFrameSender = [this] {
            // Runs before the event is added and before the server exists, so a test can look at
            // the controller at exactly that point.
            if (mOnMakeFrameSender) mOnMakeFrameSender();
            mEvents.add("frame server");
            LumivoFrameSender::Options s;
            // The server shares the fixture's clock, loop and centre, so a test moves its time
            // with advance() and runs its queued work with drain().
            s.clock = &mClock;
            s.mainLoop = &mMainLoop;
            s.notificationCenter = &mCenter;
            // A new name for each server keeps one from colliding with another that is still
            // around.
            s.serverName = uniqueServerName();
            s.port = 0;
            s.postServerStarted = [] {};
            s.giveUp = [] {};
            return std::make_unique<LumivoFrameSender>(std::move(s));
        };
        o.makePowerSource = [this] {
            mEvents.add("power source");
            auto source = std::make_unique<sys::FakePowerSource>();
            // Borrowed: the controller's side owns the source, and the pointer lets a test change
            // the power state later.
            mPower = source.get();
            return source;
        };
        o.registerPatchClass = [this](const std::string& name) -> foundation::Result<void> {
            mEvents.add("register " + name);
            // A patch can fail in two ways, by an exception or by a returned error, and each has
            // its own name to trigger it. The event is added first, so refused patches are in the
            // list as well.
            if (name == mThrowingPatch) throw std::runtime_error("no such patch in this test");
            if (name == mFailingPatch) return foundation::Error{"refused in this test"};
            return {};
        };
        o.makeGLContext = [this]() -> foundation::Result<std::unique_ptr<gl::GLContext>> {
            mEvents.add("make GL context");
            // Apart from this case a real context is made, and its failure is passed on as the
            // result.
            if (mSetup == RendererSetup::NoGLContext) return foundation::Error{"no GL in this test"};
            return gl::GLContext::create();
        };
        // With NotAvailable the factory is left unset, which is different from RendererFails,
        // where it exists and returns an error.
        if (mSetup != RendererSetup::NotAvailable) {
            o.makeRenderer = [this](gl::GLContext&, const std::string&)
                -> foundation::Result<std::unique_ptr<controller::Renderer>> {
                mEvents.add("make renderer");
                if (mSetup == RendererSetup::RendererFails) return foundation::Error{"no composition in this test"};
                auto renderer = std::make_unique<FakeRenderer>(mEvents, mSizeEvents);
                mRenderer = renderer.get();  // atomic: read on the test thread
                return std::unique_ptr<controller::Renderer>(std::move(renderer));
            };
        }
        // Records the status and returns, so the test process lives on and the controller's code
        // after the call still runs.
        o.exitProcess = [this](int status) {
            mEvents.add("exit " + std::to_string(status));
        };
        o.settingsWindow = std::make_unique<RecordingWindow>(mEvents);
        o.effectPicker = std::make_unique<RecordingPicker>(mEvents);
        o.presets = std::make_unique<RecordingPresets>(mEvents);
        auto camera = std::make_unique<RecordingCameraChoice>(mEvents);
        // The raw pointer is taken before ownership moves into the options; afterwards the local
        // pointer is empty.
        mCamera = camera.get();
        o.cameraChoice = std::move(camera);
        o.settingsPersistence = std::make_unique<RecordingPersistence>(mEvents);
        auto pictureControls = std::make_unique<RecordingPictureControls>(mEvents, mSizeEvents);
        mPictureControls = pictureControls.get();
        o.pictureControls = std::move(pictureControls);
        // Reads the list at the time of the call, so a test can change the formats after launch.
        o.availableFormats = [this] { return mCameraFormats; };
        // Atomic, so the modifiers may be changed while another thread asks for them.
        o.currentKeyModifiers = [this] { return mModifiers.load(); };
        o.makeRemoteController = [this](AppController&) {
            mEvents.add("make remote");
            return std::make_unique<RecordingInterfaceController>(mEvents, "remote");
        };
        o.makeScriptingController = [this](AppController&) {
            mEvents.add("make scripting");
            return std::make_unique<RecordingInterfaceController>(mEvents, "scripting");
        };
        return o;
    }

    ipc::DistributedNotificationCenter& distributedCenter() {
        // Made on first use, by which time the constructor has set the bus address. Later calls
        // return the same centre, so a test and the controller share it.
        if (!mDistributed) mDistributed = std::make_unique<ipc::DistributedNotificationCenter>();
        return *mDistributed;
    }

    // Construction, wake-up and launch end, as the program's main() runs them.
    AppController& launch() {
        // options() is evaluated here, which makes this the last moment for settings that are
        // copied.
        mController = std::make_unique<AppController>(options());
        mController->awakeFromNib();
        mController->applicationDidFinishLaunching();
        // Runs the work that launching queued on the main loop, so a test starts from a settled
        // state.
        drain();
        return *mController;
    }

    // Also runs work that is queued by the work it runs, and returns when the loop has nothing
    // ready. Virtual time does not move here.
    void drain() {
        while (mMainLoop.runOnce()) {
        }
    }
    // The clock jumps the whole distance at once, and then whatever has become due runs. To see
    // steps in between, advance in smaller amounts.
    void advance(foundation::Duration dt) {
        mClock.advance(dt);
        drain();
    }
    // Runs the main loop until done() holds; false when it never does (the
    // bound only keeps a broken test from hanging the run).
    bool runUntil(const std::function<bool()>& done) {
        // Measured on the real clock: the render thread works in real time, and the virtual clock
        // stands still unless a test advances it.
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            // Sleeps when the loop had nothing to run, which gives other threads time without
            // spinning.
            if (!mMainLoop.runOnce()) std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // A client pings: the frame server has clients and posts "ClientsChanged".
    void ping(const std::string& host = "com.example.Host", std::int32_t aspect = 13) {
        // Needs launch() first, since the frame sender belongs to the controller. The drain then
        // runs the main-loop work that follows from the ping.
        mController->frameSender()->pingFrame(4242, host, aspect);
        drain();
    }

    // The first client all the way to the end of the render thread's set-up.
    bool firstClient() {
        // Waits for both conditions, because a started thread may still be in the middle of its
        // set-up. The result is false if that takes longer than runUntil allows.
        ping();
        return runUntil([this] { return mController->timerThreadStarted() && renderThreadDone(); });
    }
    bool renderThreadDone() {
        // Each outcome leaves its own trace, so mSetup has to stay as it was at launch.
        switch (mSetup) {
            case RendererSetup::Renderer: {
                // Null until the factory has run on the render thread, so an early poll answers
                // false.
                FakeRenderer* renderer = mRenderer.load();
                return renderer && renderer->loopEntered.load();
            }
            case RendererSetup::NoGLContext: return logCount("Cannot create OpenGL context") > 0;
            case RendererSetup::RendererFails: return logCount("Cannot create QCRenderer") > 0;
            case RendererSetup::NotAvailable: return logCount(kNotAvailable) > 0;
        }
        return false;
    }

    // The log file's lines without their time prefix ("YYYY-mm-dd HH:MM:SS.mmm ").
    std::vector<std::string> logLines() const {
        // The prefix is 24 characters long: 10 for the date, a space, 12 for the time and a space.
        // Lines without a dash in the fifth place are kept whole, such as the later lines of a
        // message. The file is read anew on each call.
        std::vector<std::string> lines;
        std::stringstream text(readFile(mController->logger().logFilePath()));
        std::string line;
        while (std::getline(text, line)) lines.push_back(line.size() > 24 && line[4] == '-' ? line.substr(24) : line);
        return lines;
    }
    std::size_t logCount(const std::string& text) const {
        std::size_t n = 0;
        // The comparison is with the whole line after the prefix is removed, so part of a message
        // does not count.
        for (const std::string& line : logLines()) n += line == text;
        return n;
    }

    // True just when the GL platform is missing. Other failures answer false, so the test goes on
    // and shows the problem. It returns a flag because GTEST_SKIP leaves only the function it is
    // used in, so the test body has to do the skipping.
    bool skipWithoutGL() {
        auto probe = gl::GLContext::create();
        if (!probe && gltest::isMissingPlatform(probe.message())) return true;
        return false;
    }

    // First member, so the folder is still there while the others are destroyed.
    TempDir mDir;
    ScopedEnv mHomeEnv;
    ScopedEnv mConfigEnv;
    ScopedEnv mStateEnv;
    ScopedEnv mRuntimeEnv;
    ScopedEnv mBusEnv;
    ScopedEnv mThreadsEnv;
    // Stands before the main loop, which is constructed from it.
    foundation::VirtualClock mClock;
    foundation::RunLoop mMainLoop;
    foundation::NotificationCenter mCenter;
    std::string mBundlePath;
    foundation::Bundle mBundle;
    // The controller receives a plain pointer to this, so it has to outlive the controller.
    std::unique_ptr<foundation::UserDefaults> mDefaults;
    std::unique_ptr<ipc::DistributedNotificationCenter> mDistributed;
    // The recording links hold references to these lists and are owned by the controller, so the
    // lists are declared above it.
    Events mEvents;
    Events mSizeEvents;  // setFormatSize, setIs169, setupRotation
    std::vector<std::int32_t> mCameraFormats{13, 17};  // main thread
    std::atomic<unsigned> mModifiers{0};

    // These settings down to mFailingPatch are for a test to change before launch().
    AgentBuild mBuild = AgentBuild::Bit64;
    bool mHasDisplay = true;
    RendererSetup mSetup = RendererSetup::Renderer;
    std::function<void()> mOnMakeFrameSender;  // runs just before the frame server is made
    std::string mThrowingPatch;
    std::string mFailingPatch;

    // The pointers here are borrowed from objects handed to the controller; they are null before
    // launch and must not be used once mController is reset.
    sys::FakePowerSource* mPower = nullptr;
    RecordingCameraChoice* mCamera = nullptr;
    RecordingPictureControls* mPictureControls = nullptr;
    // Written where the renderer is made and polled on the test thread.
    std::atomic<FakeRenderer*> mRenderer{nullptr};
    // Last member, so it would be destroyed first even without the reset in the destructor.
    std::unique_ptr<AppController> mController;
};

}  // namespace agenttest
