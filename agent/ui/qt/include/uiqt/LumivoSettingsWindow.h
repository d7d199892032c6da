// The settings window on Qt: a translucent, frameless tool window that stays
// above the video application, never takes the keyboard and moves when its
// background is dragged. It holds the corner menu and presets pop-up, the
// three tab buttons with their selection indicator, the pane area with the
// effects, adjustments and geometry panes, the about view, the message view,
// the alert sheet and the spinner; the zoom picture carries it into and out
// of the tray item. The menus are rendered elsewhere and handed in.
//
// The panes' controls drive controller::PictureAdjustments once bound, and
// the window is that controller's PictureWidgets.
//
// Owner: the agent's user interface, which makes one window per process
// with a display and keeps it for the life of the process.
//
// Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

#include "engine/AppControllerAdjustments.h"
#include "foundation/RunLoop.h"
#include "ui/EffectPickerController.h"
#include "ui/LvTestWindow.h"
#include "ui/MySnappingView.h"
#include "ui/WindowParts.h"
#include "uiqt/EffectStripView.h"
#include "uiqt/ShellViews.h"

class QPropertyAnimation;

namespace uiqt {

// The window as loaded, in points: its size, the tab row and the pane area.
struct SettingsWindowMetrics {
    static constexpr int kWidth = 260;
    static constexpr int kHeight = 320;
    static constexpr int kTabRowTop = 40;
    static constexpr int kPaneAreaTop = 80;
    static constexpr int kPaneAreaHeight = 230;
    static constexpr int kMessageHeight = 140;
    // The effects strip's clip in the effects pane: one page of 264 points,
    // two points past either side of the window so that the pictures (inset
    // by 2 in their cells) fill its width, and as high as the three rows; the
    // page scroller below it.
    static constexpr int kEffectStripX = -2;
    static constexpr int kEffectStripWidth = 264;
    static constexpr int kEffectStripHeight = 213;
    static constexpr int kEffectScrollerX = 16;
    static constexpr int kEffectScrollerTop = 212;
    static constexpr int kEffectScrollerHeight = 16;
};

// The adjustments pane's sliders, top to bottom.
enum class AdjustmentSlider { Saturation, Exposure, Contrast, Gamma, Focus, WhiteBalance, Tint, Sharpness };
inline constexpr int kAdjustmentSliderCount = 8;

class LumivoSettingsWindow : public QWidget,
                             public ui::SettingsWindowView,
                             public ui::PanesView,
                             public controller::PictureWidgets,
                             public ui::PickerLoadingView {
    Q_OBJECT
public:
    struct Config {
        // The agent bundle, for the about view's version.
        std::string bundlePath;
        // Opens the maker's web address (the desktop's URL handler).
        std::function<void(const std::string&)> openUrl;
        // The partner edition: its own adjustments and geometry
        // backgrounds, and its one centred adjustments tab.
        bool ownEditionPictures = false;
        // The main run loop, for the effects strip's timers and the preview
        // thread's redraws (null: foundation::RunLoop::main()).
        foundation::RunLoop* mainLoop = nullptr;
    };

    // Whatever window flags are asked for, the window is a frameless tool
    // window above others that never takes focus.
    explicit LumivoSettingsWindow(Config config, Qt::WindowFlags asked = {});
    ~LumivoSettingsWindow() override;

    static Qt::WindowFlags windowStyle();
    // Hides QWidget's: the style stays the window's own.
    void setWindowFlags(Qt::WindowFlags asked);

    // The controls act on these adjustments from now on (null: on nothing).
    void bindAdjustments(controller::PictureAdjustments* adjustments) { mAdjustments = adjustments; }
    // The menus shown by the corner menu button, the presets pop-up and the
    // message view's camera pop-up (owned by the caller).
    void setCornerMenu(QMenu* menu);
    void setPresetsMenu(QMenu* menu);
    void setMessageCameraMenu(QMenu* menu);
    // The current effect's parameters panel and the camera's hardware rows
    // (null: none); the pane layout places them. The window becomes their Qt
    // parent (a view's own owner deleting it first is fine: it leaves the
    // window's children then), and the one replaced is hidden, not deleted.
    void setParametersPanel(QWidget* panel);
    void setHardwareRows(QWidget* rows);

    // ---- ui::SettingsWindowView ----
    bool isVisible() const override { return QWidget::isVisible(); }
    ui::Rect frame() const override;
    void setFrame(ui::Rect frame, bool animate) override;
    std::uint32_t windowNumber() const override;
    std::optional<ui::Rect> screenVisibleFrame() const override;
    bool displayContainsPoint(ui::Point p) const override;
    void makeKeyAndOrderFront() override;
    void orderOut() override;
    void zoomOnFromRect(ui::Rect r) override;
    void zoomOffToRect(ui::Rect r) override;
    bool hasAttachedSheet() const override { return mSheet->isAttached(); }
    void endSheet(int returnCode) override { mSheet->end(returnCode); }
    void showAlertSheet(const std::string& title, const std::string& button, const std::string& text) override;
    void startZoomSpinner() override { mSpinner->start(); }
    void stopZoomSpinner() override { mSpinner->stop(); }

    // ---- ui::PanesView ----
    ui::PaneGeometry paneGeometry() const override;
    void applyPaneLayout(const ui::PaneLayout& layout, bool animate) override;
    void setIndicatorFrame(ui::Rect frame) override;
    ui::Rect tabButtonFrame(int pane) const override;
    void setMessage(const std::string& text, bool showCameraPopup) override;

    // ---- controller::PictureWidgets ----
    void setSliderValue(controller::PictureSlider slider, float value) override;
    void setRotateButtonHighlighted(bool on) override;
    void setMirrorButtonState(bool on) override;
    void setMirrorButtonHighlighted(bool on) override;

    // ---- ui::PickerLoadingView: the effects pane's loading display ----
    void startSpinner() override { mLoadingSpinner->start(); }
    void stopSpinner() override { mLoadingSpinner->stop(); }
    void setLabelHidden(bool hidden) override { mLoadingLabel->setVisible(!hidden); }

    // The views, for the controllers that fill them and for tests.
    WindowBackgroundView* backgroundView() const { return mBackground; }
    QWidget* paneArea() const { return mPaneArea; }
    QWidget* paneView(int pane) const { return pane >= 0 && pane < 3 ? mPanes[pane] : nullptr; }
    // The effects pane's paging strip, for the effect picker's layout
    // (setQCViews, setSnapAmount, ...) and the media sharing's
    // setMoviePathCallback; and its Qt views.
    ui::MySnappingView* effectStrip() const { return &mEffectStrip->strip(); }
    EffectStripView* effectStripArea() const { return mEffectStrip; }
    CoverFlowScrollerView* effectScroller() const { return mEffectStrip->scrollerView(); }
    QWidget* navigatorArea() const { return mNavigator; }
    QPushButton* tabButton(int pane) const { return pane >= 0 && pane < 3 ? mTabs[pane] : nullptr; }
    QWidget* indicator() const { return mIndicator; }
    OurTransparentSlider* adjustmentSlider(AdjustmentSlider which) const { return mSliders[int(which)]; }
    OurTransparentSlider* zoomSlider() const { return mZoomSlider; }
    QPushButton* rotateButton(int step) const { return step < 0 ? mRotateLeft : mRotateRight; }
    QPushButton* mirrorButton() const { return mMirror; }
    QToolButton* cornerMenuButton() const { return mCornerMenu; }
    QToolButton* closeButton() const { return mCloseButton; }
    QPushButton* centeredAdjustmentsButton() const { return mCenteredAdjustments; }
    QPushButton* presetsPopup() const { return mPresets; }
    PDAboutBoxWindow* aboutView() const { return mAbout; }
    QWidget* messageView() const { return mMessage; }
    QLabel* messageText() const { return mMessageText; }
    QPushButton* messageButton(int index) const { return mMessageButtons[index]; }
    QPushButton* messageCameraPopup() const { return mMessageCameraPopup; }
    AlertSheet* sheet() const { return mSheet; }
    ZoomSpinner* spinner() const { return mSpinner; }
    ZoomSpinner* loadingSpinner() const { return mLoadingSpinner; }
    QLabel* loadingLabel() const { return mLoadingLabel; }
    QWidget* parametersPanel() const { return mParametersPanel; }
    QWidget* hardwareRows() const { return mHardwareRows; }

signals:
    // A tab button was clicked (0 effects, 1 adjustments, 2 geometry).
    void tabClicked(int pane);
    // The about view's button was clicked.
    void aboutCloseClicked();
    // The window's own close button: minimise into the tray item.
    void closeClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // The arrow keys drive pan and tilt through the global remote; the
    // releases of the toolkit's auto-repeat are left out, so a held key is
    // one hold.
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    void buildTopBar();
    void buildTabs();
    QWidget* buildEffectsPane();
    QWidget* buildAdjustmentsPane();
    QWidget* buildGeometryPane();
    void buildMessageView();
    void placeExtra(QWidget* view, bool shown, ui::Rect frame);
    void sliderMoved(AdjustmentSlider which, double value);

    Config mConfig;
    ui::LvTestWindow mArrowKeys;
    controller::PictureAdjustments* mAdjustments = nullptr;
    WindowBackgroundView* mBackground = nullptr;
    QToolButton* mCornerMenu = nullptr;
    QToolButton* mCloseButton = nullptr;
    QPushButton* mCenteredAdjustments = nullptr;
    QPushButton* mPresets = nullptr;
    std::array<QPushButton*, 3> mTabs{};
    QWidget* mIndicator = nullptr;
    QWidget* mPaneArea = nullptr;
    std::array<QWidget*, 3> mPanes{};
    EffectStripView* mEffectStrip = nullptr;
    QWidget* mNavigator = nullptr;
    std::array<OurTransparentSlider*, kAdjustmentSliderCount> mSliders{};
    OurTransparentSlider* mZoomSlider = nullptr;
    QPushButton* mRotateLeft = nullptr;
    QPushButton* mRotateRight = nullptr;
    QPushButton* mMirror = nullptr;
    PDAboutBoxWindow* mAbout = nullptr;
    QWidget* mMessage = nullptr;
    QLabel* mMessageText = nullptr;
    std::array<QPushButton*, 2> mMessageButtons{};
    QPushButton* mMessageCameraPopup = nullptr;
    bool mMessageCameraPopupShown = false;
    AlertSheet* mSheet = nullptr;
    ZoomSpinner* mSpinner = nullptr;
    ZoomSpinner* mLoadingSpinner = nullptr;
    QLabel* mLoadingLabel = nullptr;
    QPointer<QWidget> mParametersPanel;  // null again once its owner deletes it
    QPointer<QWidget> mHardwareRows;
    ui::Rect mOriginalFrame;
    QPointer<QPropertyAnimation> mFrameAnimation;
    std::optional<QRect> mFrameTarget;  // while the frame animates
    std::optional<QPoint> mDragOffset;
};

}  // namespace uiqt
