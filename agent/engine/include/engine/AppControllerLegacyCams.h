// The agent controller's legacy cameras: cameras that only the agent's
// 32-bit build can open. A scan runs the scout resource "camscout" once per
// component position (0, 1, ... up to 49), each run in a process of its own
// with a time limit, and collects the names it reports; the camera menu gets
// a section with those names and "Find Cameras..." (64-bit build), or
// "Leave Legacy Camera Mode" while the mode is on. Picking a legacy camera
// stores it under "SelectedCam", turns "EnteredLegacy2" on, saves the
// current settings and quits: the service manager starts the agent again,
// whose process entry re-executes the 32-bit build.
//
// Owner: the agent controller, for the life of the process (tests make
// their own).
//
// Threads. checkFor32BitCameras, the menu section and the picks run on the
// main thread, as do the names (kept by the camera choice). A scan runs on
// a thread of its own and each scout run on one more; every run has its own
// task and result slot, so a run given up after its time limit can never
// deliver into a later one. The scan builds its list privately and hands it
// to the main loop when it ends. "Find Cameras..." while a scan is under way
// is refused (logged): the running scan's result is announced when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/MenuModel.h"
#include "engine/ProcessEntry.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"

namespace controller {

inline constexpr char kEnteredLegacyKey[] = "EnteredLegacy2";

class LegacyCams {
public:
    struct Context {
        AgentBuild build = AgentBuild::Bit64;
        foundation::UserDefaults* defaults = nullptr;  // required
        foundation::RunLoop* mainLoop = nullptr;       // required
        // The scout's path; none when the bundle has no such resource.
        std::function<std::optional<std::string>()> scoutPath;
        // The cameras listed now: unique identifier and display name.
        std::function<std::vector<std::pair<std::string, std::string>>()> videoDevices;
        // The camera choice's legacy names (main thread).
        std::function<std::vector<std::string>()> names;
        std::function<void(std::vector<std::string>)> setNames;
        // Rebuilds the camera menus; true: announce the search's result.
        std::function<void(bool)> updateCameraMenu;
        std::function<void()> saveCurrentSettings;
        // Ends the application the ordinary way.
        std::function<void()> quit;
        // How long a scout run may take, and the grace between its SIGTERM
        // and its SIGKILL.
        std::chrono::milliseconds runTimeLimit{10000};
        std::chrono::milliseconds killGrace{500};
    };

    static constexpr int kMaxPositions = 50;

    explicit LegacyCams(Context context);
    // Waits for a running scan, its scout given up at once.
    ~LegacyCams();
    LegacyCams(const LegacyCams&) = delete;
    LegacyCams& operator=(const LegacyCams&) = delete;

    // "Find Cameras...": starts a scan from an empty list; refused while one
    // runs. Answers whether a scan was started.
    bool checkFor32BitCameras();
    bool scanning() const { return mScanning.load(); }
    // The scan loop (scan thread); answers the names found, in order.
    std::vector<std::string> checkFor32BitCamerasOnThread();
    // One scout run (its own thread). The result is the scout's output, or
    // empty without a scout resource.
    struct Run;
    static void runTool(const std::shared_ptr<Run>& run, const std::string& scoutPath, int index);

    // Appends the legacy section to a camera menu; answers how many camera
    // items it added.
    int addLegacyCamerasToMenu(Menu& menu);
    void legacyCameraMenuItemPicked(const MenuItem& item);
    void leaveLegacyMode();

    // The camera name of a scout's output: the second field of the first
    // "OPENED:" line with two fields or more.
    static std::optional<std::string> cameraNameInOutput(const std::string& output);

private:
    Context mContext;
    std::atomic<bool> mScanning{false};
    std::atomic<bool> mStopping{false};
    std::mutex mThreadLock;
    std::thread mScanThread;
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace controller
