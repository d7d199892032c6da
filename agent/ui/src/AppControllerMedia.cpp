// Media sharing: choosing the file, the recent media and the transport.
#include "ui/AppControllerMedia.h"

#include <algorithm>
#include <cassert>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/AppControllerSettings.h"
#include "foundation/Format.h"
#include "shared/KestromLogger.h"

namespace ui {

namespace {

using controller::Menu;
using controller::MenuItem;
using foundation::Dictionary;
using foundation::Value;

// The media change counter of the process: every choice of media takes the
// next number, so the patch reloads even a path it already shows.
std::atomic<int> gMediaChangeCounter{0};

constexpr char kCannotShareTitle[] = "Cannot share this file";

// A notification as its log lines show it: its name and its user info.
std::string describe(const foundation::Notification& n) {
    return n.userInfo.isNull() ? n.name : foundation::format("%@ %@", n.name, n.userInfo);
}

// A path that ends in a slash has no file name, so "/a/b/" comes back whole. Messages and menu
// titles then still have something to show.
std::string fileName(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    return name.empty() ? path : name;
}

}  // namespace

const char* playPausePictureName(PlayPausePicture picture) {
    switch (picture) {
        case PlayPausePicture::Play: return "play";
        case PlayPausePicture::Pause: return "pause";
        case PlayPausePicture::PlayDisabled: return "play_disabled";
    }
    // Reached with a value outside the enumeration: the button then gets the disabled picture.
    return "play_disabled";
}

// Gives the reason as the tail of a sentence, to follow "cannot share ...:", and nullopt when the
// path can be shared. Links are followed, so a link to a regular file passes.
std::optional<std::string> whyNotShareable(const std::string& path) {
    if (path.empty() || path.front() != '/') return std::string("it is not an absolute file path");
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    // Tested before the error code, because a missing file may set that code as well, and it has a
    // plainer message of its own.
    if (status.type() == std::filesystem::file_type::not_found) return std::string("no such file");
    if (error) return foundation::format("cannot look at it: %@", error.message());
    if (status.type() == std::filesystem::file_type::directory) return std::string("it is a folder, not a file");
    if (status.type() != std::filesystem::file_type::regular) return std::string("it is not a regular file");
    return std::nullopt;
}

// The slider value is a fraction of the duration, and the product is cut off, not rounded: a
// duration of 10 with the slider at 0.55 gives 5. The sum is done in single precision, so
// durations above 16777216 may lose their last digits.
std::int64_t scrubTarget(std::int64_t duration, double sliderValue) {
    const float product = float(duration) * float(sliderValue);
    return std::int64_t(product);
}

MediaSharingController::MediaSharingController(Context context) : mContext(std::move(context)) {
    // These two are used without a test later on. The other hooks of the context, the view and the
    // drop view may be absent and are tested before use.
    assert(mContext.defaults && mContext.mainLoop);
}

MediaSharingController::~MediaSharingController() = default;

// Runs work later on the main loop. The work captures a plain this, so the posted wrapper holds a
// weak reference to mAlive: once the controller is gone the lock fails and the work is dropped.
void MediaSharingController::queueOnMain(std::function<void()> work) {
    mContext.mainLoop->post([alive = std::weak_ptr<int>(mAlive), work = std::move(work)] {
        if (alive.lock()) work();
    });
}

// The controls start disabled; the first position report, in scrubUpdateOnMain, enables them.
void MediaSharingController::awakeFromNib() { disableMovieControlsOnMain(); }

// ---- Choosing media ----

void MediaSharingController::setMoviePath(const std::optional<std::string>& path) {
    // Main loop only, since the view, the context's hooks and the recent menu are used directly
    // from here on.
    assert(mContext.mainLoop->isCurrent());
    // No path and an empty path both mean removal. The media composition is applied all the same,
    // with an empty moviePath, and the recent media keep their entries.
    const bool remove = !path || path->empty();
    KestromLog("setMoviePath: %@", remove ? std::string("(none)") : *path);
    // The one place a path comes in from a drop, the file chooser, a recent
    // item or a preset: what the patch is given is an existing local file.
    if (!remove) {
        // A refusal comes before anything is changed, so the media now shown, the settings and the
        // recent list stay as they are.
        if (const std::optional<std::string> why = whyNotShareable(*path)) {
            KestromErrorLog("not sharing %@: %@", *path, *why);
            if (mContext.tellUser)
                mContext.tellUser(kCannotShareTitle,
                                  foundation::format("Lumivo cannot share \"%@\": %@.", fileName(*path), *why));
            return;
        }
    }

    // Done for a removal too, which is why removeMedia hides the item again after this call.
    if (mView) mView->setRemoveMediaHidden(false);
    // The parameters of the effect being left are kept first.
    if (mContext.saveCompParams) mContext.saveCompParams();

    // The base is the normal settings, not the ones in use. If they are no dictionary, the
    // composition identifier is the sole entry.
    const Value normal = mContext.normalSettings ? mContext.normalSettings() : Value();
    Dictionary settings = normal.getDictionary() ? *normal.getDictionary() : Dictionary{};
    settings["compositionIdentifier"] = Value(kMediaComposition);

    std::optional<std::string> key =
        mContext.resolveCompositionID ? mContext.resolveCompositionID(kMediaComposition) : std::nullopt;
    // With no resolver, or no answer from it, the parameters are filed under the plain composition
    // name.
    if (!key || key->empty()) key = std::string(kMediaComposition);
    const std::optional<Dictionary> all = mContext.defaults->dictionaryForKey(controller::kCompParamsKey);
    // Parameters already stored for this composition are kept; just the two movie entries below
    // are replaced. A missing or malformed record starts empty.
    Dictionary params;
    if (all) {
        if (const auto found = all->find(*key); found != all->end() && found->second.getDictionary())
            params = *found->second.getDictionary();
    }
    std::atomic<int>& counter = mContext.changeCounter ? *mContext.changeCounter : gMediaChangeCounter;
    params["moviePath"] = Value(remove ? std::string() : *path);
    // fetch_add gives the number before the increase, so a counter at 4 writes "4" and the next
    // choice "5". The same path chosen twice thus still gives different parameters.
    params["moviePathRef"] = Value(std::to_string(counter.fetch_add(1)));

    // Parameters before settings, the order PresetsController::presetChosen keeps as well.
    if (mContext.applyCompParams) mContext.applyCompParams(Value(std::move(params)), *key);
    if (mContext.applySettingsDict) mContext.applySettingsDict(Value(std::move(settings)));
    if (mView) mView->redrawWindowBackground();
    // Noted once the choice has been applied, and before the menu is rebuilt from the stored list.
    if (!remove) noteRecentMedia(*path);
    setupMediaRecentMenu();
}

// ---- The recent media ----

std::vector<std::string> MediaSharingController::recentMedia() const {
    // Newest first, as noteRecentMedia stores them. Entries that are not strings, or are empty,
    // are passed over, and a missing key gives an empty list.
    std::vector<std::string> paths;
    for (const Value& entry : mContext.defaults->arrayForKey(kRecentMediaKey).value_or(foundation::Array{}))
        if (const std::string* path = entry.getString(); path && !path->empty()) paths.push_back(*path);
    return paths;
}

void MediaSharingController::storeRecentMedia(std::vector<std::string> paths) {
    // The list is newest first, so cutting its end drops the oldest paths.
    if (paths.size() > kMaxRecentMedia) paths.resize(kMaxRecentMedia);
    foundation::Array stored;
    for (std::string& path : paths) stored.push_back(Value(std::move(path)));
    mContext.defaults->setObject(kRecentMediaKey, Value(std::move(stored)));
    // Written after the current event, which may change more defaults.
    foundation::UserDefaults* defaults = mContext.defaults;
    // Just the write to the file waits: callers rebuild the menu right after this, and that reads
    // the list back from the defaults. If the controller goes first, this write is skipped.
    queueOnMain([defaults] {
        if (!defaults->synchronize())
            KestromErrorLog("cannot write the recent media to the defaults file %@: they stay pending for the next write",
                            defaults->filePath());
    });
}

void MediaSharingController::noteRecentMedia(const std::string& path) {
    if (path.empty()) return;
    std::vector<std::string> paths = recentMedia();
    // Erased before it is put in front, so a path is listed once: noting c in a, b, c gives c, a,
    // b.
    std::erase(paths, path);
    paths.insert(paths.begin(), path);
    storeRecentMedia(std::move(paths));
}

// The menu is not rebuilt here; the caller does that, as recentItem does.
void MediaSharingController::clearRecentMedia() { storeRecentMedia({}); }

void MediaSharingController::setupMediaRecentMenu() {
    Menu filled;
    for (const std::string& path : recentMedia()) {
        MenuItem item(fileName(path), 0);
        // The title is the file name alone, so two files of the same name look alike. The full
        // path travels here, and recentItem reads it back.
        item.representedObject = Value(path);
        filled.addItem(std::move(item));
    }
    if (!filled.items.empty()) {
        filled.addItem(MenuItem::separatorItem());
        // This entry carries no represented object, which is how recentItem tells it from a file.
        filled.addItem(MenuItem(kClearMenuTitle, 0));
    }

    Menu menu;
    MenuItem selectFile(kSelectFileTitle, 0);
    selectFile.action = [this](const MenuItem&) {
        if (mDropView) mDropView->doOpenDialog();
    };
    menu.addItem(MenuItem::separatorItem());
    menu.addItem(selectFile);
    // Fewer than two: no recent file is listed (the clear entry alone is not one).
    if (filled.items.size() >= 2) {
        menu.addItem(MenuItem::separatorItem());
        MenuItem recentTitle(kRecentItemsTitle, 0);
        recentTitle.enabled = false;
        menu.addItem(std::move(recentTitle));
        menu.addItem(MenuItem::separatorItem());
        for (MenuItem& item : filled.items) {
            // File entries and the clear entry share one handler; separators get none. The handler
            // holds a plain this, so the menu and its copies must not be used after the controller
            // is gone.
            if (!item.separator) item.action = [this](const MenuItem& picked) { recentItem(picked); };
            menu.addItem(std::move(item));
        }
    }
    mRecentMenu = std::move(menu);
    if (mView) mView->recentMenuChanged();
}

void MediaSharingController::recentItem(const MenuItem& item) {
    // Copied first: rebuilding the menu replaces the item, which the caller
    // may have handed in from the menu itself.
    const std::string* named = item.representedObject.getString();
    const std::string path = named ? *named : std::string();
    if (path.empty()) {
        clearRecentMedia();
        setupMediaRecentMenu();
        return;
    }
    // A recent file that was moved, removed or replaced by a folder goes
    // from the list alone; the others stay.
    if (const std::optional<std::string> why = whyNotShareable(path)) {
        KestromErrorLog("dropping %@ from the recent media: %@", path, *why);
        std::vector<std::string> paths = recentMedia();
        std::erase(paths, path);
        storeRecentMedia(std::move(paths));
        // The item may be gone after this, so the message below uses the copied path.
        setupMediaRecentMenu();
        if (mContext.tellUser)
            mContext.tellUser(kCannotShareTitle,
                              foundation::format("Lumivo cannot share \"%@\": %@. It is no longer among the "
                                                 "recent items.",
                                                 fileName(path), *why));
        return;
    }
    // Checks the path once more and moves it to the front of the recent list.
    setMoviePath(path);
}

// ---- The transport ----

std::shared_ptr<MediaTransport> MediaSharingController::livePatch() const {
    // The caller gets a strong reference taken under the lock and uses it after the lock is
    // released. The patch thus stays alive through the call, even if a notification replaces or
    // clears mPatch meanwhile.
    std::lock_guard lock(mPatchLock);
    return mPatch.lock();
}

std::int64_t MediaSharingController::livePatchIdentity() const {
    std::lock_guard lock(mPatchLock);
    // 0 stands for no live patch, and also for one that was announced without an integer identity.
    return mPatch.expired() ? 0 : mPatchIdentity.value_or(0);
}

bool MediaSharingController::hasLivePatch() const { return livePatch() != nullptr; }

int MediaSharingController::pause(int senderState) {
    // The state flips and is returned for the sender: 1 gives 0 and plays, anything else gives 1
    // and pauses. The renderer input is set even when no patch is live.
    const int state = senderState == 1 ? 0 : 1;
    const bool paused = state == 1;
    if (mContext.setRendererInput) mContext.setRendererInput("paused", Value(paused));
    pauseMedia(paused);
    return state;
}

void MediaSharingController::pauseMedia(bool pause) {
    KestromLog("playPauseMedia: %x", livePatchIdentity());
    const std::shared_ptr<MediaTransport> patch = livePatch();
    if (!patch) return;
    // Asks for a given state, where playPauseMedia toggles: a patch already in that state is left
    // alone.
    if (!pause) {
        if (patch->isPaused()) patch->play();
        return;
    }
    if (!patch->isPaused()) {
        // The picture shows what the next click does. Position reports from a paused patch do not
        // touch it, so it is set here.
        if (mView) mView->setPlayPausePicture(PlayPausePicture::Play);
        patch->pause();
    }
}

void MediaSharingController::playPauseMedia() {
    KestromLog("playPauseMedia: %x", livePatchIdentity());
    const std::shared_ptr<MediaTransport> patch = livePatch();
    if (!patch) return;
    if (!patch->isPaused()) {
        if (mView) mView->setPlayPausePicture(PlayPausePicture::Play);
        patch->pause();
    } else {
        // The picture turns to "pause" with the next position report.
        patch->play();
    }
}

void MediaSharingController::backToBeginning() {
    KestromLog("backToBeginning: %x", livePatchIdentity());
    if (const std::shared_ptr<MediaTransport> patch = livePatch()) patch->goBackToBeginning();
}

void MediaSharingController::scrub(double sliderValue) {
    const std::shared_ptr<MediaTransport> patch = livePatch();
    if (!patch) {
        KestromLog("scrub: no movie to move to %g", sliderValue);
        return;
    }
    patch->scrubTo(scrubTarget(patch->duration(), sliderValue));
}

void MediaSharingController::removeMedia() {
    KestromLog("removeMedia: %x", livePatchIdentity());
    // Order matters: the movie is cancelled while its patch is still at hand, and the hiding has
    // to follow setMoviePath, which shows the remove item.
    if (const std::shared_ptr<MediaTransport> patch = livePatch()) patch->cancelMovie();
    setMoviePath(std::nullopt);
    if (mView) mView->setRemoveMediaHidden(true);
    disableMovieControlsOnMain();
}

void MediaSharingController::disableMovieControlsOnMain() {
    if (!mView) return;
    mView->setPlayPausePicture(PlayPausePicture::PlayDisabled);
    mView->setPlayPauseEnabled(false);
    mView->setScrubberEnabled(false);
}

// ---- The patch's notifications ----

void MediaSharingController::lvPluginPush(const foundation::Notification& notification) {
    KestromLog("lvPluginPush: %@", describe(notification));
    const Value& identity = notification.userInfo["plugin"];
    // Without user info the patch known so far is kept, though the controls are still disabled
    // below.
    if (!notification.userInfo.isNull()) {
        // The object is valid during the post only: the reference is copied.
        const auto* patch = static_cast<const std::weak_ptr<MediaTransport>*>(notification.object);
        std::lock_guard lock(mPatchLock);
        mPatch = patch ? *patch : std::weak_ptr<MediaTransport>();
        // Without an integer identity lvPluginDestroy cannot match this patch; the weak reference
        // then simply expires with it.
        mPatchIdentity = identity.isInteger() ? std::optional<std::int64_t>(identity.toInteger()) : std::nullopt;
    }
    queueOnMain([this] { disableMovieControlsOnMain(); });
}

void MediaSharingController::lvPluginDestroy(const foundation::Notification& notification) {
    KestromLog("lvPluginDestory: %@", describe(notification));
    const Value& identity = notification.userInfo["plugin"];
    if (!identity.isInteger()) return;
    {
        std::lock_guard lock(mPatchLock);
        // A late notice about an earlier patch is ignored: after push 7, push 8 and destroy 7,
        // patch 8 stays and the controls are not touched.
        if (!mPatchIdentity || *mPatchIdentity != identity.toInteger()) return;
        mPatch.reset();
        mPatchIdentity.reset();
    }
    queueOnMain([this] { disableMovieControlsOnMain(); });
}

void MediaSharingController::movieScrubUpdate(const foundation::Notification& notification) {
    // The values are read during the post, so the queued call does not need the notification.
    const double percent = notification.userInfo["percent"].toReal();
    const bool paused = notification.userInfo["paused"].toBool();
    if (mContext.mainLoop->isCurrent())
        scrubUpdateOnMain(percent, paused);
    else
        queueOnMain([this, percent, paused] { scrubUpdateOnMain(percent, paused); });
}

void MediaSharingController::scrubUpdateOnMain(double percent, bool paused) {
    if (!mView) return;
    mView->setScrubberValue(percent);
    // A paused report leaves the picture alone: pauseMedia and playPauseMedia have set it to play
    // themselves.
    if (!paused) mView->setPlayPausePicture(PlayPausePicture::Pause);
    mView->setPlayPauseEnabled(true);
    mView->setScrubberEnabled(true);
}

void MediaSharingController::mediaThumbReady(const foundation::Notification& notification) {
    const bool hasImage = notification.userInfo["Image"].toBool();
    // The picture is valid during the post only: the reference is copied.
    MediaThumbnail thumbnail;
    // The cast relies on the poster passing a MediaThumbnail as the object. Without an object the
    // thumbnail stays empty, while hasImage is still passed on as reported.
    if (hasImage && notification.object) thumbnail = *static_cast<const MediaThumbnail*>(notification.object);
    if (mContext.mainLoop->isCurrent())
        thumbReadyOnMain(std::move(thumbnail), hasImage);
    else
        queueOnMain([this, thumbnail = std::move(thumbnail), hasImage] { thumbReadyOnMain(thumbnail, hasImage); });
}

void MediaSharingController::mediaThumbGenerating(const foundation::Notification&) {
    if (mContext.mainLoop->isCurrent())
        startMovieSpinner();
    else
        queueOnMain([this] { startMovieSpinner(); });
}

void MediaSharingController::startMovieSpinner() {
    const bool running = mView && mView->movieSpinnerRunning();
    KestromLog("startMovieSpinner :%@", running ? "turning" : "still");
    // A thumbnail already in the well is not replaced by a spinner, and a second start while it
    // turns does nothing.
    if (!mView || running || (mDropView && mDropView->image())) return;
    mView->setMovieSpinnerRunning(true);
    if (mDropView) mDropView->setImage(nullptr);
}

void MediaSharingController::stopMovieSpinner() {
    KestromLog("stopMovieSpinner: %@", mView && mView->movieSpinnerRunning() ? "turning" : "still");
    if (mView) mView->setMovieSpinnerRunning(false);
}

void MediaSharingController::thumbReadyOnMain(MediaThumbnail thumbnail, bool hasImage) {
    // This just reveals the remove item; a report without an image does not hide it, which is left
    // to removeMedia.
    if (hasImage && mView) mView->setRemoveMediaHidden(false);
    stopMovieSpinner();
    // The well is shared by every panel that shows it: it keeps the latest
    // thumbnail, or its hint text when the file went or was removed.
    if (mDropView) mDropView->setImage(std::move(thumbnail));
}

}  // namespace ui
