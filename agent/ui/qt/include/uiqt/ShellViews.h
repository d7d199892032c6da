// The settings window's own views and controls on Qt: the background that
// paints one picture per pane with a drawer below it, the slider with a
// double-click reset (and, with tick marks, a triangle knob and its value
// while dragged), the about view with the version and the maker's link,
// the alert sheet, the spinner shown while the camera starts and the zoom
// picture that flies between the window and the tray item.
//
// Owner: the settings window (its children); a zoom picture owns itself and
// is deleted once it closes.
//
// Thread rules: main thread (the GUI thread) only.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QSlider>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "uiqt/ShellMath.h"

class QDropEvent;
class QPropertyAnimation;
class QPushButton;

namespace uiqt {

// The background: never takes a click (the window under it does, so a drag
// on the background moves the window).
class WindowBackgroundView : public QWidget {
    Q_OBJECT
public:
    explicit WindowBackgroundView(const BackgroundImages& images, QWidget* parent = nullptr);
    // -1 blank, 0 effects, 1 adjustments, 2 geometry; redraws.
    void setMode(int mode);
    int mode() const { return mMode; }
    BackgroundPlan plan() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QPixmap& picture(const std::string& name) const;

    BackgroundImages mImages;
    std::map<std::string, QPixmap> mPictures;
    int mMode = -1;
};

// Makes a decorative child let clicks through to what lies below it.
void makeClickThrough(QWidget* view);

// A slider over a range of real numbers (steps of a thousandth of it).
// action is sent when the user moves it or double-clicks it back to its
// default value; setValue from code sends nothing.
class OurTransparentSlider : public QSlider {
    Q_OBJECT
public:
    explicit OurTransparentSlider(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);
    void setRealRange(double minimum, double maximum);
    double realMinimum() const { return mMinimum; }
    double realMaximum() const { return mMaximum; }
    double realValue() const;
    void setRealValue(double value);
    // The value a double click gives; none: double clicks act as on any slider.
    void setDefaultValue(std::optional<double> value) { mDefaultValue = value; }
    std::optional<double> defaultValue() const { return mDefaultValue; }
    bool hasTickMarks() const { return tickPosition() != QSlider::NoTicks; }
    // Sizes a ticked slider for its knob (as tall as the pressed knob plus 4).
    void placeTicked(QRect frame);
    // The knob as drawn now, and the value label's text and font size.
    ui::Rect knobRect() const;
    std::string labelText() const;

    static constexpr int kSteps = 1000;

signals:
    void action(double value);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    double mMinimum = 0;
    double mMaximum = 1;
    std::optional<double> mDefaultValue;
    bool mQuiet = false;
};

// The about view: the agent's version ("v" and the bundle's
// "CFBundleVersion", "?" when it cannot be read), the maker's web address as
// an underlined link opened through openUrl when a click is released on it,
// and a button that closes the view.
class PDAboutBoxWindow : public QWidget {
    Q_OBJECT
public:
    PDAboutBoxWindow(const std::string& bundlePath, std::function<void(const std::string&)> openUrl,
                     QWidget* parent = nullptr);
    static std::string versionText(const std::string& bundlePath);
    // The product's name above the version ("Lumivo"; the partner edition
    // names its own).
    QLabel* productNameLabel() const { return mProductName; }
    QLabel* versionLabel() const { return mVersion; }
    QLabel* websiteLabel() const { return mWebsite; }
    QPushButton* closeButton() const { return mClose; }

    static constexpr const char* kMakerWebAddress = "https://lumivo.example.org/";

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* mProductName = nullptr;
    QLabel* mVersion = nullptr;
    QLabel* mWebsite = nullptr;
    QPushButton* mClose = nullptr;
    std::function<void(const std::string&)> mOpenUrl;
};

// An alert over the window: title, text and one button. The button ends it.
class AlertSheet : public QWidget {
    Q_OBJECT
public:
    explicit AlertSheet(QWidget* parent);
    void present(const std::string& title, const std::string& button, const std::string& text);
    void end(int returnCode);
    bool isAttached() const { return isVisible(); }
    std::optional<int> lastReturnCode() const { return mReturnCode; }
    QPushButton* button() const { return mButton; }

    static constexpr int kFirstButtonReturn = 1000;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* mTitle = nullptr;
    QLabel* mText = nullptr;
    QPushButton* mButton = nullptr;
    std::optional<int> mReturnCode;
};

// The spinner shown while the camera starts: turns only while it is shown.
class ZoomSpinner : public QWidget {
    Q_OBJECT
public:
    explicit ZoomSpinner(QWidget* parent);
    void start();
    void stop();
    bool isSpinning() const { return mTimer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer mTimer;
    int mStep = 0;
};

// The picture of a window flying between two rectangles: a frameless,
// translucent window showing a grab of it, its geometry animated over
// kZoomSeconds; done runs once it has arrived, and then it closes.
class ZoomWindow : public QLabel {
    Q_OBJECT
public:
    ZoomWindow(const QPixmap& picture, QRect from, QRect to, std::function<void()> done);
    void start();

private:
    QRect mFrom;
    QRect mTo;
    std::function<void()> mDone;
    QPropertyAnimation* mAnimation = nullptr;
};

QRect toQRect(const ui::Rect& r);
ui::Rect fromQRect(const QRect& r);

// A drop event over target as a drag of files. Only files on this machine
// are file names; other addresses are left out.
ui::FileDrag fileDragOf(const QDropEvent& event, const QObject* target);

}  // namespace uiqt
