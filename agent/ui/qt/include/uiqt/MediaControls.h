// The media sharing controls on Qt: the drop well (a picture view that takes
// dropped files, opens the file chooser when clicked and frames itself in
// grey while a drag is over it), the recent-media pop-up, the play/pause
// button, the back-to-beginning button, the scrubber with its own bar and
// diamond knob, and the remove-media button, all in one holding view that
// the media effect's parameters panel places in its media row.
//
// There is one holding view per process: a panel that shows the media row
// takes it from wherever it was and gives it back (hidden, without a
// parent) when the panel goes, so it outlives every panel.
//
// Owner: the agent's user interface, for the life of the process. Thread
// rules: main thread (the GUI thread) only.
#pragma once

#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/AppControllerMedia.h"
#include "ui/DropImageView.h"
#include "uiqt/MenuRenderer.h"
#include "uiqt/ShellViews.h"

namespace uiqt {

// The file chooser as a window-modal dialog on the well's window.
class QtOpenPanel final : public ui::OpenPanel {
public:
    explicit QtOpenPanel(QWidget* window) : mWindow(window) {}
    void beginSheet(const ui::OpenPanelRequest& request,
                    std::function<void(std::optional<std::string> chosen)> done) override;
    // The dialog while it is open, else null (for tests).
    QFileDialog* dialog() const { return mDialog; }

private:
    QPointer<QWidget> mWindow;
    QPointer<QFileDialog> mDialog;
};

// The drop well: its picture fitted inside, its hint text while it has none.
class DropWell : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 110;
    static constexpr int kHeight = 82;

    DropWell(std::function<void(const std::string& path)> setMoviePath, QWidget* parent = nullptr);
    ~DropWell() override;

    ui::DropImageView& view() { return *mView; }
    QtOpenPanel& openPanel() { return mOpenPanel; }
    QLabel* message() const { return mMessage; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QtOpenPanel mOpenPanel;
    QLabel* mMessage = nullptr;
    std::unique_ptr<ui::DropImageView> mView;
    // The thumbnail as last drawn, made from the well's picture.
    QImage mPicture;
    MediaThumbnail mPictureOf;
};

// The scrubber: the play position 0 to 1, with ScrubberSliderCell's bar and
// the "diamond.png" knob, drawn only while enabled.
class ScrubberSlider : public OurTransparentSlider {
    Q_OBJECT
public:
    explicit ScrubberSlider(QWidget* parent = nullptr);
    // The knob's rectangle for the value now (the slider's coordinates).
    QRect knobRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The holding view with every media control, driven by the controller.
class MediaControlsWidget : public QWidget, public ui::MediaControlsView {
    Q_OBJECT
public:
    static constexpr int kWidth = 172;
    static constexpr int kHeight = 112;

    // redrawBackground: the window's background is redrawn at once.
    MediaControlsWidget(ui::MediaSharingController& controller, std::function<void()> redrawBackground,
                        QWidget* parent = nullptr);
    ~MediaControlsWidget() override;

    DropWell* well() const { return mWell; }
    QPushButton* recentButton() const { return mRecent; }
    QMenu* recentMenu() const { return mRecentMenu.get(); }
    QPushButton* playPauseButton() const { return mPlayPause; }
    QPushButton* backButton() const { return mBack; }
    ScrubberSlider* scrubber() const { return mScrubber; }
    QPushButton* removeButton() const { return mRemove; }
    // The picture the play/pause button shows now.
    ui::PlayPausePicture playPausePicture() const { return mPicture; }

    // ---- ui::MediaControlsView ----
    void setPlayPausePicture(ui::PlayPausePicture picture) override;
    void setPlayPauseEnabled(bool enabled) override;
    void setScrubberEnabled(bool enabled) override;
    void setScrubberValue(double value) override;
    void setRemoveMediaHidden(bool hidden) override;
    void redrawWindowBackground() override;
    void recentMenuChanged() override;
    void setMovieSpinnerRunning(bool running) override;
    bool movieSpinnerRunning() const override { return mSpinner->isSpinning(); }
    ZoomSpinner* movieSpinner() const { return mSpinner; }

private:
    ui::MediaSharingController& mController;
    std::function<void()> mRedrawBackground;
    DropWell* mWell = nullptr;
    QPushButton* mRecent = nullptr;
    std::unique_ptr<QMenu> mRecentMenu;
    std::unique_ptr<MenuBinding> mRecentBinding;
    QPushButton* mPlayPause = nullptr;
    QPushButton* mBack = nullptr;
    ScrubberSlider* mScrubber = nullptr;
    QPushButton* mRemove = nullptr;
    ZoomSpinner* mSpinner = nullptr;
    ui::PlayPausePicture mPicture = ui::PlayPausePicture::PlayDisabled;
};

}  // namespace uiqt
