// The agent controller's camera and source choice: the ordered list of usable
// cameras (the agent's own virtual cameras and suspended devices left out),
// the choice made whenever the render thread starts and whenever that list or
// the list of published frame-sharing servers changes (the saved choice, then
// the edition's preference, then a default), the camera menus (three copies:
// the corner menu's camera item, the status menu's camera item and the
// message panel's pop-up) and the capture error texts of the message panel.
//
// The choice reaches the composition as three string inputs: "inputDevice"
// (the camera's unique identifier), "sluiceServerName" and "sluiceAppName"
// (the frame-sharing source). It is kept in the "Globals" dictionary of the
// agent's defaults: "SelectedCam" and "SelectedSluiceSource".
//
// Owner: the agent controller, through its camera-choice link, for the life
// of the process.
//
// Threads. The list, the menus and the message panel live on the main thread
// (refreshDevices, updateCameraMenu, menu picks, the sheets). startupCamera
// also runs once on the render thread, and the capture notices arrive on the
// thread that posts them. The chosen camera, the chosen source, the list
// snapshot and the legacy names are guarded by mLock; a whole choice (the
// stored fields, "Globals" and the renderer's inputs as one step) by
// mChoiceLock, taken before mLock and before the controller's aspect lock.
// Menu work asked for off the main thread is queued onto the main loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/Device.h"
#include "engine/AppControllerLinks.h"
#include "engine/GlobalPrefs.h"
#include "engine/MenuModel.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"

namespace controller {

// The keys of "Globals" (engine/GlobalPrefs.h) that the choice owns.
inline constexpr char kSelectedCamKey[] = "SelectedCam";
inline constexpr char kSelectedSluiceSourceKey[] = "SelectedSluiceSource";
// A source record: {"Name": server name, "App Name": application name}.
inline constexpr char kSourceNameKey[] = "Name";
inline constexpr char kSourceAppNameKey[] = "App Name";

class CameraChoiceController final : public CameraChoice {
public:
    using DeviceRef = std::shared_ptr<capture::Device>;
    using DeviceList = std::vector<DeviceRef>;

    // What the choice reads and drives. Empty functions answer "none".
    struct Context {
        foundation::UserDefaults* defaults = nullptr;  // required
        foundation::RunLoop* mainLoop = nullptr;       // required; its clock drives the 0.5 s refreshes
        Menu* cornerMenu = nullptr;                    // required: holds the camera item (kCameraItemTag)
        Menu* statusMenu = nullptr;                    // required: likewise
        SettingsWindow* window = nullptr;              // null: no window
        // The renderer once it exists (any thread), else null.
        std::function<Renderer*()> renderer;
        // Hands the current render size to the renderer again, under the
        // controller's aspect lock.
        std::function<void()> reapplyRenderSize;
        // The camera list of the capture patch, rebuilt now (main thread) or
        // as last built (refresh false, any thread).
        std::function<std::vector<DeviceRef>(bool refresh)> cameraList;
        // The frame-sharing servers published now, in the directory's order
        // (descriptions with their name and application name keys).
        std::function<std::vector<foundation::Value>()> sluiceServers;
        // Appends the legacy cameras' items; answers how many it added.
        std::function<int(Menu&)> addLegacyCamerasToMenu;
        std::function<bool()> goingToSleep;
        std::function<bool()> forZandoro;
        std::function<bool()> forFenno;
        // The settings-window pane (-1: none) and the message-panel flag of
        // the controller.
        std::function<int()> currentMode;
        std::function<bool()> showError;
        std::function<void(bool)> setShowError;
    };

    explicit CameraChoiceController(Context context);
    ~CameraChoiceController() override;
    CameraChoiceController(const CameraChoiceController&) = delete;
    CameraChoiceController& operator=(const CameraChoiceController&) = delete;

    // Whether a unique identifier is one of the agent's own virtual cameras,
    // which are never listed.
    static bool isOwnCamera(const std::string& uniqueID);
    // The name inside a legacy device identifier
    // ("com.apple.QTKit.legacydevice-" name vendor-suffix of 15 characters),
    // or none when the identifier is not one or is too short.
    static std::optional<std::string> legacyCameraName(const std::string& uniqueID);

    // ---- The list (main thread, except the getter) ----
    // The usable cameras in menu order; built on first use (any thread: off
    // the main thread from the capture patch's last list).
    DeviceList videoDevices();
    void refreshDevices() override;
    // The device notices: a refresh of its own 0.5 s later for each.
    void devicesDidChange(const foundation::Notification& notice) override;
    void deviceAttributeDidChange(const foundation::Notification& notice) override;

    // ---- The choice (main or render thread) ----
    void startupCamera() override;
    void setSelectedVideoDevice(const DeviceRef& device);
    void doSetSelectedDevice(const DeviceRef& device);
    // record: a source record.
    void setSelectedSluiceSource(const foundation::Value& record);
    void doSetSelectedSluiceSource(const foundation::Value& record);
    DeviceRef selectedDevice() const;
    std::optional<std::string> selectedVideoDevice() const override;
    std::optional<std::string> selectedSluice() const override;
    bool doNotSaveVideoSelection() const;
    void setDoNotSaveVideoSelection(bool on);

    // ---- Menus (main thread) ----
    // The action of every camera and source item: a camera item carries the
    // camera's unique identifier, a source item its source record.
    void cameraMenuItemPicked(const MenuItem& item);
    // announceLegacySearch: the result of a legacy search is shown in a sheet.
    void updateCameraMenu(bool announceLegacySearch);
    void checkSelectedCamera();
    void checkSelectedCameraInMenu(Menu* menu);
    void notifyCamerasWereFound(int count);
    void notifyNoCamerasWereFound();
    // The last menus built: the corner item's, the status item's and the
    // message panel pop-up's.
    const Menu& cameraMenu1() const { return mCameraMenu1; }
    const Menu& cameraMenu2() const { return mCameraMenu2; }
    const Menu& cameraMenu3() const { return mCameraMenu3; }
    // The message panel pop-up's selected item (-1: none).
    int cameraPopupSelection() const { return mCameraPopupSelection; }

    // ---- Legacy camera names (main thread) ----
    void set32BitCameraNames(std::vector<std::string> names);
    std::vector<std::string> m32BitCameraNames() const;

    // ---- Capture errors and the message panel ----
    // Posting thread.
    void qtkitStarted(const foundation::Notification& notice) override;
    void qtCaptureError(const foundation::Notification& notice) override;
    std::int32_t captureError() const { return mCaptureError.load(); }
    // Main thread (queued there when called elsewhere).
    void hideShowErrorMessage() override;
    void showErrorMessage() override;
    Menu* messagePanelCameraMenu() override { return &mCameraMenu3; }
    std::size_t videoDeviceCount() override { return videoDevices().size(); }
    void hideErrorMessage();
    // The panel's text for the current error and camera list.
    std::string errorMessageText();
    bool frameworkValidateFailed() const { return false; }

private:
    void saveCameraChoice(const DeviceRef& device);
    void doSetSelectedDeviceLocked(const DeviceRef& device);
    void setSelectedVideoDeviceLocked(const DeviceRef& device);
    void doSetSelectedSluiceSourceLocked(const foundation::Value& record);
    DeviceList buildList(bool refresh);
    std::vector<foundation::Value> sourceRecords() const;
    Menu buildCameraMenu();
    void reapplyPane();
    bool onMain() const;
    void onMainLoop(std::function<void()> work);

    Context mContext;

    std::mutex mChoiceLock;
    mutable std::mutex mLock;
    std::shared_ptr<const DeviceList> mVideoDevices;  // null until first built; guarded by mLock
    // Shared ownership: the chosen camera outlives every rebuild of the list.
    DeviceRef mSelectedDevice;                 // guarded by mLock
    std::optional<std::string> mSelectedSluice;  // application name; guarded by mLock
    bool mDoNotSaveVideoSelection = false;      // guarded by mLock
    std::vector<std::string> m32BitNames;       // guarded by mLock
    std::atomic<std::int32_t> mCaptureError{0};

    // Main thread.
    Menu mCameraMenu1;
    Menu mCameraMenu2;
    Menu mCameraMenu3;
    int mCameraPopupSelection = -1;
    std::vector<foundation::TimerRef> mRefreshTimers;

    // Checked by queued work and timers before they touch the choice.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace controller
