// The pan, tilt and zoom navigator of the geometry pane, without a toolkit:
// the box that marks the part of the camera picture the clients receive,
// kept inside the picture, moved by clicks and drags, sized by the zoom,
// turned into the controller's pan, tilt and zoom (and from there into the
// root composition's position and scale inputs), and the picture it draws
// (the zoom thumbnail with the box, mirrored or letterboxed as the client
// and the frame ask). A toolkit's view gives it its size, mouse and paints.
//
// Geometry: pan and tilt are the box centre as fractions of the navigator's
// width and height, from the bottom left; zoom is the box's size as a
// fraction of the navigator's. View coordinates here are the navigator's
// own, origin at the bottom left.
//
// Owner: the agent's display (or the agent itself without one), for the
// life of the controller.
//
// Threads. The change notices (geometryChanged) arrive on the thread that
// changed the property: the main thread (mouse, zoom slider, refresh) or
// the remote's animation thread. The mouse, setBounds, setAppShowsMirrored,
// setEnabled and drawRect are main-thread; needsDisplay, setIs169 and
// setDrawVertical any thread. Redraws always run on the main thread.
//
// Locks. mLock guards the view state; it is a leaf and never held while the
// controller is called (its setters come straight back here).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/AppControllerAdjustments.h"
#include "engine/AppViewIntercept.h"
#include "foundation/RunLoop.h"
#include "graph/Image.h"
#include "ui/WindowParts.h"

namespace ui {

class PositionSelector final : public controller::NavigatorLink {
public:
    // The controller's geometry as the navigator drives it. Any thread.
    class Controller {
    public:
        virtual ~Controller() = default;
        virtual float pan() const = 0;
        virtual float tilt() const = 0;
        virtual float zoom() const = 0;
        // Each stores its value and sends its change notice (which comes
        // back to geometryChanged on the calling thread).
        virtual void setPan(float pan) = 0;
        virtual void setTilt(float tilt) = 0;
        virtual void setZoom(float zoom) = 0;
        // Stores both without a notice.
        virtual void setPanTilt(float pan, float tilt) = 0;
        // Writes the position and scale inputs from pan, tilt and zoom.
        virtual void panTiltZoomChanged() = 0;
        // The zoom slider shows this value (1 - zoom); the controller hands
        // it to the main thread without waiting.
        virtual void setZoomSliderValue(float value) = 0;
    };

    // Draws the zoom thumbnail and the box into picture (top row first):
    // the controller's drawthumbImage. Main thread.
    using ThumbnailDrawer =
        std::function<void(graph::Bitmap& picture, ThumbRect imageRect, bool mirrored, ThumbRect box)>;

    struct Context {
        foundation::RunLoop* mainLoop = nullptr;  // required: the view's thread
        Controller* controller = nullptr;         // required, borrowed
        // Main thread: mark the view for display (empty: no view yet).
        std::function<void()> redraw;
        ThumbnailDrawer drawThumbnail;  // empty: the box is drawn without a picture
    };

    // What a paint draws: nothing while disabled; else, when clearFirst,
    // the whole view black, then picture() into target (view coordinates).
    struct Drawing {
        bool draw = false;
        bool clearFirst = false;
        Rect target;
    };

    explicit PositionSelector(Context context);
    ~PositionSelector() override;
    PositionSelector(const PositionSelector&) = delete;
    PositionSelector& operator=(const PositionSelector&) = delete;

    // Main thread, before the notices are connected: the flags false, and
    // the controller's pan and tilt 0.5 and zoom 1 (the whole picture).
    void awakeFromNib();

    // ---- controller::NavigatorLink ----
    // "pan", "tilt" or "zoom" (other keys are ignored): the box centre is
    // confined, the box and the inputs follow, the zoom slider shows 1 -
    // zoom.
    void geometryChanged(const std::string& key) override;
    void needsDisplay() override { setNeedsDis(); }
    void setAppShowsMirrored(bool mirrored) override;
    void setIs169(bool is169) override;
    void setDrawVertical(bool vertical) override;

    // Any thread: the box from pan, tilt and zoom, a redraw, then the inputs.
    void updateZoomRect();
    // Moves p, a wanted box centre in a view of size bounds, so that a box
    // of zoom x bounds lies inside the view; true when p moved. A box wider
    // than the view ends with its origin at the view's width less its own.
    static bool confineToBox(Point& p, controller::Size bounds, float zoom);

    // ---- Main thread: the view ----
    // The view's size; 0 while it is not laid out (then the mouse does
    // nothing and the geometry is confined in fractions of the picture).
    void setBounds(controller::Size bounds);
    controller::Size bounds() const;
    // A click (view coordinates); see the drag rules in the source.
    void downInPoint(Point p);
    void mouseDragged(Point p);
    void mouseUp();
    void setEnabled(bool enabled);
    bool isEnabled() const;
    // At each paint: fills the drawing picture and answers what to draw of
    // it; the clear flag is taken.
    Drawing drawRect();
    // The drawing picture (bounds size, top row first, premultiplied BGRA).
    const graph::Bitmap& picture() const { return mPicture; }

    // ---- Any thread ----
    // Redraw on the main thread, without waiting.
    void setNeedsDis();
    Rect zoomRect() const;
    bool dragging() const;
    bool showingMirrored() const;
    bool is169() const;
    bool drawsVertical() const;

private:
    void updateOnMain();

    Context mContext;
    mutable std::mutex mLock;
    controller::Size mBounds;        // guarded by mLock
    Rect mZoomRect;        // guarded by mLock
    bool mDragging = false;  // guarded by mLock
    Point mDragOffset;     // guarded by mLock
    bool mAppShowsMirrored = false;  // guarded by mLock
    bool mIs169 = false;             // guarded by mLock
    bool mClear = false;             // guarded by mLock
    bool mVertical = false;          // guarded by mLock
    bool mEnabled = true;            // guarded by mLock
    graph::Bitmap mPicture;  // main thread
    // Checked by queued redraws before they run.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

// The controller's geometry for the navigator: the agent's picture
// adjustments, and the zoom slider through setSlider (main thread; the
// value is queued there from other threads).
class AdjustmentsGeometry final : public PositionSelector::Controller {
public:
    AdjustmentsGeometry(controller::PictureAdjustments& adjustments, foundation::RunLoop& mainLoop,
                        std::function<void(float)> setSlider);
    float pan() const override { return mAdjustments.pan(); }
    float tilt() const override { return mAdjustments.tilt(); }
    float zoom() const override { return mAdjustments.zoom(); }
    void setPan(float pan) override { mAdjustments.setPan(pan); }
    void setTilt(float tilt) override { mAdjustments.setTilt(tilt); }
    void setZoom(float zoom) override { mAdjustments.setZoom(zoom); }
    void setPanTilt(float pan, float tilt) override { mAdjustments.setPanTilt(pan, tilt); }
    void panTiltZoomChanged() override { mAdjustments.panTiltZoomChanged(); }
    void setZoomSliderValue(float value) override;

private:
    controller::PictureAdjustments& mAdjustments;
    foundation::RunLoop& mMainLoop;
    std::function<void(float)> mSetSlider;
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
