/*
 * Builds the picker's catalogue of compositions, gives each entry a cell on a strip of
 * three-by-three pages, and keeps the cells' previews moving on a thread of its own. awakeFromNib
 * loads the Normal entry, then doSetup assembles the catalogue, makes the cells and starts the
 * thread. startPicker begins a run of that thread; stop ends it and waits for the acknowledgment.
 * During a run the current input picture goes to the cells, which are updated in turn. mStateLock
 * guards the run flags and mInputLock the picture, while spinner and loading changes are posted to
 * the main loop.
 */
#include "ui/EffectPickerController.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "graph/Composition.h"
#include "shared/KestromLogger.h"
#include "ui/MyRenderer.h"

namespace ui {

namespace fs = std::filesystem;

// The first eight names must stay the face effects: setupRepositoryEntries erases eight from the
// front of its copy when none of them could be loaded.
const std::vector<std::string>& makerOrderList() {
    static const std::vector<std::string> list = {
        "Space Alien",   "Nose Twirl",     "Chipmunk",     "Lovestruck",    "Dizzy",          "Blockhead",
        "Bug Out",       "Frog",           "/sepia",       "/blackandwhite", "/glow",         "/comicbook",
        "/colorpencil",  "/thermalcamera", "/xray",        "/popart",       "/bulge",         "/dent",
        "/twirl",        "/squeeze",       "/mirror",      "/lighttunnel",  "/fisheye",       "/stretch",
        "/neon",         "/line overlay",  "/posterize",   "/blue print",   "Night Vision",   "Crazy Colors",
        "/dot screen",   "/crystallize",   "/blur",        "/motion blur",  "/zoom blur",     "/monochrome",
        "/pointillize",  "/pixellate",     "/kaleidescope", "/tracer",      "/ascii art",     "/pinch",
        "/false color",  "/concert",       "Tryptamine",   "Zebra",         "/compound eye",  "Trippy",
        "Share Media",   "/color invert",  "/line screen", "/city lights",  "/film stock",    "Censored",
        "Unsharp Mask",  "Threshold"};
    return list;
}

const std::vector<std::string>& partnerOrderList() {
    static const std::vector<std::string> list = {"Share Media", "/blackandwhite", "/sepia"};
    return list;
}

const std::vector<std::string>& faceEffectNames() {
    static const std::vector<std::string> list = {"Blockhead", "Dizzy",   "Chipmunk",    "Lovestruck",
                                                  "Nose Twirl", "Bug Out", "Space Alien", "Frog"};
    return list;
}

const std::vector<std::string>& excludedBuiltInIdentifiers() {
    static const std::vector<std::string> list = {"/exposure adjust", "/flip-flop", "/image resizer",
                                                  "/color controls"};
    return list;
}

// The order lists mix identifiers such as "/sepia" with file names: an entry without an
// identifier, stored as "Night Vision.qtz", is matched as "Night Vision".
std::string orderKey(const graph::Composition& entry) {
    if (!entry.identifier().empty()) return entry.identifier();
    return fs::path(entry.filePath()).stem().string();
}

// A partner gets Normal once, in front. Otherwise it goes to the middle of each page, index 4 of
// 9, and the size is read again after each insertion: 13 entries get it at 4 and 13 and become 15,
// while 12 get it only at 4 and become 13. With fewer than five entries it is not inserted.
std::vector<CompositionEntry> insertNormal(std::vector<CompositionEntry> catalogue, const CompositionEntry& normal,
                                           bool partner) {
    if (partner) {
        catalogue.insert(catalogue.begin(), normal);
    } else if (catalogue.size() >= 5) {
        for (std::size_t index = 4; index < catalogue.size(); index += 9)
            catalogue.insert(catalogue.begin() + std::ptrdiff_t(index), normal);
    }
    return catalogue;
}

// Pages lie side by side, each filled row by row. Position 13 is place 4 of page 1, so row 1 and
// column 1, which gives x = 88 * 4 = 352 and y = 2 + 68 = 70.
Rect cellRect(std::size_t position) {
    const std::size_t page = position / 9, place = position % 9;
    const std::size_t row = place / 3, column = place % 3;
    return Rect{88.0 * double(3 * page + column), 2.0 + 68.0 * double(row), 86, 66};
}

// ---- Set-up ----

EffectPickerController::EffectPickerController(Context context)
    : mContext(std::move(context)),
      mBundle(mContext.bundle ? *mContext.bundle : foundation::Bundle::main()),
      mRepository(mContext.repository ? *mContext.repository : graph::CompositionRepository::shared()) {}

// Both flags are set under the lock, so the thread leaves a run as well as its wait between runs.
// The join must come before the members go, since the thread unloads the cells' compositions on
// its way out.
EffectPickerController::~EffectPickerController() {
    {
        std::lock_guard state(mStateLock);
        mQuit = true;
        mStop = true;
    }
    mStateChanged.notify_all();
    if (mThread.joinable()) mThread.join();
}

foundation::NotificationCenter& EffectPickerController::center() const {
    return mContext.notificationCenter ? *mContext.notificationCenter
                                       : foundation::NotificationCenter::defaultCenter();
}

// Must come before doSetup, which puts mNormalComp into the catalogue and marks the cells that
// match mSelectedComp. A failed load is only logged.
void EffectPickerController::awakeFromNib() {
    {
        std::lock_guard input(mInputLock);
        _ciThumbImage = nullptr;
    }
    mLoading = false;
    const std::optional<std::string> path = mBundle.pathForResource("Normal", "qtz");
    if (!path) {
        KestromLog("cannot find the composition Normal.qtz");
    } else if (auto loaded = graph::Composition::loadFile(*path); !loaded) {
        KestromLog("cannot load %s: %s", *path, loaded.message());
    } else {
        mNormalComp = loaded.value();
    }
    mSelectedComp = mNormalComp;
}

void EffectPickerController::doSetup(gl::GLContext*) {
    KestromLog("EffectPickerController doSetup");
    // A second pass would assign to mThread while it is still joinable, which ends the program
    // through std::terminate.
    if (mCatalogueBuilt) return;
    setupCompositions();
    layoutPages();
}

std::vector<CompositionEntry> EffectPickerController::setupRepositoryEntries(bool* partnerOut) {
    foundation::Dictionary builtIn;
    builtIn[std::string(graph::kAttributeBuiltIn)] = true;
    std::vector<CompositionEntry> entries =
        mRepository.compositionsWithProtocolAndAttributes(graph::kProtocolImageFilter, builtIn);
    const auto& excluded = excludedBuiltInIdentifiers();
    std::erase_if(entries, [&](const CompositionEntry& entry) {
        return std::find(excluded.begin(), excluded.end(), entry->identifier()) != excluded.end();
    });

    // The bundle's own compositions: every file that reads as one, in name
    // order (a folder listing has none of its own).
    const std::string folder = mBundle.resourcePath() + "/Compositions";
    std::error_code error;
    std::vector<fs::path> files;
    // With an empty resource path the folder would become "/Compositions" at the root of the disk.
    // A folder that cannot be read sets the error code and yields no files instead of throwing.
    if (!mBundle.resourcePath().empty())
        for (const auto& file : fs::directory_iterator(folder, error)) files.push_back(file.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files)
        if (auto loaded = graph::Composition::loadFile(file.string())) entries.push_back(loaded.value());

    const bool partner = (mContext.forZandoro && mContext.forZandoro()) || (mContext.forFenno && mContext.forFenno());
    std::vector<std::string> order = partner ? partnerOrderList() : makerOrderList();

    bool addedFaceEffects = false;
    const foundation::Result<void> plugIn = mContext.loadFaceEffectsPlugIn
                                                ? mContext.loadFaceEffectsPlugIn()
                                                : foundation::Result<void>(foundation::Error{
                                                      "there is no face-effects plug-in on this system"});
    if (!plugIn.ok()) {
        KestromLog("cannot load the face effects: %s", plugIn.error().message);
    } else {
        for (const std::string& name : faceEffectNames()) {
            const fs::path path = fs::path(mContext.faceEffectsFolder) / (name + ".qtz");
            if (!fs::exists(path, error)) continue;
            if (auto loaded = graph::Composition::loadFile(path.string())) {
                entries.push_back(loaded.value());
                addedFaceEffects = true;
            }
        }
    }
    // One loaded face effect is enough to keep all eight names. The partner list has none at its
    // front, so nothing is cut from it.
    if (!partner && !addedFaceEffects) order.erase(order.begin(), order.begin() + 8);

    // An entry the list does not name gets order.size(), which sorts it behind all named ones; the
    // stable sort keeps such entries in the order they were collected.
    auto position = [&](const CompositionEntry& entry) {
        return std::size_t(std::find(order.begin(), order.end(), orderKey(*entry)) - order.begin());
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const CompositionEntry& a, const CompositionEntry& b) { return position(a) < position(b); });
    if (entries.size() > order.size()) entries.resize(order.size());
    if (partnerOut) *partnerOut = partner;
    return entries;
}

void EffectPickerController::setupCompositions() {
    bool partner = false;
    std::vector<CompositionEntry> catalogue = setupRepositoryEntries(&partner);
    mAllCompositions = insertNormal(std::move(catalogue), mNormalComp, partner);
    mCatalogueBuilt = true;
}

void EffectPickerController::layoutPages() {
    const std::size_t n = mAllCompositions.size();
    // Rounds up: 9 entries give 17 / 9 = 1 page, 10 give 18 / 9 = 2.
    const std::size_t pages = (n + 8) / 9;
    if (mContext.strip) mContext.strip->setContentWidth(kPageWidth * double(pages));

    auto made = mContext.makeContext ? mContext.makeContext() : gl::GLContext::create();
    if (!made || !made.value()) {
        KestromLog("Cannot create OpenGL context");
        return;
    }
    mOpenGLContext = std::move(made).value();

    PreviewQCView::RendererFactory factory = mContext.makeRenderer;
    if (!factory) {
        const std::optional<std::string> minicomp = mBundle.pathForResource("minicomp", "qtz");
        if (!minicomp) KestromLog("cannot find the composition minicomp.qtz");
        // The path is captured by value because the cells keep the factory and need it after this
        // method has returned. A null renderer is the answer when the path, the context or the
        // load is missing.
        factory = [minicomp](PreviewQCView& cell, bool bind) -> std::unique_ptr<CellRenderer> {
            if (!minicomp || !cell.context()) return nullptr;
            auto renderer = MyRenderer::create(*cell.context(), *minicomp);
            if (!renderer) {
                KestromLog("cannot load the thumbnail composition: %s", renderer.message());
                return nullptr;
            }
            if (bind) renderer.value()->initWithView(cell);
            return std::move(renderer).value();
        };
    }

    std::vector<PreviewQCView*> cells;
    for (std::size_t i = 0; i < n; ++i) {
        PreviewQCView::Context c;
        c.context = mOpenGLContext.get();
        c.strip = mContext.strip;
        c.notificationCenter = &center();
        c.makeRenderer = factory;
        auto cell = std::make_unique<PreviewQCView>(cellRect(i), std::move(c));
        cell->loadComposition(mAllCompositions[i]);
        // Normal can stand in several cells, and all of them are marked when it is the selection.
        cell->setSelected(mAllCompositions[i] == mSelectedComp);
        cells.push_back(cell.get());
        mQCViews.push_back(std::move(cell));
    }
    if (mContext.strip) {
        mContext.strip->setQCViews(cells);
        mContext.strip->setSnapAmount(kPageWidth);
        mContext.strip->scrollContentTo(Point{0, 0});
    }
    // The thread walks mQCViews without a lock, so it may start only when the list is complete and
    // mLayedOut is set.
    mLayedOut = true;
    mThread = std::thread([this] { timerThread(); });
}

// ---- The preview thread ----

bool EffectPickerController::stopRequested() const {
    std::lock_guard state(mStateLock);
    return mStop || mQuit;
}

// Returns true when a stop or quit was asked for and false when the deadline passed; a request
// made before the call returns at once.
bool EffectPickerController::sleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock state(mStateLock);
    return mStateChanged.wait_until(state, deadline, [this] { return mStop || mQuit; });
}

// Turns true only when the thread has woken and cleared mStopped, not already when startPicker
// returns.
bool EffectPickerController::running() const {
    std::lock_guard state(mStateLock);
    return !mStopped;
}

// The work is dropped if the controller is gone by the time the main loop reaches it, so callers
// may capture this.
void EffectPickerController::onMain(std::function<void()> work) {
    mContext.mainLoop->post([alive = std::weak_ptr<int>(mAlive), work = std::move(work)] {
        if (alive.lock()) work();
    });
}

void EffectPickerController::startSpinnerOnMain() {
    if (mContext.loadingView) onMain([this] { mContext.loadingView->startSpinner(); });
}

void EffectPickerController::stopSpinnerOnMain() {
    if (mContext.loadingView) onMain([this] { mContext.loadingView->stopSpinner(); });
}

void EffectPickerController::timerThread() {
    // The renderers are this thread's: made, used and destroyed here.
    for (auto& cell : mQCViews) cell->createRenderer();
    // Below the render thread, which keeps the hosts' 30 frames a second.
    ::setpriority(PRIO_PROCESS, id_t(::gettid()), 4);

    for (;;) {
        {
            std::unique_lock state(mStateLock);
            // mStopped is cleared under the same lock that saw mStop down. A stop that comes
            // before the thread wakes thus finds mStopped still set and need not wait, and the
            // thread goes on sleeping.
            mStateChanged.wait(state, [this] { return mQuit || !mStop; });
            if (mQuit) break;
            mStopped = false;
        }
        if (mContext.willStartRun) mContext.willStartRun();
        if (mLoading) startSpinnerOnMain();
        timerThreadLoop();
        stopSpinnerOnMain();
    }
    for (auto& cell : mQCViews) cell->unloadComposition();
}

void EffectPickerController::timerThreadLoop() {
    KestromLog("effect thread started");
    auto deadline = std::chrono::steady_clock::now();
    InterceptPicture lastInput;
    graph::Image inputImage;
    std::vector<PreviewQCView*> visible;

    for (;;) {
        if (stopRequested()) break;
        const InterceptPicture input = ciThumbImage();
        if (mLayedOut && input) {
            // The bitmap is turned into an image only when the picture has changed, but the cells
            // are given the image in every turn.
            if (input != lastInput) {
                inputImage = graph::Image::fromBitmap(*input);
                lastInput = input;
            }
            for (auto& cell : mQCViews) cell->setValueForInputKey(graph::PortValue(inputImage), "inputImage");

            visible.clear();
            bool stopped = false;
            for (std::size_t i = 0; i < mQCViews.size() && !stopped; ++i) {
                if (stopRequested()) {
                    stopped = true;
                    break;
                }
                PreviewQCView& cell = *mQCViews[i];
                if (!cell.visibleRect().isEmpty()) visible.push_back(&cell);
                cell.update();
                // While loading, the cells follow one another without a pause so that the first
                // pictures come sooner. Afterwards the pause spreads the work, and none follows
                // the last cell, where the sleep to the next cycle takes over.
                if (!mLoading && i + 1 < mQCViews.size())
                    stopped = sleepUntil(std::chrono::steady_clock::now() + mContext.cellPause);
            }
            if (stopped || stopRequested()) break;

            // Nothing is shown until each visible cell is primed, so the page appears as a whole.
            // The test also holds when no cell is visible. While loading, this ends the loading
            // state and gives the cells out of view their background update.
            const bool allPrimed = std::all_of(visible.begin(), visible.end(),
                                               [](PreviewQCView* cell) { return cell->primed(); });
            if (allPrimed) {
                if (mContext.strip)
                    for (PreviewQCView* cell : visible) mContext.strip->updateView(*cell);
                if (mLoading) {
                    onMain([this] { finishedLoading(); });
                    for (auto& cell : mQCViews)
                        if (std::find(visible.begin(), visible.end(), cell.get()) == visible.end())
                            cell->backgroundUpdate();
                }
            }
        }
        // A fixed cadence from the run's start; a stop ends the sleep.
        deadline += std::chrono::duration_cast<std::chrono::steady_clock::duration>(mContext.cycle);
        if (sleepUntil(deadline)) break;
    }

    // Logged before the acknowledgment, so that it comes before whatever
    // the stopping side does next.
    KestromLog("effect thread stopped");
    {
        std::lock_guard state(mStateLock);
        mStopped = true;
    }
    mStateChanged.notify_all();
}

// ---- Start, stop, loading ----

void EffectPickerController::startPicker() {
    {
        std::lock_guard state(mStateLock);
        // Starts only from a full stop: a run in progress, a start not yet taken up or a stop not
        // yet acknowledged makes the call do nothing.
        if (!mStopped || !mStop) return;
        mStop = false;
    }
    mStateChanged.notify_all();
}

// Wakes the thread from whichever sleep it is in and waits up to stopTimeout for mStopped; the
// wait releases the lock, which the thread needs to set the flag. The flush comes after the wait
// so that a run still ending does not fill the cells again. A timeout is logged and the rest is
// done all the same.
void EffectPickerController::stop(bool flushThumbnails) {
    {
        std::unique_lock state(mStateLock);
        mStop = true;
        mStateChanged.notify_all();
        if (!mStateChanged.wait_for(state, mContext.stopTimeout, [this] { return mStopped; }))
            KestromLog("Waiting 5 seconds for preview thread to stop");
    }
    if (flushThumbnails) flush();
    KestromLog("[effectpicker stop]");
    if (mContext.loadingView) mContext.loadingView->stopSpinner();
}

// The spinner starts only in mode 0, whereas the label shows in any mode. Cells do not draw while
// loading, and PreviewLoadingStopped goes out last, when they may draw again.
void EffectPickerController::loadingUI(bool loading) {
    KestromLog("loadingUI: %d", loading ? 1 : 0);
    mLoading = loading;
    if (PickerLoadingView* view = mContext.loadingView) {
        if (loading) {
            if (mContext.currentMode && mContext.currentMode() == 0) view->startSpinner();
            view->setLabelHidden(false);
        } else {
            view->stopSpinner();
            view->setLabelHidden(true);
        }
    }
    for (auto& cell : mQCViews) cell->setShouldDraw(!loading);
    if (mContext.strip) mContext.strip->setNeedsDisplay();
    if (!loading) center().post("PreviewLoadingStopped");
}

void EffectPickerController::finishedLoading() {
    KestromLog("finishedLoading");
    loadingUI(false);
}

// The input is cleared first, as timerThreadLoop leaves the cells alone while there is no picture.
// Unprimed cells must be updated anew before they are shown.
void EffectPickerController::flush() {
    KestromLog("flushing effect picker");
    setCurrentInput(nullptr);
    for (auto& cell : mQCViews) {
        cell->setImage(nullptr);
        cell->unprime();
    }
    if (mContext.strip) mContext.strip->setNeedsDisplay();
}

// ---- Selection ----

CompositionEntry EffectPickerController::compositionOf(const foundation::Notification& notification) const {
    // The sender is matched by address first, which needs no path. Only a notification from
    // elsewhere is resolved through the path in its user info.
    for (const auto& cell : mQCViews)
        if (cell.get() == notification.object) return cell->comp();
    const foundation::Value& path = notification.userInfo[kCompositionKey];
    if (!path.isString()) return nullptr;
    for (const CompositionEntry& entry : mAllCompositions)
        if (entry && entry->filePath() == *path.getString()) return entry;
    // Normal needs a lookup of its own, since insertNormal leaves it out of a catalogue of fewer
    // than five entries.
    if (mNormalComp && mNormalComp->filePath() == *path.getString()) return mNormalComp;
    return nullptr;
}

// A notification that resolves to no entry clears the selection in all cells.
void EffectPickerController::compositionChanged(const foundation::Notification& notification) {
    const CompositionEntry entry = compositionOf(notification);
    KestromLog("Selected: %s", entry ? entry->filePath() : std::string("(null)"));
    for (auto& cell : mQCViews) cell->setSelected(entry && cell->comp() == entry);
    mSelectedComp = entry;
    if (mContext.strip) mContext.strip->setNeedsDisplay();
}

// An empty or unknown path falls back to Normal. For Normal the strip is not moved, as it may
// stand on several pages; another entry brings up its page, so position 13 gives index 13 / 9 = 1.
// Each cell that holds the target is selected, not just the first.
void EffectPickerController::selectCompositionWithID(const std::string& path) {
    CompositionEntry target = mNormalComp;
    std::size_t position = 0;
    if (!path.empty()) {
        for (std::size_t i = 0; i < mAllCompositions.size(); ++i) {
            if (mAllCompositions[i] && mAllCompositions[i]->filePath() == path) {
                target = mAllCompositions[i];
                position = i;
                break;
            }
        }
    }
    if (target != mNormalComp && mContext.strip) mContext.strip->setSelectionIndex(int(position / 9));
    for (auto& cell : mQCViews)
        if (target && cell->comp() == target) cell->selectMe(false);
}

// ---- The input picture ----

void EffectPickerController::setCurrentInput(InterceptPicture picture) {
    // The preview thread reads the picture through ciThumbImage under the same lock, and the
    // handle it gets back stays its own when the picture is replaced here.
    std::lock_guard input(mInputLock);
    _ciThumbImage = std::move(picture);
}

InterceptPicture EffectPickerController::ciThumbImage() const {
    std::lock_guard input(mInputLock);
    return _ciThumbImage;
}

bool EffectPickerController::holdsPicture() const { return ciThumbImage() != nullptr; }

}  // namespace ui
