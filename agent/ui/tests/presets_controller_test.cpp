// Presets on fakes: the three menus per edition, the built-in records, the
// marks and "SelectedPreset", choosing, and the save, rename and delete
// sheets' effect on "UserPresets".
#include "ui/AppControllerPresets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UiFixture.h"
#include "ui/MainMenus.h"

namespace {

using controller::Menu;
using controller::MenuItem;
using controller::MenuItemState;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using ui::PresetsController;

constexpr char kMovie[] = "/bundle/Resources/Cat.mov";

const std::vector<std::string> kAllBuiltins = {"Standard",     "Brighter",     "Sepia",  "Enhanced", "Black & White",
                                               "Crazy Colors", "Night Vision", "Zoomed", "Bored Cat"};

// The sheets as the user left them: the name typed, the rows selected.
class FakeSheets final : public ui::PresetSheetsView {
public:
    std::string name;
    std::vector<std::size_t> selected;
    std::vector<std::string> calls;

    void showSaveSheet() override { calls.push_back("showSaveSheet"); }
    std::string newPresetName() const override { return name; }
    void showManageSheet() override { calls.push_back("showManageSheet"); }
    void reloadPresetsTable() override { calls.push_back("reload"); }
    std::vector<std::size_t> selectedPresetRows() const override { return selected; }
    void endSaveSheet() override { calls.push_back("endSaveSheet"); }
    void endManageSheet() override { calls.push_back("endManageSheet"); }
};

class PresetsTest : public uitest::UiTest {
protected:
    PresetsTest() {
        // The root composition's inputs; it has no "UIX", "UIY", "UIZ".
        mInputs = Dictionary{{"exposure", Value(0.5f)},           {"gamma", Value(0.5f)},
                             {"Saturation", Value(0.5f)},         {"sharplevel", Value(0.5f)},
                             {"contrast", Value(0.5f)},           {"Scale", Value(1.0f)},
                             {"compositionIdentifier", Value("")}};
        mNormal = Value(mInputs);
        ui::PresetMenuItems::Context items;
        items.defaults = mDefaults.get();
        items.forZandoro = [this] { return mZandoro; };
        items.forFenno = [this] { return mFenno; };
        items.cornerMenu = [this] { return &mCorner; };
        items.statusbarPopupMenu = [this] { return &mStatus; };
        items.minimised = [this] { return mMinimised; };
        mItems = std::make_unique<ui::PresetMenuItems>(std::move(items));
    }

    PresetsController& presets() {
        if (mPresets) return *mPresets;
        PresetsController::Context c;
        c.defaults = mDefaults.get();
        c.mainLoop = &mLoop;
        c.forZandoro = [this] { return mZandoro; };
        c.forFenno = [this] { return mFenno; };
        c.normalSettings = [this] { return mNormal; };
        c.sampleMoviePath = [this] { return mMovie; };
        c.cameraMenu = [] { return ui::presetsTemplateMenu({}); };
        c.statusbarPopupMenu = &mStatus;
        c.cornerMenu = &mCorner;
        c.menuItems = mItems.get();
        c.currentSettings = [this] { return Value(mInputs); };
        // As the settings persistence applies: keys the composition lacks are skipped.
        c.applySettingsDict = [this](const Value& settings) {
            mCalls.push_back("applySettingsDict");
            for (const auto& [key, value] : *settings.getDictionary())
                if (mInputs.count(key)) mInputs[key] = value;
        };
        c.applyCompParams = [this](const Value& params, const std::string& id) {
            mCalls.push_back("applyCompParams " + id);
            mCompParams[id] = params;
        };
        c.currentCompParams = [this] { return mCurrentCompParams; };
        c.setMode = [this](int pane) { mCalls.push_back("setMode " + std::to_string(pane)); };
        c.openButton = [this] { mCalls.push_back("openButton"); };
        c.noteRecentDocument = [this](const std::string& path) { mCalls.push_back("recent " + path); };
        mPresets = std::make_unique<PresetsController>(std::move(c));
        mPresets->setSheetsView(&mSheets);
        return *mPresets;
    }

    static std::vector<std::string> titles(const Menu& menu) {
        std::vector<std::string> t;
        for (const MenuItem& item : menu.items) t.push_back(item.separator ? "-" : item.title);
        return t;
    }
    static std::vector<std::string> titlesTagged(const Menu& menu, int tag) {
        std::vector<std::string> t;
        for (const MenuItem& item : menu.items)
            if (item.tag == tag) t.push_back(item.title);
        return t;
    }
    // Each preset item's mark, by title.
    static std::vector<std::pair<std::string, MenuItemState>> marks(const Menu& menu) {
        std::vector<std::pair<std::string, MenuItemState>> m;
        for (const MenuItem& item : menu.items)
            if (item.tag == PresetsController::kPresetItemTag && item.state != MenuItemState::Off)
                m.emplace_back(item.title, item.state);
        return m;
    }
    static const MenuItem* itemTitled(const Menu& menu, const std::string& title) {
        for (const MenuItem& item : menu.items)
            if (item.title == title) return &item;
        return nullptr;
    }
    void choose(const std::string& title) {
        const MenuItem* item = itemTitled(presets().presetsMenu(), title);
        ASSERT_TRUE(item && item->action) << title;
        const MenuItem picked = *item;
        picked.action(picked);
    }
    std::vector<std::string> userPresetNames() const {
        std::vector<std::string> names;
        for (const Value& record : mDefaults->arrayForKey("UserPresets").value_or(Array{}))
            names.push_back(record["Name"].getString() ? *record["Name"].getString() : "<none>");
        return names;
    }
    Value selectedPreset() const { return mDefaults->objectForKey("SelectedPreset"); }
    static Value selection(const std::string& name, bool modified) { return Value(Array{Value(name), Value(modified)}); }
    void saveAs(const std::string& name) {
        mSheets.name = name;
        presets().addPresetOkay();
        advance(foundation::Duration::zero());
    }

    Dictionary mInputs;
    Value mNormal;
    std::optional<std::string> mMovie = std::string(kMovie);
    Value mCurrentCompParams = Value(Dictionary{});
    Dictionary mCompParams;
    std::vector<std::string> mCalls;
    FakeSheets mSheets;
    Menu mCorner;
    Menu mStatus;
    bool mZandoro = false;
    bool mFenno = false;
    bool mMinimised = true;
    std::unique_ptr<ui::PresetMenuItems> mItems;
    std::unique_ptr<PresetsController> mPresets;
};

TEST_F(PresetsTest, TheThreeMenusOfAFirstStart) {
    presets().setupPresetMenu();
    std::vector<std::string> popup = {"-"};
    popup.insert(popup.end(), kAllBuiltins.begin(), kAllBuiltins.end());
    popup.insert(popup.end(), {"-", "Save Preset...", "Manage Presets..."});
    EXPECT_EQ(titles(presets().presetsMenu()), popup);
    EXPECT_FALSE(itemTitled(presets().presetsMenu(), "Manage Presets...")->enabled) << "no user presets yet";
    EXPECT_TRUE(itemTitled(presets().presetsMenu(), "Save Preset...")->enabled);
    EXPECT_EQ(titlesTagged(presets().presetsMenu(), 4242), kAllBuiltins);

    std::vector<std::string> status = {"About Lumivo", "Show Lumivo", "-"};
    status.insert(status.end(), kAllBuiltins.begin(), kAllBuiltins.end());
    status.insert(status.end(), {"-", "Save Preset...", "Manage Presets...", "-", "Camera", "Hide Automatically",
                                 "Lumivo Help"});
    EXPECT_EQ(titles(mStatus), status);
    EXPECT_EQ(mStatus.items[1].tag, 42422);
    EXPECT_FALSE(mStatus.itemWithTag(5678)->enabled);
    EXPECT_EQ(titlesTagged(mStatus, 4242), kAllBuiltins);

    EXPECT_EQ(titles(mCorner), (std::vector<std::string>{"About Lumivo", "Camera", "Hide Automatically", "Lumivo Help"}))
        << "the corner menu shows no presets";
    EXPECT_EQ(mCorner.itemWithTag(8848), nullptr);
}

TEST_F(PresetsTest, EachEditionOffersItsBuiltinPresets) {
    struct Case {
        bool zandoro, fenno;
        std::vector<std::string> names;
        const char* about;
    };
    const Case cases[] = {
        {false, false, kAllBuiltins, "About Lumivo"},
        {true, false, {"Standard", "Brighter", "Sepia", "Enhanced"}, "About Zandoro Studio..."},
        {false, true, {"Normal"}, "About Fennora\u00ae..."},
        {true, true, {"Standard", "Brighter", "Sepia", "Enhanced"}, "About Zandoro Studio..."},
    };
    for (const Case& c : cases) {
        mZandoro = c.zandoro;
        mFenno = c.fenno;
        presets().setupPresetMenu();
        EXPECT_EQ(titlesTagged(presets().presetsMenu(), 4242), c.names) << c.zandoro << c.fenno;
        EXPECT_EQ(titlesTagged(mStatus, 4242), c.names) << c.zandoro << c.fenno;
        EXPECT_EQ(presets().allPresetNames(), c.names);
        EXPECT_EQ(mStatus.items[0].title, c.about);
        EXPECT_EQ(mCorner.items[0].title, c.about);
    }
}

TEST_F(PresetsTest, UserPresetsFollowTheBuiltinOnesAfterASeparator) {
    mDefaults->setObject("UserPresets",
                         Value(Array{Value(Dictionary{{"Name", Value("Mine")}, {"Settings", Value(Dictionary{})}}),
                                     Value(Dictionary{{"Settings", Value(Dictionary{})}}),
                                     Value(Dictionary{{"Name", Value("Yours")}, {"Settings", Value(Dictionary{})}})}));
    mZandoro = true;
    presets().setupPresetMenu();
    EXPECT_EQ(titles(presets().presetsMenu()),
              (std::vector<std::string>{"-", "Standard", "Brighter", "Sepia", "Enhanced", "-", "Mine", "Yours", "-",
                                        "Save Preset...", "Manage Presets..."}))
        << "a record without a name gets no item";
    EXPECT_TRUE(itemTitled(presets().presetsMenu(), "Manage Presets...")->enabled);
    EXPECT_TRUE(mStatus.itemWithTag(5678)->enabled);
    EXPECT_EQ(titles(mStatus),
              (std::vector<std::string>{"About Zandoro Studio...", "Show Lumivo", "-", "Standard", "Brighter", "Sepia",
                                        "Enhanced", "-", "Mine", "Yours", "-", "Save Preset...", "Manage Presets...",
                                        "-", "Camera", "Hide Automatically", "Lumivo Help"}));
    EXPECT_EQ(presets().allPresetNames(),
              (std::vector<std::string>{"Standard", "Brighter", "Sepia", "Enhanced", "Mine", "Yours"}));
}

TEST_F(PresetsTest, TheBuiltinRecordsAreTheNormalSettingsWithTheirOwnEntries) {
    const Array records = presets().getAllDefaultPresets();
    ASSERT_EQ(records.size(), 9u);
    struct Case {
        const char* name;
        Dictionary entries;
    };
    const Case cases[] = {
        {"Standard", {}},
        {"Brighter", {{"exposure", Value(0.55f)}, {"gamma", Value(0.35f)}}},
        {"Sepia", {{"compositionIdentifier", Value("/sepia")}}},
        {"Enhanced",
         {{"exposure", Value(0.3f)}, {"Saturation", Value(0.3f)}, {"gamma", Value(0.4f)}, {"sharplevel", Value(0.0f)}}},
        {"Black & White", {{"compositionIdentifier", Value("/blackandwhite")}}},
        {"Crazy Colors", {{"compositionIdentifier", Value("Crazy Colors.qtz")}}},
        {"Night Vision", {{"compositionIdentifier", Value("Night Vision.qtz")}}},
        {"Zoomed", {{"Scale", Value(3.7735848f)}, {"UIX", Value(-69.0f)}, {"UIY", Value(-69.0f)}, {"UIZ", Value(53.0f)}}},
        {"Bored Cat", {{"compositionIdentifier", Value("Share Media.qtz")}}},
    };
    for (std::size_t i = 0; i < 9; ++i) {
        Dictionary expected = mInputs;
        for (const auto& [key, value] : cases[i].entries) expected[key] = value;
        EXPECT_EQ(records[i]["Name"], Value(cases[i].name));
        EXPECT_EQ(records[i]["Settings"], Value(expected)) << cases[i].name;
        if (i != 8) {
            EXPECT_TRUE(records[i]["CompParams"].isNull()) << cases[i].name;
        }
    }
    EXPECT_EQ(records[8]["CompParams"], Value(Dictionary{{"moviePath", Value(kMovie)}}));
    // Single-precision numbers, as the composition's inputs hold them.
    EXPECT_EQ(records[1]["Settings"]["exposure"].toReal(), double(0.55f));

    mMovie.reset();
    const Array withoutMovie = presets().getAllDefaultPresets();
    EXPECT_TRUE(withoutMovie[8]["CompParams"].isNull()) << "no movie: no parameters naming one";
    EXPECT_EQ(withoutMovie[8]["Settings"]["compositionIdentifier"], Value("Share Media.qtz"));
}

TEST_F(PresetsTest, ChoosingBrighterAppliesItThenAnyChangeMixesTheMark) {
    presets().setupPresetMenu();
    mInputs["contrast"] = Value(0.9f);  // the user moved it before choosing
    choose("Brighter");
    EXPECT_EQ(mInputs["exposure"], Value(0.55f));
    EXPECT_EQ(mInputs["gamma"], Value(0.35f));
    EXPECT_EQ(mInputs["contrast"], Value(0.5f)) << "every other input back at its normal value";
    EXPECT_EQ(mCalls, std::vector<std::string>{"applySettingsDict"}) << "no parameters, no pane switch";
    EXPECT_EQ(selectedPreset(), selection("Brighter", false));
    EXPECT_EQ(presets().currentPresetName(), std::optional<std::string>("Brighter"));
    using Marks = std::vector<std::pair<std::string, MenuItemState>>;
    EXPECT_EQ(marks(presets().presetsMenu()), (Marks{{"Brighter", MenuItemState::On}}));
    EXPECT_EQ(marks(mStatus), (Marks{{"Brighter", MenuItemState::On}}));

    // An adjustment moved on another thread: the mark waits for the main loop.
    std::thread([this] { presets().presetModified(true); }).join();
    EXPECT_EQ(marks(mStatus), (Marks{{"Brighter", MenuItemState::On}}));
    advance(foundation::Duration::zero());
    EXPECT_EQ(marks(presets().presetsMenu()), (Marks{{"Brighter", MenuItemState::Mixed}}));
    EXPECT_EQ(marks(mStatus), (Marks{{"Brighter", MenuItemState::Mixed}}));
    EXPECT_EQ(selectedPreset(), selection("Brighter", true));

    // Choosing again clears the mark.
    choose("Brighter");
    EXPECT_EQ(marks(mStatus), (Marks{{"Brighter", MenuItemState::On}}));
    EXPECT_EQ(selectedPreset(), selection("Brighter", false));
}

TEST_F(PresetsTest, OnlyTheBuiltinZoomedAndBoredCatSwitchPanes) {
    presets().setupPresetMenu();
    choose("Zoomed");
    EXPECT_EQ(mCalls, (std::vector<std::string>{"applySettingsDict", "setMode 2"}));
    EXPECT_EQ(mInputs["Scale"], Value(3.7735848f));
    EXPECT_EQ(mInputs.count("UIX"), 0u) << "inputs the composition lacks are skipped";

    // A user preset saved while Zoomed was chosen, and one named like it.
    saveAs("Zoomed");
    mDefaults->setObject("UserPresets", Value(Array{Value(Dictionary{{"Name", Value("Zoomed")},
                                                                     {"Settings", Value(mInputs)}}),
                                                    mDefaults->arrayForKey("UserPresets")->front()}));
    presets().setupPresetMenu();
    mCalls.clear();
    const Menu& menu = presets().presetsMenu();
    for (const MenuItem& item : menu.items) {
        if (item.tag != 4242 || &item == itemTitled(menu, "Zoomed")) continue;
        if (item.title == "Zoomed" || item.title == "Zoomed 2") item.action(item);
    }
    EXPECT_EQ(std::count(mCalls.begin(), mCalls.end(), "applySettingsDict"), 2);
    EXPECT_EQ(std::count_if(mCalls.begin(), mCalls.end(), [](const std::string& c) { return c.starts_with("setMode"); }),
              0)
        << "user presets switch no pane, whatever their names";

    mCalls.clear();
    choose("Bored Cat");
    EXPECT_EQ(mCalls, (std::vector<std::string>{"applyCompParams Share Media.qtz", "applySettingsDict", "setMode 0",
                                                std::string("recent ") + kMovie}))
        << "the movie's parameters are in place before the effect loads";
    EXPECT_EQ(mCompParams["Share Media.qtz"], Value(Dictionary{{"moviePath", Value(kMovie)}}));
}

TEST_F(PresetsTest, SavedNamesAreUniqueAmongAllPresets) {
    presets().setupPresetMenu();
    saveAs("Standard");
    saveAs("Standard");
    saveAs("Mine");
    saveAs("Mine");
    EXPECT_EQ(userPresetNames(), (std::vector<std::string>{"Standard 2", "Standard 3", "Mine", "Mine 2"}));
    EXPECT_EQ(titlesTagged(mStatus, 4242).back(), "Mine 2");
    EXPECT_EQ(presets().uniqueName("Standard"), "Standard 4");
    EXPECT_EQ(presets().uniqueName("Standard 2"), "Standard 2 2") << "appended to the name asked for";
    EXPECT_EQ(presets().uniqueName("Brand new"), "Brand new");
}

TEST_F(PresetsTest, SavingStoresThePictureAndSelectsIt) {
    presets().setupPresetMenu();
    choose("Brighter");
    presets().presetModified(true);
    advance(foundation::Duration::zero());
    mInputs["contrast"] = Value(0.8f);
    mCurrentCompParams = Value(Dictionary{{"inputColor", Value("R=1 G=0 B=0 A=1")}});
    saveAs("Evening");
    const Array stored = *mDefaults->arrayForKey("UserPresets");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], Value(Dictionary{{"Name", Value("Evening")},
                                          {"Settings", Value(mInputs)},
                                          {"CompParams", mCurrentCompParams}}));
    EXPECT_EQ(selectedPreset(), selection("Evening", false));
    EXPECT_EQ(marks(presets().presetsMenu()),
              (std::vector<std::pair<std::string, MenuItemState>>{{"Evening", MenuItemState::On}}));
    EXPECT_EQ(mSheets.calls.back(), "endSaveSheet");

    // No parameters panel values: no "CompParams".
    mCurrentCompParams = Value();
    saveAs("Plain");
    EXPECT_TRUE((*mDefaults->arrayForKey("UserPresets"))[1]["CompParams"].isNull());
}

TEST_F(PresetsTest, AnEmptyNameOnlyEndsTheSaveSheet) {
    presets().setupPresetMenu();
    presets().showSavePreset();
    EXPECT_EQ(mCalls, std::vector<std::string>{"openButton"});
    saveAs("");
    EXPECT_FALSE(mDefaults->hasKey("UserPresets"));
    EXPECT_FALSE(mDefaults->hasKey("SelectedPreset"));
    EXPECT_EQ(mSheets.calls, (std::vector<std::string>{"showSaveSheet", "endSaveSheet"}));
}

class PresetsManageTest : public PresetsTest {
protected:
    void SetUp() override {
        presets().setupPresetMenu();
        saveAs("Mine");
        saveAs("Yours");
        presets().managePresets();
        mSheets.calls.clear();
    }
};

TEST_F(PresetsManageTest, RenamingKeepsNamesUniqueAndTheSelectionAsItIs) {
    ASSERT_EQ(presets().numberOfPresetRows(), 2u);
    EXPECT_EQ(presets().presetNameAtRow(1), "Yours");
    presets().renamePresetAtRow(0, "Mine");
    EXPECT_EQ(userPresetNames(), (std::vector<std::string>{"Mine 2", "Yours"})) << "its own name counts too";
    EXPECT_EQ(presets().presetNameAtRow(0), "Mine 2");
    presets().renamePresetAtRow(1, "Ours");
    EXPECT_EQ(userPresetNames(), (std::vector<std::string>{"Mine 2", "Ours"}));
    EXPECT_EQ(titlesTagged(presets().presetsMenu(), 4242).back(), "Ours") << "the menus were rebuilt";
    EXPECT_EQ(mSheets.calls, (std::vector<std::string>{"reload", "reload"}));
    presets().renamePresetAtRow(1, "");
    EXPECT_EQ(userPresetNames(), (std::vector<std::string>{"Mine 2", "Ours"}));
    EXPECT_EQ(mSheets.calls.size(), 2u) << "an empty name is ignored";

    // "Yours" was selected: the renamed preset no longer carries its mark.
    EXPECT_EQ(selectedPreset(), selection("Yours", false));
    EXPECT_TRUE(marks(presets().presetsMenu()).empty());
}

TEST_F(PresetsManageTest, DeletingRemovesTheSelectedRowsOnly) {
    presets().clearPreset();
    EXPECT_EQ(userPresetNames(), (std::vector<std::string>{"Mine", "Yours"})) << "no row selected";

    // Two equal records: deleting one leaves the other.
    Array three = *mDefaults->arrayForKey("UserPresets");
    three.push_back(three[1]);
    mDefaults->setObject("UserPresets", Value(three));
    presets().managePresets();
    mSheets.selected = {2};
    presets().clearPreset();
    EXPECT_EQ(userPresetNames(), (std::vector<std::string>{"Mine", "Yours"}));

    mSheets.selected = {0, 1};
    presets().clearPreset();
    EXPECT_TRUE(userPresetNames().empty());
    EXPECT_EQ(presets().numberOfPresetRows(), 0u);
    EXPECT_EQ(titlesTagged(presets().presetsMenu(), 4242), kAllBuiltins);
    EXPECT_FALSE(itemTitled(presets().presetsMenu(), "Manage Presets...")->enabled);
    EXPECT_EQ(selectedPreset(), selection("Yours", false)) << "the selection names a preset that is gone";
    EXPECT_TRUE(marks(mStatus).empty());

    presets().manageCustomOkay();
    EXPECT_EQ(mSheets.calls.back(), "endManageSheet");
}

TEST_F(PresetsTest, TheStoredSelectionAndMarkSurviveARestart) {
    mDefaults->setObject("SelectedPreset", selection("Sepia", true));
    presets().setupPresetMenu();
    EXPECT_EQ(marks(mStatus), (std::vector<std::pair<std::string, MenuItemState>>{{"Sepia", MenuItemState::Mixed}}));
    EXPECT_TRUE(presets().presetIsModified());
    EXPECT_EQ(presets().currentPresetName(), std::optional<std::string>("Sepia"));

    for (const Value& shortOne : {Value(Array{Value("Sepia")}), Value(Array{})}) {
        mDefaults->setObject("SelectedPreset", shortOne);
        presets().setupPresetMenu();
        EXPECT_TRUE(marks(mStatus).empty());
        EXPECT_EQ(presets().currentPresetName(), std::nullopt);
    }
}

TEST_F(PresetsTest, ChoosingByNameRunsTheItemsOfThatTitle) {
    presets().setupPresetMenu();
    presets().setCurrentPresetName("Nothing like it");
    EXPECT_TRUE(mCalls.empty());
    EXPECT_FALSE(mDefaults->hasKey("SelectedPreset"));

    presets().setCurrentPresetName("Zoomed");
    EXPECT_EQ(mCalls, (std::vector<std::string>{"applySettingsDict", "setMode 2"}));
    EXPECT_EQ(presets().currentPresetName(), std::optional<std::string>("Zoomed"));
    EXPECT_EQ(mInputs["Scale"], Value(3.7735848f));
}

TEST_F(PresetsTest, ARebuildKeepsTheCameraListAndTheShowItemsTitle) {
    presets().setupPresetMenu();
    for (Menu* menu : {&mStatus, &mCorner}) {
        MenuItem* camera = menu->itemWithTag(1234);
        camera->submenu = std::make_unique<Menu>();
        camera->submenu->addItem(MenuItem("Test Camera", 0));
    }
    mMinimised = false;
    saveAs("Mine");
    for (Menu* menu : {&mStatus, &mCorner}) {
        const MenuItem* camera = menu->itemWithTag(1234);
        ASSERT_TRUE(camera && camera->submenu);
        EXPECT_EQ(titles(*camera->submenu), std::vector<std::string>{"Test Camera"});
    }
    EXPECT_EQ(mStatus.itemWithTag(42422)->title, "Hide Lumivo") << "the window shows: the item hides it";
}

}  // namespace
