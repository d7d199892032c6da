// The agent controller's camera and source choice: the camera list, the
// start-up choice, applying a camera or a frame-sharing source, the camera
// menus and the capture error texts.
#include "engine/AppControllerCameraChoice.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <string_view>
#include <utility>

#include "engine/AppController.h"
#include "engine/AppControllerLegacyCams.h"
#include "engine/SGPatchPlugIn.h"
#include "sharing/ServerDescription.h"
#include "sharing/ServerDirectory.h"
#include "shared/KestromLogger.h"

namespace controller {

namespace {

using namespace std::chrono_literals;

// The product's own virtual cameras, left out in every edition.
constexpr std::array<std::string_view, 6> kOwnCameraIDs = {
    "Fennora\u00ae Settings",
    "Zandoro",
    "Lumivo",
    "com.apple.QTKit.legacydevice-Lumivo-vdig-usbv-KsLv",
    "com.apple.QTKit.legacydevice-Zandoro-vdig-usbv-KsLv",
    "com.apple.QTKit.legacydevice-Fennora Settings-vdig-usbv-KsLv",
};

// An identifier is this prefix, then the camera's name, then a suffix of fixed length.
// legacyCameraName cuts the name out by those two lengths.
constexpr std::string_view kLegacyPrefix = "com.apple.QTKit.legacydevice-";
// The vendor suffix of a legacy identifier, such as "-vdig-usbv-KsLv".
constexpr std::size_t kLegacySuffixLength = 15;
// The application name of the agent's own frame-sharing server.
constexpr std::string_view kOwnSluiceApp = "Lumivo";

// Used only to compare names for sorting. It works byte by byte, and the cast to unsigned char is
// needed because std::tolower is undefined for negative values other than EOF.
std::string lowered(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string displayName(const CameraChoiceController::DeviceRef& device) {
    return device ? device->localizedDisplayName() : std::string("(null)");
}

// Gives null when the entry is missing or not a string. Callers keep using the pointer after the
// call, so the record has to stay alive for as long as they do.
const std::string* stringIn(const foundation::Value& record, const char* key) { return record[key].getString(); }

// The search goes on after the inserted text, so a replacement that itself contains the searched
// word is not replaced again without end. The searched text must not be empty.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

}  // namespace

// Two locks are used throughout. mChoiceLock covers a whole change of camera or source, so that
// two choices cannot interleave, and methods ending in Locked expect it to be held already. mLock
// covers single reads and writes of the fields and is released before the renderer or a menu is
// touched. Where both are needed, mChoiceLock comes first.
CameraChoiceController::CameraChoiceController(Context context) : mContext(std::move(context)) {}

// The timers belong to the main loop and could still be pending, so they are stopped here. Their
// callbacks test mAlive as well before using this object.
CameraChoiceController::~CameraChoiceController() {
    for (const foundation::TimerRef& timer : mRefreshTimers)
        if (timer) timer->invalidate();
}

bool CameraChoiceController::isOwnCamera(const std::string& uniqueID) {
    return std::find(kOwnCameraIDs.begin(), kOwnCameraIDs.end(), uniqueID) != kOwnCameraIDs.end();
}

// The prefix has 29 characters and the suffix 15, so an identifier of 50 characters holds a name
// of 6, starting at index 29. One shorter than 44 is refused, since the subtraction below would
// wrap around; exactly 44 gives an empty name.
std::optional<std::string> CameraChoiceController::legacyCameraName(const std::string& uniqueID) {
    if (!uniqueID.starts_with(kLegacyPrefix)) return std::nullopt;
    if (uniqueID.size() < kLegacyPrefix.size() + kLegacySuffixLength) return std::nullopt;
    return uniqueID.substr(kLegacyPrefix.size(), uniqueID.size() - kLegacyPrefix.size() - kLegacySuffixLength);
}

bool CameraChoiceController::onMain() const { return mContext.mainLoop->isCurrent(); }

// On the main thread the work is finished on return; from elsewhere it is only queued. Callers
// must not count on its effects straight after the call, and the work must not refer to their
// locals.
void CameraChoiceController::onMainLoop(std::function<void()> work) {
    if (onMain()) {
        work();
        return;
    }
    std::weak_ptr<int> alive = mAlive;
    mContext.mainLoop->post([alive, work = std::move(work)] {
        if (alive.lock()) work();
    });
}

// ---- The list ----

CameraChoiceController::DeviceList CameraChoiceController::buildList(bool refresh) {
    const std::vector<DeviceRef> all = mContext.cameraList ? mContext.cameraList(refresh) : std::vector<DeviceRef>{};
    DeviceList list;
    // Works on a copy, so mLock is not held while the devices are asked for their names. The
    // shortened list is put back at the end.
    std::vector<std::string> legacyNames = m32BitCameraNames();
    for (const DeviceRef& device : all) {
        if (!device) continue;
        const std::string uniqueID = device->uniqueID();
        if (isOwnCamera(uniqueID)) continue;
        if (device->isSuspended()) {
            KestromLog("%@ is suspended", device->localizedDisplayName());
            continue;
        }
        list.push_back(device);
        // A legacy camera that is also an ordinary device is offered once.
        const std::string name = device->localizedDisplayName();
        std::erase_if(legacyNames, [&](const std::string& legacy) { return legacy == name || legacy == uniqueID; });
    }
    // Stable, so cameras whose names are equal apart from case keep the order in which the list
    // delivered them.
    std::stable_sort(list.begin(), list.end(), [](const DeviceRef& a, const DeviceRef& b) {
        return lowered(a->localizedDisplayName()) < lowered(b->localizedDisplayName());
    });
    {
        std::lock_guard lock(mLock);
        m32BitNames = std::move(legacyNames);
    }
    return list;
}

// Returns a copy of the stored list and builds one on first use. On the main thread that first use
// is a full refresh, which also restores the saved camera and rebuilds the menus; on another
// thread only the list is made.
CameraChoiceController::DeviceList CameraChoiceController::videoDevices() {
    {
        std::lock_guard lock(mLock);
        if (mVideoDevices) return *mVideoDevices;
    }
    if (onMain()) {
        // Called after mLock is released, because refreshDevices takes it too. It stores the list
        // before calling startupCamera, so the nested call to videoDevices finds the list and does
        // not come back here.
        refreshDevices();
    } else {
        // Off the main thread the capture patch's list is not rebuilt: take
        // the one it last built.
        auto list = std::make_shared<const DeviceList>(buildList(false));
        std::lock_guard lock(mLock);
        // Another thread may have stored a list while this one was being built. The stored one is
        // kept, so the two callers get the same list.
        if (!mVideoDevices) mVideoDevices = std::move(list);
    }
    std::lock_guard lock(mLock);
    // Still empty when refreshDevices gave up because the machine is going to sleep. The caller
    // then gets an empty list, and the next call tries again.
    return mVideoDevices ? *mVideoDevices : DeviceList{};
}

// Rebuilds the list, then chooses the camera, then builds the menus. Each step reads the result of
// the one before: startupCamera looks through the new list, and the menus tick the camera it
// chose.
void CameraChoiceController::refreshDevices() {
    KestromLog("refreshDevices");
    // Leaves the list, the choice and the menus as they were, so a refresh that comes during this
    // time does not replace the chosen camera.
    if (mContext.goingToSleep && mContext.goingToSleep()) {
        KestromLog("refreshDevices bailing because of mGoingToSleep");
        return;
    }
    auto list = std::make_shared<const DeviceList>(buildList(true));
    foundation::Array names;
    for (const DeviceRef& device : *list) names.emplace_back(device->localizedDisplayName());
    {
        std::lock_guard lock(mLock);
        mVideoDevices = std::move(list);
    }
    KestromLog("videoDevices: %@", foundation::Value(std::move(names)));
    startupCamera();
    updateCameraMenu(false);
}

void CameraChoiceController::devicesDidChange(const foundation::Notification& notice) {
    KestromLog("devicesDidChange: %@", notice.name);
    std::weak_ptr<int> alive = mAlive;
    // Drops timers that have fired or been stopped, so the list does not grow with every notice.
    std::erase_if(mRefreshTimers, [](const foundation::TimerRef& t) { return !t || !t->isValid(); });
    // The refresh runs half a second after the notice, not at once. Each notice adds a timer of
    // its own and does not restart an earlier one, so three notices in a row lead to three
    // refreshes.
    mRefreshTimers.push_back(
        mContext.mainLoop->addTimer(500ms, foundation::TimerRepeat::Once, [this, alive](foundation::Timer&) {
            if (alive.lock()) refreshDevices();
        }));
}

// Follows the same delayed path as devicesDidChange and shares its timer list, so the destructor
// stops both kinds.
void CameraChoiceController::deviceAttributeDidChange(const foundation::Notification& notice) {
    KestromLog("deviceAttributeDidChange: %@", notice.name);
    std::weak_ptr<int> alive = mAlive;
    std::erase_if(mRefreshTimers, [](const foundation::TimerRef& t) { return !t || !t->isValid(); });
    mRefreshTimers.push_back(
        mContext.mainLoop->addTimer(500ms, foundation::TimerRepeat::Once, [this, alive](foundation::Timer&) {
            if (alive.lock()) refreshDevices();
        }));
}

std::vector<std::string> CameraChoiceController::m32BitCameraNames() const {
    std::lock_guard lock(mLock);
    return m32BitNames;
}

// Replaces the names as given. Duplicates of ordinary cameras are taken out the next time
// buildList runs, and the menus change only when updateCameraMenu is called.
void CameraChoiceController::set32BitCameraNames(std::vector<std::string> names) {
    std::lock_guard lock(mLock);
    m32BitNames = std::move(names);
}

// ---- The start-up choice ----

void CameraChoiceController::startupCamera() {
    KestromLog("startupCamera");
    const foundation::Value savedSource = getGlobalPref(*mContext.defaults, kSelectedSluiceSourceKey);
    const foundation::Value savedCam = getGlobalPref(*mContext.defaults, kSelectedCamKey);
    KestromLog("saved cam was %@", savedCam);
    // Read before mChoiceLock is taken. With no list yet, videoDevices can run a refresh and so
    // this method again, and that inner run needs the lock for itself.
    const DeviceList devices = videoDevices();

    DeviceRef chosen;
    if (const std::string* saved = savedCam.getString()) {
        for (const DeviceRef& device : devices) {
            const std::string uniqueID = device->uniqueID();
            bool match = uniqueID == *saved;
            if (!match && uniqueID.starts_with(kLegacyPrefix)) {
                if (const std::optional<std::string> legacy = legacyCameraName(uniqueID)) {
                    KestromLog("legacy cam is %@", *legacy);
                    // The saved value may be the bare camera name instead of a full identifier, so
                    // the name cut out of a legacy identifier is compared as well.
                    match = *legacy == *saved;
                }
            }
            if (match) {
                KestromLog("found saved cam %@. using it", device->localizedDisplayName());
                chosen = device;
                break;
            }
        }
    }
    if (!chosen) {
        KestromLog("didn't find saved cam");
        // The order of the cameras decides, not the order of the words: the first camera whose
        // name contains any of the words is taken. The test is case-sensitive.
        auto firstNamed = [&](std::initializer_list<std::string_view> words) -> DeviceRef {
            for (const DeviceRef& device : devices) {
                const std::string name = device->localizedDisplayName();
                for (std::string_view word : words)
                    if (contains(name, word)) return device;
            }
            return nullptr;
        };
        if (mContext.forZandoro && mContext.forZandoro()) chosen = firstNamed({"Microsoft"});
        if (!chosen) chosen = firstNamed({"iSight", "FaceTime"});
        if (!chosen && !devices.empty()) chosen = devices.front();
        if (chosen)
            KestromLog("defaulting to %@", chosen->localizedDisplayName());
        else
            KestromLog("setting selectedVideoDevice to NULL");
    }

    // Held until the flag is cleared again. The setters that save a user's pick wait on this lock,
    // so a pick made meanwhile cannot run with saving switched off and be lost.
    std::lock_guard choice(mChoiceLock);
    // Restoring writes nothing to "Globals": the saved camera and source
    // survive every start and refresh until the user picks something else.
    setDoNotSaveVideoSelection(true);
    setSelectedVideoDeviceLocked(chosen);
    if (savedSource.isDictionary()) {
        const std::string* name = stringIn(savedSource, kSourceNameKey);
        const std::string* app = stringIn(savedSource, kSourceAppNameKey);
        // Both the source's name and its application must match. The records can be dereferenced
        // without a test because sourceRecords fills in both keys every time, with an empty string
        // where the server gives none.
        for (const foundation::Value& record : sourceRecords()) {
            if (name && app && *stringIn(record, kSourceNameKey) == *name &&
                *stringIn(record, kSourceAppNameKey) == *app) {
                doSetSelectedSluiceSourceLocked(savedSource);
                break;
            }
        }
    }
    setDoNotSaveVideoSelection(false);
}

// ---- Applying a choice ----

bool CameraChoiceController::doNotSaveVideoSelection() const {
    std::lock_guard lock(mLock);
    return mDoNotSaveVideoSelection;
}

void CameraChoiceController::setDoNotSaveVideoSelection(bool on) {
    std::lock_guard lock(mLock);
    mDoNotSaveVideoSelection = on;
}

// Returns a shared reference taken under mLock, so the device stays alive for the caller even if
// another camera is chosen straight afterwards.
CameraChoiceController::DeviceRef CameraChoiceController::selectedDevice() const {
    std::lock_guard lock(mLock);
    return mSelectedDevice;
}

// Gives nothing while a frame-sharing source is chosen, because choosing a source clears the
// selected device.
std::optional<std::string> CameraChoiceController::selectedVideoDevice() const {
    DeviceRef device = selectedDevice();
    if (!device) return std::nullopt;
    return device->uniqueID();
}

// This is the application name of the chosen source, not its server name. It is empty as soon as a
// camera is applied.
std::optional<std::string> CameraChoiceController::selectedSluice() const {
    std::lock_guard lock(mLock);
    return mSelectedSluice;
}

void CameraChoiceController::setSelectedVideoDevice(const DeviceRef& device) {
    std::lock_guard choice(mChoiceLock);
    setSelectedVideoDeviceLocked(device);
}

// Remembers the device, applies it, and saves it unless startupCamera has switched saving off. A
// null device is allowed and means no camera. The caller must hold mChoiceLock.
void CameraChoiceController::setSelectedVideoDeviceLocked(const DeviceRef& device) {
    KestromLog("setSelectedVideoDevice %@", displayName(device));
    {
        std::lock_guard lock(mLock);
        mSelectedDevice = device;
    }
    KestromLog("setSelectedVideoDevice changed %@", displayName(device));
    doSetSelectedDeviceLocked(device);
    if (!doNotSaveVideoSelection()) saveCameraChoice(device);
}

void CameraChoiceController::saveCameraChoice(const DeviceRef& device) {
    KestromLog("saving camera choice of %@", displayName(device));
    // With no camera the stored camera stays.
    if (device) setGlobalPrefObject(*mContext.defaults, foundation::Value(device->uniqueID()), kSelectedCamKey);
    // A camera and a source exclude each other, so the stored source goes. Otherwise the next
    // start would find it and put it in place of the camera.
    removeGlobalPrefObjectForKey(*mContext.defaults, kSelectedSluiceSourceKey);
}

// Applies the device to the capture patch and the renderer only. The remembered device and the
// preferences are left alone, unlike in setSelectedVideoDevice.
void CameraChoiceController::doSetSelectedDevice(const DeviceRef& device) {
    std::lock_guard choice(mChoiceLock);
    doSetSelectedDeviceLocked(device);
}

void CameraChoiceController::doSetSelectedDeviceLocked(const DeviceRef& device) {
    KestromLog("doSetSelectedDevice %@", displayName(device));
    const std::string uniqueID = device ? device->uniqueID() : std::string();
    {
        std::lock_guard lock(mLock);
        // Must come before the menus are checked below; otherwise the old source would still get
        // its tick.
        mSelectedSluice.reset();
    }
    // No camera is told to the patch as no value, while the renderer further down gets an empty
    // string for the same case.
    SGPatchPlugIn::setSelectedCamUniqueID(device ? std::optional<std::string>(uniqueID) : std::nullopt);
    onMainLoop([this] { checkSelectedCamera(); });
    Renderer* renderer = mContext.renderer ? mContext.renderer() : nullptr;
    if (!renderer) return;
    KestromLog("setting 0x%x renderer's inputDevice to %@", unsigned(reinterpret_cast<std::uintptr_t>(renderer)),
               uniqueID);
    // The source names are emptied along with setting the camera, so the renderer is not left with
    // both. doUpdate comes last, once all the inputs and the size are in place.
    renderer->setInputString("inputDevice", uniqueID);
    renderer->setInputString("sluiceServerName", "");
    renderer->setInputString("sluiceAppName", "");
    if (mContext.reapplyRenderSize) mContext.reapplyRenderSize();
    renderer->doUpdate();
}

void CameraChoiceController::setSelectedSluiceSource(const foundation::Value& record) {
    std::lock_guard choice(mChoiceLock);
    doSetSelectedSluiceSourceLocked(record);
    KestromLog("setting sluice source %@ as choice", record);
    // The order matters: applying the source goes through the camera setter, which removes this
    // same key from the preferences. Stored any earlier, the new source would be erased again.
    setGlobalPrefObject(*mContext.defaults, record, kSelectedSluiceSourceKey);
}

void CameraChoiceController::doSetSelectedSluiceSource(const foundation::Value& record) {
    std::lock_guard choice(mChoiceLock);
    doSetSelectedSluiceSourceLocked(record);
}

// Clears the camera first and then fills in the source. The other way round, clearing the camera
// would wipe the source's names from the renderer and from mSelectedSluice. The caller must hold
// mChoiceLock.
void CameraChoiceController::doSetSelectedSluiceSourceLocked(const foundation::Value& record) {
    // From a menu pick this saves: "SelectedCam" keeps the last camera and the
    // stored source goes until the caller stores the new one.
    setSelectedVideoDeviceLocked(nullptr);
    // A record without one of the names gives an empty string for it, and the choice is still
    // carried out.
    const std::string app = stringIn(record, kSourceAppNameKey) ? *stringIn(record, kSourceAppNameKey) : "";
    const std::string name = stringIn(record, kSourceNameKey) ? *stringIn(record, kSourceNameKey) : "";
    {
        std::lock_guard lock(mLock);
        mSelectedSluice = app;
    }
    onMainLoop([this] { checkSelectedCamera(); });
    Renderer* renderer = mContext.renderer ? mContext.renderer() : nullptr;
    if (!renderer) return;
    renderer->setInputString("sluiceAppName", app);
    renderer->setInputString("sluiceServerName", name);
    renderer->doUpdate();
}

// ---- Menus ----

std::vector<foundation::Value> CameraChoiceController::sourceRecords() const {
    std::vector<foundation::Value> records;
    if (!mContext.sluiceServers) return records;
    for (const foundation::Value& server : mContext.sluiceServers()) {
        const std::string* name = server[sharing::SluiceServerDescriptionNameKey].getString();
        const std::string* app = server[sharing::SluiceServerDescriptionAppNameKey].getString();
        records.emplace_back(foundation::Dictionary{{kSourceNameKey, foundation::Value(name ? *name : "")},
                                                    {kSourceAppNameKey, foundation::Value(app ? *app : "")}});
    }
    return records;
}

// The type of the item's object tells the two kinds apart: a string is a camera's identifier, a
// dictionary is a source record. A camera that has left the list since the menu was built is not
// found, and the pick does nothing.
void CameraChoiceController::cameraMenuItemPicked(const MenuItem& item) {
    const foundation::Value& picked = item.representedObject;
    if (const std::string* uniqueID = picked.getString()) {
        for (const DeviceRef& device : videoDevices()) {
            if (device->uniqueID() == *uniqueID) {
                setSelectedVideoDevice(device);
                return;
            }
        }
    } else if (picked.isDictionary()) {
        setSelectedSluiceSource(picked);
    }
}

Menu CameraChoiceController::buildCameraMenu() {
    Menu menu;
    menu.title = "cameras";
    const DeviceList devices = videoDevices();
    for (const DeviceRef& device : devices) {
        // The name is the item's title only, never a format.
        MenuItem item(device->localizedDisplayName(), 0);
        item.representedObject = foundation::Value(device->uniqueID());
        item.action = [this](const MenuItem& picked) { cameraMenuItemPicked(picked); };
        menu.addItem(std::move(item));
    }
    int legacyCount = 0;
    const bool fenno = mContext.forFenno && mContext.forFenno();
    if (!fenno && mContext.addLegacyCamerasToMenu) legacyCount = mContext.addLegacyCamerasToMenu(menu);
    // The disabled entry appears only when neither ordinary nor legacy cameras were added, and it
    // goes to the top of the menu.
    if (legacyCount == 0 && devices.empty()) {
        MenuItem none("No Cameras", 0);
        none.enabled = false;
        menu.insertItem(std::move(none), 0);
    }
    const std::vector<foundation::Value> records = sourceRecords();
    // The count includes the agent's own server, which the loop then leaves out. With its own
    // server and one other, the count is 2 and the menu gets a separator and one item.
    if (records.size() >= 2) {
        menu.addItem(MenuItem::separatorItem());
        for (const foundation::Value& record : records) {
            const std::string& app = *stringIn(record, kSourceAppNameKey);
            if (app == kOwnSluiceApp) continue;
            MenuItem item(foundation::format("Sluice: %@", app), 0);
            item.representedObject = record;
            item.action = [this](const MenuItem& picked) { cameraMenuItemPicked(picked); };
            menu.addItem(std::move(item));
        }
    }
    return menu;
}

void CameraChoiceController::updateCameraMenu(bool announceLegacySearch) {
    KestromLog("updateCameraMenu");
    const Menu menu = buildCameraMenu();
    // Each place that shows the cameras gets its own copy, because ticks are set on the items
    // themselves. The first two are copied once more into the corner and status menus; the third
    // stays here for the popup's selection.
    mCameraMenu1 = menu;
    mCameraMenu2 = menu;
    mCameraMenu3 = menu;
    for (Menu* owner : {mContext.cornerMenu, mContext.statusMenu}) {
        if (MenuItem* item = owner ? owner->itemWithTag(AppController::kCameraItemTag) : nullptr)
            item->submenu = std::make_unique<Menu>(owner == mContext.cornerMenu ? mCameraMenu1 : mCameraMenu2);
    }
    // Freshly built items carry no ticks, so this has to run after the new submenus are in place.
    checkSelectedCamera();
    if (mContext.currentMode && mContext.currentMode() != -1) hideShowErrorMessage();
    if (announceLegacySearch) {
        // Read after the menu was built, so names that buildList removed as duplicates of ordinary
        // cameras are not counted.
        const std::size_t found = m32BitCameraNames().size();
        if (found > 0)
            notifyCamerasWereFound(int(found));
        else
            notifyNoCamerasWereFound();
    }
}

void CameraChoiceController::checkSelectedCameraInMenu(Menu* menu) {
    if (!menu) return;
    const DeviceRef device = selectedDevice();
    const std::optional<std::string> chosenID = device ? std::optional<std::string>(device->uniqueID()) : std::nullopt;
    const std::optional<std::string> sluice = selectedSluice();
    for (MenuItem& item : menu->items) {
        // Cleared on every item first, so the tick of an earlier choice goes away even when
        // nothing in the menu matches now.
        item.state = MenuItemState::Off;
        const foundation::Value& object = item.representedObject;
        if (const std::string* uniqueID = object.getString(); uniqueID && chosenID && *uniqueID == *chosenID)
            item.state = MenuItemState::On;
        if (object.isDictionary() && sluice) {
            const std::string* app = stringIn(object, kSourceAppNameKey);
            // A source is recognised by its application name alone, because mSelectedSluice holds
            // nothing else.
            if (app && *app == *sluice) item.state = MenuItemState::On;
        }
    }
}

void CameraChoiceController::checkSelectedCamera() {
    for (Menu* owner : {mContext.cornerMenu, mContext.statusMenu}) {
        MenuItem* item = owner ? owner->itemWithTag(AppController::kCameraItemTag) : nullptr;
        if (item) checkSelectedCameraInMenu(item->submenu.get());
    }
    const std::optional<std::string> chosenID = selectedVideoDevice();
    // With a source chosen or no camera at all, the popup keeps its last index. The same happens
    // when the chosen camera is not in the menu.
    if (!chosenID) return;
    for (std::size_t i = 0; i < mCameraMenu3.items.size(); ++i) {
        const std::string* uniqueID = mCameraMenu3.items[i].representedObject.getString();
        if (uniqueID && *uniqueID == *chosenID) {
            mCameraPopupSelection = int(i);
            return;
        }
    }
}

// The count must be at least 1, since the text has no form for none. A count of 1 reads "1
// additional camera, which is"; 2 reads "2 additional cameras, which are". Without a window only
// the log line is written.
void CameraChoiceController::notifyCamerasWereFound(int count) {
    KestromLog("Additional Cameras Found: %d", count);
    if (!mContext.window) return;
    mContext.window->openButton();
    mContext.window->showInformationSheet(
        "Additional Cameras Found", "OK",
        foundation::format("Lumivo found %d additional camera%s, which %s now available in the \"Select Camera\" menu.",
                           count, count > 1 ? "s" : "", count > 1 ? "are" : "is"));
}

void CameraChoiceController::notifyNoCamerasWereFound() {
    // Also where no window shows the sheet.
    KestromLog("No Additional Cameras Found");
    if (!mContext.window) return;
    mContext.window->openButton();
    mContext.window->showInformationSheet("No Additional Cameras Found", "OK", "");
}

// ---- Capture errors and the message panel ----

void CameraChoiceController::qtkitStarted(const foundation::Notification&) {
    // Reads and clears the error in one step, so an error stored by another thread is not lost
    // between the two. The old value decides below whether the windows need updating: a start with
    // no error before it leaves them alone.
    const std::int32_t before = mCaptureError.exchange(0);
    onMainLoop([this, before] {
        hideShowErrorMessage();
        if (before != 0 && mContext.window) mContext.window->showOrHideOurWindows(false);
    });
}

void CameraChoiceController::qtCaptureError(const foundation::Notification& notice) {
    // Stored before the work is handed to the main loop, so hideShowErrorMessage sees the new
    // value there. A code of 0 counts as no error.
    mCaptureError.store(std::int32_t(notice.userInfo["Error"].toInteger()));
    onMainLoop([this] {
        hideShowErrorMessage();
        if (mContext.window) mContext.window->showOrHideOurWindows(false);
    });
}

// Brings the panel into line with the stored error, and acts only when the two differ: no error
// with the panel shown hides it, an error with the panel hidden shows it. Off the main thread it
// queues itself and returns.
void CameraChoiceController::hideShowErrorMessage() {
    if (!onMain()) {
        onMainLoop([this] { hideShowErrorMessage(); });
        return;
    }
    const bool shown = mContext.showError && mContext.showError();
    KestromLog("hideShowErrorMessage: %d", int(shown));
    if (mCaptureError.load() == 0) {
        if (shown) hideErrorMessage();
    } else if (!shown) {
        showErrorMessage();
    }
}

// An empty camera list comes before any error code, so with no camera the text is the same
// whatever went wrong. A code without a text of its own is printed as a number: -50 gives "had an
// error (-50)".
std::string CameraChoiceController::errorMessageText() {
    const std::int32_t error = mCaptureError.load();
    std::string text;
    if (videoDevices().empty())
        text = "Lumivo could not find a camera.";
    else if (error == 0)
        text = "Lumivo could not start.";
    else if (error == 1301)
        text = "Lumivo could not start your camera.";
    else
        text = foundation::format("Lumivo had an error (%d).", int(error));
    // Done on the finished text, so the product name is exchanged in each of the messages above
    // without a second set of them.
    if (mContext.forFenno && mContext.forFenno()) replaceAll(text, "Lumivo", "Fennora\u00ae Setting");
    return text;
}

void CameraChoiceController::showErrorMessage() {
    const std::string text = errorMessageText();
    // The panel may be hidden (no window, or the agent runs headless): the
    // log says what it would tell the user.
    KestromLog("showErrorMessage: %@", text);
    // The choice of another camera is offered only after a capture error and when there are at
    // least two cameras to choose from.
    const bool popup = mCaptureError.load() != 0 && videoDevices().size() >= 2;
    // The text goes in first, then the flag, then the pane is switched. The switch reads the flag,
    // so setting it later would bring the old pane back.
    if (mContext.window) mContext.window->setMessagePanel(text, popup);
    if (mContext.setShowError) mContext.setShowError(true);
    reapplyPane();
}

// The flag is cleared before the pane switch, which then shows the normal pane again. The stored
// error is not touched here.
void CameraChoiceController::hideErrorMessage() {
    if (mContext.setShowError) mContext.setShowError(false);
    reapplyPane();
}

void CameraChoiceController::reapplyPane() {
    // The pane switch runs in full for the pane that was current and picks
    // the message state from the flag.
    if (mContext.window) mContext.window->rerunPaneSwitch();
}

}  // namespace controller

// ---- The agent's own choice ----

std::unique_ptr<controller::CameraChoice> AppController::makeCameraChoice() {
    // The context holds pointers to members of this object and callbacks that capture it, so the
    // camera choice must not outlive the controller.
    controller::CameraChoiceController::Context c;
    c.defaults = &mDefaults;
    c.mainLoop = &mMainLoop;
    c.cornerMenu = &mCornerMenu;
    c.statusMenu = &mStatusbarPopupMenu;
    c.window = mSettingsWindow.get();  // made before this link
    c.renderer = [this] { return mChoiceRenderer.load(); };
    c.reapplyRenderSize = [this] {
        // Guards the renderer pointer and its size together, so the size is not applied while
        // either is being changed under the same lock.
        std::lock_guard lock(mAspectLock);
        if (mSizedRenderer) mSizedRenderer->setFormatSize(mRendererSize);
    };
    c.cameraList = [](bool refresh) {
        SGPatchPlugIn::DeviceListRef list = SGPatchPlugIn::globalQTCaptureDeviceList(refresh);
        // Hands back a copy, so the caller can go through it while the patch replaces its own
        // list. A missing list becomes an empty one.
        return list ? *list : SGPatchPlugIn::DeviceList{};
    };
    // The session's frame-sharing directory reports on the default centre;
    // with a private centre there is no directory to read.
    if (!mOptions.notificationCenter)
        c.sluiceServers = [] { return sharing::ServerDirectory::sharedDirectory().servers(); };
    c.addLegacyCamerasToMenu = [this](controller::Menu& menu) {
        // Tested at each call, so the camera choice also works while there is no legacy camera
        // link; the menu then simply gets no such entries.
        return mLegacyCams ? mLegacyCams->addLegacyCamerasToMenu(menu) : 0;
    };
    c.goingToSleep = [this] { return mGoingToSleep; };
    c.forZandoro = [this] { return forZandoro(mDefaults, mBundle); };
    c.forFenno = [this] { return forFenno(mDefaults, mBundle); };
    c.currentMode = [this] { return mSettingsWindow->currentMode(); };
    c.showError = [this] { return mShowError; };
    c.setShowError = [this](bool on) { mShowError = on; };
    return std::make_unique<controller::CameraChoiceController>(std::move(c));
}
