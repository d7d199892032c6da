/*
 * Runs a helper executable once per camera position on a background thread, collects the camera
 * names it prints and offers them as menu items. A search passes from checkFor32BitCameras to the
 * scan thread, which starts a runTool thread with its own Run for each position, then posts the
 * names to the main loop to be stored. Picking a name, or leaving the mode, writes the defaults
 * first, then saves the settings and quits. Two flags are shared between threads: mScanning admits
 * one search at a time, and mStopping tells the scan to give up.
 */
#include "engine/AppControllerLegacyCams.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <sstream>

#include "engine/AppController.h"
#include "engine/AppControllerCameraChoice.h"
#include "engine/GlobalPrefs.h"
#include "foundation/Task.h"
#include "foundation/Value.h"
#include "shared/KestromLogger.h"

namespace controller {

// One scout run: shared by the scan step that started it and the run's own
// thread, and by no other run.
struct LegacyCams::Run {
    // Guards the fields below, which runTool writes and the scan step reads from different
    // threads.
    std::mutex lock;
    std::condition_variable delivered;
    std::shared_ptr<foundation::Task> task;  // null before the launch and after the exit
    // No value means nothing was delivered, as after a failed launch or a timeout; an empty string
    // means there was no scout to run or it printed nothing.
    std::optional<std::string> result;
    std::optional<int> status;  // the scout's exit status (128 + signal when one ended it)
    bool done = false;  // the run's thread has finished with it
};

namespace {

// The bytes as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string decodeUtf8(const std::string& bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t minimum = 0;
        char32_t code = 0;
        if (byte < 0x80) {
            text.push_back(char(byte));
            ++i;
            continue;
        }
        if ((byte & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, code = byte & 0x07;
        }
        // A length of 0 marks a stray continuation byte or a lead byte from F8 up. A sequence cut
        // off by the end of the input fails here too, before anything past the end is read.
        bool valid = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                valid = false;
            else
                code = (code << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms: C0 AF decodes to 0x2F, which is below 0x80.
        // Surrogates and values above 0x10FFFF are rejected as well.
        valid = valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            text.append(bytes, i, length);
            i += length;
        } else {
            text += kReplacement;
            // Skips one byte only, so that good text after a broken sequence survives: E2 82 41
            // gives two replacement characters and then "A".
            ++i;
        }
    }
    return text;
}

// Keeps empty pieces, so field positions stay fixed, and returns at least one piece: an empty text
// gives one empty string.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

LegacyCams::LegacyCams(Context context) : mContext(std::move(context)) {}

// The flag is set before the join, so that the scan loop leaves at its next check instead of
// trying the remaining positions. The join itself is needed because the scan thread uses this
// object's members.
LegacyCams::~LegacyCams() {
    mStopping = true;
    std::thread scan;
    {
        std::lock_guard lock(mThreadLock);
        scan = std::move(mScanThread);
    }
    if (scan.joinable()) scan.join();
}

bool LegacyCams::checkFor32BitCameras() {
    if (mContext.build == AgentBuild::Bit32) return false;  // this build never scans
    bool idle = false;
    // Test and set in one step, so two callers cannot both start a search. The flag is cleared in
    // the main loop callback, so a search counts as under way until its names are stored.
    if (!mScanning.compare_exchange_strong(idle, true)) {
        KestromLog("a legacy camera search is already under way");
        return false;
    }
    if (mContext.setNames) mContext.setNames({});
    std::lock_guard lock(mThreadLock);
    // Joined although it has ended, because assigning to a joinable std::thread terminates the
    // process.
    if (mScanThread.joinable()) mScanThread.join();  // the last scan, which has ended
    mScanThread = std::thread([this, alive = std::weak_ptr<int>(mAlive)] {
        std::vector<std::string> found = checkFor32BitCamerasOnThread();
        if (mStopping) return;
        mContext.mainLoop->post([this, alive, found = std::move(found)]() mutable {
            // The callback can still be queued when this object is destroyed, so this test must
            // come before any member is used.
            if (alive.expired()) return;
            if (mContext.setNames) mContext.setNames(std::move(found));
            mScanning = false;
            if (mContext.updateCameraMenu) mContext.updateCameraMenu(true);
        });
    });
    return true;
}

// Takes the second tab-separated field of the first line whose first field is exactly "OPENED:".
// "OPENED:\tCam A\tx" gives "Cam A", while a space in place of the tab gives no match.
std::optional<std::string> LegacyCams::cameraNameInOutput(const std::string& output) {
    for (const std::string& line : split(output, '\n')) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.size() >= 2 && fields[0] == "OPENED:") return fields[1];
    }
    return std::nullopt;
}

void LegacyCams::runTool(const std::shared_ptr<Run>& run, const std::string& scoutPath, int index) {
    // Without a scout the run delivers an empty result, which makes the scan stop at its first
    // position.
    if (scoutPath.empty()) {
        std::lock_guard lock(run->lock);
        run->result = std::string();
        run->done = true;
        run->delivered.notify_all();
        return;
    }
    auto task = std::make_shared<foundation::Task>(scoutPath, std::vector<std::string>{std::to_string(index)});
    {
        std::lock_guard lock(run->lock);
        // Published before the launch, so that the scan step has a task to terminate if the time
        // limit passes.
        run->task = task;
    }
    std::optional<std::string> result;
    std::optional<int> status;
    if (foundation::Result<void> launched = task->launch()) {
        // The whole output first: a child blocked on a full pipe would
        // never exit.
        const std::string output = task->readToEnd();
        status = task->waitUntilExit();
        result = decodeUtf8(output);
    } else {
        KestromLog("camscout %d: %s", index, launched.message());
    }
    std::lock_guard lock(run->lock);
    // Task, result and status change under one lock, so the scan step cannot see the task gone
    // while its result is still missing, unless the launch failed.
    run->task.reset();
    run->result = std::move(result);
    run->status = status;
    run->done = true;
    run->delivered.notify_all();
}

std::vector<std::string> LegacyCams::checkFor32BitCamerasOnThread() {
    KestromLog("checkFor32BitCamerasOnThread");
    const std::optional<std::string> scout = mContext.scoutPath ? mContext.scoutPath() : std::nullopt;
    std::vector<std::string> found;
    for (int i = 0; i < kMaxPositions && !mStopping; ++i) {
        auto run = std::make_shared<Run>();
        std::thread runner(&LegacyCams::runTool, run, scout.value_or(std::string()), i);
        std::optional<std::string> result;
        std::optional<int> status;
        bool endScan = false;
        {
            std::unique_lock lock(run->lock);
            // Fixed once per position, so the repeated short waits do not extend the limit.
            const auto deadline = std::chrono::steady_clock::now() + mContext.runTimeLimit;
            // Waits in steps, so that a controller going away is noticed.
            while (!run->done && !mStopping && std::chrono::steady_clock::now() < deadline)
                run->delivered.wait_until(
                    lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
            result = run->result;
            status = run->status;
            if (!result) {
                const std::shared_ptr<foundation::Task> task = run->task;
                // With neither a result nor a task there is no child to end, as after a failed
                // launch, and the search stops rather than try the same executable for later
                // positions.
                if (!task) {
                    endScan = true;
                } else {
                    // Released because runTool needs this lock to finish. The local pointer keeps
                    // the task alive even if runTool resets its own meanwhile.
                    lock.unlock();
                    if (!mStopping) KestromLog("camscout %d timed out", i);
                    // Ends the child and whatever it started; the run's
                    // thread then reaps it, and its late result is dropped
                    // with the run.
                    task->terminate(mContext.killGrace);
                }
            }
        }
        runner.join();
        if (endScan || mStopping) break;
        // A timeout costs only this position; the next one is still tried.
        if (!result) continue;
        // The scout always exits with 0: any other end is a driver that
        // crashed it, which must not hide the components after it.
        if (status && *status != 0) {
            KestromLog("camscout %d ended with status %d", i, *status);
            continue;
        }
        // Empty output ends the list, whereas output without an "OPENED:" line adds no name and
        // the scan goes on.
        if (result->empty()) break;
        if (std::optional<std::string> name = cameraNameInOutput(*result)) {
            KestromLog("32-bit Camera Name: %@", *name);
            found.push_back(std::move(*name));
        }
    }
    return found;
}

// Returns the number of camera items only, not separators or commands. The item actions capture
// this object, so it must outlive their use.
int LegacyCams::addLegacyCamerasToMenu(Menu& menu) {
    std::vector<std::string> names = mContext.names ? mContext.names() : std::vector<std::string>{};
    const std::vector<std::pair<std::string, std::string>> devices =
        mContext.videoDevices ? mContext.videoDevices() : std::vector<std::pair<std::string, std::string>>{};
    // A camera is never offered twice.
    std::erase_if(names, [&](const std::string& name) {
        return std::any_of(devices.begin(), devices.end(),
                           [&](const auto& device) { return device.first == name || device.second == name; });
    });
    // Names are only ever removed above, so a changed size is enough to show that the stored list
    // needs replacing: with A and B stored and a device called B, A alone is written back.
    if (mContext.setNames && mContext.names && names.size() != mContext.names().size()) mContext.setNames(names);
    int added = 0;
    for (const std::string& name : names) {
        MenuItem item(name, 0);
        item.representedObject = foundation::Value(name);
        item.action = [this](const MenuItem& picked) { legacyCameraMenuItemPicked(picked); };
        menu.addItem(std::move(item));
        ++added;
    }
    const foundation::UserDefaults& defaults = *mContext.defaults;
    const bool inLegacyMode = defaults.hasKey(kEnteredLegacyKey) && defaults.boolForKey(kEnteredLegacyKey);
    // Offered in this build alone, since checkFor32BitCameras refuses to scan in the 32-bit one.
    if (mContext.build == AgentBuild::Bit64) {
        menu.addItem(MenuItem::separatorItem());
        MenuItem find("Find Cameras...", 0);
        find.action = [this](const MenuItem&) { checkFor32BitCameras(); };
        menu.addItem(std::move(find));
    }
    // Offered whichever build runs, so that the mode can always be left.
    if (inLegacyMode) {
        // The 64-bit build has already added a separator before its search item.
        if (mContext.build == AgentBuild::Bit32) menu.addItem(MenuItem::separatorItem());
        MenuItem leave("Leave Legacy Camera Mode", 0);
        leave.action = [this](const MenuItem&) { leaveLegacyMode(); };
        menu.addItem(std::move(leave));
    }
    return added;
}

// An item without a string is ignored. The name and the mode flag are synchronized before quit is
// called, so that they are stored by the time the process ends.
void LegacyCams::legacyCameraMenuItemPicked(const MenuItem& item) {
    const std::string* name = item.representedObject.getString();
    if (!name) return;
    KestromLog("picked legacy cam: %@", *name);
    setGlobalPrefObject(*mContext.defaults, foundation::Value(*name), "SelectedCam");
    mContext.defaults->setBool(kEnteredLegacyKey, true);
    mContext.defaults->synchronize();
    if (mContext.saveCurrentSettings) mContext.saveCurrentSettings();
    if (mContext.quit) mContext.quit();
}

void LegacyCams::leaveLegacyMode() {
    KestromLog("leaving legacy camera mode");
    // Only the flag is cleared; the stored "SelectedCam" stays as it is.
    mContext.defaults->setBool(kEnteredLegacyKey, false);
    mContext.defaults->synchronize();
    if (mContext.saveCurrentSettings) mContext.saveCurrentSettings();
    if (mContext.quit) mContext.quit();
}

}  // namespace controller

// Returns null if the camera choice is of another type. The callbacks hold plain pointers to it
// and to this controller, so both must outlive the returned object.
std::unique_ptr<controller::LegacyCams> AppController::makeLegacyCams() {
    auto* choice = dynamic_cast<controller::CameraChoiceController*>(mCameraChoice.get());
    if (!choice) return nullptr;
    controller::LegacyCams::Context c;
    c.build = mOptions.build;
    c.defaults = &mDefaults;
    c.mainLoop = &mMainLoop;
    c.scoutPath = [this]() -> std::optional<std::string> {
        std::optional<std::string> path = mBundle.pathForResource("camscout", "");
        // A scout that is present but not executable counts as absent, so the search finds no
        // names instead of failing at launch.
        if (path && ::access(path->c_str(), X_OK) != 0) return std::nullopt;
        return path;
    };
    c.videoDevices = [choice] {
        std::vector<std::pair<std::string, std::string>> devices;
        for (const auto& device : choice->videoDevices())
            devices.emplace_back(device->uniqueID(), device->localizedDisplayName());
        return devices;
    };
    c.names = [choice] { return choice->m32BitCameraNames(); };
    c.setNames = [choice](std::vector<std::string> names) { choice->set32BitCameraNames(std::move(names)); };
    c.updateCameraMenu = [choice](bool announce) { choice->updateCameraMenu(announce); };
    c.saveCurrentSettings = [this] { mSettingsPersistence->saveCurrentSettings(); };
    c.quit = [this] {
        if (mOptions.quit)
            mOptions.quit();
        else
            mMainLoop.stop();
    };
    // Without this option the context keeps its own default limit.
    if (mOptions.scoutTimeLimit) c.runTimeLimit = *mOptions.scoutTimeLimit;
    return std::make_unique<controller::LegacyCams>(std::move(c));
}
