// The agent program, LumivoAgent (and, built from this same file with
// LUMIVO_AGENT_32BIT=1, its legacy-camera variant LumivoAgent32 beside it;
// and, for tests only, LumivoAgentFakeV4l2, whose camera is a scripted V4L2
// driver, see AgentCameras.h): the process entry, then the controller's
// start-up and the main run loop.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "AgentCameras.h"
#include "AgentDisplay.h"
#include "AgentScripting.h"
#include "engine/AgentExit.h"
#include "engine/AppControllerAdjustments.h"
#include "engine/AppControllerCameraChoice.h"
#include "engine/AppController.h"
#include "engine/AppView.h"
#include "engine/InterceptImageQCPlugin.h"
#include "engine/LVQuickTimePluginPlugIn.h"
#include "engine/LumivoFrameSender.h"
#include "engine/ProcessEntry.h"
#include "engine/QTKit3CaptureFeature.h"
#include "engine/RasterizerThreads.h"
#include "engine/SGPatchPlugIn.h"
#include "engine/SluiceClientQCPlugIn.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/Signals.h"
#include "foundation/SystemLog.h"
#include "foundation/UserDefaults.h"
#include "gl/GLContext.h"
#include "media/MoviePlayer.h"
#include "shared/KestromLogger.h"
#include "shared/TestVariables.h"
#include "ui/LvInterfaceAppleRemote.h"
#include "ui/PositionSelector.h"
#include "sharing/SharedSurface.h"

#ifndef LUMIVO_AGENT_32BIT
#define LUMIVO_AGENT_32BIT 0
#endif

namespace {

constexpr AgentBuild kBuild = LUMIVO_AGENT_32BIT ? AgentBuild::Bit32 : AgentBuild::Bit64;

// The media effect's movies and pictures, with their sound on the desktop's
// sound server (none when there is no server: the movie plays silent).
foundation::Result<std::unique_ptr<media::MoviePlayer>> openSharedMedia(const std::string& path) {
    media::MovieOptions options;
    options.audio = media::AudioSink::desktop("Lumivo");
    return media::MoviePlayer::open(path, std::move(options));
}

// For tests only: holds the render thread this many milliseconds before it
// makes its GL context and renderer, as a slow machine's GL set-up may, so
// that the frame-sharing server comes up that much later. Decimal, 1 to
// 60000. Nothing in the system sets it.
constexpr const char* kTestGLSetupDelayVariable = "LUMIVO_TEST_GL_SETUP_DELAY_MS";

std::optional<std::chrono::milliseconds> testGLSetupDelay() {
    const std::optional<unsigned long> ms =
        testVariableNumber(kTestGLSetupDelayVariable, 60000, "a delay in milliseconds");
    if (!ms) return std::nullopt;
    return std::chrono::milliseconds(*ms);
}

// For tests only: titles of camera-menu items separated by "|", which the
// agent picks in order, each as soon as its menu holds it, as a user would
// (the legacy-camera tests run the agent headless, with no menu to click).
// Nothing in the system sets it.
constexpr const char* kTestCameraMenuPicksVariable = "LUMIVO_TEST_CAMERA_MENU_PICKS";

foundation::TimerRef pickCameraMenuItemsForTest(AppController& controller, foundation::RunLoop& loop) {
    const char* value = std::getenv(kTestCameraMenuPicksVariable);
    if (!value || !*value) return nullptr;
    std::vector<std::string> picks;
    std::string rest = value;
    for (std::size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
        picks.push_back(rest.substr(0, bar));
    picks.push_back(rest);
    auto next = std::make_shared<std::size_t>(0);
    return loop.addTimer(std::chrono::milliseconds(100), foundation::TimerRepeat::Repeating,
                         [&controller, picks, next](foundation::Timer& timer) {
                             auto* choice = dynamic_cast<controller::CameraChoiceController*>(&controller.cameraChoice());
                             if (!choice || *next >= picks.size()) {
                                 timer.invalidate();
                                 return;
                             }
                             // Before the first client nothing has built the menu yet;
                             // a user opening it would see it built.
                             if (choice->cameraMenu1().items.empty()) choice->updateCameraMenu(false);
                             for (const controller::MenuItem& item : choice->cameraMenu1().items) {
                                 if (item.title != picks[*next] || !item.action || !item.enabled) continue;
                                 KestromLog("test pick of camera menu item: %@", item.title);
                                 ++*next;
                                 // The pick may rebuild the menu that holds the item.
                                 const controller::MenuItem picked = item;
                                 picked.action(picked);
                                 return;
                             }
                         });
}

// The service manager stops the agent with SIGTERM; SIGINT comes from a
// terminal. Either ends it the ordinary way, as the inactivity shutdown does.
const char* stopSignalName(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

}  // namespace

int main(int argc, char** argv, char** envp) {
    // "-Key value" arguments lie over the stored defaults for this run only
    // (scripts/run turns the test-pattern camera on so); before the first
    // read of them.
    foundation::UserDefaults::standard().setArgumentDomain(
        foundation::UserDefaults::argumentDomain(std::span<char* const>(argv + 1, std::size_t(argc > 0 ? argc - 1 : 0))));
    // Then: this start may have to go on as the other build.
    respawnAppropriateArchitecture(argc, argv, envp, kBuild);

    if (kBuild == AgentBuild::Bit32) {
        // Both builds are one program: the variant logs where the agent
        // logs, under the agent's name, not under its own file's name.
        LumivoAgentKestromLogger::setAppName("LumivoAgent");
    }
    // While no other thread runs and long before the GL driver loads.
    chooseSoftwareRasterizerThreads();

    // Before any thread exists, so that no thread takes them the default
    // way: they arrive on the main loop instead.
    if (auto blocked = foundation::blockSignals({SIGTERM, SIGINT}); !blocked)
        foundation::systemLog(blocked.message());

    // What an agent that was killed left: its frame surfaces, whose names
    // nothing else would ever remove.
    sharing::removeOrphanedSurfaces();

    // Before any thread can reach a camera's properties.
    QTKit3CaptureFeature::load();

    foundation::RunLoop& mainLoop = foundation::RunLoop::main();
    // The windows, when there is a display to show them on; else the agent
    // serves its clients headless.
    std::string noDisplayReason;
    std::unique_ptr<AgentDisplay> display = AgentDisplay::open(argc, argv, mainLoop, noDisplayReason);
    // The cameras, for the capture patch; like the controller, it lives as
    // long as the process.
    SGPatchPlugIn::setCaptureRegistry(
        makeAgentCameras(foundation::UserDefaults::standard(), mainLoop, foundation::NotificationCenter::defaultCenter())
            .release());
    AppController::Options options;
    options.build = kBuild;
    options.hasDisplay = display != nullptr;
    options.noDisplayReason = noDisplayReason;
    if (display) {
        options.makeSettingsWindow = [&display](AppController& c) { return display->makeSettingsWindow(c); };
        options.presets = display->makePresets();
        options.mediaSharing = display->makeMediaSharing();
        options.pictureWidgets = [&display] { return display->pictureWidgets(); };
        options.hardwareRows = [&display] { return display->hardwareRows(); };
        options.makeParametersPanel = [&display](controller::ParametersPanelSpec spec) {
            return display->makeParametersPanel(std::move(spec));
        };
    }
    options.makeRenderer = AppView::makeRenderer;
    options.makeRemoteController = [&mainLoop](AppController& c) -> std::unique_ptr<controller::InterfaceController> {
        return ui::makeAgentRemoteController(c, mainLoop);
    };
    options.makeScriptingController = [&display](AppController& c) { return makeAgentScripting(c, display.get()); };
    if (display) {
        options.effectPicker =
            display->makeEffectPicker(foundation::Bundle::main(), foundation::UserDefaults::standard());
        options.makeRenderer = display->rendererFactory();
    }
    options.registerPatchClass = [](const std::string& name) -> foundation::Result<void> {
        if (name == SGPatchPlugIn::kClassName) return SGPatchPlugIn::registerPatchClass();
        if (name == InterceptImageQCPlugin::kClassName) return InterceptImageQCPlugin::registerPatchClass();
        if (name == SluiceClientQCPlugIn::kClassName) return SluiceClientQCPlugIn::registerPatchClass();
        if (name == LVQuickTimePluginPlugIn::kClassName)
            return LVQuickTimePluginPlugIn::registerPatchClass(openSharedMedia);
        return foundation::Error{"this build has no such patch class"};
    };
    if (const std::optional<std::uint16_t> port = testFrameServerPort()) {
        options.makeFrameSender = [port] {
            LumivoFrameSender::Options serverOptions;
            serverOptions.port = *port;
            return std::make_unique<LumivoFrameSender>(std::move(serverOptions));
        };
    }
    if (const std::optional<std::chrono::milliseconds> delay = testGLSetupDelay()) {
        // Runs on the render thread, first thing in its set-up.
        options.makeGLContext = [delay = *delay] {
            std::this_thread::sleep_for(delay);
            return gl::GLContext::create();
        };
    }

    // Lives as long as the process: it is never destroyed.
    AppController* controller = new AppController(std::move(options));
    if (display) display->wakeUp(*controller);
    // Without a display the navigator has no view, yet the remote and
    // scripting move its box: it keeps confining the geometry. Like the
    // controller, it is never destroyed.
    if (auto* adjustments = dynamic_cast<controller::PictureAdjustments*>(&controller->pictureProperties());
        !display && adjustments) {
        auto* geometry = new ui::AdjustmentsGeometry(*adjustments, mainLoop, {});
        ui::PositionSelector::Context navigator;
        navigator.mainLoop = &mainLoop;
        navigator.controller = geometry;
        auto* headlessNavigator = new ui::PositionSelector(std::move(navigator));
        headlessNavigator->awakeFromNib();
        adjustments->setNavigator(headlessNavigator);
    }
    controller->awakeFromNib();
    controller->applicationDidFinishLaunching();
    const foundation::TimerRef testPicks = pickCameraMenuItemsForTest(*controller, mainLoop);
    auto stopSignals = foundation::watchSignals(mainLoop, {SIGTERM, SIGINT}, [&mainLoop](int signal) {
        KestromLog("terminating on %s", stopSignalName(signal));
        mainLoop.stop();
    });
    if (!stopSignals) foundation::systemLog(stopSignals.message());
    // With a display, Qt's event loop carries the main run loop; a stop of
    // the main loop ends both.
    if (display)
        display->exec();
    else
        mainLoop.run();

    // The application terminates (the main loop was stopped). The render
    // thread and the frame server's threads still run and are never joined,
    // so the process ends without unwinding under them; what must outlive
    // it (the log, the defaults) is written out first, and what must not
    // (socket files, frame surfaces) is removed.
    controller->applicationWillTerminate();
    endAgentProcess(0, &foundation::UserDefaults::standard());
}
