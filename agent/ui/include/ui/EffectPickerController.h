// The effects pane's controller: builds the effect catalogue once (the
// repository's built-in image filters, the bundle's "Compositions" folder
// and the face effects when they load, ordered by the edition's list, with
// "Normal" in the middle cell of every page), lays it out as cells on the
// paging strip, runs the preview thread that renders the visible cells'
// live thumbnails once a second, shows the loading display while the first
// thumbnails are computed, and keeps the selection in step with the
// current effect.
//
// Owner: the agent controller (AppController::Options::effectPicker), for
// the life of the process; everything in the Context is borrowed and
// outlives it. The picker does not observe "CompositionChanged" itself: the
// agent controller hands it each one (compositionChanged, then compositionOf
// for the effect it applies), so its cells must post on the controller's
// centre. The render object's intercept reaches the same object as its
// AppViewIntercept::EffectPicker.
//
// Threads. Main thread: everything of controller::EffectPicker, awakeFromNib,
// finishedLoading, flush, the queries. Render or main thread: setCurrentInput
// (qLock held by the caller), holdsPicture, ciThumbImage. The preview thread
// (one, started by the first layout) renders; its start and stop share one
// guarded state with the main thread, so neither side's request is lost and
// a stop wakes the thread at once.
//
// Locks, in the order they are taken: a cell's lock (and the render locks
// below it, see PreviewQCView.h), the input lock. The run-state lock is
// never held while a cell renders.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "engine/AppViewIntercept.h"
#include "foundation/Bundle.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "gl/GLContext.h"
#include "graph/CompositionRepository.h"
#include "ui/EffectStrip.h"
#include "ui/PreviewQCView.h"

namespace ui {

// The order keys of the catalogue, by edition. The maker's list starts with
// the eight face effects.
const std::vector<std::string>& makerOrderList();
const std::vector<std::string>& partnerOrderList();
// The face effects' file names, in the order they are tried.
const std::vector<std::string>& faceEffectNames();
// Built-in compositions that are never offered.
const std::vector<std::string>& excludedBuiltInIdentifiers();

// An entry's order key: its repository identifier, else its file name
// without folder and extension.
std::string orderKey(const graph::Composition& entry);

// The catalogue's pages: the catalogue with "Normal" inserted (partner
// editions: once, first; the maker's edition with five entries or more: at
// 4 + 9k while that index is inside), and the cell rectangle of a position
// (strip content coordinates, y down).
std::vector<CompositionEntry> insertNormal(std::vector<CompositionEntry> catalogue, const CompositionEntry& normal,
                                           bool partner);
Rect cellRect(std::size_t position);
inline constexpr double kPageWidth = 264;

// The loading display of the pane: its spinner and its label. Main thread.
class PickerLoadingView {
public:
    virtual ~PickerLoadingView() = default;
    virtual void startSpinner() = 0;
    virtual void stopSpinner() = 0;
    virtual void setLabelHidden(bool hidden) = 0;
};

class EffectPickerController final : public controller::EffectPicker, public AppViewIntercept::EffectPicker {
public:
    // Loads the face-effects plug-in: an error when there is none (always on
    // this platform).
    using PlugInLoader = std::function<foundation::Result<void>()>;
    using ContextFactory = std::function<foundation::Result<std::unique_ptr<gl::GLContext>>()>;

    struct Context {
        foundation::RunLoop* mainLoop = nullptr;  // required: the main thread's loop
        foundation::NotificationCenter* notificationCenter = nullptr;  // null: the default centre
        // The agent's bundle: "Normal.qtz", "minicomp.qtz" and the folder
        // "Compositions" among its resources. Null: the main bundle.
        const foundation::Bundle* bundle = nullptr;
        graph::CompositionRepository* repository = nullptr;  // null: the shared one
        // The editions (empty: the maker's own).
        std::function<bool()> forZandoro;
        std::function<bool()> forFenno;
        PlugInLoader loadFaceEffectsPlugIn;  // empty: there is no face-effects plug-in
        std::string faceEffectsFolder = "/System/Library/Compositions";
        ContextFactory makeContext;                 // empty: gl::GLContext::create()
        PreviewQCView::RendererFactory makeRenderer;  // empty: a MyRenderer on "minicomp.qtz"
        EffectStrip* strip = nullptr;
        PickerLoadingView* loadingView = nullptr;
        // The settings window's pane now (0: effects).
        std::function<int()> currentMode;
        // The preview cadence, the pause between cells outside loading, and
        // how long a stop waits for the preview thread.
        std::chrono::nanoseconds cycle = std::chrono::seconds(1);
        std::chrono::nanoseconds cellPause = std::chrono::milliseconds(20);
        std::chrono::nanoseconds stopTimeout = std::chrono::seconds(5);
        // Preview thread, once it has left its wait and before the run starts
        // (empty: nothing). For tests that stop the thread just there.
        std::function<void()> willStartRun;
    };

    explicit EffectPickerController(Context context);
    // Ends and joins the preview thread.
    ~EffectPickerController() override;
    EffectPickerController(const EffectPickerController&) = delete;
    EffectPickerController& operator=(const EffectPickerController&) = delete;

    // ---- Main thread ----
    // The pane's views, when they are made after the picker: before the
    // first doSetup (borrowed; they outlive the picker).
    void setStrip(EffectStrip* strip) { mContext.strip = strip; }
    void setLoadingView(PickerLoadingView* view) { mContext.loadingView = view; }
    // Loads "Normal" from the bundle; it is the selection until another.
    void awakeFromNib();
    void doSetup(gl::GLContext* renderContext) override;
    void doUnsetup() override {}
    // Selects the posting cell's entry among the cells.
    void compositionChanged(const foundation::Notification& notification) override;
    // An empty path stands for none: "Normal" is selected.
    void selectCompositionWithID(const std::string& path) override;
    void startPicker() override;
    void stop(bool flushThumbnails) override;
    void loadingUI(bool loading) override;
    void finishedLoading();
    void flush();

    // The entry a "CompositionChanged" names: the posting cell's, else the
    // catalogue's entry of its path, else null. Main thread.
    CompositionEntry compositionOf(const foundation::Notification& notification) const override;

    // ---- AppViewIntercept::EffectPicker (render or main thread) ----
    void setCurrentInput(InterceptPicture picture) override;
    bool holdsPicture() const override;
    InterceptPicture ciThumbImage() const;

    // ---- Queries (main thread) ----
    const std::vector<CompositionEntry>& allCompositions() const { return mAllCompositions; }
    bool catalogueBuilt() const { return mCatalogueBuilt; }
    const std::vector<std::unique_ptr<PreviewQCView>>& qcViews() const { return mQCViews; }
    const CompositionEntry& normalComp() const { return mNormalComp; }
    const CompositionEntry& selectedComp() const { return mSelectedComp; }
    bool loading() const { return mLoading.load(); }
    bool layedOut() const { return mLayedOut.load(); }
    // Any thread: the preview thread is inside a run; a stop was asked for
    // and no start since.
    bool running() const;
    bool stopRequested() const;

    // The catalogue before the "Normal" insertions (setupRepositoryEntries),
    // and whether it is a partner edition's.
    std::vector<CompositionEntry> setupRepositoryEntries(bool* partner = nullptr);

private:
    void setupCompositions();
    void layoutPages();
    void timerThread();
    void timerThreadLoop();
    // Preview thread: waits until the deadline or a stop (true: stopped).
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);
    void onMain(std::function<void()> work);
    void startSpinnerOnMain();
    void stopSpinnerOnMain();
    foundation::NotificationCenter& center() const;

    Context mContext;
    const foundation::Bundle& mBundle;
    graph::CompositionRepository& mRepository;

    std::vector<CompositionEntry> mAllCompositions;
    bool mCatalogueBuilt = false;
    // Before the cells, which render with it (members go in reverse order).
    std::unique_ptr<gl::GLContext> mOpenGLContext;
    std::vector<std::unique_ptr<PreviewQCView>> mQCViews;  // made on the main thread before the thread starts
    CompositionEntry mNormalComp;
    CompositionEntry mSelectedComp;
    std::atomic<bool> mLoading{false};
    std::atomic<bool> mLayedOut{false};

    // The run state shared with the preview thread: a stop was asked for
    // (true: parked or parking), the thread is outside a run, the thread is
    // to end. A start sets mStop false only when the thread has acknowledged
    // the last stop; the thread begins a run only while mStop is false and
    // marks itself running under the same lock, so a stop just before the
    // run is never overwritten.
    mutable std::mutex mStateLock;
    std::condition_variable mStateChanged;
    bool mStop = true;     // guarded by mStateLock
    bool mStopped = true;  // guarded by mStateLock
    bool mQuit = false;    // guarded by mStateLock
    std::thread mThread;

    mutable std::mutex mInputLock;
    InterceptPicture _ciThumbImage;  // guarded by mInputLock

    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
