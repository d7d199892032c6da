// The menu-bar item's controller and the hint's logic.
#include "ui/LumivoStatusMenuController.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

namespace ui {

namespace {

using namespace std::chrono_literals;

constexpr const char* kIcon = "menubar_lumivo";
constexpr const char* kBlinkIcon = "menubar_lumivo_blink";

constexpr auto kHintAnimationInterval = 50ms;
constexpr auto kPulseInterval = std::chrono::duration_cast<foundation::Duration>(std::chrono::duration<double>(0.3333));
// Ticks run from 0 to 5, six in all: even ones show the blink icon and odd ones the plain icon.
// That makes three blinks in about two seconds, ending on the plain icon.
constexpr int kLastPulseTick = 5;
constexpr auto kHintShowTime = 9s;
constexpr auto kHintFadeOutTime = 1s;
// The hint hangs this far below the item: more than its 20-point bob, so
// that it never covers the item it points at.
constexpr double kHintGap = 24;

// Accepts an empty reference and leaves one behind, so stopping a timer twice does no harm.
void invalidate(foundation::TimerRef& timer) {
    if (timer) timer->invalidate();
    timer.reset();
}

}  // namespace

// ---- XWPointyArrowWindow ----

XWPointyArrowWindow::XWPointyArrowWindow(std::unique_ptr<HintWindowView> view, foundation::RunLoop& loop)
    : mView(std::move(view)) {
    assert(mView);
    // The bob runs from construction on, even before the window is shown. The callback holds a
    // bare this, so the destructor has to stop the timer.
    mAnimationTimer = loop.addTimer(kHintAnimationInterval, foundation::TimerRepeat::Repeating,
                                    [this](foundation::Timer&) { advanceAnimation(); });
}

XWPointyArrowWindow::~XWPointyArrowWindow() { stopTimer(); }

// Sets the resting point that later ticks measure from. The phase of the bob is kept.
void XWPointyArrowWindow::setAnimationOrigin(Point origin) {
    mAnimationOrigin = origin;
    mView->setOrigin(origin);
}

void XWPointyArrowWindow::advanceAnimation() {
    // The state climbs by 2 and wraps at 100, so a full bob takes 50 ticks of 50 ms, or 2.5
    // seconds. The distance d rises to 50 and falls again: state 26 lifts the window 10.4 points,
    // 50 lifts it 20, and 74 is back at 10.4.
    mAnimationState = (mAnimationState + 2) % 100;
    const int d = mAnimationState < 50 ? mAnimationState : 100 - mAnimationState;
    // Upward is towards smaller y.
    mView->setOrigin({mAnimationOrigin.x, mAnimationOrigin.y - d / 2.5});
}

// The window stays (faded) until the controller closes it; nothing else is
// asked of the controller, whose client-focus step does nothing here.
void XWPointyArrowWindow::mouseUp() { mView->fadeTo(0.0); }

void XWPointyArrowWindow::stopTimer() { invalidate(mAnimationTimer); }

// ---- LumivoStatusMenuController ----

LumivoStatusMenuController::LumivoStatusMenuController(Context context) : mContext(std::move(context)) {
    // These four are used without further tests; the remaining callbacks in the context are
    // checked before each call.
    assert(mContext.defaults && mContext.mainLoop && mContext.itemView && mContext.makeHint);
}

// The timers' callbacks hold a bare this and must not fire once the controller is gone. The hint
// window stops its own timer in its destructor.
LumivoStatusMenuController::~LumivoStatusMenuController() {
    invalidate(mArrowTimer);
    invalidate(mStopArrowTimer);
    invalidate(mPulseTimer);
}

// Can be called again while the item is up: the item is added only once, and the result tells
// whether it is really on screen. The hint comes after the item because its position is taken from
// the item's geometry.
bool LumivoStatusMenuController::activateStatusMenu(bool showHint) {
    cancelPulsation();
    StatusItemView& item = *mContext.itemView;
    if (!mHasItem) {
        item.setButtonHidden(mTestingStatus);
        item.addToTray();
        mHasItem = true;
    }
    const bool fenno = mContext.forFenno && mContext.forFenno();
    if (showHint && !mTestingStatus && !fenno) {
        foundation::UserDefaults& defaults = *mContext.defaults;
        const std::int64_t shown = defaults.integerForKey(kShowedArrowHintKey);
        // Only a newly made hint counts towards the stored limit. One that still exists is placed
        // and faded in again without using up another showing.
        if (shown < kMaxArrowHints && !mPointyArrow) {
            defaults.setInteger(kShowedArrowHintKey, shown + 1);
            // The hint's click reaches it through the controller, which
            // outlives every hint it makes.
            auto view = mContext.makeHint([this] {
                if (mPointyArrow) mPointyArrow->mouseUp();
            });
            mPointyArrow = std::make_unique<XWPointyArrowWindow>(std::move(view), *mContext.mainLoop);
        }
        if (mPointyArrow) {
            mPointyArrow->setAnimationOrigin(hintOrigin(mPointyArrow->view()));
            mPointyArrow->view().orderFront();
            mPointyArrow->view().fadeTo(1.0);
            invalidate(mArrowTimer);
            mArrowTimer = mContext.mainLoop->addTimer(kHintShowTime, foundation::TimerRepeat::Once,
                                                      [this](foundation::Timer&) { dismissArrow(); });
        }
    }
    return isOurMenuShowing();
}

Point LumivoStatusMenuController::hintOrigin(const HintWindowView& hint) const {
    const Rect item = statusMenuRect();
    // Centred under the item: an item at x 1000, 24 wide, with a hint 200 wide gives 1000 + 12 -
    // 100 = 912.
    Point origin{item.x + item.width / 2 - hint.width() / 2, item.bottom() + kHintGap};
    const std::optional<Rect> screen = mContext.screenVisibleFrame ? mContext.screenVisibleFrame() : std::nullopt;
    if (screen && !screen->isEmpty()) {
        // An item at the bottom of the screen gets the hint above it.
        if (origin.y + hint.height() > screen->bottom()) origin.y = item.y - kHintGap - hint.height();
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // does not allow. A hint wider than the screen therefore sits at the left edge.
        origin.x = std::clamp(origin.x, screen->x, std::max(screen->x, screen->right() - hint.width()));
        origin.y = std::clamp(origin.y, screen->y, std::max(screen->y, screen->bottom() - hint.height()));
    }
    return origin;
}

void LumivoStatusMenuController::deactivateStatusMenu() {
    cancelPulsation();
    dismissArrow();
    if (mHasItem) {
        // Must be read while mHasItem is still true, since statusMenuRect answers from mOldRect
        // afterwards.
        mOldRect = statusMenuRect();
        mContext.itemView->removeFromTray();
        mHasItem = false;
    }
}

// Finds out whether an item would be visible by adding one with its button hidden and taking it
// away again. The flag has to be set before activation, which reads it to hide the button. An item
// that was already there stays.
bool LumivoStatusMenuController::testStatus() {
    mTestingStatus = true;
    const bool hadItem = mHasItem;
    const bool showing = activateStatusMenu(false);
    if (!hadItem) deactivateStatusMenu();
    mTestingStatus = false;
    return showing;
}

void LumivoStatusMenuController::openButtonClicked() {
    if (mContext.openButton) mContext.openButton();
}

bool LumivoStatusMenuController::isOurMenuShowing() const { return mHasItem && mContext.itemView->isOnScreen(); }

Rect LumivoStatusMenuController::statusMenuRect() const { return mHasItem ? mContext.itemView->geometry() : mOldRect; }

// A pulse already running is restarted from the first blink.
void LumivoStatusMenuController::pulseStatus() {
    invalidate(mPulseTimer);
    mFlashCount = 0;
    mPulseTimer = mContext.mainLoop->addTimer(kPulseInterval, foundation::TimerRepeat::Repeating,
                                              [this](foundation::Timer&) { doPulsation(); });
}

void LumivoStatusMenuController::doPulsation() {
    mContext.itemView->setIcon(mFlashCount % 2 == 1 ? kIcon : kBlinkIcon);
    if (mFlashCount == kLastPulseTick) cancelPulsation();
    ++mFlashCount;
}

// Also puts the plain icon back, so that stopping halfway through a pulse does not leave the blink
// icon showing.
void LumivoStatusMenuController::cancelPulsation() {
    invalidate(mPulseTimer);
    mContext.itemView->setIcon(kIcon);
}

// Starts the fade and leaves the closing to stopArrow one second later, because destroying the
// window now would cut the fade short. Without a hint only the display timer is cleared.
void LumivoStatusMenuController::dismissArrow() {
    invalidate(mArrowTimer);
    if (mPointyArrow) {
        mPointyArrow->view().fadeTo(0.0);
        invalidate(mStopArrowTimer);
        mStopArrowTimer = mContext.mainLoop->addTimer(kHintFadeOutTime, foundation::TimerRepeat::Once,
                                                      [this](foundation::Timer&) { stopArrow(); });
    }
}

void LumivoStatusMenuController::stopArrow() {
    invalidate(mStopArrowTimer);
    if (!mPointyArrow) return;
    mPointyArrow->view().hide();
    mPointyArrow->stopTimer();
    // With the pointer cleared, a later activation can make a new hint, as long as the stored
    // count allows it.
    mPointyArrow.reset();
}

}  // namespace ui
