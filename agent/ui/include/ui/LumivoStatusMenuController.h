// The menu-bar (tray) item's controller: puts the item up and takes it
// down, blinks its icon, shows the pointing hint beside it the first few
// times, tells whether the item is really on screen and answers its place
// for the window's zoom. XWPointyArrowWindow is the hint's own logic (its
// bobbing and its click); both draw through view interfaces.
//
// Thread rules: main thread only; every timer is on the main loop given.
// Owner: the settings window's controller; the views, the defaults and the
// loop are borrowed and outlive the objects.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "ui/WindowParts.h"

namespace ui {

// The hint window's logic: it rests at its origin and bobs up to 20 points
// above it and back every 2.5 s; a click fades it out.
class XWPointyArrowWindow {
public:
    // Starts the 0.05 s animation timer on the loop.
    XWPointyArrowWindow(std::unique_ptr<HintWindowView> view, foundation::RunLoop& loop);
    // Stops the timer.
    ~XWPointyArrowWindow();
    XWPointyArrowWindow(const XWPointyArrowWindow&) = delete;
    XWPointyArrowWindow& operator=(const XWPointyArrowWindow&) = delete;

    HintWindowView& view() { return *mView; }
    Point animationOrigin() const { return mAnimationOrigin; }
    int animationState() const { return mAnimationState; }
    // The resting place; the window moves there at once.
    void setAnimationOrigin(Point origin);
    // The animation timer's tick.
    void advanceAnimation();
    // The user clicked the hint: it fades out and stays until closed.
    void mouseUp();
    void stopTimer();

private:
    std::unique_ptr<HintWindowView> mView;
    Point mAnimationOrigin;
    int mAnimationState = 0;
    foundation::TimerRef mAnimationTimer;
};

class LumivoStatusMenuController final : public StatusMenu {
public:
    // Makes the hint's view; the view calls mouseUp when the user clicks it.
    using HintFactory = std::function<std::unique_ptr<HintWindowView>(std::function<void()> mouseUp)>;

    struct Context {
        foundation::UserDefaults* defaults = nullptr;
        foundation::RunLoop* mainLoop = nullptr;
        StatusItemView* itemView = nullptr;
        HintFactory makeHint;
        std::function<bool()> forFenno;
        // The usable part of the screen the item is on (none: unknown; the
        // hint is then not kept inside it).
        std::function<std::optional<Rect>()> screenVisibleFrame;
        // Opens the window out of the item.
        std::function<void()> openButton;
    };

    // "ShowedArrowHint": how many times the hint was shown (it shows at
    // most kMaxArrowHints times).
    static constexpr const char* kShowedArrowHintKey = "ShowedArrowHint";
    static constexpr int kMaxArrowHints = 3;

    explicit LumivoStatusMenuController(Context context);
    ~LumivoStatusMenuController() override;
    LumivoStatusMenuController(const LumivoStatusMenuController&) = delete;
    LumivoStatusMenuController& operator=(const LumivoStatusMenuController&) = delete;

    // StatusMenu.
    bool activateStatusMenu(bool showHint) override;
    void deactivateStatusMenu() override;
    bool testStatus() override;
    Rect statusMenuRect() const override;
    void pulseStatus() override;
    void dismissArrow() override;

    bool activateStatusMenu() { return activateStatusMenu(false); }
    // The item's icon was clicked: the window opens out of it.
    void openButtonClicked();
    bool isOurMenuShowing() const;
    // The blink timer's tick, and the end of a blink (plain icon).
    void doPulsation();
    void cancelPulsation();
    // Closes the hint.
    void stopArrow();

    bool hasItem() const { return mHasItem; }
    // The hint while it exists, else null.
    XWPointyArrowWindow* pointyArrow() const { return mPointyArrow.get(); }

private:
    // Where the hint rests: just below the item, centred on it, kept on
    // the screen.
    Point hintOrigin(const HintWindowView& hint) const;

    Context mContext;
    bool mHasItem = false;
    std::unique_ptr<XWPointyArrowWindow> mPointyArrow;
    Rect mOldRect;
    foundation::TimerRef mArrowTimer;
    foundation::TimerRef mStopArrowTimer;
    bool mTestingStatus = false;
    int mFlashCount = 0;
    foundation::TimerRef mPulseTimer;
};

}  // namespace ui
