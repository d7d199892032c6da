// The help app's presenter on Qt.
#include "helpqt/QtHelpPresenter.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QScreen>
#include <QString>
#include <cmath>

namespace helpqt {
namespace {

// Carries out the help app's requests on an IntroWindow: it fills the menu, sets pictures, resizes
// and shows the panel, and passes menu choices to mMenuHandler by key. Pictures are read by name
// from one folder and kept in mPictures, which the size query and both picture setters share. Uses
// of the window after construction first check mWindow, so requests that need a window do nothing
// to it once it is null.
QRect toQRect(const help::Rect& r) {
    return QRect(int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)), int(std::lround(r.height)));
}

}  // namespace

QtHelpPresenter::QtHelpPresenter(IntroWindow& window, std::string pictureFolder, std::string plugInFolder)
    : mWindow(&window), mPictureFolder(std::move(pictureFolder)), mPlugInFolder(std::move(plugInFolder)) {
    QComboBox* menu = window.appInstructionList();
    // activated comes from a user's choice and not from setCurrentIndex, so refilling the menu
    // does not call the handler.
    QObject::connect(menu, &QComboBox::activated, menu, [this, menu](int index) {
        const std::string key = menu->itemData(index).toString().toStdString();
        // Separators carry no key, so picking one yields an empty string and goes no further.
        if (!key.empty() && mMenuHandler) mMenuHandler(key);
    });
}

const QPixmap& QtHelpPresenter::picture(const std::string& name) const {
    auto found = mPictures.find(name);
    if (found == mPictures.end()) {
        QPixmap loaded;
        // Names come from our own table; still, only plain names become paths.
        if (name.find('/') == std::string::npos && !name.empty() && name[0] != '.')
            loaded.load(QString::fromStdString(mPictureFolder + "/" + name + ".png"));
        // A failed load is kept too, as a null pixmap, so a file added later under that name is
        // not picked up.
        found = mPictures.emplace(name, loaded).first;
    }
    return found->second;
}

std::optional<help::Rect> QtHelpPresenter::panelFrame() const {
    if (!mWindow) return std::nullopt;
    const QRect g = mWindow->geometry();
    return help::Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
}

std::optional<help::Size> QtHelpPresenter::pictureSize(const std::string& name) const {
    const QPixmap& image = picture(name);
    if (image.isNull()) return std::nullopt;
    // Size in layout units, not pixels: 1040 x 480 at a pixel ratio of 2 counts as 520 x 240.
    const QSizeF size = image.deviceIndependentSize();
    return help::Size{size.width(), size.height()};
}

void QtHelpPresenter::setMenuEntries(const std::vector<help::MenuEntry>& entries) {
    if (!mWindow) return;
    QComboBox* menu = mWindow->appInstructionList();
    menu->clear();
    for (const help::MenuEntry& entry : entries) {
        if (entry.isSeparator())
            menu->insertSeparator(menu->count());
        else
            menu->addItem(QString::fromStdString(entry.title), QString::fromStdString(entry.key));
    }
    menu->setCurrentIndex(0);
}

void QtHelpPresenter::setBackgroundPicture(const std::string& name) {
    if (mWindow) mWindow->backgroundImage()->setImage(picture(name));
}

void QtHelpPresenter::setInstructionsPicture(const std::string& name) {
    if (!mWindow) return;
    const QPixmap& image = picture(name);
    ClickThroughImageView* view = mWindow->instructionsImage();
    view->setImage(image);
    // A null picture has height 0, which collapses the view.
    view->setGeometry(0, int(help::layout::kInstructionsTop), mWindow->width(),
                      int(std::lround(image.deviceIndependentSize().height())));
}

void QtHelpPresenter::animatePanelFrame(const help::Rect& frame, std::function<void()> done) {
    if (!mWindow) return;
    const QRect target = toQRect(frame);
    // Nothing to animate: done runs here, before the call returns, so callers must be ready for
    // that.
    if (!mWindow->isVisible() || mWindow->geometry() == target) {
        mWindow->setGeometry(target);
        if (done) done();
        return;
    }
    // The window is both parent and context, so if it is destroyed midway the animation goes with
    // it and done is not called.
    auto* animation = new QPropertyAnimation(mWindow.data(), "geometry", mWindow.data());
    animation->setDuration(kAnimationMs);
    animation->setStartValue(mWindow->geometry());
    animation->setEndValue(target);
    QObject::connect(animation, &QPropertyAnimation::finished, mWindow.data(), [done = std::move(done)] {
        if (done) done();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QtHelpPresenter::hideOkButton() {
    if (mWindow) mWindow->okButton()->hide();
}

void QtHelpPresenter::setupCaptureSession() {
    if (mWindow) mWindow->setupCaptureSession(mPlugInFolder);
}

void QtHelpPresenter::showPanel() {
    if (!mWindow) return;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = mWindow->geometry();
        frame.moveCenter(screen->availableGeometry().center());
        mWindow->move(frame.topLeft());
    }
    mWindow->show();
    mWindow->raise();
    mWindow->activateWindow();
}

void QtHelpPresenter::showCriticalAlert(const std::string& title, const std::string& message,
                                        const std::string& button) {
    // A hidden panel is not used as parent; the box then stands alone. exec() blocks until the box
    // is answered.
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(message),
                    QMessageBox::NoButton, mWindow && mWindow->isVisible() ? mWindow.data() : nullptr);
    box.addButton(QString::fromStdString(button), QMessageBox::AcceptRole);
    box.exec();
}

void QtHelpPresenter::quit() { QCoreApplication::quit(); }

std::uint32_t QtKeyModifiers::currentKeyModifiers() const {
    // Asks for the keys held right now; keyboardModifiers() would give the state as of the last
    // event received.
    return (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) ? help::kOptionKeyMask : 0;
}

}  // namespace helpqt
