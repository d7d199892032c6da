// The help app's panel on Qt: its look (frameless, translucent, above other
// windows, no shadow), drags on its pictures and preview moving it while its
// controls keep their clicks, the preview fitted to the video once per
// session, a missing camera leaving the preview empty without a message,
// and the presenter's menu, pictures and animated resize.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QGuiApplication>
#include <filesystem>
#include <string>
#include <vector>

#include "HelpQtTestApp.h"
#include "foundation/testing/TempDir.h"
#include "help/HelpMenu.h"
#include "helpqt/IntroWindow.h"
#include "helpqt/QtHelpPresenter.h"

namespace helpqt::test {
namespace {

help::PreviewFrame solidFrame(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                              std::uint8_t b) {
    help::PreviewFrame frame{width, height, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) frame.rgb.insert(frame.rgb.end(), {r, g, b});
    return frame;
}

bool writePicture(const std::string& path, int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(10, 200, 30));
    return image.save(QString::fromStdString(path), "PNG");
}

class Panel : public QtTest {
protected:
    void SetUp() override {
        mWindow.move(200, 100);
        mWindow.show();
        ASSERT_TRUE(processEventsUntil([&] { return mWindow.isVisible() && mWindow.windowHandle(); }));
    }
    IntroWindow mWindow;
};

TEST_F(Panel, IsAFramelessTranslucentPanelAboveOtherWindows) {
    const Qt::WindowFlags flags = mWindow.windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::NoDropShadowWindowHint);
    EXPECT_TRUE(mWindow.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(IntroWindow::isMovableByWindowBackground());
    EXPECT_EQ(mWindow.size(), QSize(int(help::layout::kPanelWidth), int(help::layout::kPanelHeight)));
    // The pictures and the preview let clicks through; the controls do not.
    for (QWidget* view : std::vector<QWidget*>{mWindow.backgroundImage(), mWindow.instructionsImage(),
                                               mWindow.captureView()})
        EXPECT_TRUE(view->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(mWindow.backgroundImage()->acceptsFirstMouse());
    for (QWidget* control : std::vector<QWidget*>{mWindow.appInstructionList(), mWindow.helpButton(),
                                                  mWindow.reinstallButton()})
        EXPECT_FALSE(control->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(Panel, ADragOnAPictureOrThePreviewMovesThePanel) {
    struct Case {
        const char* where;
        QPoint local;
    };
    const Case cases[] = {{"background picture", {60, 60}}, {"preview", {260, 280}}, {"bare background", {10, 405}}};
    for (const Case& c : cases) {
        const QPoint before = mWindow.pos();
        drag(mWindow, before + c.local, before + c.local + QPoint(30, 20));
        EXPECT_EQ(mWindow.pos(), before + QPoint(30, 20)) << c.where;
    }
}

TEST_F(Panel, AClickOnAButtonIsTheButtonsAndDoesNotMoveThePanel) {
    mWindow.okButton()->hide();  // as the panel is shown
    int clicks = 0;
    QObject::connect(mWindow.helpButton(), &QPushButton::clicked, &mWindow, [&] { ++clicks; });
    const QPoint before = mWindow.pos();
    const QPoint onButton = before + mWindow.helpButton()->geometry().center();
    drag(mWindow, onButton, onButton + QPoint(3, 2));
    EXPECT_EQ(mWindow.pos(), before);
    EXPECT_EQ(clicks, 1);
}

TEST_F(Panel, ThePreviewIsFittedToTheVideoOncePerSession) {
    CapturePreviewView* view = mWindow.captureView();
    const QRect wide(60, 160, 400, 240);
    view->setGeometry(wide);
    view->showFrame(solidFrame(64, 48, 200, 40, 40));
    EXPECT_EQ(view->previewBounds(), (help::Rect{40, 0, 320, 240}));
    // The first frame of the session fits the view around its centre.
    mWindow.viewWillDisplayImage();
    EXPECT_TRUE(mWindow.updatedBounds());
    ASSERT_TRUE(processEventsUntil([&] { return view->geometry() != wide; }));
    EXPECT_EQ(view->geometry(), QRect(100, 160, 320, 240));

    // Later frames of the same session leave the view as it is.
    view->setGeometry(wide);
    mWindow.viewWillDisplayImage();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(view->geometry(), wide);

    // A new session fits again on its first frame (this one finds no camera).
    mWindow.setupCaptureSession("/nonexistent/plug-ins");
    EXPECT_FALSE(mWindow.updatedBounds());
    mWindow.viewWillDisplayImage();
    ASSERT_TRUE(processEventsUntil([&] { return view->geometry() != wide; }));
    EXPECT_EQ(view->geometry(), QRect(100, 160, 320, 240));
}

TEST_F(Panel, TheFitWaitsForTheFirstFrameToReachTheView) {
    CapturePreviewView* view = mWindow.captureView();
    const QRect wide(60, 160, 400, 240);
    view->setGeometry(wide);
    mWindow.setupCaptureSession("/nonexistent/plug-ins");
    // Announced before the picture is in the view: nothing to fit yet.
    mWindow.viewWillDisplayImage();
    QCoreApplication::processEvents();
    EXPECT_EQ(view->geometry(), wide);
}

TEST_F(Panel, WithoutTheCameraThePreviewStaysEmptyAndNothingIsSaid) {
    mWindow.setupCaptureSession("/nonexistent/plug-ins");
    EXPECT_FALSE(mWindow.captureSessionRunning());
    QCoreApplication::processEvents();
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_TRUE(widget == &mWindow || !widget->isVisible()) << widget->metaObject()->className();
    EXPECT_EQ(mWindow.captureView()->framesShown(), 0);
    // Ordering out still hides the panel.
    mWindow.orderOut();
    EXPECT_FALSE(mWindow.isVisible());
}

TEST_F(Panel, ThePreviewDrawsTheFrameAndBlackBeforeIt) {
    CapturePreviewView* view = mWindow.captureView();
    const QPoint centre = view->rect().center();
    EXPECT_EQ(view->grab().toImage().pixelColor(centre), QColor(Qt::black));
    view->showFrame(solidFrame(64, 48, 200, 40, 40));
    EXPECT_EQ(view->grab().toImage().pixelColor(centre), QColor(200, 40, 40));
    EXPECT_EQ(view->framesShown(), 1);
    // A frame whose bytes do not fill its size is refused.
    view->showFrame(help::PreviewFrame{64, 48, std::vector<std::uint8_t>(10)});
    EXPECT_EQ(view->framesShown(), 1);
}

TEST_F(Panel, ALiveSessionShowsTheCamerasFramesFitsOnceAndStopsWhenOrderedOut) {
    // The tools' fake camera, which names its device after the host.
    CapturePreviewView* view = mWindow.captureView();
    const QRect wide(60, 160, 400, 240);
    view->setGeometry(wide);
    mWindow.setupCaptureSession(FAKE_PLUGIN_FOLDER, "fake:com.kestrom.LumivoHelp");
    ASSERT_TRUE(mWindow.captureSessionRunning());
    ASSERT_TRUE(processEventsUntil([&] { return view->framesShown() >= 3 && view->geometry() != wide; }));
    EXPECT_EQ(view->frame().size(), QSize(640, 480));
    // The fake's 640x480 in a 400x240 view shows 320 wide: fitted around its centre.
    EXPECT_EQ(view->geometry(), QRect(100, 160, 320, 240));
    // Later frames of the session leave a moved view alone.
    view->setGeometry(wide);
    const int shown = view->framesShown();
    ASSERT_TRUE(processEventsUntil([&] { return view->framesShown() >= shown + 3; }));
    EXPECT_EQ(view->geometry(), wide);

    mWindow.orderOut();
    EXPECT_FALSE(mWindow.captureSessionRunning());
    EXPECT_FALSE(mWindow.isVisible());
    const int atStop = view->framesShown();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(view->framesShown(), atStop);
}

class Presenter : public Panel {
protected:
    foundation::test::TempDir mPictures;
    QtHelpPresenter mPresenter{mWindow, mPictures.path(), "/nonexistent/plug-ins"};
};

TEST_F(Presenter, TheMenuHoldsTheItemsWithTheirKeysAndTwoSeparators) {
    std::vector<std::string> chosen;
    mPresenter.setMenuHandler([&](const std::string& key) { chosen.push_back(key); });
    const std::vector<help::MenuEntry> entries = help::appMenuEntries(8);
    mPresenter.setMenuEntries(entries);
    QComboBox* menu = mWindow.appInstructionList();
    ASSERT_EQ(menu->count(), int(entries.size()));
    for (int i = 0; i < menu->count(); ++i) {
        const help::MenuEntry& entry = entries[std::size_t(i)];
        if (entry.isSeparator()) {
            EXPECT_EQ(menu->itemData(i, Qt::AccessibleDescriptionRole).toString(), "separator") << i;
        } else {
            EXPECT_EQ(menu->itemText(i).toStdString(), entry.title) << i;
            EXPECT_EQ(menu->itemData(i).toString().toStdString(), entry.key) << i;
        }
    }
    EXPECT_EQ(menu->currentIndex(), 0);
    emit menu->activated(6);
    emit menu->activated(1);  // a separator chooses nothing
    EXPECT_EQ(chosen, std::vector<std::string>{"skype"});

    // Filled again, it holds the entries once.
    mPresenter.setMenuEntries(entries);
    EXPECT_EQ(menu->count(), int(entries.size()));
}

TEST_F(Presenter, PicturesComeFromTheFolderByName) {
    ASSERT_TRUE(writePicture(mPictures / "skype.png", 520, 240));
    EXPECT_EQ(mPresenter.pictureSize("skype"), (help::Size{520, 240}));
    EXPECT_EQ(mPresenter.pictureSize("nothing"), std::nullopt);
    EXPECT_EQ(mPresenter.pictureSize("../skype"), std::nullopt);
    mPresenter.setInstructionsPicture("skype");
    EXPECT_EQ(mWindow.instructionsImage()->image().size(), QSize(520, 240));
    EXPECT_EQ(mWindow.instructionsImage()->geometry(), QRect(0, int(help::layout::kPanelHeight), 520, 240));
}

TEST_F(Presenter, TheResizeIsAnimatedAndEndsAtTheTarget) {
    const QRect start = mWindow.geometry();
    const help::Rect target{double(start.x()), double(start.y()), double(start.width()), start.height() + 240.0};
    bool done = false;
    mPresenter.animatePanelFrame(target, [&] { done = true; });
    EXPECT_FALSE(done) << "a visible panel moves over time";
    ASSERT_TRUE(processEventsUntil([&] { return done; }));
    EXPECT_EQ(mWindow.geometry(), QRect(start.x(), start.y(), start.width(), start.height() + 240));
}

TEST_F(Presenter, ShowingThePanelCentresItAndHidesNothingButTheOkButton) {
    mPresenter.hideOkButton();
    mPresenter.showPanel();
    EXPECT_FALSE(mWindow.okButton()->isVisible());
    EXPECT_TRUE(mWindow.helpButton()->isVisible());
    EXPECT_TRUE(mWindow.isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE((mWindow.geometry().center() - screen.center()).manhattanLength(), 2);
}

}  // namespace
}  // namespace helpqt::test
