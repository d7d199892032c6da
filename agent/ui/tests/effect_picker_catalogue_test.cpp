// The effect catalogue, its pages and the selection by path.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "PickerFixture.h"
#include "ui/EffectPickerController.h"

namespace {

using pickertest::PickerTest;
using ui::CompositionEntry;

// The keys come out in the order of the entries, so one comparison with an expected list checks
// order, length and content together. Each entry is dereferenced, so a list with null entries must
// not be passed in.
std::vector<std::string> keysOf(const std::vector<CompositionEntry>& entries) {
    std::vector<std::string> keys;
    for (const CompositionEntry& entry : entries) keys.push_back(ui::orderKey(*entry));
    return keys;
}

// Gives the indexes that hold the entry, in rising order, and an empty list when it is absent. No
// entry is dereferenced, so lists with null entries may be searched too.
std::vector<std::size_t> positionsOf(const std::vector<CompositionEntry>& entries, const CompositionEntry& entry) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == entry) positions.push_back(i);
    return positions;
}

// A test fills the repository and the bundle folder first, then makes a picker and asks for its
// catalogue with setupRepositoryEntries. That path goes without doSetup, so these tests run on
// machines without GL as well.
class CatalogueTest : public PickerTest {
protected:
    // Every key of the maker's list but the face effects: built-ins for the
    // identifiers, bundle files for the others (added in reverse so that the
    // order seen is the sort's, not the registration's).
    void addAllEffects() {
        const auto& order = ui::makerOrderList();
        // The face effects are the first eight keys of the list. Walking backwards reaches them
        // last, so stopping eight short of rend() leaves them out: 56 keys give 48 entries.
        for (auto key = order.rbegin(); key != order.rend() - 8; ++key) {
            if (key->starts_with("/"))
                addBuiltIn(*key);
            else
                addBundled(*key);
        }
    }
    void addFaceEffects(const std::string& folder) {
        // The files alone put no face effect into a catalogue. The context must also name their
        // folder and carry a plug-in load that succeeds.
        for (const std::string& name : ui::faceEffectNames()) pickertest::writeFilter(folder + "/" + name + ".qtz", name);
    }
    std::unique_ptr<ui::EffectPickerController> makePicker(ui::EffectPickerController::Context c) {
        auto picker = std::make_unique<ui::EffectPickerController>(std::move(c));
        picker->awakeFromNib();
        return picker;
    }
};

TEST_F(CatalogueTest, MakersEditionWithoutFaceEffectsHas48EntriesInListOrderAndSixPages) {
    addAllEffects();
    auto picker = makePicker(pickerContext());
    // Starts as the opposite of the expected answer, so a call that left the flag untouched would
    // fail the test.
    bool partner = true;
    const auto catalogue = picker->setupRepositoryEntries(&partner);
    EXPECT_FALSE(partner);
    const std::vector<std::string> expected(ui::makerOrderList().begin() + 8, ui::makerOrderList().end());
    EXPECT_EQ(keysOf(catalogue), expected);
    // The context is used as the fixture gives it, and there the face effects fail to load. That
    // costs one log line, while the other 48 entries still arrive.
    EXPECT_EQ(mLog.countPrefix("cannot load the face effects: "), 1u);

    const auto pages = ui::insertNormal(catalogue, picker->normalComp(), false);
    // A page has nine cells, eight effects around one Normal. 48 effects fill six pages, so 48 + 6
    // = 54 entries, with the last Normal at 5 * 9 + 4 = 49.
    EXPECT_EQ(pages.size(), 54u);
    EXPECT_EQ(positionsOf(pages, picker->normalComp()), (std::vector<std::size_t>{4, 13, 22, 31, 40, 49}));
}

TEST_F(CatalogueTest, FaceEffectsThatLoadComeFirstAndMakeSevenPages) {
    addAllEffects();
    const std::string faces = mDir.path() + "/faces";
    addFaceEffects(faces);
    auto c = pickerContext();
    // An empty Result<void> is success. With it and the folder below, the eight face effects join
    // the catalogue, which then equals the whole order list.
    c.loadFaceEffectsPlugIn = [] { return foundation::Result<void>(); };
    c.faceEffectsFolder = faces;
    auto picker = makePicker(std::move(c));
    const auto catalogue = picker->setupRepositoryEntries();
    EXPECT_EQ(keysOf(catalogue), ui::makerOrderList());
    EXPECT_EQ(mLog.countPrefix("cannot load the face effects: "), 0u);

    const auto pages = ui::insertNormal(catalogue, picker->normalComp(), false);
    // 56 effects at eight a page need seven Normals: 56 + 7 = 63, the last at 6 * 9 + 4 = 58.
    EXPECT_EQ(pages.size(), 63u);
    EXPECT_EQ(positionsOf(pages, picker->normalComp()), (std::vector<std::size_t>{4, 13, 22, 31, 40, 49, 58}));
}

TEST_F(CatalogueTest, AFailingPlugInLoadAddsNoFaceEffectEvenWhenTheirFilesExist) {
    addBuiltIn("/sepia");
    const std::string faces = mDir.path() + "/faces";
    addFaceEffects(faces);
    auto c = pickerContext();
    // The folder is filled and named in the context, so the failing load is the one thing that can
    // keep the face effects out. Its message must also end up in the log line.
    c.loadFaceEffectsPlugIn = [] { return foundation::Result<void>(foundation::Error{"no plug-in"}); };
    c.faceEffectsFolder = faces;
    auto picker = makePicker(std::move(c));
    EXPECT_EQ(keysOf(picker->setupRepositoryEntries()), (std::vector<std::string>{"/sepia"}));
    EXPECT_EQ(mLog.count("cannot load the face effects: no plug-in"), 1u);
}

TEST_F(CatalogueTest, ExcludedNonFilterAndUnreadableEntriesAreLeftOutAndUnlistedOnesSortLast) {
    // These four register like any other built-in, so it is the picker that has to drop them by
    // their identifiers.
    for (const char* excluded : {"/exposure adjust", "/flip-flop", "/image resizer", "/color controls"})
        addBuiltIn(excluded);
    addBuiltIn("/unlisted");
    addBuiltIn("/twirl");
    addBuiltIn("/sepia");
    // A built-in that is no image filter.
    const std::string generator = mDir.path() + "/builtin/generator.qtz";
    pickertest::writeFilter(generator, "Generator");
    {
        std::string text;
        std::ifstream in(generator);
        text.assign(std::istreambuf_iterator<char>(in), {});
        // 26 is the length of the protocol name being replaced. Should writeFilter stop writing
        // that name, find returns npos and replace throws, so the test cannot pass on an unchanged
        // file.
        text.replace(text.find("graph.protocol.imageFilter"), 26, "graph.protocol.other");
        std::ofstream(generator) << text;
    }
    // The repository accepts the altered file, which shows that the picker and not the
    // registration sorts out what is no image filter.
    ASSERT_TRUE(mRepository.addComposition("/generator", generator).ok());
    addBundled("Zebra");
    std::ofstream(mResources + "/Compositions/notes.txt") << "not a composition";

    auto picker = makePicker(pickerContext());
    // "/sepia" was added after "/unlisted" and "/twirl" and still comes first, so the order does
    // not depend on when an entry was registered.
    EXPECT_EQ(keysOf(picker->setupRepositoryEntries()),
              (std::vector<std::string>{"/sepia", "/twirl", "Zebra", "/unlisted"}));
}

TEST_F(CatalogueTest, TheCatalogueIsCutToTheLengthOfTheOrderList) {
    mFenno = true;
    // Five entries meet a partner list of three. "/sepia" is added last but must stand at index 0,
    // so the sort has to come before the cut, or a listed effect could be lost.
    for (const char* id : {"/a", "/b", "/c", "/d", "/sepia"}) addBuiltIn(id);
    auto picker = makePicker(pickerContext());
    bool partner = false;
    const auto catalogue = picker->setupRepositoryEntries(&partner);
    EXPECT_TRUE(partner);
    ASSERT_EQ(catalogue.size(), 3u);
    EXPECT_EQ(ui::orderKey(*catalogue[0]), "/sepia");
}

// The partner editions: the three listed keys in their order, or an
// unlisted entry in place of a missing one; "Normal" first.
TEST_F(CatalogueTest, PartnerEditionsShowTheirThreeEffectsAfterNormal) {
    struct Case {
        bool zandoro;
        std::vector<std::string> builtIns;
        std::vector<std::string> bundled;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true, {"/sepia", "/blackandwhite", "/twirl"}, {"Share Media", "Zebra"},
         {"Share Media", "/blackandwhite", "/sepia"}},
        {false, {"/sepia", "/twirl"}, {"Share Media"}, {"Share Media", "/sepia", "/twirl"}},
    };
    for (const Case& test : cases) {
        // Each case gets its own repository, or the built-ins of the first case would show up in
        // the second. It is declared before the picker and so outlives it, as the context keeps a
        // plain pointer to it.
        graph::CompositionRepository repository;
        const std::string folder = mDir.path() + (test.zandoro ? "/z" : "/f");
        for (const std::string& id : test.builtIns) {
            // The identifier begins with a slash, so it also serves as the path separator:
            // "/sepia" gives the file "/z/sepia.qtz" below the test folder and, without its first
            // character, the name "sepia".
            pickertest::writeFilter(folder + id + ".qtz", id.substr(1));
            ASSERT_TRUE(repository.addComposition(id, folder + id + ".qtz").ok());
        }
        // The bundle folder is shared by both cases, unlike the repository, so what the first case
        // put there has to go.
        std::filesystem::remove_all(mResources + "/Compositions");
        for (const std::string& name : test.bundled) addBundled(name);
        mZandoro = test.zandoro;
        mFenno = !test.zandoro;
        auto c = pickerContext();
        c.repository = &repository;
        auto picker = makePicker(std::move(c));
        bool partner = false;
        const auto catalogue = picker->setupRepositoryEntries(&partner);
        EXPECT_TRUE(partner);
        EXPECT_EQ(keysOf(catalogue), test.expected);
        // The partner flag from the catalogue call decides the layout. Normal goes to the front
        // instead of into the middle of a page: 1 + 3 = 4.
        const auto pages = ui::insertNormal(catalogue, picker->normalComp(), partner);
        ASSERT_EQ(pages.size(), 4u);
        EXPECT_EQ(pages[0], picker->normalComp());
    }
}

TEST_F(CatalogueTest, NormalGoesIntoTheMiddleCellOfEveryPageThatReachesIt) {
    struct Case {
        std::size_t entries;
        bool partner;
        std::size_t size;
        std::vector<std::size_t> normals;
    };
    // Normal is put in where an effect would otherwise take a middle cell, not at the end of the
    // list. Five effects give four, Normal, one. Four effects end before cell 4 and get none, and
    // twelve end at index 12, just short of a second Normal at 13. A partner list gets its Normal
    // even when empty.
    const Case cases[] = {
        {56, false, 63, {4, 13, 22, 31, 40, 49, 58}},
        {12, false, 13, {4}},
        {5, false, 6, {4}},
        {4, false, 4, {}},
        {0, false, 0, {}},
        {3, true, 4, {0}},
        {0, true, 1, {0}},
    };
    auto normal = graph::Composition::loadFile(mResources + "/Normal.qtz");
    ASSERT_TRUE(normal.ok()) << normal.message();
    for (const Case& test : cases) {
        // Only the identity of the Normal entry counts: the others stay null.
        const std::vector<CompositionEntry> catalogue(test.entries);
        const auto pages = ui::insertNormal(catalogue, normal.value(), test.partner);
        EXPECT_EQ(pages.size(), test.size) << test.entries;
        EXPECT_EQ(positionsOf(pages, normal.value()), test.normals) << test.entries;
    }
}

TEST(PickerPages, CellsSitOnAnEightyEightBySixtyEightPitchThreeByThreeAPage) {
    struct Case {
        std::size_t position;
        ui::Rect rect;
    };
    // A page is 3 * 88 = 264 wide and is filled row by row. Position 13 is cell 4 of page 1, so
    // column 1 and row 1: x = 264 + 88 = 352 and y = 2 + 68 = 70. The cells are two points smaller
    // than the pitch, which leaves the gaps.
    const Case cases[] = {
        {0, {0, 2, 86, 66}},    {2, {176, 2, 86, 66}},   {4, {88, 70, 86, 66}},
        {8, {176, 138, 86, 66}}, {9, {264, 2, 86, 66}}, {13, {352, 70, 86, 66}},
    };
    for (const Case& test : cases) EXPECT_EQ(ui::cellRect(test.position), test.rect) << test.position;
}

// These tests call doSetup, which needs a GL context to make cells, so SetUp skips them where
// there is none. A skip in SetUp also keeps the test body from running.
class LayoutTest : public CatalogueTest {
protected:
    void SetUp() override {
        if (!mHaveGL) GTEST_SKIP() << mNoGLReason;
    }
    // A catalogue of n built-ins from the maker's list.
    void addBuiltIns(std::size_t n) {
        // Counts what was really added. A list with fewer identifiers than n would give a smaller
        // catalogue without an error, which the size checks in the tests would then show.
        std::size_t added = 0;
        for (const std::string& key : ui::makerOrderList())
            if (key.starts_with("/") && added < n) {
                addBuiltIn(key);
                ++added;
            }
    }
    // Every "CompositionChanged": the posting cell's entry path and the flag.
    void recordSelections() {
        // The observer notes the post and then hands it to the picker, so selectedComp() follows a
        // selection only after this was called. mPicker must be set before the first post.
        mObservation = mCenter.addObserver("CompositionChanged", [this](const foundation::Notification& n) {
            const std::string* path = n.userInfo["Composition"].getString();
            mPosted.push_back(Posted{path ? *path : std::string(), n.userInfo["UserClicked"].toBool()});
            mPicker->compositionChanged(n);
        });
    }
    struct Posted {
        std::string path;
        bool clicked;
    };
    std::unique_ptr<ui::EffectPickerController> mPicker;
    std::vector<Posted> mPosted;
    // Declared last and therefore destroyed first, while the picker and the list its callback uses
    // still exist.
    foundation::Observation mObservation;
};

TEST_F(LayoutTest, TheFirstSetUpLaysTheCellsOutOnThePagesAndLaterOnesDoNothing) {
    addBuiltIns(12);
    mPicker = makePicker(pickerContext());
    mPicker->doSetup(nullptr);
    const auto& cells = mPicker->qcViews();
    ASSERT_EQ(cells.size(), 13u);
    ASSERT_EQ(mStrip.cells.size(), 13u);
    // Thirteen cells need two pages of 264, so the content is 528 wide although the second page
    // holds just four cells.
    EXPECT_EQ(mStrip.contentWidth, 528);
    EXPECT_EQ(mStrip.snap, 264);
    EXPECT_EQ(mStrip.scrolledTo, (ui::Point{0, 0}));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // The strip gets plain pointers to cells that the picker owns, in catalogue order.
        EXPECT_EQ(mStrip.cells[i], cells[i].get());
        EXPECT_EQ(cells[i]->bounds(), ui::cellRect(i));
        EXPECT_EQ(cells[i]->comp(), mPicker->allCompositions()[i]);
        // Normal starts as the selection.
        EXPECT_EQ(cells[i]->selected(), i == 4) << i;
    }
    EXPECT_EQ(mPicker->selectedComp(), mPicker->normalComp());
    EXPECT_TRUE(mPicker->layedOut());

    mPicker->doSetup(nullptr);
    EXPECT_EQ(mPicker->qcViews().size(), 13u);
    // The second call is logged like the first but adds no cells, so calling doSetup again is
    // harmless to the layout.
    EXPECT_EQ(mLog.count("EffectPickerController doSetup"), 2u);
}

TEST_F(LayoutTest, SelectingByPathPagesToTheEffectAndPostsANotClickedChange) {
    addBuiltIns(12);
    mPicker = makePicker(pickerContext());
    mPicker->doSetup(nullptr);
    recordSelections();
    // Index 10 is the tenth effect because Normal takes index 4. It lies on the second page, 10 /
    // 9 = 1, and pages count from 0.
    const CompositionEntry tenth = mPicker->allCompositions()[10];

    mPicker->selectCompositionWithID(tenth->filePath());
    EXPECT_EQ(mStrip.pages, (std::vector<int>{1}));
    ASSERT_EQ(mPosted.size(), 1u);
    EXPECT_EQ(mPosted[0].path, tenth->filePath());
    EXPECT_FALSE(mPosted[0].clicked);
    EXPECT_EQ(mPicker->selectedComp(), tenth);
    for (std::size_t i = 0; i < mPicker->qcViews().size(); ++i)
        EXPECT_EQ(mPicker->qcViews()[i]->selected(), i == 10) << i;
}

TEST_F(LayoutTest, AnUnknownOrEmptyPathSelectsEveryNormalCellWithoutPaging) {
    addBuiltIns(20);  // Normal at 4 and 13
    mPicker = makePicker(pickerContext());
    mPicker->doSetup(nullptr);
    recordSelections();
    // Moves the selection away from Normal first, otherwise the checks below would hold without
    // any work. The post and the paging this causes are then cleared.
    mPicker->selectCompositionWithID(mPicker->allCompositions()[0]->filePath());
    mPosted.clear();
    mStrip.pages.clear();

    for (const char* path : {"/no/such.qtz", ""}) {
        mPicker->selectCompositionWithID(path);
        EXPECT_TRUE(mStrip.pages.empty());
        // One post for each Normal cell, also in the second round, when Normal is already
        // selected.
        ASSERT_EQ(mPosted.size(), 2u);
        for (const auto& posted : mPosted) EXPECT_EQ(posted.path, mPicker->normalComp()->filePath());
        EXPECT_EQ(mPicker->selectedComp(), mPicker->normalComp());
        EXPECT_TRUE(mPicker->qcViews()[4]->selected());
        EXPECT_TRUE(mPicker->qcViews()[13]->selected());
        EXPECT_FALSE(mPicker->qcViews()[0]->selected());
        mPosted.clear();
    }
}

TEST_F(LayoutTest, WithoutNormalInTheCatalogueAnUnknownPathSelectsNothing) {
    // Four effects end before the middle cell, so no Normal is laid out and there is nothing to
    // fall back to.
    addBuiltIns(4);
    mPicker = makePicker(pickerContext());
    mPicker->doSetup(nullptr);
    ASSERT_EQ(mPicker->qcViews().size(), 4u);
    recordSelections();
    mPicker->selectCompositionWithID("/no/such.qtz");
    EXPECT_TRUE(mPosted.empty());
}

TEST_F(LayoutTest, TheNotificationNamesThePostingCellsEntry) {
    addBuiltIns(6);
    mPicker = makePicker(pickerContext());
    mPicker->doSetup(nullptr);
    CompositionEntry seen;
    auto observation = mCenter.addObserver(
        "CompositionChanged", [&](const foundation::Notification& n) { seen = mPicker->compositionOf(n); });
    // Here the observer asks compositionOf alone and does not pass the notice on. The cell posts
    // for itself, while the second post has no cell behind it and must be resolved by its path.
    mPicker->qcViews()[2]->selectMe(true);
    EXPECT_EQ(seen, mPicker->allCompositions()[2]);
    // Another poster, by path alone.
    mCenter.post("CompositionChanged",
                 foundation::Value(foundation::Dictionary{{"Composition", mPicker->allCompositions()[5]->filePath()}}));
    EXPECT_EQ(seen, mPicker->allCompositions()[5]);
}

TEST_F(CatalogueTest, WithoutAGLContextThePaneStaysEmptyAndNoThreadRuns) {
    addBuiltIn("/sepia");
    auto c = pickerContext();
    c.makeContext = [] { return foundation::Result<std::unique_ptr<gl::GLContext>>(foundation::Error{"no EGL"}); };
    auto picker = makePicker(std::move(c));
    picker->doSetup(nullptr);
    EXPECT_EQ(mLog.count("Cannot create OpenGL context"), 1u);
    EXPECT_TRUE(picker->qcViews().empty());
    EXPECT_FALSE(picker->layedOut());
    // Without a set-up pane startPicker must start no thread, and stop must then return without
    // waiting for one.
    picker->startPicker();
    picker->stop(false);
    EXPECT_EQ(mLog.count("effect thread started"), 0u);
    EXPECT_EQ(mLog.count("Waiting 5 seconds for preview thread to stop"), 0u);
}

}  // namespace
