// IntroWindow: the help app's one panel. Frameless, translucent, without a
// shadow, above ordinary windows, and moved by dragging its background (its
// pictures and the preview let clicks through to it). It holds the welcome
// or help picture, the live preview of the "Lumivo" camera, the
// chat-application menu, the help and re-install buttons and, below its
// loaded height, the chat-application picture that shows as it grows.
//
// The preview (mCaptureSession) is a camera host of its own: on the first
// frame of each session the preview view is fitted to the video's width
// around its own centre.
//
// Owner: the program's main(). Thread rules: main thread (GUI thread),
// except viewWillDisplayImage, which the plug-in's thread calls.
#pragma once

#include <QComboBox>
#include <QImage>
#include <QPoint>
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "help/CameraPreview.h"
#include "help/HelpGeometry.h"
#include "helpqt/ClickThroughImageView.h"

namespace helpqt {

// The platform's capture preview: the newest frame, scaled to fit whole
// and centred; black before the first one.
class CapturePreviewView : public QWidget {
    Q_OBJECT
public:
    explicit CapturePreviewView(QWidget* parent = nullptr);
    void showFrame(const help::PreviewFrame& frame);
    // The rectangle of the video inside the view (empty before a frame).
    help::Rect previewBounds() const;
    const QImage& frame() const { return mFrame; }
    int framesShown() const { return mFramesShown; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage mFrame;
    int mFramesShown = 0;
};

class IntroWindow : public QWidget {
    Q_OBJECT
public:
    // The panel's look is fixed: whatever style a caller would ask for, it
    // is a frameless head-up panel.
    explicit IntroWindow(QWidget* parent = nullptr);
    ~IntroWindow() override;

    static bool isMovableByWindowBackground() { return true; }

    // Opens the camera with unique id uid (the "Lumivo" camera) from
    // plugInFolder and starts the preview; without that camera the preview
    // stays empty, with no message.
    void setupCaptureSession(const std::string& plugInFolder, const std::string& uid = help::kVirtualCameraUid);
    // Fits the preview view to the video's width around its centre.
    void updateBounds();
    // Called for each frame, on the plug-in's thread.
    void viewWillDisplayImage();
    // Stops a running preview, then hides the panel.
    void orderOut();

    CapturePreviewView* captureView() const { return mCaptureView; }
    bool captureSessionRunning() const { return mCaptureSession && mCaptureSession->isRunning(); }
    bool updatedBounds() const { return mUpdatedBounds.load(); }
    ClickThroughImageView* backgroundImage() const { return mBackgroundImage; }
    ClickThroughImageView* instructionsImage() const { return mInstructionsImage; }
    QComboBox* appInstructionList() const { return mAppInstructionList; }
    QPushButton* helpButton() const { return mHelpButton; }
    QPushButton* reinstallButton() const { return mReinstallButton; }
    QPushButton* okButton() const { return mOkButton; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    CapturePreviewView* mCaptureView = nullptr;
    std::unique_ptr<help::CameraPreview> mCaptureSession;
    std::atomic<bool> mUpdatedBounds{false};
    bool mBoundsWanted = false;  // updateBounds waits for the first frame to reach the view
    ClickThroughImageView* mBackgroundImage = nullptr;
    ClickThroughImageView* mInstructionsImage = nullptr;
    QComboBox* mAppInstructionList = nullptr;
    QPushButton* mHelpButton = nullptr;
    QPushButton* mReinstallButton = nullptr;
    QPushButton* mOkButton = nullptr;
    std::optional<QPoint> mDragOffset;
};

}  // namespace helpqt
