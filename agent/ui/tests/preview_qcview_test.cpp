// The effect cell: its display name, its thumbnail states (renders only
// when visible and given a new input; primed; background renders), its
// selection post and what it hands the strip.
#include "ui/PreviewQCView.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PickerFixture.h"

namespace {

using pickertest::FakeStrip;
using pickertest::PickerTest;
using ui::PreviewQCView;
using ui::Rect;

TEST(PreviewQCViewName, TheDisplayNameShortensAndMendsTheCompositionName) {
    struct Case {
        const char* name;
        const char* shown;
    };
    const Case cases[] = {
        {"Black and White", "Black & White"},
        {"Rock AND Roll and Jazz", "Rock & Roll & Jazz"},
        {"Sandy And Andy", "Sandy & Andy"},
        {"Android Band", "Android Band"},  // no word "and" between blanks
        {"Thermal Camera", "Thermal Cam"},
        {"thermal camera", "thermal camera"},
        {"CAMERA and Camera", "CAMERA & Cam"},
        {"Kaleidescope", "Kaleidoscope"},
        {"kaleidescope", "kaleidescope"},
        {"Sepia", "Sepia"},
        {"", ""},
    };
    for (const Case& test : cases) EXPECT_EQ(PreviewQCView::displayName(test.name), test.shown) << test.name;
}

class CellTest : public PickerTest {
protected:
    PreviewQCView::Context cellContext() {
        PreviewQCView::Context c;
        c.strip = &mStrip;
        c.notificationCenter = &mCenter;
        c.makeRenderer = pickertest::fakeRenderers(mRenders);
        return c;
    }
    ui::CompositionEntry entry(const std::string& fileName, const std::string& name) {
        const std::string path = mDir.path() + "/" + fileName;
        pickertest::writeFilter(path, name);
        auto loaded = graph::Composition::loadFile(path);
        EXPECT_TRUE(loaded.ok()) << loaded.message();
        return loaded.value();
    }
    // A cell on the first page (visible unless a test moves the strip).
    std::unique_ptr<PreviewQCView> cell(ui::CompositionEntry e, Rect rect = Rect{88, 70, 86, 66}) {
        auto made = std::make_unique<PreviewQCView>(rect, cellContext());
        made->loadComposition(std::move(e));
        made->createRenderer();
        return made;
    }
};

TEST_F(CellTest, LoadingAnEntryNamesTheCellAndMarksOnlyTheMediaComposition) {
    auto thermal = cell(entry("Thermal.qtz", "Thermal Camera"));
    EXPECT_EQ(thermal->compName(), "Thermal Cam");
    EXPECT_FALSE(thermal->isMediaPatch());
    auto media = cell(entry("Share Media.qtz", "Share Media"));
    EXPECT_TRUE(media->isMediaPatch());
    auto lookalike = cell(entry("Share Media Too.qtz", "Share Media"));
    EXPECT_FALSE(lookalike->isMediaPatch());
}

TEST_F(CellTest, ACellRendersOnlyWhenVisibleAndGivenANewInput) {
    auto c = cell(entry("a.qtz", "A"));
    // The effect's path, queued when the renderer was made, is the first input.
    c->update();
    EXPECT_EQ(mRenders.rendersOf(c.get()), 1);
    c->update();  // nothing new
    EXPECT_EQ(mRenders.rendersOf(c.get()), 1);

    c->setValueForInputKey(graph::PortValue(foundation::Value(1)), "inputImage");
    c->update();
    EXPECT_EQ(mRenders.rendersOf(c.get()), 2);

    // Off screen the new input is dropped: shown again, it waits for the next.
    mStrip.setVisible(Rect{264, 0, 264, 213});
    c->setValueForInputKey(graph::PortValue(foundation::Value(2)), "inputImage");
    c->update();
    mStrip.setVisible(Rect{0, 0, 264, 213});
    c->update();
    EXPECT_EQ(mRenders.rendersOf(c.get()), 2);
}

TEST_F(CellTest, PrimedFollowsTheRendererWhileVisible) {
    auto c = cell(entry("a.qtz", "A"));
    EXPECT_FALSE(c->primed());
    c->setValueForInputKey(graph::PortValue(foundation::Value(1)), "inputImage");
    c->update();
    EXPECT_TRUE(c->primed());
    c->unprime();
    EXPECT_FALSE(c->primed());
    c->setValueForInputKey(graph::PortValue(foundation::Value(1)), "inputImage");
    c->update();
    mStrip.setVisible(Rect{264, 0, 264, 213});
    EXPECT_FALSE(c->primed());  // primed, but not visible

    // Without a renderer, and the media cell, always count as primed.
    PreviewQCView bare(Rect{0, 2, 86, 66}, PreviewQCView::Context{nullptr, &mStrip, &mCenter, {}});
    bare.loadComposition(entry("b.qtz", "B"));
    bare.createRenderer();
    EXPECT_TRUE(bare.primed());
    auto media = cell(entry("Share Media.qtz", "Share Media"));
    EXPECT_TRUE(media->primed());
}

TEST_F(CellTest, TheMediaCellsRendererIsNeverBoundAndDeliversNothing) {
    auto media = cell(entry("Share Media.qtz", "Share Media"));
    media->setValueForInputKey(graph::PortValue(foundation::Value(1)), "inputImage");
    media->update();
    EXPECT_FALSE(media->image());
    EXPECT_TRUE(media->drawState().isMediaPatch);
}

TEST_F(CellTest, ABackgroundUpdateRendersOnlyACellWithoutPictureAndUnprimesIt) {
    mStrip.setVisible(Rect{264, 0, 264, 213});  // the cell is off screen
    auto c = cell(entry("a.qtz", "A"));
    c->backgroundUpdate();
    EXPECT_EQ(mRenders.rendersOf(c.get()), 1);
    EXPECT_TRUE(c->image());
    c->backgroundUpdate();
    EXPECT_EQ(mRenders.rendersOf(c.get()), 1);
    mStrip.setVisible(Rect{0, 0, 264, 213});
    EXPECT_FALSE(c->primed());
}

TEST_F(CellTest, SelectingACellPostsItsEntryWithTheClickFlag) {
    auto e = entry("a.qtz", "A");
    auto c = cell(e);
    std::vector<foundation::Notification> posted;
    auto observation =
        mCenter.addObserver("CompositionChanged", [&](const foundation::Notification& n) { posted.push_back(n); });
    c->selectMe(true);
    c->selectMe(false);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].object, c.get());
    EXPECT_EQ(posted[0].userInfo["Composition"], foundation::Value(e->filePath()));
    EXPECT_EQ(posted[0].userInfo["UserClicked"], foundation::Value(true));
    EXPECT_EQ(posted[1].userInfo["UserClicked"], foundation::Value(false));
}

TEST_F(CellTest, TheDrawStateCarriesWhatTheStripDraws) {
    auto c = cell(entry("a.qtz", "Black and White"), Rect{88, 70, 86, 66});
    ui::CellDrawState state = c->drawState();
    EXPECT_EQ(state.bounds, (Rect{88, 70, 86, 66}));
    EXPECT_EQ(state.name, "Black & White");
    EXPECT_FALSE(state.shouldDraw);  // off until the loading display has ended
    EXPECT_FALSE(state.selected);
    EXPECT_FALSE(state.image);

    auto picture = std::make_shared<graph::Bitmap>();
    c->setImage(picture);
    c->setShouldDraw(true);
    c->setSelected(true);
    state = c->drawState();
    EXPECT_EQ(state.image, picture);
    EXPECT_TRUE(state.shouldDraw);
    EXPECT_TRUE(state.selected);

    // A new entry drops the old picture.
    c->loadComposition(entry("b.qtz", "B"));
    EXPECT_FALSE(c->drawState().image);
}

TEST_F(CellTest, TheVisiblePartIsTheStripsVisiblePartWithinTheCell) {
    auto c = cell(entry("a.qtz", "A"), Rect{176, 2, 86, 66});
    mStrip.setVisible(Rect{200, 0, 264, 213});
    EXPECT_EQ(c->visibleRect(), (Rect{200, 2, 62, 66}));
    mStrip.setVisible(Rect{264, 0, 264, 213});
    EXPECT_TRUE(c->visibleRect().isEmpty());
    PreviewQCView stripless(Rect{0, 2, 86, 66}, PreviewQCView::Context{});
    EXPECT_TRUE(stripless.visibleRect().isEmpty());
}

}  // namespace
