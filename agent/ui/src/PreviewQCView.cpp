/*
 * Runs one preview cell: it keeps a composition entry with the label derived from it, owns the
 * renderer that draws it and holds the latest frame for painting. loadComposition has to come
 * before createRenderer, which reads the entry and media flag stored there. Input values wait in a
 * map under mKeysLock until doSetKeys passes them to the renderer, and update renders only when a
 * value was queued and the cell is in view. Entry, frame, flags and renderer are guarded by
 * mCellLock.
 */
#include "ui/PreviewQCView.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "graph/Renderer.h"
#include "shared/KestromLogger.h"

namespace ui {

namespace {

// Every occurrence of from, left to right, without re-scanning what was put in.
void replaceAll(std::string& text, const std::string& from, const std::string& to, bool ignoreCase) {
    if (from.empty()) return;
    auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return s;
    };
    // Lower-casing works byte for byte and keeps the length, so an offset found in the lowered
    // copy also fits text. For "Rock AND Roll" and " and ", found is 4, "Rock" and " & " go to
    // result, pos becomes 9, and "Roll" is appended after the loop.
    const std::string needle = ignoreCase ? lower(from) : from;
    std::string result;
    std::size_t pos = 0;
    for (;;) {
        const std::string haystack = ignoreCase ? lower(text.substr(pos)) : text.substr(pos);
        const std::size_t found = haystack.find(needle);
        if (found == std::string::npos) break;
        result += text.substr(pos, found);
        result += to;
        pos += found + from.size();
    }
    result += text.substr(pos);
    text = std::move(result);
}

}  // namespace

PreviewQCView::PreviewQCView(Rect rect, Context context) : mBounds(rect), mContext(std::move(context)) {
    KestromLog("making qcview at {{%g, %g}, {%g, %g}}", rect.x, rect.y, rect.width, rect.height);
}

PreviewQCView::~PreviewQCView() {
    std::lock_guard cell(mCellLock);
    // The renderer was built with a reference to this cell, so it is stopped before the cell's
    // members go away.
    if (mRenderer) mRenderer->stop();
}

std::string PreviewQCView::displayName(const std::string& compositionName) {
    std::string name = compositionName;
    // The spaces in the pattern keep words such as "Sandy" whole. "Camera and Kaleidescope" ends
    // up as "Cam & Kaleidoscope".
    replaceAll(name, " and ", " & ", true);
    replaceAll(name, "Camera", "Cam", false);
    replaceAll(name, "Kaleidescope", "Kaleidoscope", false);
    return name;
}

void PreviewQCView::loadComposition(CompositionEntry entry) {
    // Drops the old renderer and frame first, so that a picture of the previous composition is not
    // painted under the new name.
    unloadComposition();
    std::lock_guard cell(mCellLock);
    mComp = std::move(entry);
    mIsMediaPatch = mComp && std::filesystem::path(mComp->filePath()).filename() == kMediaPatchFileName;
    mCompName = mComp ? displayName(mComp->name()) : std::string();
}

void PreviewQCView::unloadComposition() {
    std::lock_guard cell(mCellLock);
    if (mRenderer) mRenderer->stop();
    mRenderer.reset();
    // setImage takes mCellLock again while it is held here, so the lock must stay recursive.
    if (mFrame) setImage(nullptr);
}

void PreviewQCView::createRenderer() {
    if (!mContext.makeRenderer) return;
    CompositionEntry entry;
    bool media = false;
    {
        std::lock_guard cell(mCellLock);
        entry = mComp;
        media = mIsMediaPatch;
    }
    // The wrapper runs the effect from its path; the path is queued first so
    // that the renderer's first render already applies it.
    if (!media && entry) setValueForInputKey(graph::PortValue(entry->filePath()), "compositionLocation");
    // Built without holding mCellLock, so other threads can use the cell meanwhile; the lock is
    // taken only for the swap, which also stops a renderer installed earlier.
    std::unique_ptr<CellRenderer> renderer = mContext.makeRenderer(*this, !media);
    std::lock_guard cell(mCellLock);
    if (mRenderer) mRenderer->stop();
    mRenderer = std::move(renderer);
}

bool PreviewQCView::setValueForInputKey(const graph::PortValue& value, const std::string& key) {
    if (key.empty()) return false;
    mNewImage = true;
    std::lock_guard keys(mKeysLock);
    // A later value for the same key replaces the earlier one. doSetKeys does not empty the map,
    // so a renderer made later is offered these values too, and keys it does not publish are
    // passed over.
    mKeysToSet[key] = value;
    return false;
}

void PreviewQCView::doSetKeys(graph::Renderer& renderer) {
    const std::vector<std::string> inputKeys = renderer.inputKeys();
    std::lock_guard keys(mKeysLock);
    for (const auto& [key, value] : mKeysToSet)
        if (std::find(inputKeys.begin(), inputKeys.end(), key) != inputKeys.end())
            renderer.setValueForInputKey(value, key);
}

void PreviewQCView::update() {
    std::lock_guard cell(mCellLock);
    // exchange reads and clears the flag in one step, so several values queued between two calls
    // cost a single render.
    if (mNewImage.exchange(false) && !visibleRect().isEmpty() && mRenderer) mRenderer->update();
}

void PreviewQCView::backgroundUpdate() {
    std::lock_guard cell(mCellLock);
    if (!mRenderer) return;
    // Renders only while no frame is stored; the renderer is unprimed either way.
    if (!mFrame) mRenderer->update();
    mRenderer->unprime();
}

bool PreviewQCView::primed() const {
    std::lock_guard cell(mCellLock);
    if (mIsMediaPatch || !mRenderer) return true;
    if (visibleRect().isEmpty()) return false;
    return mRenderer->primed();
}

void PreviewQCView::unprime() {
    std::lock_guard cell(mCellLock);
    if (mRenderer) mRenderer->unprime();
}

void PreviewQCView::setImage(std::shared_ptr<const graph::Bitmap> image) {
    std::lock_guard cell(mCellLock);
    mFrame = std::move(image);
}

void PreviewQCView::setShouldDraw(bool shouldDraw) {
    std::lock_guard cell(mCellLock);
    mShouldDraw = shouldDraw;
}

void PreviewQCView::setSelected(bool selected) {
    std::lock_guard cell(mCellLock);
    if (mSelected != selected) mSelected = selected;
}

void PreviewQCView::selectMe(bool clicked) {
    // comp() gives the lock back on return, so post runs without it and observers on other threads
    // can query the cell.
    CompositionEntry entry = comp();
    foundation::Dictionary info;
    info[kCompositionKey] = entry ? foundation::Value(entry->filePath()) : foundation::Value();
    info[kUserClickedKey] = clicked;
    foundation::NotificationCenter& center = mContext.notificationCenter
                                                 ? *mContext.notificationCenter
                                                 : foundation::NotificationCenter::defaultCenter();
    center.post(kCompositionChangedNotification, foundation::Value(std::move(info)), this);
}

CellDrawState PreviewQCView::drawState() const {
    std::lock_guard cell(mCellLock);
    CellDrawState state;
    state.bounds = mBounds;
    state.name = mCompName;
    state.image = mFrame;
    state.shouldDraw = mShouldDraw;
    state.selected = mSelected;
    state.isMediaPatch = mIsMediaPatch;
    return state;
}

Rect PreviewQCView::visibleRect() const {
    if (!mContext.strip) return Rect{};
    return mContext.strip->visibleRect().intersected(mBounds);
}

CompositionEntry PreviewQCView::comp() const {
    std::lock_guard cell(mCellLock);
    return mComp;
}

void PreviewQCView::setComp(CompositionEntry entry) {
    std::lock_guard cell(mCellLock);
    // Only the entry changes here; label, media flag and renderer stay as they were.
    mComp = std::move(entry);
}

bool PreviewQCView::selected() const {
    std::lock_guard cell(mCellLock);
    return mSelected;
}

bool PreviewQCView::isMediaPatch() const {
    std::lock_guard cell(mCellLock);
    return mIsMediaPatch;
}

std::string PreviewQCView::compName() const {
    std::lock_guard cell(mCellLock);
    return mCompName;
}

std::shared_ptr<const graph::Bitmap> PreviewQCView::image() const {
    std::lock_guard cell(mCellLock);
    return mFrame;
}

}  // namespace ui
