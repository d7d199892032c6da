// Media sharing: a movie or a still picture in place of the camera. The
// user chooses a file (dropped on the drop well or the effects strip, picked
// in the well's file chooser or from the recent-media menu); choosing makes
// the media effect the current one with the file as its "moviePath" and a
// fresh "moviePathRef", so the media patch opens it even when the path is the
// one it already has. The transport controls (play and pause, back to the
// beginning, the scrubber, the remove-media button) follow the live media
// patch through its notifications (engine/MediaTransport.h).
//
// The patch is held only as the weak reference its "LVPluginPush" hands
// out, and forgotten when its "LVPluginDestroy" names it: a control can
// neither keep a patch alive nor reach one that is gone, and an action
// without a live patch does nothing but log.
//
// The recent media are ours: the platform keeps no recent documents, so the
// paths (newest first, no duplicates, at most kMaxRecentMedia) live in the
// agent's defaults under "RecentMedia".
//
// Owner: the agent's user interface, for the life of the process; the
// controller reaches it through its media-sharing link. Thread rules: main
// thread, except the media patch's notification handlers (posting thread),
// which hand every control change to the main thread without waiting, and
// hasLivePatch (any thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "engine/MediaTransport.h"
#include "engine/MenuModel.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "ui/DropImageView.h"

namespace ui {

// The play/pause button's pictures: paused and able to play, playing, no movie.
enum class PlayPausePicture { Play, Pause, PlayDisabled };
// "play", "pause", "play_disabled" (the bundle's pictures, without ".png").
const char* playPausePictureName(PlayPausePicture picture);

// The settings window's media controls as the controller drives them.
class MediaControlsView {
public:
    virtual ~MediaControlsView() = default;
    virtual void setPlayPausePicture(PlayPausePicture picture) = 0;
    virtual void setPlayPauseEnabled(bool enabled) = 0;
    virtual void setScrubberEnabled(bool enabled) = 0;
    // The play position, 0 to 1.
    virtual void setScrubberValue(double value) = 0;
    virtual void setRemoveMediaHidden(bool hidden) = 0;
    // The window's background is redrawn at once.
    virtual void redrawWindowBackground() = 0;
    // The recent-media menu was rebuilt.
    virtual void recentMenuChanged() {}
    // The spinner over the drop well while a thumbnail is being made.
    virtual void setMovieSpinnerRunning(bool /*running*/) {}
    virtual bool movieSpinnerRunning() const { return false; }
};

// Why a path cannot be shared (not absolute, missing, a folder, not a
// regular file), or none when it names an existing regular file.
std::optional<std::string> whyNotShareable(const std::string& path);

// The scrub target: the truncation of duration x slider value, both taken
// as single-precision numbers (so a very long movie lands near the exact
// time, not always on it).
std::int64_t scrubTarget(std::int64_t duration, double sliderValue);

class MediaSharingController final : public controller::MediaSharing {
public:
    static constexpr char kRecentMediaKey[] = "RecentMedia";
    static constexpr std::size_t kMaxRecentMedia = 10;
    static constexpr char kMediaComposition[] = "Share Media.qtz";
    // The recent-media menu's items.
    static constexpr char kSelectFileTitle[] = "Select File...";
    static constexpr char kRecentItemsTitle[] = "Recent Items";
    static constexpr char kClearMenuTitle[] = "Clear Menu";

    struct Context {
        foundation::UserDefaults* defaults = nullptr;  // required: "CompParams", "RecentMedia"
        foundation::RunLoop* mainLoop = nullptr;       // required
        // The settings the picture had when the first client came (null:
        // none yet, read as empty).
        std::function<foundation::Value()> normalSettings;
        // The settings operations.
        std::function<void()> saveCompParams;
        std::function<void(const foundation::Value& params, const std::string& compositionID)> applyCompParams;
        std::function<void(const foundation::Value& settings)> applySettingsDict;
        // The path a composition identifier names (the media effect's
        // "CompParams" key); empty or none: the identifier itself.
        std::function<std::optional<std::string>(const std::string& identifier)> resolveCompositionID;
        // A root composition input ("paused").
        std::function<void(const std::string& key, const foundation::Value& value)> setRendererInput;
        // A message to the user in the settings window.
        std::function<void(const std::string& title, const std::string& message)> tellUser;
        // The media change counter whose decimal text "moviePathRef" takes;
        // null: the process-wide one.
        std::atomic<int>* changeCounter = nullptr;
    };

    explicit MediaSharingController(Context context);
    ~MediaSharingController() override;
    MediaSharingController(const MediaSharingController&) = delete;
    MediaSharingController& operator=(const MediaSharingController&) = delete;

    // The controls and the drop well (null: none); both must outlive the
    // controller or be set to null before they go.
    void setView(MediaControlsView* view) { mView = view; }
    void setDropView(DropImageView* well) { mDropView = well; }
    DropImageView* dropview() const { return mDropView; }

    // The window's wake-up: the transport controls start disabled.
    void awakeFromNib();

    // Shares the file (none or empty: removes the media, keeping the media
    // effect with an empty "moviePath"). A path that is not an absolute path
    // of an existing regular file is refused with a log line and a message.
    void setMoviePath(const std::optional<std::string>& path);

    // ---- The recent media ----
    std::vector<std::string> recentMedia() const;
    // Puts the path first in the recent media.
    void noteRecentMedia(const std::string& path);
    void clearRecentMedia();
    // The menu the recent-media pop-up shows, rebuilt from the recent media.
    void setupMediaRecentMenu();
    controller::Menu& recentMenu() { return mRecentMenu; }
    // The action of the recent items: shares the item's file; an item
    // without a path (the clear entry) clears the list; one whose file can
    // no longer be shared is dropped from it alone.
    void recentItem(const controller::MenuItem& item);

    // ---- The transport ----
    // The pause toggle: answers the sender's new state (1 becomes 0,
    // anything else 1); paused is the new state 1.
    int pause(int senderState);
    void pauseMedia(bool pause);
    void playPauseMedia();
    void backToBeginning();
    // The scrubber's value, 0 to 1.
    void scrub(double sliderValue);
    void removeMedia();
    void disableMovieControlsOnMain();

    // ---- controller::MediaSharing ----
    void lvPluginPush(const foundation::Notification& notification) override;
    void lvPluginDestroy(const foundation::Notification& notification) override;
    void movieScrubUpdate(const foundation::Notification& notification) override;
    void mediaThumbReady(const foundation::Notification& notification) override;
    // Posting thread: "MediaThumbGenerationStarting" (the controller does
    // not forward it; the window observes it).
    void mediaThumbGenerating(const foundation::Notification& notification);
    // Main thread: the spinner over an empty well starts (the well's
    // picture is cleared), and stops with the next thumbnail report.
    void startMovieSpinner();
    void stopMovieSpinner();

    // Any thread: whether a live patch is known.
    bool hasLivePatch() const;

private:
    std::shared_ptr<MediaTransport> livePatch() const;
    std::int64_t livePatchIdentity() const;
    void storeRecentMedia(std::vector<std::string> paths);
    void scrubUpdateOnMain(double percent, bool paused);
    void thumbReadyOnMain(MediaThumbnail thumbnail, bool hasImage);
    void queueOnMain(std::function<void()> work);

    Context mContext;
    MediaControlsView* mView = nullptr;
    DropImageView* mDropView = nullptr;
    controller::Menu mRecentMenu;

    // The live patch, written by the posting threads of its notices.
    mutable std::mutex mPatchLock;
    std::weak_ptr<MediaTransport> mPatch;        // guarded by mPatchLock
    std::optional<std::int64_t> mPatchIdentity;  // guarded by mPatchLock

    // Checked by queued work before it touches the controller.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
