// The media controls on Qt: drops on the well and its grey frame, the
// transport buttons and the scrubber driving the live patch, the remove
// button, the recent-media pop-up, the file chooser, and the holding view
// lent to the media effect's parameters panel and given back.
#include "uiqt/MediaControls.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "engine/AppControllerSettings.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "graph/Composition.h"
#include "graph/PublishedPorts.h"
#include "uiqt/ParametersPanel.h"

namespace {

using foundation::Dictionary;
using foundation::Value;

// Runs the media controls widget against a real MediaSharingController, with a transport that only
// records what it is told. Qt events and clicks enter at the widget, pass through the controller,
// and come out either as parameters collected in mShared or as calls on the pushed transport. In
// the other direction, push() announces a live patch and report() gives its position, and the
// tests read the buttons, scrubber and painted pixels that result. The last test lends the same
// widget to a parameters panel and checks that it comes back whole.
class FakeTransport final : public MediaTransport {
public:
    std::vector<std::string> calls;
    std::vector<std::int64_t> scrubs;
    bool paused = false;
    void play() override {
        calls.push_back("play");
        paused = false;
    }
    void pause() override {
        calls.push_back("pause");
        paused = true;
    }
    bool isPaused() const override { return paused; }
    // A fixed length that makes scrub times easy to work out: half way along the scrubber is 3000.
    std::int64_t duration() const override { return 6000; }
    void goBackToBeginning() override { calls.push_back("goBackToBeginning"); }
    void scrubTo(std::int64_t time) override { scrubs.push_back(time); }
    void cancelMovie() override { calls.push_back("cancelMovie"); }
};

class MediaControlsTest : public uiqt::test::QtTest {
protected:
    // The configuration folder is redirected into the temporary directory before the user defaults
    // are created in the body, so recent media saved by a test stay out of the real settings. This
    // relies on mDir being declared ahead of mConfigEnv.
    MediaControlsTest()
        : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"), mLoop(mClock) {
        // The main loop is a process-wide pointer to this fixture's member, so the destructor has
        // to clear it before the loop is destroyed.
        foundation::RunLoop::setMain(&mLoop);
        mDefaults = std::make_unique<foundation::UserDefaults>("com.example.media-controls-test");
        ui::MediaSharingController::Context c;
        c.defaults = mDefaults.get();
        c.mainLoop = &mLoop;
        // Shared parameters are collected instead of applied, so the size of mShared is the number
        // of shares and its last entry is the current one.
        c.applyCompParams = [this](const Value& params, const std::string&) { mShared.push_back(params); };
        c.changeCounter = &mCounter;
        mMedia = std::make_unique<ui::MediaSharingController>(std::move(c));
        mControls = std::make_unique<uiqt::MediaControlsWidget>(*mMedia, [this] { ++mBackgroundRedraws; });
        // The view and the drop well are handed over before the menu is set up and the controller
        // is woken, since those two steps fill the pop-up and disable the transport controls that
        // the tests look at first.
        mMedia->setView(mControls.get());
        mMedia->setDropView(&mControls->well()->view());
        mMedia->setupMediaRecentMenu();
        mMedia->awakeFromNib();
        mControls->show();
    }
    // mControls is declared after mMedia and so is destroyed before it. The controller's pointers
    // to the views are cleared here so that it doesn't outlive them still holding them.
    ~MediaControlsTest() override {
        mMedia->setView(nullptr);
        mMedia->setDropView(nullptr);
        foundation::RunLoop::setMain(nullptr);
    }

    // Creates a real file, so that the path exists on disk for the chooser and the recent list.
    // The content is plain text; no test plays it.
    std::string file(const std::string& name) {
        const std::string path = mDir.path() + "/" + name;
        std::ofstream(path) << "media";
        return path;
    }
    std::string sharedPath() const {
        if (mShared.empty()) return "<none>";
        const std::string* path = mShared.back()["moviePath"].getString();
        return path ? *path : "<none>";
    }
    // Announces a new transport and drains the loop, so the controller has dealt with it on
    // return. The notification carries the address of a local weak pointer, valid only during this
    // call, and a weak pointer keeps nothing alive: a test that needs the patch later must hold
    // the returned pointer.
    std::shared_ptr<FakeTransport> push(std::int64_t identity) {
        auto patch = std::make_shared<FakeTransport>();
        const std::weak_ptr<MediaTransport> weak = patch;
        mMedia->lvPluginPush({kLVPluginPushNotification, &weak, Value(Dictionary{{"plugin", Value(identity)}})});
        runMain();
        return patch;
    }
    // The percent value is a fraction from 0 to 1, so 0.25 is a quarter of the way. The controller
    // is called directly, and the tests see the effect without running the loop.
    void report(double percent, bool paused) {
        mMedia->movieScrubUpdate({kMovieScrubUpdateNotification, nullptr,
                                  Value(Dictionary{{"percent", Value(percent)}, {"paused", Value(paused)}})});
    }
    void runMain() {
        while (mLoop.runOnce()) {
        }
    }
    // Grabbing makes the widget paint itself into an image, so the colour is what it would show
    // now, without waiting for a paint event.
    static QColor pixel(QWidget& widget, int x, int y) { return widget.grab().toImage().pixelColor(x, y); }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    std::unique_ptr<foundation::UserDefaults> mDefaults;
    std::atomic<int> mCounter{0};
    std::vector<Value> mShared;
    int mBackgroundRedraws = 0;
    std::unique_ptr<ui::MediaSharingController> mMedia;
    std::unique_ptr<uiqt::MediaControlsWidget> mControls;
};

TEST_F(MediaControlsTest, ADropOnTheWellSharesTheFirstFileAndFramesTheWellMeanwhile) {
    uiqt::DropWell& well = *mControls->well();
    // Column 2 lies inside the five-pixel frame, so the same pixel can show the frame arriving
    // with the drag and going with the drop.
    const QColor before = pixel(well, 2, 40);
    const std::string first = file("first clip.mov");
    QMimeData data;
    // Two local files and one remote address are offered together; just the first local file may
    // be shared.
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(first)),
                  QUrl::fromLocalFile(QString::fromStdString(file("second.png"))),
                  QUrl(QStringLiteral("https://example.com/remote.mov"))});
    QDragEnterEvent enter(QPoint(50, 40), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&well, &enter);
    EXPECT_TRUE(enter.isAccepted());
    // The grey frame, five pixels wide along the bounds.
    for (int x : {0, 2, 4}) EXPECT_EQ(pixel(well, x, 40), QColor(128, 128, 128)) << x;
    EXPECT_NE(pixel(well, 7, 40), QColor(128, 128, 128)) << "no wider than five";

    QDropEvent drop(QPointF(50, 40), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&well, &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(sharedPath(), first);
    EXPECT_EQ(mShared.size(), 1u) << "the other files are not shared";
    EXPECT_EQ(pixel(well, 2, 40), before) << "the frame goes with the drop";
    // isVisibleTo() asks whether the button itself is hidden, whatever the state of the windows
    // above it.
    EXPECT_TRUE(mControls->removeButton()->isVisibleTo(mControls.get()));
    EXPECT_EQ(mBackgroundRedraws, 1);
}

TEST_F(MediaControlsTest, ADisabledWellRefusesDrops) {
    uiqt::DropWell& well = *mControls->well();
    well.setEnabled(false);
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(file("clip.mov")))});
    QDragEnterEvent enter(QPoint(50, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&well, &enter);
    EXPECT_FALSE(enter.isAccepted());
    // The drop is sent although the drag was refused, which Qt wouldn't do by itself, so the drop
    // handler has to refuse on its own account.
    QDropEvent drop(QPointF(50, 40), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&well, &drop);
    EXPECT_FALSE(drop.isAccepted());
    EXPECT_TRUE(mShared.empty());
}

TEST_F(MediaControlsTest, TheTransportDrivesTheLivePatch) {
    EXPECT_FALSE(mControls->playPauseButton()->isEnabled()) << "disabled at wake-up";
    EXPECT_FALSE(mControls->scrubber()->isEnabled());
    EXPECT_EQ(mControls->playPausePicture(), ui::PlayPausePicture::PlayDisabled);

    const std::shared_ptr<FakeTransport> patch = push(1);
    report(0.25, false);
    EXPECT_TRUE(mControls->playPauseButton()->isEnabled());
    EXPECT_TRUE(mControls->scrubber()->isEnabled());
    // The picture shows what a click would do, not the current state: a playing movie shows Pause,
    // and after the click below it shows Play.
    EXPECT_EQ(mControls->playPausePicture(), ui::PlayPausePicture::Pause);
    EXPECT_DOUBLE_EQ(mControls->scrubber()->realValue(), 0.25);
    EXPECT_TRUE(patch->scrubs.empty()) << "a position report moves the knob, not the movie";

    mControls->playPauseButton()->click();
    EXPECT_EQ(patch->calls, (std::vector<std::string>{"pause"}));
    EXPECT_EQ(mControls->playPausePicture(), ui::PlayPausePicture::Play);
    mControls->backButton()->click();
    EXPECT_EQ(patch->calls.back(), "goBackToBeginning");
    // Half of the scrubber's range times the duration of 6000 gives the single scrub to 3000. The
    // earlier position report left this list empty, so the one entry comes from the move made
    // here.
    mControls->scrubber()->setValue(mControls->scrubber()->maximum() / 2);
    EXPECT_EQ(patch->scrubs, (std::vector<std::int64_t>{3000}));

    mControls->removeButton()->click();
    EXPECT_EQ(patch->calls.back(), "cancelMovie");
    EXPECT_FALSE(mControls->removeButton()->isVisibleTo(mControls.get()));
    EXPECT_FALSE(mControls->playPauseButton()->isEnabled());
    EXPECT_EQ(sharedPath(), "");
}

TEST_F(MediaControlsTest, TheScrubberShowsItsKnobOnlyWhileEnabled) {
    uiqt::ScrubberSlider& scrubber = *mControls->scrubber();
    // Counts light pixels as a sign of the knob, which is light where the bar is dark, so the test
    // needn't know the knob's exact shape or place.
    const auto lightPixels = [&scrubber] {
        // Drawn over nothing, so only what the scrubber paints counts.
        QImage image(scrubber.size(), QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, and stray light pixels would be counted.
        image.fill(Qt::transparent);
        // Passing DrawChildren alone leaves out the window background, which could be light enough
        // to count.
        scrubber.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        int light = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The comparison adds 0 or 1. An opaque grey of 200 counts and one of 128 doesn't;
                // pixels at most half opaque, such as faint edges, are left out.
                light += c.alpha() > 128 && c.lightness() > 180;
            }
        return light;
    };
    EXPECT_EQ(lightPixels(), 0) << "disabled: the bar alone, dark";
    // The returned patch isn't kept, as this test needs only the position report and sends no
    // transport command.
    push(2);
    report(0.5, true);
    EXPECT_GT(lightPixels(), 10) << "the diamond knob";
}

TEST_F(MediaControlsTest, TheRecentPopUpListsTheRecentMedia) {
    QMenu& menu = *mControls->recentMenu();
    // Flattens the menu to text, with "-" for a separator, so order and grouping are compared in
    // one go. The list is read afresh on each call because the menu is rebuilt as the recent media
    // change.
    const auto titles = [&menu] {
        std::vector<std::string> t;
        for (QAction* action : menu.actions()) t.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return t;
    };
    EXPECT_EQ(titles(), (std::vector<std::string>{"-", "Select File..."}));
    const std::string a = file("a.mov");
    mMedia->setMoviePath(a);
    EXPECT_EQ(titles(), (std::vector<std::string>{"-", "Select File...", "-", "Recent Items", "-", "a.mov", "-",
                                                  "Clear Menu"}));
    // actions() returns a list by value, and Clear Menu is its last entry, so the loop touches no
    // further action after the trigger has rebuilt the menu.
    for (QAction* action : menu.actions())
        if (action->text() == QStringLiteral("Clear Menu")) action->trigger();
    EXPECT_TRUE(mMedia->recentMedia().empty());
    EXPECT_EQ(titles(), (std::vector<std::string>{"-", "Select File..."}));
}

TEST_F(MediaControlsTest, AClickOnTheWellOpensTheChooserAndSharesWhatIsChosen) {
    const std::string picture = file("still.png");
    // The click goes straight to the view's handler. It returns with the dialog still open, which
    // lets the test fill in the dialog and close it itself.
    mControls->well()->view().mouseUp();
    QFileDialog* dialog = mControls->well()->openPanel().dialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Select an image or video to share."));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Select"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->setDirectory(QString::fromStdString(mDir.path()));
    dialog->selectFile(QString::fromStdString(picture));
    // QFileDialog::accept() is protected while QDialog::accept() is public. The call is virtual,
    // so going through the base class still runs the file dialog's own version.
    static_cast<QDialog*>(dialog)->accept();
    EXPECT_EQ(sharedPath(), picture);

    mControls->well()->view().mouseUp();
    // The dialog is fetched again after the second click, so the test doesn't depend on the first
    // dialog being used twice.
    mControls->well()->openPanel().dialog()->reject();
    EXPECT_EQ(mShared.size(), 1u) << "cancelled: nothing more";
}

TEST_F(MediaControlsTest, APanelBorrowsTheHoldingViewAndGivesItBack) {
    auto port = [](const char* key, const char* type) {
        return Value(Dictionary{{"key", Value(key)}, {"type", Value(type)}});
    };
    // A small composition with the media input ports, enough for the panel to ask for the holding
    // view.
    Dictionary root{{"attributes", Value(Dictionary{{"name", Value("Share Media")}})},
                    {"inputs", Value(foundation::Array{port("_protocolInput_Image", "Image"), port("moviePath", "String"),
                                                       port("moviePathRef", "String"), port("mute", "Boolean")})}};
    auto loaded = graph::Composition::fromValue(Value(std::move(root)), "/bundle/Compositions/Share Media.qtz");
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    int shown = 0;
    uiqt::MediaRowSource media;
    media.holder = [this] { return mControls.get(); };
    media.shown = [&shown] { ++shown; };
    // A Qt parent deletes its children, so a panel that kept the holding view would destroy it.
    // QPointer then turns null, where mControls would be left with a dangling pointer.
    QPointer<uiqt::MediaControlsWidget> holder = mControls.get();
    // The second round shows that the view given back by one panel can be lent to the next.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        controller::ParametersPanelSpec spec;
        spec.composition = loaded.value();
        spec.patch = graph::PublishedPorts::create(loaded.value());
        auto panel = std::make_unique<uiqt::QtParametersPanel>(std::move(spec), nullptr, media);
        EXPECT_EQ(holder->parentWidget(), panel->widget());
        EXPECT_EQ(holder->pos(), QPoint(74, 16));
        EXPECT_GE(panel->minimumSize().height, uiqt::MediaControlsWidget::kHeight + 7);
        // The panel has to be gone before the checks below, since giving the view back is part of
        // its destruction.
        panel.reset();
        ASSERT_TRUE(holder) << "the holding view outlives the panel";
        EXPECT_EQ(holder->parentWidget(), nullptr);
    }
    EXPECT_EQ(shown, 2) << "each panel has the recent-media menu rebuilt";
}

}  // namespace
