// One cell of the effects pane: an effect's composition entry, its display
// name, its latest 128 x 96 thumbnail and its selection mark. The thumbnail
// is rendered by the cell's own renderer (MyRenderer, made on the picker's
// preview thread) and drawn by the strip from drawState().
//
// Owner: the effect picker, for the life of the process; the strip and the
// GL context are borrowed and outlive it.
//
// Threads. Preview thread: createRenderer, setValueForInputKey, update,
// backgroundUpdate, primed, and the renders (which call doSetKeys and
// setImage). Main thread: the constructor, loadComposition, setShouldDraw,
// setSelected, selectMe, drawState and the flush (setImage(null), unprime).
// visibleRect and bounds: any thread.
//
// Locks, in the order they are taken: the cell lock (re-entrant: a render
// started under it delivers its picture through setImage on the same
// thread), then the renderer's lock, then mGlobalGLLock, then the
// pending-input lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/NotificationCenter.h"
#include "graph/Composition.h"
#include "graph/Image.h"
#include "graph/Port.h"
#include "ui/EffectStrip.h"
#include "ui/WindowParts.h"

namespace gl {
class GLContext;
}

namespace graph {
class Renderer;
}

namespace ui {

using CompositionEntry = std::shared_ptr<const graph::Composition>;

// "CompositionChanged": object the posting cell, user info {"Composition":
// the entry's file path, "UserClicked": bool}.
inline constexpr char kCompositionChangedNotification[] = "CompositionChanged";
inline constexpr char kCompositionKey[] = "Composition";
inline constexpr char kUserClickedKey[] = "UserClicked";

// The file of the media composition, whose cell never gets a thumbnail.
inline constexpr char kMediaPatchFileName[] = "Share Media.qtz";

// A cell's thumbnail renderer as the cell drives it (MyRenderer; fakes in
// tests). Preview thread, except stop (main thread, under the cell lock).
class CellRenderer {
public:
    virtual ~CellRenderer() = default;
    // Renders one thumbnail now (a picture reaches the cell by setImage).
    virtual void update() = 0;
    // A picture was delivered since the last unprime.
    virtual bool primed() const = 0;
    virtual void unprime() = 0;
    // The renderer forgets its cell and delivers nothing from now on.
    virtual void stop() = 0;
};

class PreviewQCView {
public:
    // Makes the renderer of a cell (preview thread). The media cell is
    // passed with bind = false: its renderer stays unbound.
    using RendererFactory = std::function<std::unique_ptr<CellRenderer>(PreviewQCView& cell, bool bind)>;

    struct Context {
        gl::GLContext* context = nullptr;  // the picker's one context
        EffectStrip* strip = nullptr;      // null: nothing is visible
        foundation::NotificationCenter* notificationCenter = nullptr;  // null: the default centre
        RendererFactory makeRenderer;      // empty: the cell gets no renderer
    };

    PreviewQCView(Rect rect, Context context);
    ~PreviewQCView();
    PreviewQCView(const PreviewQCView&) = delete;
    PreviewQCView& operator=(const PreviewQCView&) = delete;

    // ---- Main thread ----
    // Drops the renderer and the picture, then shows the entry (its display
    // name, and whether it is the media cell).
    void loadComposition(CompositionEntry entry);
    void unloadComposition();
    void setShouldDraw(bool shouldDraw);
    void setSelected(bool selected);
    // Posts "CompositionChanged" for this cell's entry.
    void selectMe(bool clicked);
    // What the strip draws, read under the cell lock.
    CellDrawState drawState() const;

    // ---- Preview thread ----
    void createRenderer();
    // A renderer input for the next renders; a null value is kept as null.
    // Always false (the value is only queued).
    bool setValueForInputKey(const graph::PortValue& value, const std::string& key);
    // Renders when a new input came since the last update and the cell is
    // visible; the new-input mark clears either way.
    void update();
    // Loading cycles: renders once when the cell has no picture yet, then
    // unprimes.
    void backgroundUpdate();
    // The media cell and a cell without renderer always are; an invisible
    // cell never is; otherwise the renderer's mark.
    bool primed() const;
    void unprime();

    // ---- The renderer, inside its render ----
    // Sets every pending input the renderer has among its input keys. The
    // pending values stay: every render applies them again.
    void doSetKeys(graph::Renderer& renderer);
    // Replaces or clears the picture (also the flush, main thread).
    void setImage(std::shared_ptr<const graph::Bitmap> image);

    // ---- Any thread ----
    // The strip's visible part within the cell (empty without a strip).
    Rect visibleRect() const;
    Rect bounds() const { return mBounds; }
    CompositionEntry comp() const;
    void setComp(CompositionEntry entry);
    bool selected() const;
    bool isMediaPatch() const;
    std::string compName() const;
    std::shared_ptr<const graph::Bitmap> image() const;
    gl::GLContext* context() const { return mContext.context; }

    // The display name of a composition name: " and " -> " & " in any case,
    // then "Camera" -> "Cam", then "Kaleidescope" -> "Kaleidoscope".
    static std::string displayName(const std::string& compositionName);

private:
    const Rect mBounds;
    const Context mContext;

    mutable std::recursive_mutex mCellLock;
    std::unique_ptr<CellRenderer> mRenderer;       // guarded by mCellLock
    CompositionEntry mComp;                        // guarded by mCellLock
    std::string mCompName;                         // guarded by mCellLock
    std::shared_ptr<const graph::Bitmap> mFrame;   // guarded by mCellLock
    bool mShouldDraw = false;                      // guarded by mCellLock
    bool mSelected = false;                        // guarded by mCellLock
    bool mIsMediaPatch = false;                    // guarded by mCellLock

    std::atomic<bool> mNewImage{false};
    mutable std::mutex mKeysLock;
    std::map<std::string, graph::PortValue> mKeysToSet;  // guarded by mKeysLock
};

}  // namespace ui
