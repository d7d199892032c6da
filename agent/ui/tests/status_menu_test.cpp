/*
 * Checks the controller of a tray icon: how often its hint window appears, how the hint fades,
 * moves and closes, how the icon blinks, and how the tray is tested for room. The controller is
 * built on the first call of menu(), so a test can set the stored count or the fakes beforehand.
 * It works on a fake item view and on hints that write to shared records, while advance() moves
 * the time on which fades, movement and blinking depend.
 */
#include "ui/LumivoStatusMenuController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "UiFixture.h"

namespace {

using namespace std::chrono_literals;
using uitest::FakeHintView;
using uitest::FakeStatusItemView;
using uitest::HintRecord;
using ui::Point;
using ui::Rect;
using Icons = std::vector<std::string>;

// One step of the blink. Advancing by exactly this much lets a test look at the icon after each
// tick.
constexpr auto kTick = std::chrono::duration_cast<foundation::Duration>(std::chrono::duration<double>(0.3333));
const std::string kPlain = "menubar_lumivo";
const std::string kBlink = "menubar_lumivo_blink";

class StatusMenuTest : public uitest::UiTest {
protected:
    ui::LumivoStatusMenuController& menu() {
        if (!mController) {
            ui::LumivoStatusMenuController::Context c;
            c.defaults = mDefaults.get();
            c.mainLoop = &mLoop;
            c.itemView = &mItem;
            c.makeHint = [this](std::function<void()> mouseUp) {
                // The test and the fake view share the record, so it can still be read after the
                // controller has destroyed the hint. It also keeps the click handler, which lets a
                // test click by calling mouseUp().
                auto record = std::make_shared<HintRecord>();
                record->mouseUp = std::move(mouseUp);
                mHints.push_back(record);
                return std::make_unique<FakeHintView>(record);
            };
            // These callbacks read the members when called, so a test can change them after the
            // controller is built.
            c.forFenno = [this] { return mFenno; };
            c.screenVisibleFrame = [this] { return mScreen; };
            c.openButton = [this] { ++mOpenButtonCalls; };
            mController = std::make_unique<ui::LumivoStatusMenuController>(std::move(c));
        }
        return *mController;
    }
    std::int64_t hintsShown() const { return mDefaults->integerForKey("ShowedArrowHint"); }
    // Minimise into the item with the hint, then open the window again and
    // let the hint go.
    void minimiseAndOpen() {
        menu().activateStatusMenu(true);
        menu().deactivateStatusMenu();
        // Fading out takes one second, so after 1100 ms the hint is destroyed and the next
        // minimisation has to make a new one.
        advance(1100ms);
    }

    // The controller is declared last and so destroyed first, while the item view and records it
    // uses still exist.
    FakeStatusItemView mItem;
    bool mFenno = false;
    std::optional<Rect> mScreen = Rect{0, 0, 1920, 1080};
    int mOpenButtonCalls = 0;
    std::vector<std::shared_ptr<HintRecord>> mHints;
    std::unique_ptr<ui::LumivoStatusMenuController> mController;
};

TEST_F(StatusMenuTest, TheHintShowsOnTheFirstThreeMinimisationsOnly) {
    for (int i = 1; i <= 5; ++i) {
        minimiseAndOpen();
        EXPECT_EQ(hintsShown(), std::min(i, 3));
    }
    ASSERT_EQ(mHints.size(), 3u);
    for (const auto& hint : mHints) {
        EXPECT_EQ(hint->fronts, 1);
        EXPECT_TRUE(hint->destroyed);
    }
    EXPECT_EQ(menu().pointyArrow(), nullptr);
}

TEST_F(StatusMenuTest, NoHintInFennoraWithoutTheFlagOrInAVisibilityTest) {
    mFenno = true;
    minimiseAndOpen();
    mFenno = false;
    menu().activateStatusMenu(false);
    menu().deactivateStatusMenu();
    menu().testStatus();
    menu().activateStatusMenu();
    EXPECT_TRUE(mHints.empty());
    EXPECT_EQ(hintsShown(), 0);
}

TEST_F(StatusMenuTest, AHintStillThereIsShownAgainOnceTheCountIsReached) {
    // Starting from 2, the first activation makes the third and last counted hint. Showing that
    // same hint again is still allowed and leaves the count at 3.
    mDefaults->setInteger("ShowedArrowHint", 2);
    menu().activateStatusMenu(true);
    ASSERT_EQ(mHints.size(), 1u);
    EXPECT_EQ(hintsShown(), 3);
    advance(5s);
    menu().activateStatusMenu(true);
    EXPECT_EQ(mHints.size(), 1u) << "no second hint";
    EXPECT_EQ(mHints[0]->fronts, 2);
    EXPECT_EQ(mHints[0]->fades, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(hintsShown(), 3);
    // This is 13 seconds after the first showing but 8 after the second, so a dismissal timer that
    // had not been restarted would already have faded the hint.
    advance(8s);
    EXPECT_EQ(mHints[0]->fades.size(), 2u) << "the dismissal counts from the last showing";
    advance(1100ms);
    EXPECT_EQ(mHints[0]->fades.back(), 0.0);
}

TEST_F(StatusMenuTest, AnActivationWhileTheHintShowsMakesNoSecondHintAndCountsNothing) {
    menu().activateStatusMenu(true);
    menu().activateStatusMenu(true);
    EXPECT_EQ(mHints.size(), 1u);
    EXPECT_EQ(mHints[0]->fronts, 2);
    EXPECT_EQ(hintsShown(), 1);
}

TEST_F(StatusMenuTest, TheHintFadesAfterNineSecondsAndClosesOneSecondLater) {
    menu().activateStatusMenu(true);
    ASSERT_EQ(mHints.size(), 1u);
    HintRecord& hint = *mHints[0];
    EXPECT_EQ(hint.fades, (std::vector<double>{1.0}));
    // The checks sit 10 ms on either side of each deadline: 8990 and 9010 ms for the fade, 9990
    // and 10010 ms for the close.
    advance(8990ms);
    EXPECT_EQ(hint.fades.size(), 1u);
    advance(20ms);
    EXPECT_EQ(hint.fades, (std::vector<double>{1.0, 0.0}));
    advance(980ms);
    EXPECT_FALSE(hint.hidden);
    EXPECT_NE(menu().pointyArrow(), nullptr);
    advance(20ms);
    EXPECT_TRUE(hint.hidden);
    EXPECT_TRUE(hint.destroyed);
    EXPECT_EQ(menu().pointyArrow(), nullptr);
    EXPECT_TRUE(mItem.inTray) << "the item stays";
}

TEST_F(StatusMenuTest, AClickFadesTheHintButLeavesItUntilDismissed) {
    menu().activateStatusMenu(true);
    HintRecord& hint = *mHints.at(0);
    hint.mouseUp();
    EXPECT_EQ(hint.fades.back(), 0.0);
    advance(5s);
    EXPECT_FALSE(hint.destroyed);
    EXPECT_NE(menu().pointyArrow(), nullptr);
}

TEST_F(StatusMenuTest, TheHintHangsBelowTheItemOnScreenAndBobsUpward) {
    // The hint is centred on the item, then kept on screen. For the item at 1700, 1712 - 54 =
    // 1658; at 1900 the centred 1856 would run off the right, so x is 1920 - 108 = 1812; at -20 it
    // is held at 0. For the item at y 1056 the hint goes above: 993 + 39 = 1032 leaves a gap of
    // 24.
    struct Case {
        Rect item;
        Point origin;
    };
    // The hint is 108 x 39.
    for (const Case c : {Case{{1700, 0, 24, 24}, {1658, 48}}, Case{{1900, 0, 20, 24}, {1812, 48}},
                         Case{{1700, 1056, 24, 24}, {1658, 993}}, Case{{-20, 0, 24, 24}, {0, 48}}}) {
        // A new controller and a cleared count make each case a first showing; otherwise the
        // fourth case would get no hint.
        mController.reset();
        mDefaults->removeObject("ShowedArrowHint");
        mItem.place = c.item;
        menu().activateStatusMenu(true);
        ASSERT_NE(menu().pointyArrow(), nullptr);
        EXPECT_EQ(menu().pointyArrow()->animationOrigin(), c.origin) << c.item.x << "," << c.item.y;
        EXPECT_EQ(mHints.back()->origins.back(), c.origin);
    }

    // Each 50 ms step adds 2 to the state and moves the hint 0.8 points. After 25 steps the state
    // is 50 and y is 20 less; the next 25 steps bring the hint back, and the state returns to 0.
    ui::XWPointyArrowWindow& arrow = *menu().pointyArrow();
    const Point rest = arrow.animationOrigin();
    auto& origins = mHints.back()->origins;
    advance(50ms);
    EXPECT_EQ(arrow.animationState(), 2);
    EXPECT_DOUBLE_EQ(origins.back().y, rest.y - 0.8);
    EXPECT_EQ(origins.back().x, rest.x);
    for (int i = 1; i < 25; ++i) advance(50ms);
    EXPECT_EQ(arrow.animationState(), 50);
    EXPECT_DOUBLE_EQ(origins.back().y, rest.y - 20);
    advance(50ms);
    EXPECT_DOUBLE_EQ(origins.back().y, rest.y - 19.2);
    for (int i = 26; i < 50; ++i) advance(50ms);
    EXPECT_EQ(arrow.animationState(), 0);
    EXPECT_DOUBLE_EQ(origins.back().y, rest.y);
}

TEST_F(StatusMenuTest, TheBlinkRunsSixTicksAndEndsOnThePlainIcon) {
    menu().activateStatusMenu();
    mItem.icons.clear();
    menu().pulseStatus();
    const Icons expected{kBlink, kPlain, kBlink, kPlain, kBlink, kPlain};
    for (std::size_t tick = 0; tick < expected.size(); ++tick) {
        advance(kTick);
        ASSERT_GE(mItem.icons.size(), tick + 1);
        EXPECT_EQ(mItem.icons[tick], expected[tick]) << "tick " << tick;
    }
    // Six ticks set seven icons, because the sixth shows the plain icon and then ends the blink by
    // setting it once more.
    EXPECT_EQ(mItem.icons, (Icons{kBlink, kPlain, kBlink, kPlain, kBlink, kPlain, kPlain}))
        << "the last tick ends the blink on the plain icon";
    const std::size_t shown = mItem.icons.size();
    advance(10 * kTick);
    EXPECT_EQ(mItem.icons.size(), shown) << "the blink is over";
}

TEST_F(StatusMenuTest, ABlinkStartedDuringABlinkRestartsFromTheFirstTick) {
    menu().pulseStatus();
    advance(kTick);
    advance(kTick);
    advance(kTick);
    mItem.icons.clear();
    menu().pulseStatus();
    // Six full ticks follow the restart, so the three already spent are not counted and the old
    // timer adds no icons of its own.
    for (int i = 0; i < 6; ++i) advance(kTick);
    EXPECT_EQ(mItem.icons, (Icons{kBlink, kPlain, kBlink, kPlain, kBlink, kPlain, kPlain}));
}

TEST_F(StatusMenuTest, ActivationAndDeactivationEndABlink) {
    for (bool activate : {true, false}) {
        menu().activateStatusMenu();
        menu().pulseStatus();
        advance(kTick);
        mItem.icons.clear();
        if (activate)
            menu().activateStatusMenu();
        else
            menu().deactivateStatusMenu();
        EXPECT_EQ(mItem.icons, Icons{kPlain});
        // Six more ticks would finish the old blink if its timer were still running, so the single
        // plain icon shows that it was stopped.
        advance(6 * kTick);
        EXPECT_EQ(mItem.icons, Icons{kPlain});
    }
}

TEST_F(StatusMenuTest, AVisibilityTestLeavesTheItemAsItWas) {
    EXPECT_TRUE(menu().testStatus());
    EXPECT_FALSE(mItem.inTray);
    EXPECT_EQ(mItem.adds, 1);
    EXPECT_TRUE(mItem.buttonHidden) << "the icon is hidden while the test puts the item up";
    EXPECT_FALSE(menu().hasItem());

    mItem.trayShowsIt = false;
    EXPECT_FALSE(menu().testStatus()) << "a tray without room";
    mItem.trayShowsIt = true;

    EXPECT_TRUE(menu().activateStatusMenu());
    EXPECT_FALSE(mItem.buttonHidden);
    EXPECT_TRUE(menu().testStatus());
    EXPECT_TRUE(mItem.inTray);
    // The two tests without an item and the activation make three adds. The last test finds the
    // item already up, so it neither adds nor removes one.
    EXPECT_EQ(mItem.adds, 3);
    EXPECT_EQ(mItem.removes, 2);
    EXPECT_FALSE(mItem.buttonHidden);
    EXPECT_TRUE(menu().isOurMenuShowing());
}

TEST_F(StatusMenuTest, TheIconOpensTheWindow) {
    menu().activateStatusMenu();
    menu().openButtonClicked();
    EXPECT_EQ(mOpenButtonCalls, 1);
}

TEST_F(StatusMenuTest, TheItemsRectangleIsZeroUntilThereWasAnItemThenTheLastOne) {
    EXPECT_EQ(menu().statusMenuRect(), Rect{});
    menu().activateStatusMenu();
    EXPECT_EQ(menu().statusMenuRect(), (Rect{1700, 0, 24, 24}));
    menu().deactivateStatusMenu();
    mItem.place = {10, 10, 5, 5};
    // The rectangle was remembered while the item was up, so moving the fake after removal changes
    // nothing.
    EXPECT_EQ(menu().statusMenuRect(), (Rect{1700, 0, 24, 24}));
    EXPECT_FALSE(menu().isOurMenuShowing());
}

}  // namespace
