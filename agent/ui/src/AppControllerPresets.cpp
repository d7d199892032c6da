// Presets, and the corner and status menus' own items.
#include "ui/AppControllerPresets.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <utility>

#include "engine/AppController.h"
#include "foundation/Format.h"
#include "shared/KestromLogger.h"

namespace ui {

// Of the context just the defaults are required; the other hooks are tested before they are
// called.
PresetMenuItems::PresetMenuItems(Context context) : mContext(std::move(context)) { assert(mContext.defaults); }

bool PresetMenuItems::useRemote() const { return AppController::useRemote(*mContext.defaults); }

void PresetMenuItems::fixAbout(controller::Menu& menu) const {
    controller::MenuItem* item = menu.itemWithTag(kAboutItemTag);
    // The item is changed in place. The first check that holds decides the title, and with neither
    // the template's own title stays.
    if (!item) return;
    if (mContext.forZandoro && mContext.forZandoro())
        item->title = "About Zandoro Studio...";
    else if (mContext.forFenno && mContext.forFenno())
        item->title = "About Fennora\u00ae...";
}

void PresetMenuItems::addRemoteItemToMenu(controller::Menu& menu) {
    // The tag makes a repeated call harmless: a menu that already has the item does not get a
    // second one.
    if (!menu.itemWithTag(kUseRemoteItemTag)) {
        controller::MenuItem item("Use Remote", kUseRemoteItemTag);
        item.action = [this](const controller::MenuItem&) { changeUseRemoteMenu(); };
        // Index -1 + 1: the top when there is no auto-hide item.
        menu.insertItem(std::move(item), menu.indexOfItemWithTag(kAutoHideItemTag) + 1);
    }
    // This marks the menus the context hands out, which need not include the one passed in.
    // setupPresetMenu passes menus that are not in place yet, so it calls the update again after
    // putting them there.
    updateUseRemoteMenu();
}

void PresetMenuItems::updateUseRemoteMenu() {
    // The menus are asked for anew on each call. A missing getter, a null menu or a menu without
    // the item is skipped.
    for (const auto& menuOf : {mContext.cornerMenu, mContext.statusbarPopupMenu}) {
        controller::Menu* menu = menuOf ? menuOf() : nullptr;
        if (!menu) continue;
        if (controller::MenuItem* item = menu->itemWithTag(kUseRemoteItemTag)) updateUseRemoteMenuInMenu(*item);
    }
}

void PresetMenuItems::updateUseRemoteMenuInMenu(controller::MenuItem& item) const {
    item.state = useRemote() ? controller::MenuItemState::On : controller::MenuItemState::Off;
}

void PresetMenuItems::changeUseRemoteMenu() {
    // Stored before the hook is called, so that whoever it tells can read the new value; the marks
    // are then set from the defaults too.
    mContext.defaults->setBool("UseRemote", !useRemote());
    if (mContext.remotePrefChanged) mContext.remotePrefChanged();
    updateUseRemoteMenu();
}

void PresetMenuItems::addDebugItemsToMenu(controller::Menu& menu) {
    // One tag stands for the whole group: if the log item is there, the separator and the quit
    // item are taken to be there as well.
    if (menu.itemWithTag(kDebugLogItemTag)) return;
    menu.addItem(controller::MenuItem::separatorItem());
    controller::MenuItem debugLog("Enable Debug Log", kDebugLogItemTag);
    // Read once, when the item is built; a later change of the default does not reach this mark by
    // itself.
    debugLog.state = AppController::shouldDebugLog(*mContext.defaults) ? controller::MenuItemState::On
                                                                       : controller::MenuItemState::Off;
    debugLog.action = [this](const controller::MenuItem&) {
        if (mContext.debugLogMenuItem) mContext.debugLogMenuItem();
    };
    menu.addItem(std::move(debugLog));
    controller::MenuItem quit("Quit Lumivo", 0);
    quit.action = [this](const controller::MenuItem&) {
        if (mContext.quit) mContext.quit();
    };
    menu.addItem(std::move(quit));
}

void PresetMenuItems::switchShowHideMenu() {
    controller::Menu* menu = mContext.statusbarPopupMenu ? mContext.statusbarPopupMenu() : nullptr;
    // The title tells what a click will do, so a minimised window gives "Show Lumivo". Without the
    // minimised hook it is "Hide Lumivo".
    if (!menu) return;
    if (controller::MenuItem* item = menu->itemWithTag(kShowHideItemTag))
        item->title = mContext.minimised && mContext.minimised() ? "Show Lumivo" : "Hide Lumivo";
}

// ---- Presets ----

namespace {

using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

constexpr char kUserPresetsKey[] = "UserPresets";
// Holds an array of two: the preset's name and whether it was modified since it was chosen.
constexpr char kSelectedPresetKey[] = "SelectedPreset";

// Null when the record has no name or the name is not a string. The pointer leads into the record
// and is good only while that record lives and is unchanged.
const std::string* nameOf(const Value& record) { return record["Name"].getString(); }

// A settings dictionary: the normal settings with some entries set. The
// numbers are single-precision, as the root composition's inputs hold them.
Value settingsWith(const Value& normal, std::initializer_list<std::pair<const char*, Value>> entries) {
    // The entries win over the normal settings. If those are no dictionary, the result holds the
    // entries alone.
    Dictionary settings = normal.getDictionary() ? *normal.getDictionary() : Dictionary{};
    for (const auto& [key, value] : entries) settings[key] = value;
    return Value(std::move(settings));
}

// The shape shared by built-in and user presets. A third entry, "CompParams", is optional and is
// added by the callers that need it.
Value record(const std::string& name, Value settings) {
    return Value(Dictionary{{"Name", Value(name)}, {"Settings", std::move(settings)}});
}

}  // namespace

PresetsController::PresetsController(Context context) : mContext(std::move(context)) {
    // Required and used without a test; the other hooks may be absent. The two menus are objects
    // that setupPresetMenu writes over in place, so they have to outlive the controller.
    assert(mContext.defaults && mContext.mainLoop && mContext.statusbarPopupMenu && mContext.cornerMenu &&
           mContext.menuItems);
}

Array PresetsController::getAllDefaultPresets() {
    const Value normal = mContext.normalSettings ? mContext.normalSettings() : Value();
    const bool zandoro = mContext.forZandoro && mContext.forZandoro();
    // The first check wins if both hold. The list then has one record here, four for the other
    // variant, and nine when neither holds.
    const bool fenno = !zandoro && mContext.forFenno && mContext.forFenno();

    Array presets;
    presets.push_back(record(fenno ? "Normal" : "Standard", settingsWith(normal, {})));
    if (fenno) return presets;
    presets.push_back(record("Brighter", settingsWith(normal, {{"exposure", Value(0.55f)}, {"gamma", Value(0.35f)}})));
    // The effects ship among the agent's own built-in compositions.
    presets.push_back(record("Sepia", settingsWith(normal, {{"compositionIdentifier", Value("/sepia")}})));
    presets.push_back(record("Enhanced", settingsWith(normal, {{"exposure", Value(0.3f)},
                                                               {"Saturation", Value(0.3f)},
                                                               {"gamma", Value(0.4f)},
                                                               {"sharplevel", Value(0.0f)}})));
    if (zandoro) return presets;
    presets.push_back(
        record("Black & White", settingsWith(normal, {{"compositionIdentifier", Value("/blackandwhite")}})));
    presets.push_back(
        record("Crazy Colors", settingsWith(normal, {{"compositionIdentifier", Value("Crazy Colors.qtz")}})));
    presets.push_back(
        record("Night Vision", settingsWith(normal, {{"compositionIdentifier", Value("Night Vision.qtz")}})));
    // setupPresetMenu recognises this record and "Bored Cat" by their names to give them extra
    // steps, so a new name has to be changed there too.
    presets.push_back(record("Zoomed", settingsWith(normal, {{"Scale", Value(3.7735848f)},
                                                             {"UIX", Value(-69.0f)},
                                                             {"UIY", Value(-69.0f)},
                                                             {"UIZ", Value(53.0f)}})));
    Value boredCat = record("Bored Cat", settingsWith(normal, {{"compositionIdentifier", Value("Share Media.qtz")}}));
    // Without the movie the preset still applies its settings; the media
    // composition then shows what it shows without one.
    if (const std::optional<std::string> movie = mContext.sampleMoviePath ? mContext.sampleMoviePath() : std::nullopt)
        (*boredCat.getDictionary())["CompParams"] = Value(Dictionary{{"moviePath", Value(*movie)}});
    else
        KestromLog("no movie Cat.mov among the resources: Bored Cat comes without one");
    presets.push_back(std::move(boredCat));
    return presets;
}

Array PresetsController::getCurrentUsersPresets() const {
    return mContext.defaults->arrayForKey(kUserPresetsKey).value_or(Array{});
}

MenuItem PresetsController::presetItem(const Value& record, Builtin which) {
    // The record must have a name, as it is read without a test. The built-in records have one,
    // and setupPresetMenu skips user records that lack it.
    MenuItem item(*nameOf(record), kPresetItemTag);
    item.representedObject = record;
    // The record is taken from the item that was picked, not captured, so a copy of the item works
    // by itself. The plain this means the menus must not be used once the controller is gone.
    item.action = [this, which](const MenuItem& picked) { presetChosen(picked.representedObject, which); };
    return item;
}

void PresetsController::setupPresetMenu() {
    // Builds three new menus, the status and corner ones from the camera template, puts them in
    // place of the old ones, and then sets the marks and titles that need the new menus in place.
    assert(mContext.mainLoop->isCurrent());
    // Collected again below from built-in and user presets; uniqueName checks against this list,
    // so it is as fresh as the last rebuild.
    mAllPresetNames.clear();
    Menu presets;
    presets.title = "Presets";
    presets.addItem(MenuItem::separatorItem());
    const Menu cameraMenu = mContext.cameraMenu ? mContext.cameraMenu() : Menu{};
    Menu status = cameraMenu;
    Menu corner = cameraMenu;

    // Presets go in after the template's first item. Nine built-in presets take places 1 to 9, the
    // separator 10, and the user presets follow from 11.
    std::ptrdiff_t index = 1;
    for (const Value& builtin : getAllDefaultPresets()) {
        const std::string& name = *nameOf(builtin);
        KestromLog("name: %@", name);
        Builtin which = Builtin::None;
        if (name == "Zoomed") which = Builtin::Zoomed;
        if (name == "Bored Cat") which = Builtin::SharedMedia;
        MenuItem item = presetItem(builtin, which);
        // The status menu gets a copy first, because the next line moves the item away.
        status.insertItem(item, index++);
        presets.addItem(std::move(item));
        mAllPresetNames.push_back(name);
    }

    const Array users = getCurrentUsersPresets();
    if (!users.empty()) {
        presets.addItem(MenuItem::separatorItem());
        status.insertItem(MenuItem::separatorItem(), index++);
        for (const Value& user : users) {
            const std::string* name = nameOf(user);
            // A nameless record gets no menu item, but it stays in the stored array and keeps its
            // row in the table.
            if (!name) continue;
            KestromLog("name: %@", *name);
            // A user preset gets no extra steps, even if it is called "Zoomed".
            MenuItem item = presetItem(user, Builtin::None);
            status.insertItem(item, index++);
            presets.addItem(std::move(item));
            mAllPresetNames.push_back(*name);
        }
    }

    presets.addItem(MenuItem::separatorItem());
    if (const MenuItem* save = cameraMenu.itemWithTag(kSavePresetItemTag)) presets.addItem(*save);
    // Enabled in the status menu first, so that the copy in the presets menu has the same state.
    // The pointer leads into the status menu and is used before more items are inserted there.
    if (MenuItem* manage = status.itemWithTag(kManagePresetsItemTag)) {
        manage->enabled = !users.empty();
        presets.addItem(*manage);
    }

    // Both insertions go to place 1, so the later one ends up on top: first item, "Show Lumivo",
    // separator, presets.
    status.insertItem(MenuItem::separatorItem(), 1);
    MenuItem show("Show Lumivo", kShowItemTag);
    show.action = [this](const MenuItem&) {
        if (mContext.showLumivo) mContext.showLumivo();
    };
    status.insertItem(std::move(show), 1);

    // Drops the template's leading items through the marker, and never the
    // first item.
    for (std::size_t n = corner.size(); n > 1 && corner.size() > 1; --n) {
        // Looked at before the removal, since the marker itself goes too: A, B, marker, C becomes
        // A, C. Without a marker everything but A is removed.
        const bool marker = corner.items[1].tag == kCornerMarkerTag;
        corner.removeItemAtIndex(1);
        if (marker) break;
    }

    // The camera choice fills the camera item's submenu only when the camera
    // list changes: the new menus keep the one the old menus have.
    for (auto [fresh, old] : {std::pair{&status, mContext.statusbarPopupMenu}, std::pair{&corner, mContext.cornerMenu}}) {
        // The submenu is copied out of the old menus, so this has to come before they are replaced
        // below. If an old menu has no camera item or no submenu yet, the template's own stays.
        MenuItem* camera = fresh->itemWithTag(AppController::kCameraItemTag);
        const MenuItem* live = old->itemWithTag(AppController::kCameraItemTag);
        if (camera && live && live->submenu) camera->submenu = std::make_unique<Menu>(*live->submenu);
    }

    PresetMenuItems& items = *mContext.menuItems;
    // The debug items go into the corner menu alone, the remote item into both.
    if (AppController::shouldDebugLog(*mContext.defaults)) items.addDebugItemsToMenu(corner);
    if (mContext.foundRemote && mContext.foundRemote()) {
        items.addRemoteItemToMenu(corner);
        items.addRemoteItemToMenu(status);
    }
    items.fixAbout(corner);
    items.fixAbout(status);

    *mContext.statusbarPopupMenu = std::move(status);
    *mContext.cornerMenu = std::move(corner);
    mPresetsMenu = std::move(presets);
    // The new items carry no marks yet. The selection is read back from the defaults and then
    // marked, which works on the menus just put in place; done earlier, it would mark the old
    // ones.
    readPresetInfo();
    checkSelectedOption();
    items.updateUseRemoteMenu();
    // The new status menu's show item says what it will do.
    items.switchShowHideMenu();
}

void PresetsController::presetChosen(const Value& record, Builtin which) {
    assert(mContext.mainLoop->isCurrent());
    if (!record.isDictionary()) return;
    KestromLog("presetChosen: %@", record);
    // Cleared before the name is saved, because savePresetInfo stores both together.
    mPresetModified = false;
    if (const std::string* name = nameOf(record)) saveSelectedPresetName(*name);
    const Value& settings = record["Settings"];
    // The effect's parameters go in first, so that its panel is built with them.
    if (const Value& params = record["CompParams"]; !params.isNull() && mContext.applyCompParams) {
        // The parameters belong to the composition named in the preset's settings; an empty string
        // is passed when none is named.
        const std::string* identifier = settings["compositionIdentifier"].getString();
        mContext.applyCompParams(params, identifier ? *identifier : std::string());
    }
    if (mContext.applySettingsDict) mContext.applySettingsDict(settings);
    // These steps follow the kind of item, not the record: a user preset saved from the same
    // picture comes with Builtin::None and leaves the mode alone.
    if (which == Builtin::Zoomed && mContext.setMode) mContext.setMode(2);
    if (which == Builtin::SharedMedia) {
        if (mContext.setMode) mContext.setMode(0);
        const std::string* movie = record["CompParams"]["moviePath"].getString();
        if (movie && mContext.noteRecentDocument) mContext.noteRecentDocument(*movie);
    }
    // The selection changed above, but the menus still show the old marks until this call.
    checkSelectedOption();
}

void PresetsController::setCurrentPresetName(const std::string& name) {
    assert(mContext.mainLoop->isCurrent());
    // By index, with the item copied: choosing may change the menu's marks.
    for (std::size_t i = 0; i < mPresetsMenu.items.size(); ++i) {
        const MenuItem& item = mPresetsMenu.items[i];
        // The titles are compared exactly, and an unknown name does nothing. The loop goes on
        // after a match, so it relies on the titles being distinct, which uniqueName sees to for
        // presets saved or renamed here.
        if (item.separator || item.title != name || !item.action) continue;
        const MenuItem chosen = item;
        chosen.action(chosen);
    }
}

void PresetsController::presetModified(bool modified) {
    // Posted even from the main loop, so the flag changes after the current event. If the
    // controller is gone by then, the weak reference to mAlive no longer locks and nothing
    // happens.
    mContext.mainLoop->post([alive = std::weak_ptr<int>(mAlive), this, modified] {
        if (alive.lock()) presetModifiedOnMain(modified);
    });
}

void PresetsController::presetModifiedOnMain(bool modified) {
    // Compared before the flag is overwritten: the marks are refreshed on each call, the defaults
    // written just when the flag has changed.
    const bool changed = modified != mPresetModified;
    mPresetModified = modified;
    checkSelectedOption();
    if (changed) savePresetInfo();
}

void PresetsController::saveSelectedPresetName(const std::string& name) {
    // Stores the modified flag as it stands, so a caller that wants it cleared does that first, as
    // presetChosen does.
    mSelectedOption = name;
    savePresetInfo();
}

void PresetsController::savePresetInfo() {
    // With nothing selected the stored pair is left as it was, not erased.
    if (!mSelectedOption) return;
    mContext.defaults->setObject(kSelectedPresetKey, Value(Array{Value(*mSelectedOption), Value(mPresetModified)}));
}

void PresetsController::readPresetInfo() {
    // Reset first, so a missing or too short array means no selection. If the stored name is not a
    // string, nothing is selected either.
    mSelectedOption.reset();
    mPresetModified = false;
    const std::optional<Array> info = mContext.defaults->arrayForKey(kSelectedPresetKey);
    if (!info || info->size() < 2) return;
    mPresetModified = (*info)[1].toBool();
    if (const std::string* name = (*info)[0].getString()) mSelectedOption = *name;
}

void PresetsController::checkSelectedOption() {
    // The corner menu is left out because it holds no presets.
    checkSelectedOptionForMenu(*mContext.statusbarPopupMenu);
    checkSelectedOptionForMenu(mPresetsMenu);
}

void PresetsController::checkSelectedOptionForMenu(Menu& menu) {
    // Without a selection the marks stay as they are; they are not cleared.
    if (!mSelectedOption) return;
    for (MenuItem& item : menu.items) {
        // The tag keeps the marks to preset items: the camera, save and manage entries share these
        // menus. A selected preset shows On, or Mixed once it was modified.
        if (item.tag != kPresetItemTag) continue;
        if (item.title != *mSelectedOption)
            item.state = MenuItemState::Off;
        else
            item.state = mPresetModified ? MenuItemState::Mixed : MenuItemState::On;
    }
}

std::string PresetsController::uniqueName(const std::string& name) const {
    const auto taken = [this](const std::string& candidate) {
        return std::find(mAllPresetNames.begin(), mAllPresetNames.end(), candidate) != mAllPresetNames.end();
    };
    if (!taken(name)) return name;
    // Counts from 2 until a name is free: if "Sepia" and "Sepia 2" are taken, the result is "Sepia
    // 3". The list of names is finite, so the loop ends.
    for (int n = 2;; ++n) {
        std::string candidate = foundation::format("%@ %d", name, n);
        if (!taken(candidate)) return candidate;
    }
}

void PresetsController::storeUserPresets(Array presets) {
    // The callers rebuild the menus right after this, and that reads the presets back from the
    // defaults; just the write to the file is put off.
    mContext.defaults->setObject(kUserPresetsKey, Value(std::move(presets)));
    // Written after the current event, which may change more defaults.
    foundation::UserDefaults* defaults = mContext.defaults;
    mContext.mainLoop->post([alive = std::weak_ptr<int>(mAlive), defaults] {
        if (alive.lock() && !defaults->synchronize())
            KestromErrorLog("cannot write the presets to the defaults file %@: they stay pending for the next write",
                            defaults->filePath());
    });
}

void PresetsController::showSavePreset() {
    if (!mSheets) return;
    if (mContext.openButton) mContext.openButton();
    mSheets->showSaveSheet();
}

void PresetsController::addPresetOkay() {
    if (!mSheets) return;
    const std::string text = mSheets->newPresetName();
    // An empty name saves nothing, but the sheet is closed all the same.
    if (!text.empty()) {
        Array presets = getCurrentUsersPresets();
        const std::string name = uniqueName(text);
        Dictionary preset{{"Settings", mContext.currentSettings ? mContext.currentSettings() : Value(Dictionary{})},
                          {"Name", Value(name)}};
        // Left out when there are none, since presetChosen takes a missing entry to mean there are
        // no parameters to apply.
        if (Value params = mContext.currentCompParams ? mContext.currentCompParams() : Value(); !params.isNull())
            preset["CompParams"] = std::move(params);
        presets.push_back(Value(std::move(preset)));
        storeUserPresets(std::move(presets));
        saveSelectedPresetName(name);
        // Runs after the rebuild below, as it is posted. The name was stored with the old flag, so
        // a preset saved from modified settings can show Mixed until this clears the flag and sets
        // the marks again.
        presetModified(false);
        setupPresetMenu();
    }
    mSheets->endSaveSheet();
}

void PresetsController::addPresetCancel() {
    if (mSheets) mSheets->endSaveSheet();
}

void PresetsController::managePresets() {
    if (!mSheets) return;
    if (mContext.openButton) mContext.openButton();
    // Loaded before the sheet appears, so the rows match the presets stored at that moment.
    refreshPresetsTable();
    mSheets->showManageSheet();
}

void PresetsController::refreshPresetsTable() {
    // A copy of the stored array in the same order, so a row number is also an index into the
    // stored presets. clearPreset depends on that.
    mPresetsTable = getCurrentUsersPresets();
    if (mSheets) mSheets->reloadPresetsTable();
}

std::string PresetsController::presetNameAtRow(std::size_t row) const {
    // A row past the end, like a record without a name, gives an empty string.
    if (row >= mPresetsTable.size()) return {};
    const std::string* name = nameOf(mPresetsTable[row]);
    return name ? *name : std::string();
}

void PresetsController::renamePresetAtRow(std::size_t row, const std::string& text) {
    if (text.empty()) return;
    if (row < mPresetsTable.size()) {
        // Changed in a copy and put back when the record is a dictionary; the whole table is then
        // stored as the user presets. A name already in use gets a number.
        Value renamed = mPresetsTable[row];
        if (Dictionary* fields = renamed.getDictionary()) {
            (*fields)["Name"] = Value(uniqueName(text));
            mPresetsTable[row] = std::move(renamed);
            storeUserPresets(mPresetsTable);
            setupPresetMenu();
        }
    }
    // Also reached when nothing was renamed, so that the sheet shows the stored names again
    // instead of the typed text.
    refreshPresetsTable();
}

void PresetsController::clearPreset() {
    if (!mSheets) return;
    std::vector<std::size_t> rows = mSheets->selectedPresetRows();
    if (rows.empty()) return;
    Array presets = getCurrentUsersPresets();
    // The rows' positions: the table is a copy of the stored array, so a
    // row's record is the stored one at its index; equal records elsewhere
    // stay.
    std::sort(rows.begin(), rows.end());
    // Needs the sorted order. A row given twice could otherwise also take an equal record that
    // moves up into its place.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // From the last row to the first, so that an erasure does not shift the rows still to come:
    // for rows 1 and 3, 3 goes first and 1 keeps its place. A row whose stored record no longer
    // equals the one in the table is left alone.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        if (*row < presets.size() && *row < mPresetsTable.size() && presets[*row] == mPresetsTable[*row])
            presets.erase(presets.begin() + std::ptrdiff_t(*row));
    storeUserPresets(std::move(presets));
    setupPresetMenu();
    // The table still holds the erased records up to here; reloading it makes rows and stored
    // indexes agree again.
    refreshPresetsTable();
}

void PresetsController::manageCustomOkay() {
    if (mSheets) mSheets->endManageSheet();
    setupPresetMenu();
    checkSelectedOption();
}

}  // namespace ui
