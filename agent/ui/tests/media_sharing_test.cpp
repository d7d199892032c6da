// Media sharing on fakes: choosing a file (and refusing what is no local
// file), removing it, the drop well, the recent media and their menu, and
// the transport following the live patch through its notifications.
#include "ui/AppControllerMedia.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "UiFixture.h"
#include "engine/AppControllerSettings.h"
#include "ui/DropImageView.h"
#include "ui/ScrubberSliderCell.h"

namespace {

using controller::Menu;
using controller::MenuItem;
using foundation::Dictionary;
using foundation::Value;
using ui::FileDrag;
using ui::DragOperation;
using ui::MediaSharingController;
using ui::PlayPausePicture;

// The stored parameters are keyed by the full path that the fixture's resolver makes from "Share
// Media.qtz", while the applied settings carry the bare name.
constexpr char kMediaKey[] = "/bundle/Resources/Compositions/Share Media.qtz";

// The live patch: what the controls asked of it.
class FakeTransport final : public MediaTransport {
public:
    // Scrubs go to their own list, so checks on the calls do not see them.
    std::vector<std::string> calls;
    bool paused = false;
    std::int64_t length = 6000;
    std::vector<std::int64_t> scrubs;

    // Changes the paused state as a real patch would, because the play/pause button decides by
    // isPaused what to ask for next.
    void play() override {
        calls.push_back("play");
        paused = false;
    }
    void pause() override {
        calls.push_back("pause");
        paused = true;
    }
    bool isPaused() const override { return paused; }
    std::int64_t duration() const override { return length; }
    void goBackToBeginning() override { calls.push_back("goBackToBeginning"); }
    void scrubTo(std::int64_t time) override { scrubs.push_back(time); }
    void cancelMovie() override { calls.push_back("cancelMovie"); }
};

class FakeControls final : public ui::MediaControlsView {
public:
    // Empty until a picture is set, which lets a test reset it and prove that a later action set
    // none.
    std::optional<PlayPausePicture> picture;
    // The two enabled flags start true, so finding them false proves that the controls were
    // disabled and not merely left alone.
    bool playEnabled = true;
    bool scrubEnabled = true;
    double scrubValue = -1;
    bool removeHidden = true;
    int backgroundRedraws = 0;
    int menuChanges = 0;
    bool spinning = false;

    void setPlayPausePicture(PlayPausePicture p) override { picture = p; }
    void setPlayPauseEnabled(bool enabled) override { playEnabled = enabled; }
    void setScrubberEnabled(bool enabled) override { scrubEnabled = enabled; }
    void setScrubberValue(double value) override { scrubValue = value; }
    void setRemoveMediaHidden(bool hidden) override { removeHidden = hidden; }
    void redrawWindowBackground() override { ++backgroundRedraws; }
    void recentMenuChanged() override { ++menuChanges; }
    void setMovieSpinnerRunning(bool running) override { spinning = running; }
    bool movieSpinnerRunning() const override { return spinning; }
};

class FakeOpenPanel final : public ui::OpenPanel {
public:
    std::optional<ui::OpenPanelRequest> request;
    std::function<void(std::optional<std::string>)> done;
    // Nothing is answered here. The request and the callback are kept, and a test calls the
    // callback later as the user's choice, even after the well is gone.
    void beginSheet(const ui::OpenPanelRequest& r, std::function<void(std::optional<std::string>)> d) override {
        request = r;
        done = std::move(d);
    }
};

// Wires a real media controller and a real drop well together over recorded callbacks. A file
// dropped on the well reaches the controller through setMoviePath, and the controller reports back
// through mCalls, mApplied, mMessages and the fake controls.
class MediaSharingTest : public uitest::UiTest {
protected:
    MediaSharingTest() {
        mNormal = Value(Dictionary{{"compositionIdentifier", Value("/bundle/Resources/Builtin/sepia.qtz")},
                                   {"exposure", Value(0.25f)}});
        MediaSharingController::Context c;
        c.defaults = mDefaults.get();
        c.mainLoop = &mLoop;
        c.normalSettings = [this] { return mNormal; };
        c.saveCompParams = [this] { mCalls.push_back("saveCompParams"); };
        // As the settings persistence stores them.
        c.applyCompParams = [this](const Value& params, const std::string& id) {
            mCalls.push_back("applyCompParams " + id);
            // The whole dictionary is read, one entry replaced and the result stored, so the
            // parameters of other effects survive.
            Dictionary all = mDefaults->dictionaryForKey(controller::kCompParamsKey).value_or(Dictionary{});
            all[id] = params;
            mDefaults->setObject(controller::kCompParamsKey, Value(std::move(all)));
        };
        c.applySettingsDict = [this](const Value& settings) {
            mCalls.push_back("applySettingsDict");
            mApplied.push_back(settings);
        };
        // Makes a full path from a bare composition name; this is how the parameters end up under
        // kMediaKey.
        c.resolveCompositionID = [](const std::string& id) {
            return std::optional<std::string>("/bundle/Resources/Compositions/" + id);
        };
        c.setRendererInput = [this](const std::string& key, const Value& value) { mInputs[key] = value; };
        c.tellUser = [this](const std::string& title, const std::string& message) {
            mMessages.push_back(title + ": " + message);
        };
        // A counter of its own lets each test expect change counts from 0, whatever ran before in
        // the process.
        c.changeCounter = &mCounter;
        mMedia = std::make_unique<MediaSharingController>(std::move(c));
        mMedia->setView(&mControls);

        ui::DropImageView::Context w;
        w.setMoviePath = [this](const std::string& path) { mMedia->setMoviePath(path); };
        w.isEnabled = [this] { return mWellEnabled; };
        w.redraw = [this] { ++mWellRedraws; };
        // The open panel is known to the well alone, so any path to the chooser, the menu's
        // included, has to go through the well.
        w.openPanel = &mPanel;
        mWell = std::make_unique<ui::DropImageView>(std::move(w));
        mMedia->setDropView(mWell.get());
    }

    // A real file in the test's folder.
    std::string file(const std::string& name) {
        const std::string path = mDir.path() + "/" + name;
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // when its path is returned.
        std::ofstream(path) << "media";
        return path;
    }
    // With nothing stored this gives an empty Value, not a failure, so it can be asked before any
    // media was shared.
    Value mediaParams() const {
        return mDefaults->dictionaryForKey(controller::kCompParamsKey).value_or(Dictionary{})[kMediaKey];
    }
    std::string params(const char* key) const {
        const Value p = mediaParams();
        const std::string* text = p[key].getString();
        // The marker keeps a missing entry apart from an empty path, which is what removing media
        // stores.
        return text ? *text : "<none>";
    }
    std::shared_ptr<FakeTransport> push(std::int64_t identity) {
        auto patch = std::make_shared<FakeTransport>();
        // The notification carries the address of this local weak pointer, so the receiver must
        // copy it during the call. The returned pointer is the sole strong reference: a test that
        // drops it destroys the patch.
        const std::weak_ptr<MediaTransport> weak = patch;
        mMedia->lvPluginPush({kLVPluginPushNotification, &weak, Value(Dictionary{{"plugin", Value(identity)}})});
        return patch;
    }
    void destroy(std::int64_t identity) {
        // Only the number is sent, without an object, so the receiver has to match patches by
        // identity.
        mMedia->lvPluginDestroy({kLVPluginDestroyNotification, nullptr, Value(Dictionary{{"plugin", Value(identity)}})});
    }
    // The "percent" is a fraction: 0.25 is a quarter of the movie.
    void scrubUpdate(double percent, bool paused) {
        mMedia->movieScrubUpdate({kMovieScrubUpdateNotification, nullptr,
                                  Value(Dictionary{{"percent", Value(percent)}, {"paused", Value(paused)}})});
    }
    static std::vector<std::string> titles(const Menu& menu) {
        std::vector<std::string> t;
        for (const MenuItem& item : menu.items) t.push_back(item.separator ? "-" : item.title);
        return t;
    }
    // The pointer leads into the live menu and is stale once the menu is rebuilt, so it is used at
    // once and not kept.
    const MenuItem* itemTitled(const std::string& title) {
        for (const MenuItem& item : mMedia->recentMenu().items)
            if (!item.separator && item.title == title) return &item;
        return nullptr;
    }
    void pick(const std::string& title) {
        const MenuItem* item = itemTitled(title);
        // A failed assertion leaves this helper, not the test that called it; the title in the
        // message tells which pick went wrong.
        ASSERT_TRUE(item && item->action) << title;
        // As the window's menus do: the action copied, the live item handed
        // in (the action replaces the menu it is in).
        const auto action = item->action;
        action(*item);
    }
    bool logged(const std::string& text) const {
        for (const std::string& line : mLog.lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    Value mNormal;
    std::vector<std::string> mCalls;
    std::vector<Value> mApplied;
    std::map<std::string, Value> mInputs;
    std::vector<std::string> mMessages;
    // Atomic because the controller takes a pointer to the counter it shares, the process-wide one
    // being common to all controllers.
    std::atomic<int> mCounter{0};
    FakeControls mControls;
    FakeOpenPanel mPanel;
    bool mWellEnabled = true;
    int mWellRedraws = 0;
    std::unique_ptr<MediaSharingController> mMedia;
    std::unique_ptr<ui::DropImageView> mWell;
};

// ---- Choosing media ----

TEST_F(MediaSharingTest, SharingAFileMakesTheMediaEffectCurrentWithThatFile) {
    const std::string clip = file("clip one.mov");
    mMedia->setMoviePath(clip);

    EXPECT_EQ(mCalls, (std::vector<std::string>{"saveCompParams", std::string("applyCompParams ") + kMediaKey,
                                                "applySettingsDict"}))
        << "the effect left is saved first; the parameters are in place before the effect loads";
    // One application per choice. The exposure beside the effect comes from mNormal: the normal
    // settings are kept and just the composition is swapped.
    ASSERT_EQ(mApplied.size(), 1u);
    EXPECT_EQ(mApplied[0], Value(Dictionary{{"compositionIdentifier", Value("Share Media.qtz")},
                                            {"exposure", Value(0.25f)}}))
        << "the normal settings with the media effect";
    // Both entries are text, the change count too, so it is compared with "0" and not with a
    // number.
    EXPECT_EQ(mediaParams(), Value(Dictionary{{"moviePath", Value(clip)}, {"moviePathRef", Value("0")}}));
    EXPECT_FALSE(mControls.removeHidden);
    EXPECT_EQ(mControls.backgroundRedraws, 1);
    EXPECT_EQ(mMedia->recentMedia(), (std::vector<std::string>{clip}));
    EXPECT_TRUE(logged("setMoviePath: " + clip));
}

TEST_F(MediaSharingTest, SharingTheSameFileTwiceWritesTwoChangeCounts) {
    // The media effect's other parameters stay as they were stored.
    mDefaults->setObject(controller::kCompParamsKey,
                         Value(Dictionary{{kMediaKey, Value(Dictionary{{"mute", Value(true)}})}}));
    const std::string clip = file("clip.mov");
    mMedia->setMoviePath(clip);
    EXPECT_EQ(params("moviePathRef"), "0");
    // The path does not change here, so the count is the one thing that tells the effect to load
    // the file again.
    mMedia->setMoviePath(clip);
    EXPECT_EQ(params("moviePathRef"), "1");
    EXPECT_EQ(mediaParams()["mute"], Value(true));
    EXPECT_EQ(params("moviePath"), clip);
    EXPECT_EQ(mApplied.size(), 2u) << "the effect is applied (and the file reloaded) both times";
    EXPECT_EQ(mMedia->recentMedia(), (std::vector<std::string>{clip})) << "no duplicate in the recent media";
}

TEST_F(MediaSharingTest, TheProcessWideCounterIsSharedByEveryController) {
    // Without a counter of their own, controllers count on from the
    // process's one: no two choices write the same change count.
    MediaSharingController::Context c;
    // The other callbacks and the view stay unset, so choosing a file must also work without them;
    // calling an empty std::function would throw.
    c.defaults = mDefaults.get();
    c.mainLoop = &mLoop;
    std::vector<std::string> refs;
    c.applyCompParams = [&refs](const Value& params, const std::string&) {
        refs.push_back(*params["moviePathRef"].getString());
    };
    MediaSharingController a(c);
    MediaSharingController b(c);
    const std::string clip = file("clip.mov");
    a.setMoviePath(clip);
    b.setMoviePath(clip);
    // Removing takes a count like any choice does, hence three entries for two files and one
    // removal.
    a.setMoviePath(std::nullopt);
    ASSERT_EQ(refs.size(), 3u);
    // The first number depends on what ran earlier in the process, so the test pins that the three
    // follow one another, not where they start.
    const int first = std::stoi(refs[0]);
    EXPECT_EQ(refs, (std::vector<std::string>{std::to_string(first), std::to_string(first + 1),
                                              std::to_string(first + 2)}));
    EXPECT_EQ(mCounter.load(), 0) << "the fixture's own counter is not the process's";
}

TEST_F(MediaSharingTest, RemovingKeepsTheMediaEffectWithAnEmptyPath) {
    const std::string clip = file("clip.mov");
    mMedia->setMoviePath(clip);
    const std::shared_ptr<FakeTransport> patch = push(7);
    // Runs what the push queued for the main loop. Left waiting, it would disable the controls
    // later and blur what the removal did.
    advance(foundation::Duration::zero());
    // A report from a playing movie enables the controls, so finding them disabled below is the
    // work of removeMedia.
    scrubUpdate(0.5, false);
    mCalls.clear();

    mMedia->removeMedia();
    EXPECT_EQ(patch->calls, (std::vector<std::string>{"cancelMovie"})) << "nothing reopens until a new path or count";
    EXPECT_EQ(mCalls.back(), "applySettingsDict");
    EXPECT_EQ(*mApplied.back()["compositionIdentifier"].getString(), "Share Media.qtz") << "the media effect stays";
    EXPECT_EQ(params("moviePath"), "");
    // The share took count 0 and the removal takes 1, so the effect sees new parameters and not
    // just an empty path.
    EXPECT_EQ(params("moviePathRef"), "1");
    EXPECT_TRUE(mControls.removeHidden);
    EXPECT_EQ(mControls.picture, PlayPausePicture::PlayDisabled);
    EXPECT_FALSE(mControls.playEnabled);
    EXPECT_FALSE(mControls.scrubEnabled);
    EXPECT_EQ(mMedia->recentMedia(), (std::vector<std::string>{clip})) << "removing adds no recent item";
}

TEST_F(MediaSharingTest, APathThatIsNoLocalRegularFileIsRefusedWhereItIsSet) {
    const std::string folder = mDir.path() + "/folder.mov";
    std::filesystem::create_directory(folder);
    const std::string relative = "clip.mov";
    file(relative);  // exists beside the test, yet relative
    // One path for each way to fail: not absolute, missing, a folder, a device, and a file
    // address. The last names an existing file, but the text does not begin with a slash.
    const std::string cases[] = {relative, mDir.path() + "/gone.mov", folder, "/dev/null",
                                 "file://" + file("address.mov")};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // Cleared for each path, so every refusal must produce its own message and none can borrow
        // an earlier one.
        mCalls.clear();
        mMessages.clear();
        mMedia->setMoviePath(path);
        EXPECT_TRUE(mCalls.empty()) << "nothing is applied";
        ASSERT_EQ(mMessages.size(), 1u) << "the user is told";
        EXPECT_NE(mMessages[0].find("cannot share"), std::string::npos) << mMessages[0];
        EXPECT_TRUE(logged("not sharing " + path + ": ")) << "with a log line that says why";
    }
    EXPECT_TRUE(mMedia->recentMedia().empty());
    EXPECT_TRUE(mControls.removeHidden);

    // Null or empty still means "remove".
    mMessages.clear();
    for (const std::optional<std::string>& none : {std::optional<std::string>(), std::optional<std::string>("")}) {
        mCalls.clear();
        mMedia->setMoviePath(none);
        // Unlike a refused path, a removal goes the full way and applies the settings again, and
        // the user gets no message.
        EXPECT_EQ(mCalls.back(), "applySettingsDict");
        EXPECT_EQ(params("moviePath"), "");
    }
    EXPECT_TRUE(mMessages.empty());
}

// The checks run in order: an absolute path first, then existence, then the kind. The empty text
// therefore counts as not absolute, and a missing file is reported before its kind could matter.
TEST(MediaSharingPaths, WhyNotShareableSaysWhy) {
    EXPECT_EQ(ui::whyNotShareable("movie.mov"), "it is not an absolute file path");
    EXPECT_EQ(ui::whyNotShareable(""), "it is not an absolute file path");
    EXPECT_EQ(ui::whyNotShareable("/no/such/dir/movie.mov"), "no such file");
    EXPECT_EQ(ui::whyNotShareable("/"), "it is a folder, not a file");
    EXPECT_EQ(ui::whyNotShareable("/dev/null"), "it is not a regular file");
}

// ---- The drop well ----

TEST_F(MediaSharingTest, DroppingSeveralFilesSharesOnlyTheFirst) {
    const std::string first = file("first.mov");
    const std::string second = file("second.png");
    // The fields are whether the source can copy, whether the drag began in the well itself, and
    // the paths in the order they were dragged.
    const FileDrag drag{true, false, {first, second}};
    EXPECT_EQ(mWell->draggingEntered(drag), DragOperation::Generic);
    EXPECT_TRUE(mWell->highlight());
    // A frame exists only while the highlight is on and takes up the full bounds it is given. The
    // same call after the drop is concluded gives nothing.
    const std::optional<ui::DropHighlight> frame = mWell->highlightFrame({0, 0, 160, 100});
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame, (ui::Rect{0, 0, 160, 100}));
    EXPECT_EQ(frame->lineWidth, 5);
    EXPECT_TRUE(mWell->prepareForDragOperation());
    EXPECT_TRUE(mWell->performDragOperation(drag));
    // The highlight lasts through the drop itself; it is this last call that takes it away.
    mWell->concludeDragOperation();
    EXPECT_FALSE(mWell->highlight());
    EXPECT_FALSE(mWell->highlightFrame({0, 0, 160, 100}));
    EXPECT_EQ(params("moviePath"), first);
    EXPECT_EQ(mMedia->recentMedia(), (std::vector<std::string>{first}));
}

TEST_F(MediaSharingTest, TheWellRefusesDragsItCannotTake) {
    const std::string clip = file("clip.mov");
    struct Case {
        const char* what;
        bool enabled;
        FileDrag drag;
        bool entered;  // the well takes the drag in
        // Entering and dropping are answered separately: a drag the well lets in may still share
        // nothing when dropped.
        std::optional<bool> performAnswer;  // none: it never gets to drop
    };
    // A drag out of the well itself is let in and answered with true but must not share its own
    // file again. An empty drag is not let in, yet dropping it also answers true. Just the
    // disabled well answers the drop with false.
    const Case cases[] = {
        {"disabled well", false, {true, false, {clip}}, false, false},
        {"source that cannot copy", true, {false, false, {clip}}, false, std::nullopt},
        {"no files", true, {true, false, {}}, false, true},
        {"drag out of the well itself", true, {true, true, {clip}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mWellEnabled = c.enabled;
        EXPECT_EQ(mWell->draggingEntered(c.drag), c.entered ? DragOperation::Generic : DragOperation::None);
        EXPECT_EQ(mWell->highlight(), c.entered);
        if (c.performAnswer) {
            EXPECT_EQ(mWell->performDragOperation(c.drag), *c.performAnswer);
        }
        // Ends the drag in every case, so a highlight left on cannot pass into the next one.
        mWell->concludeDragOperation();
    }
    EXPECT_TRUE(mCalls.empty()) << "nothing was shared";
}

TEST_F(MediaSharingTest, AClickOpensTheChooserForOneFile) {
    mWell->mouseUp();
    ASSERT_TRUE(mPanel.request);
    EXPECT_EQ(mPanel.request->message, "Select an image or video to share.");
    EXPECT_EQ(mPanel.request->prompt, "Select");
    EXPECT_TRUE(mPanel.request->canChooseFiles);
    EXPECT_FALSE(mPanel.request->canChooseDirectories);
    EXPECT_FALSE(mPanel.request->canCreateDirectories);
    EXPECT_FALSE(mPanel.request->allowsMultipleSelection);

    // No path means that the user cancelled. It must not be taken for the empty choice that
    // removes the current media.
    mPanel.done(std::nullopt);
    EXPECT_TRUE(mCalls.empty()) << "cancelled: nothing shared";

    const std::string picture = file("still.png");
    mWell->mouseUp();
    mPanel.done(picture);
    EXPECT_EQ(params("moviePath"), picture);

    // An answer that comes after the well went reaches nobody.
    mWell->mouseUp();
    // The callback is copied because the well, whose answer it is, is about to go. When it runs it
    // must find that out for itself and do nothing.
    auto late = mPanel.done;
    // The controller holds a plain pointer to the well, so it is told to let go before the well is
    // destroyed.
    mMedia->setDropView(nullptr);
    mWell.reset();
    mCalls.clear();
    late(file("late.mov"));
    EXPECT_TRUE(mCalls.empty());
}

TEST_F(MediaSharingTest, TheThumbnailReportFillsOrEmptiesTheWell) {
    auto bitmap = std::make_shared<graph::Bitmap>();
    // Two by two pixels of four bytes each: 8 bytes a row and 16 in all.
    bitmap->width = bitmap->height = 2;
    bitmap->bytesPerRow = 8;
    bitmap->bytes.assign(16, 0xff);
    const MediaThumbnail thumbnail = bitmap;
    mMedia->mediaThumbReady({kMediaThumbReadyNotification, &thumbnail, Value(Dictionary{{"Image", Value(true)}})});
    EXPECT_FALSE(mControls.removeHidden) << "a picture shows the remove button";
    // The same shared bitmap, not a copy: the comparison is between the pointers.
    EXPECT_EQ(mWell->image(), thumbnail);
    EXPECT_TRUE(mWell->messageHidden());

    // Set by hand, because the picture had just shown the button; a report without a picture must
    // leave it hidden.
    mControls.removeHidden = true;
    mMedia->mediaThumbReady({kMediaThumbReadyNotification, nullptr, Value()});
    EXPECT_TRUE(mControls.removeHidden) << "no picture: the button stays as it is";
    EXPECT_EQ(mWell->image(), nullptr);
    EXPECT_FALSE(mWell->messageHidden()) << "the hint shows again";
}

TEST_F(MediaSharingTest, TheSpinnerTurnsOverAnEmptyWellUntilTheThumbnailComes) {
    // On the main thread the spinner starts within the call, and the well is still empty here.
    mMedia->mediaThumbGenerating({kMediaThumbGenerationStartingNotification, nullptr, Value()});
    EXPECT_TRUE(mControls.spinning);
    auto bitmap = std::make_shared<graph::Bitmap>();
    bitmap->width = bitmap->height = 1;
    bitmap->bytesPerRow = 4;
    bitmap->bytes.assign(4, 0xff);
    const MediaThumbnail thumbnail = bitmap;
    mMedia->mediaThumbReady({kMediaThumbReadyNotification, &thumbnail, Value(Dictionary{{"Image", Value(true)}})});
    EXPECT_FALSE(mControls.spinning);

    // Over a picture it does not start (the old picture shows meanwhile);
    // posted from another thread, it starts on the main thread.
    mMedia->mediaThumbGenerating({kMediaThumbGenerationStartingNotification, nullptr, Value()});
    EXPECT_FALSE(mControls.spinning);
    EXPECT_EQ(mWell->image(), thumbnail);
    // Empties the well again. With the picture in place the spinner would stay off and the
    // threaded start below would prove nothing.
    mMedia->mediaThumbReady({kMediaThumbReadyNotification, nullptr, Value()});
    std::thread render([&] {
        mMedia->mediaThumbGenerating({kMediaThumbGenerationStartingNotification, nullptr, Value()});
    });
    render.join();
    // The posting thread has finished, so the start can only be waiting in the main loop, which
    // advance then runs.
    EXPECT_FALSE(mControls.spinning);
    advance(foundation::Duration::zero());
    EXPECT_TRUE(mControls.spinning);
}

// ---- The recent media ----

TEST_F(MediaSharingTest, WithoutRecentMediaTheMenuOffersOnlyTheChooser) {
    // Without entries the heading, the list and the clear item are all left out, not shown empty
    // or disabled.
    mMedia->setupMediaRecentMenu();
    EXPECT_EQ(titles(mMedia->recentMenu()), (std::vector<std::string>{"-", "Select File..."}));
    pick("Select File...");
    // The fixture gave the panel to the well and to nothing else, so the menu item got here
    // through the drop view.
    EXPECT_TRUE(mPanel.request) << "the chooser opens";
}

TEST_F(MediaSharingTest, TheMenuListsTheRecentMediaNewestFirst) {
    const std::string a = file("a.mov");
    const std::string b = file("b.png");
    mMedia->setMoviePath(a);
    mMedia->setMoviePath(b);
    // Sharing a file that is already listed moves it to the front. The menu therefore begins with
    // a.mov and still has two entries.
    mMedia->setMoviePath(a);
    EXPECT_EQ(titles(mMedia->recentMenu()), (std::vector<std::string>{"-", "Select File...", "-", "Recent Items", "-",
                                                                       "a.mov", "b.png", "-", "Clear Menu"}));
    const MenuItem* heading = itemTitled("Recent Items");
    ASSERT_TRUE(heading);
    // The heading is plain text in the menu: disabled and without an action, so picking it does
    // nothing.
    EXPECT_FALSE(heading->enabled);
    EXPECT_FALSE(heading->action);
    // At least one rebuild for each of the three choices; the exact number is left open.
    EXPECT_GE(mControls.menuChanges, 3);

    mCalls.clear();
    pick("b.png");
    EXPECT_EQ(params("moviePath"), b);
    EXPECT_EQ(mMedia->recentMedia(), (std::vector<std::string>{b, a}));

    // Kept across controllers: they live in the defaults.
    advance(foundation::Duration::zero());
    // Stored newest first under one key, in the same order as the menu shows them.
    EXPECT_EQ(mDefaults->arrayForKey("RecentMedia"), (foundation::Array{Value(b), Value(a)}));

    pick("Clear Menu");
    EXPECT_TRUE(mMedia->recentMedia().empty());
    EXPECT_EQ(titles(mMedia->recentMenu()), (std::vector<std::string>{"-", "Select File..."}));
}

TEST_F(MediaSharingTest, TheRecentMediaKeepTheTenNewest) {
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) paths.push_back(file("clip" + std::to_string(i) + ".mov"));
    // Noting a path adds it to the list without sharing it, so twelve files need no twelve effect
    // changes.
    for (const std::string& path : paths) mMedia->noteRecentMedia(path);
    const std::vector<std::string> recent = mMedia->recentMedia();
    ASSERT_EQ(recent.size(), MediaSharingController::kMaxRecentMedia);
    // With room for ten, clip11 is in front and clip2 at the back; clip0 and clip1, the oldest,
    // fell out.
    EXPECT_EQ(recent.front(), paths[11]);
    EXPECT_EQ(recent.back(), paths[2]);
}

TEST_F(MediaSharingTest, AnUnusableRecentItemIsDroppedAlone) {
    const std::string kept = file("kept.mov");
    const std::string gone = file("gone.mov");
    const std::string folder = file("became-folder.mov");
    // The files are noted while they are usable and spoiled afterwards, so the failure shows when
    // an item is picked and not when it is noted.
    mMedia->noteRecentMedia(kept);
    mMedia->noteRecentMedia(gone);
    mMedia->noteRecentMedia(folder);
    // Stored by hand, as an old or edited defaults file may hold it.
    foundation::Array stored = *mDefaults->arrayForKey("RecentMedia");
    // Added at the end, as the oldest entry, and past noteRecentMedia.
    stored.push_back(Value("relative.mov"));
    mDefaults->setObject("RecentMedia", Value(stored));
    std::filesystem::remove(gone);
    std::filesystem::remove(folder);
    std::filesystem::create_directory(folder);
    mMedia->setupMediaRecentMenu();

    for (const char* title : {"gone.mov", "became-folder.mov", "relative.mov"}) {
        SCOPED_TRACE(title);
        mMessages.clear();
        pick(title);
        // The menu is looked up again after the pick, since refusing the item rebuilds it.
        EXPECT_FALSE(itemTitled(title)) << "the item went from the menu";
        EXPECT_EQ(mMessages.size(), 1u);
    }
    EXPECT_TRUE(mCalls.empty()) << "nothing was shared";
    // Three items are gone and the good one is left: a bad entry costs neither its neighbours nor
    // the whole list.
    EXPECT_EQ(mMedia->recentMedia(), (std::vector<std::string>{kept})) << "the usable item stays";
    pick("kept.mov");
    EXPECT_EQ(params("moviePath"), kept);
}

// ---- The transport ----

TEST_F(MediaSharingTest, TheControlsStartDisabledAndFollowThePositionReports) {
    // Puts the controls into the state without a movie; the fakes start enabled, so the change is
    // visible.
    mMedia->awakeFromNib();
    EXPECT_EQ(mControls.picture, PlayPausePicture::PlayDisabled);
    EXPECT_FALSE(mControls.playEnabled);
    EXPECT_FALSE(mControls.scrubEnabled);

    const std::shared_ptr<FakeTransport> patch = push(1);
    scrubUpdate(0.25, true);
    EXPECT_EQ(mControls.scrubValue, 0.25);
    // A paused report enables the controls and moves the scrubber but leaves the picture alone.
    // The change to Pause waits for a report that says the movie is playing.
    EXPECT_EQ(mControls.picture, PlayPausePicture::PlayDisabled) << "paused: the picture stays";
    EXPECT_TRUE(mControls.playEnabled);
    EXPECT_TRUE(mControls.scrubEnabled);
    scrubUpdate(0.5, false);
    EXPECT_EQ(mControls.picture, PlayPausePicture::Pause);

    // A new live patch disables them again, once the main loop runs.
    push(2);
    // Still enabled although the push came from the main thread: the change is queued, not made
    // during the call.
    EXPECT_TRUE(mControls.playEnabled);
    advance(foundation::Duration::zero());
    EXPECT_FALSE(mControls.playEnabled);
    EXPECT_FALSE(mControls.scrubEnabled);
    EXPECT_EQ(mControls.picture, PlayPausePicture::PlayDisabled);
}

TEST_F(MediaSharingTest, PlayPauseBackAndScrubReachTheLivePatch) {
    const std::shared_ptr<FakeTransport> patch = push(3);
    mMedia->playPauseMedia();
    EXPECT_EQ(patch->calls, (std::vector<std::string>{"pause"}));
    EXPECT_EQ(mControls.picture, PlayPausePicture::Play);
    // Reset to tell "no picture set" from "the same picture set again": starting to play does not
    // change the button itself.
    mControls.picture.reset();
    mMedia->playPauseMedia();
    EXPECT_EQ(patch->calls.back(), "play");
    EXPECT_FALSE(mControls.picture) << "the picture follows the next position report";

    mMedia->backToBeginning();
    EXPECT_EQ(patch->calls.back(), "goBackToBeginning");
    // The number in the log line is the identity from the push, which ties the line to a patch.
    EXPECT_TRUE(logged("backToBeginning: 3"));

    patch->length = 6000;
    // 6000 * 0.5 = 3000, in the patch's own time units.
    mMedia->scrub(0.5);
    // Single precision: 2^24 + 1 is no float; the target is 2^24.
    patch->length = (std::int64_t(1) << 24) + 1;
    mMedia->scrub(1.0);
    EXPECT_EQ(patch->scrubs, (std::vector<std::int64_t>{3000, std::int64_t(1) << 24}));
}

TEST(MediaSharingScrub, TheTargetIsWorkedOutInSinglePrecision) {
    EXPECT_EQ(ui::scrubTarget(6000, 0.25), 1500);
    // A movie without a length gives 0 whatever the fraction, with no division that could fail.
    EXPECT_EQ(ui::scrubTarget(0, 0.7), 0);
    // 16777217 is the first whole number a float cannot hold. It becomes 16777216 before the
    // multiplication, so even the full fraction lands one unit short of the end.
    EXPECT_EQ(ui::scrubTarget((std::int64_t(1) << 24) + 1, 1.0), std::int64_t(1) << 24);
    // A movie of over 15 hours (2^25 + 1 at 600 a second), three tenths of
    // the way: in double precision 10066329.9, cut to 10066329; in single
    // precision the duration is 2^25 and the product rounds to 10066330.
    EXPECT_EQ(ui::scrubTarget((std::int64_t(1) << 25) + 1, 0.3), 10066330);
}

TEST_F(MediaSharingTest, ThePauseToggleFlipsItsSenderAndThePicture) {
    const std::shared_ptr<FakeTransport> patch = push(4);
    // The argument is the button's state before the click and the result is the state it should
    // show: 0 becomes 1, and 1 becomes 0. The renderer's "paused" input, the patch and the picture
    // all follow.
    EXPECT_EQ(mMedia->pause(0), 1);
    EXPECT_EQ(mInputs["paused"], Value(true));
    EXPECT_EQ(patch->calls, (std::vector<std::string>{"pause"}));
    EXPECT_EQ(mControls.picture, PlayPausePicture::Play);
    EXPECT_EQ(mMedia->pause(7), 1) << "anything but 1 becomes 1";
    // The patch is asked only if its own state differs, so a second pause adds no call.
    EXPECT_EQ(patch->calls.size(), 1u) << "already paused";
    EXPECT_EQ(mMedia->pause(1), 0);
    EXPECT_EQ(mInputs["paused"], Value(false));
    EXPECT_EQ(patch->calls.back(), "play");
    mMedia->pauseMedia(false);
    EXPECT_EQ(patch->calls.size(), 2u) << "already playing";
}

TEST_F(MediaSharingTest, APatchThatWentIsNeverTouched) {
    std::shared_ptr<FakeTransport> patch = push(5);
    std::weak_ptr<FakeTransport> watch = patch;
    // Released without its destroy notice reaching the controls yet: the
    // controls held no strong reference, so it is gone.
    patch.reset();
    // Proves that the controller took no strong reference; if it had, the patch would still be
    // alive and the calls below would reach it.
    ASSERT_TRUE(watch.expired());
    EXPECT_FALSE(mMedia->hasLivePatch());
    // Cleared so that the lines found below come from these calls.
    mLog.clear();
    mMedia->playPauseMedia();
    mMedia->pauseMedia(true);
    mMedia->backToBeginning();
    mMedia->scrub(0.5);
    mMedia->removeMedia();
    // With the patch gone the identity is logged as 0, although 5 had been pushed.
    EXPECT_TRUE(logged("playPauseMedia: 0"));
    EXPECT_TRUE(logged("backToBeginning: 0"));
    EXPECT_EQ(params("moviePath"), "") << "removing still clears the path";
}

TEST_F(MediaSharingTest, OnlyTheLivePatchsDestroyNoticeForgetsIt) {
    const std::shared_ptr<FakeTransport> older = push(10);
    const std::shared_ptr<FakeTransport> live = push(11);
    // Runs the disabling queued by both pushes before the report enables the controls. In the
    // other order, the next advance would switch them off and look like the work of the destroy
    // notice.
    advance(foundation::Duration::zero());
    scrubUpdate(0.1, false);
    // Patch 10 is no longer the current one. A late notice from it must not take the controls away
    // from patch 11.
    destroy(10);
    advance(foundation::Duration::zero());
    EXPECT_TRUE(mControls.playEnabled) << "another patch's notice changes nothing";
    mMedia->playPauseMedia();
    EXPECT_EQ(live->calls, (std::vector<std::string>{"pause"}));
    EXPECT_TRUE(older->calls.empty());

    destroy(11);
    EXPECT_TRUE(logged("lvPluginDestory: LVPluginDestroy"));
    // The test still holds the object, so an expired weak pointer cannot explain this: the notice
    // itself cleared it.
    EXPECT_FALSE(mMedia->hasLivePatch()) << "forgotten even while the object still lives";
    advance(foundation::Duration::zero());
    EXPECT_FALSE(mControls.playEnabled);
    EXPECT_FALSE(mControls.scrubEnabled);
    mMedia->playPauseMedia();
    EXPECT_EQ(live->calls.size(), 1u);
}

TEST_F(MediaSharingTest, APushFromTheRenderThreadChangesTheControlsOnTheMainThread) {
    // Enables the controls first; otherwise disabling them would leave nothing to see.
    scrubUpdate(0.3, false);
    auto patch = std::make_shared<FakeTransport>();
    std::thread render([&] {
        const std::weak_ptr<MediaTransport> weak = patch;
        mMedia->lvPluginPush({kLVPluginPushNotification, &weak, Value(Dictionary{{"plugin", Value(9)}})});
    });
    render.join();
    EXPECT_TRUE(mControls.playEnabled) << "not touched from the posting thread";
    // The patch is taken over during the call on the posting thread, while the change to the
    // controls waits for the main loop. Between the two, the new patch is current and the controls
    // still show the old state.
    EXPECT_TRUE(mMedia->hasLivePatch());
    advance(foundation::Duration::zero());
    EXPECT_FALSE(mControls.playEnabled);
    EXPECT_TRUE(logged("lvPluginPush: LVPluginPush"));
}

// ---- The scrubber's look ----

TEST(ScrubberSliderCell, TheBarIsTwoRoundedLayersOnePointApart) {
    const ui::ScrubberSliderCell::Bar bar = ui::ScrubberSliderCell::barInside({2, 4, 100, 15});
    // Rectangles are x, y, width, height. The grey layer has the black one's size and lies one
    // point further along y.
    EXPECT_EQ(bar.black, (ui::Rect{2, 4, 100, 9}));
    EXPECT_EQ(bar.grey, (ui::Rect{2, 5, 100, 9}));
    // A thin slider still gets a bar three points high.
    EXPECT_EQ(ui::ScrubberSliderCell::barInside({0, 0, 50, 6}).black.height, 3);
}

// The origin is cut to whole points before the last whole-number shifts, so the picture lands on
// whole points wherever the knob is.
TEST(ScrubberSliderCell, TheKnobPictureSnapsToWholePoints) {
    // 11 x 11 picture in a 15 x 15 knob: dx = dy = 2.
    // x = trunc(10 + 2 - 1) + 1, y = trunc(0 + 15 - 2 + 2) - 2 - 11.
    EXPECT_EQ(ui::ScrubberSliderCell::knobPictureOrigin({10, 0, 15, 15}, 11, 11), (ui::Point{12, 2}));
    // Fractions are cut before the picture is placed.
    EXPECT_EQ(ui::ScrubberSliderCell::knobPictureOrigin({10.6, 0.4, 15, 15}, 11, 11), (ui::Point{12, 2}));
    // trunc(0.9 + 15) is still 15, so y stays 15 - 2 - 11 = 2. A full point, as in the next case,
    // is needed to move the picture to 3.
    EXPECT_EQ(ui::ScrubberSliderCell::knobPictureOrigin({10, 0.9, 15, 15}, 11, 11), (ui::Point{12, 2}));
    EXPECT_EQ(ui::ScrubberSliderCell::knobPictureOrigin({10, 1, 15, 15}, 11, 11), (ui::Point{12, 3}));
    // Half-point offsets round away from zero: (16 - 11) / 2 = 2.5 -> 3.
    EXPECT_EQ(ui::ScrubberSliderCell::knobPictureOrigin({0, 0, 16, 16}, 11, 11), (ui::Point{3, 2}));
}

}  // namespace
