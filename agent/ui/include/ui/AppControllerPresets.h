// Presets: named sets of picture settings (the root composition's inputs
// and, where it matters, the effect's parameters), built in per edition or
// saved by the user in "UserPresets", picked from the presets pop-up and the
// menu-bar item's menu; the selected one and whether the user changed the
// picture since ("SelectedPreset") show as a check or a mixed mark. Also the
// items the controller adds to or retitles in the corner and status menus:
// the edition's About title, "Use Remote", the debug items and the Show/Hide
// item.
//
// Thread rules: main thread only, except PresetsController::presetModified
// (any thread). Owner: the settings window's controller; it must outlive
// the menus it puts items into (their actions call it).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppController.h"
#include "engine/MenuModel.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "ui/SettingsWindowController.h"

namespace ui {

class PresetMenuItems {
public:
    static constexpr int kAboutItemTag = 852;
    static constexpr int kUseRemoteItemTag = 7164;
    // The window's auto-hide item and the controller's debug-log item.
    static constexpr int kAutoHideItemTag = ui::kAutoHideItemTag;
    static constexpr int kDebugLogItemTag = AppController::kDebugLogItemTag;
    static constexpr int kShowHideItemTag = 42422;

    struct Context {
        foundation::UserDefaults* defaults = nullptr;
        std::function<bool()> forZandoro;
        std::function<bool()> forFenno;
        // The two menus "Use Remote" is kept up to date in.
        std::function<controller::Menu*()> cornerMenu;
        std::function<controller::Menu*()> statusbarPopupMenu;
        // Starts or stops the remote to follow "UseRemote".
        std::function<void()> remotePrefChanged;
        // "Enable Debug Log": toggles "LogToFile" and the logger's file output.
        std::function<void()> debugLogMenuItem;
        // "Quit Lumivo".
        std::function<void()> quit;
        // The window is minimised into the menu-bar item.
        std::function<bool()> minimised;
    };

    explicit PresetMenuItems(Context context);

    // The About item's title for the edition (Zandoro tested first); the
    // standard edition keeps its title.
    void fixAbout(controller::Menu& menu) const;
    // "Use Remote" just after the auto-hide item (at the top without one),
    // once per menu; then its check mark.
    void addRemoteItemToMenu(controller::Menu& menu);
    void updateUseRemoteMenu();
    void updateUseRemoteMenuInMenu(controller::MenuItem& item) const;
    // The "Use Remote" action: flips "UseRemote" and follows it.
    void changeUseRemoteMenu();
    // A separator, "Enable Debug Log" and "Quit Lumivo" at the end, once
    // per menu.
    void addDebugItemsToMenu(controller::Menu& menu);
    // The Show/Hide item of the status menu: "Show Lumivo" while the window
    // is minimised into the menu-bar item, else "Hide Lumivo".
    void switchShowHideMenu();

private:
    bool useRemote() const;

    Context mContext;
};

// What the save and manage sheets call back (main thread).
class PresetSheetsDelegate {
public:
    virtual ~PresetSheetsDelegate() = default;
    // The save sheet's buttons.
    virtual void addPresetOkay() = 0;
    virtual void addPresetCancel() = 0;
    // The manage sheet's table: its rows, a row's name, a row renamed.
    virtual std::size_t numberOfPresetRows() const = 0;
    virtual std::string presetNameAtRow(std::size_t row) const = 0;
    virtual void renamePresetAtRow(std::size_t row, const std::string& text) = 0;
    // The manage sheet's delete and done buttons.
    virtual void clearPreset() = 0;
    virtual void manageCustomOkay() = 0;
};

// The two sheets on the settings window, as the presets see them.
class PresetSheetsView {
public:
    virtual ~PresetSheetsView() = default;
    virtual void showSaveSheet() = 0;
    // The save sheet's name field.
    virtual std::string newPresetName() const = 0;
    virtual void showManageSheet() = 0;
    // The table reads its rows anew, redraws and has no row selected.
    virtual void reloadPresetsTable() = 0;
    virtual std::vector<std::size_t> selectedPresetRows() const = 0;
    // Ends a sheet: a field still being edited is committed first, then the
    // sheet goes.
    virtual void endSaveSheet() = 0;
    virtual void endManageSheet() = 0;
};

class PresetsController final : public controller::Presets, public PresetSheetsDelegate {
public:
    static constexpr int kPresetItemTag = 4242;
    static constexpr int kShowItemTag = PresetMenuItems::kShowHideItemTag;
    // The two command items of the template that the presets pop-up also
    // shows, and the item up to which the corner menu drops the template's
    // leading items.
    static constexpr int kManagePresetsItemTag = 5678;
    static constexpr int kSavePresetItemTag = 6789;
    static constexpr int kCornerMarkerTag = 8848;

    struct Context {
        foundation::UserDefaults* defaults = nullptr;  // required
        foundation::RunLoop* mainLoop = nullptr;       // required
        std::function<bool()> forZandoro;
        std::function<bool()> forFenno;
        // The settings of the picture the first client saw; the built-in
        // presets are made from them (null: none yet, read as empty).
        std::function<foundation::Value()> normalSettings;
        // The path of the bundle resource "Cat" of type "mov", none when
        // the bundle has no such movie.
        std::function<std::optional<std::string>()> sampleMoviePath;
        // The template menu the status and corner menus are copied from.
        std::function<controller::Menu()> cameraMenu;
        // The menus that get the copies (required).
        controller::Menu* statusbarPopupMenu = nullptr;
        controller::Menu* cornerMenu = nullptr;
        // The corner and status menus' own items (required).
        PresetMenuItems* menuItems = nullptr;
        // Whether a remote was found (empty: none).
        std::function<bool()> foundRemote;
        // The settings operations.
        std::function<foundation::Value()> currentSettings;
        std::function<void(const foundation::Value& settings)> applySettingsDict;
        std::function<void(const foundation::Value& params, const std::string& compositionID)> applyCompParams;
        std::function<foundation::Value()> currentCompParams;
        // Shows a pane of the settings window (0 effects, 2 geometry).
        std::function<void(int pane)> setMode;
        // Brings the window out of the menu-bar item (before a sheet shows).
        std::function<void()> openButton;
        // The status menu's "Show Lumivo" item.
        std::function<void()> showLumivo;
        // Adds a file to the application's recent documents (empty: none kept).
        std::function<void(const std::string& path)> noteRecentDocument;
    };

    explicit PresetsController(Context context);
    PresetsController(const PresetsController&) = delete;
    PresetsController& operator=(const PresetsController&) = delete;

    // The sheets (null: none, the commands then do nothing).
    void setSheetsView(PresetSheetsView* view) { mSheets = view; }

    // The built-in records of the edition, in menu order; also remembers
    // the "Zoomed" and "Bored Cat" records.
    foundation::Array getAllDefaultPresets();
    // "UserPresets", empty when absent.
    foundation::Array getCurrentUsersPresets() const;

    // ---- controller::Presets ----
    // Rebuilds the presets pop-up's, the status and the corner menus.
    void setupPresetMenu() override;
    // Any thread: queued to the main thread without waiting.
    void presetModified(bool modified) override;
    std::optional<std::string> currentPresetName() const override { return mSelectedOption; }
    // Chooses every item of the presets pop-up titled with the name, in
    // menu order; a name no item carries changes nothing.
    void setCurrentPresetName(const std::string& name) override;

    // The menu the presets pop-up shows.
    controller::Menu& presetsMenu() { return mPresetsMenu; }
    bool presetIsModified() const { return mPresetModified; }
    // Every name in the menus, built-in first, in menu order.
    const std::vector<std::string>& allPresetNames() const { return mAllPresetNames; }
    // The name itself when no preset has it, else the name with " 2",
    // " 3", ... appended, the first that none has.
    std::string uniqueName(const std::string& name) const;

    // The commands of the template's items.
    void showSavePreset();
    void managePresets();

    // ---- PresetSheetsDelegate ----
    void addPresetOkay() override;
    void addPresetCancel() override;
    std::size_t numberOfPresetRows() const override { return mPresetsTable.size(); }
    std::string presetNameAtRow(std::size_t row) const override;
    void renamePresetAtRow(std::size_t row, const std::string& text) override;
    void clearPreset() override;
    void manageCustomOkay() override;

private:
    // Which built-in record an item carries, known by the item, not by the
    // record's contents: a user preset may hold the same settings.
    enum class Builtin { None, Zoomed, SharedMedia };

    controller::MenuItem presetItem(const foundation::Value& record, Builtin which);
    void presetChosen(const foundation::Value& record, Builtin which);
    void presetModifiedOnMain(bool modified);
    void saveSelectedPresetName(const std::string& name);
    void savePresetInfo();
    void readPresetInfo();
    void checkSelectedOption();
    void checkSelectedOptionForMenu(controller::Menu& menu);
    void refreshPresetsTable();
    void storeUserPresets(foundation::Array presets);

    Context mContext;
    PresetSheetsView* mSheets = nullptr;
    controller::Menu mPresetsMenu;
    std::optional<std::string> mSelectedOption;
    bool mPresetModified = false;
    std::vector<std::string> mAllPresetNames;
    foundation::Array mPresetsTable;
    // Checked by queued work before it touches the controller.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
