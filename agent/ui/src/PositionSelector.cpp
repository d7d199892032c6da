// The pan, tilt and zoom navigator: confining the box, the change notices,
// the mouse and the drawing picture.
#include "ui/PositionSelector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace ui {

namespace {

// A view not laid out yet has no size to measure the box in: the geometry
// is then confined in fractions of the picture, which is what any size
// gives, and nothing is divided by 0.
controller::Size measureIn(controller::Size bounds) {
    if (bounds.width > 0 && bounds.height > 0) return bounds;
    return {1, 1};
}

bool laidOut(controller::Size bounds) { return bounds.width > 0 && bounds.height > 0; }

Rect boxOf(controller::Size bounds, float pan, float tilt, float zoom) {
    const double w = bounds.width, h = bounds.height;
    return {pan * w - zoom * w * 0.5, tilt * h - zoom * h * 0.5, zoom * w, zoom * h};
}

// Inside as a click counts it: the left and bottom edges in, the right and
// top edges out.
bool inside(Point p, Rect r) { return p.x >= r.x && p.x < r.right() && p.y >= r.y && p.y < r.bottom(); }

void fill(graph::Bitmap& picture, std::uint8_t grey) {
    for (int y = 0; y < picture.height; ++y) {
        std::uint8_t* row = picture.bytes.data() + std::size_t(y) * picture.bytesPerRow;
        for (int x = 0; x < picture.width; ++x) {
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = grey;
            row[4 * x + 3] = 255;
        }
    }
}

// A black line 1 wide along the edge of the view, centred on it: half of
// it covers the outermost ring of pixels.
void strokeEdge(graph::Bitmap& picture) {
    auto darken = [&picture](int x, int y) {
        std::uint8_t* p = picture.bytes.data() + std::size_t(y) * picture.bytesPerRow + std::size_t(x) * 4;
        for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(p[c] / 2);
    };
    const int w = picture.width, h = picture.height;
    for (int x = 0; x < w; ++x) {
        darken(x, 0);
        if (h > 1) darken(x, h - 1);
    }
    for (int y = 1; y + 1 < h; ++y) {
        darken(0, y);
        if (w > 1) darken(w - 1, y);
    }
}

}  // namespace

PositionSelector::PositionSelector(Context context) : mContext(std::move(context)) {}

PositionSelector::~PositionSelector() = default;

void PositionSelector::awakeFromNib() {
    {
        std::lock_guard lock(mLock);
        mDragging = false;
        mAppShowsMirrored = false;
        mIs169 = false;
        mClear = false;
        mVertical = false;
    }
    mContext.controller->setPanTilt(0.5f, 0.5f);
    mContext.controller->setZoom(1.0f);
}

// ---- Change notices ----

void PositionSelector::geometryChanged(const std::string& key) {
    const bool zoomChanged = key == "zoom";
    if (!zoomChanged && key != "pan" && key != "tilt") return;
    Controller& c = *mContext.controller;
    const controller::Size size = measureIn(bounds());
    const float zoom = c.zoom();
    Point centre{c.pan() * size.width, c.tilt() * size.height};
    if (confineToBox(centre, size, zoom)) {
        const float pan = float(centre.x / size.width);
        const float tilt = float(centre.y / size.height);
        if (zoomChanged) {
            // Each of these notifies and comes back here as a pan or tilt
            // notice, which stores its correction without a notice: the
            // round ends there.
            c.setPan(pan);
            c.setTilt(tilt);
        }
        c.setPanTilt(pan, tilt);
    }
    updateZoomRect();
    c.setZoomSliderValue(1.0f - c.zoom());
}

void PositionSelector::updateZoomRect() {
    Controller& c = *mContext.controller;
    const float pan = c.pan(), tilt = c.tilt(), zoom = c.zoom();
    {
        std::lock_guard lock(mLock);
        if (laidOut(mBounds)) mZoomRect = boxOf(mBounds, pan, tilt, zoom);
    }
    setNeedsDis();
    c.panTiltZoomChanged();
}

bool PositionSelector::confineToBox(Point& p, controller::Size bounds, float zoom) {
    const double sw = bounds.width * zoom, sh = bounds.height * zoom;
    double ox = p.x - sw / 2, oy = p.y - sh / 2;
    const bool lowX = ox < 0, lowY = oy < 0;
    ox = std::max(ox, 0.0);
    oy = std::max(oy, 0.0);
    const bool highX = ox + sw > bounds.width, highY = oy + sh > bounds.height;
    if (!lowX && !lowY && !highX && !highY) return false;
    if (highX) ox = bounds.width - sw;
    if (highY) oy = bounds.height - sh;
    p = {ox + sw / 2, oy + sh / 2};
    return true;
}

// ---- The mouse ----

void PositionSelector::downInPoint(Point p) {
    controller::Size size;
    {
        std::lock_guard lock(mLock);
        if (!mEnabled || !laidOut(mBounds)) return;
        size = mBounds;
        if (mAppShowsMirrored) p.x = size.width - p.x;
        if (!mDragging && inside(p, mZoomRect)) {
            // A click inside the box only grabs it.
            mDragging = true;
            mDragOffset = {p.x - (mZoomRect.x + mZoomRect.width / 2), p.y - (mZoomRect.y + mZoomRect.height / 2)};
            return;
        }
    }
    Controller& c = *mContext.controller;
    confineToBox(p, size, c.zoom());
    c.setPan(float(p.x / size.width));
    c.setTilt(float(p.y / size.height));
}

void PositionSelector::mouseDragged(Point p) {
    {
        std::lock_guard lock(mLock);
        if (!mEnabled || !laidOut(mBounds)) return;
        const double w = mBounds.width, h = mBounds.height;
        // Into the picture's own sense, by the grab point, pinned to the
        // view, and back into the view's sense for downInPoint.
        if (mAppShowsMirrored) p.x = w - p.x;
        if (mDragging) p = {p.x - mDragOffset.x, p.y - mDragOffset.y};
        p = {std::clamp(p.x, 0.0, w), std::clamp(p.y, 0.0, h)};
        if (mAppShowsMirrored) p.x = w - p.x;
    }
    downInPoint(p);
}

void PositionSelector::mouseUp() {
    std::lock_guard lock(mLock);
    mDragging = false;
}

// ---- The view ----

void PositionSelector::setBounds(controller::Size bounds) {
    Controller& c = *mContext.controller;
    const float pan = c.pan(), tilt = c.tilt(), zoom = c.zoom();
    {
        std::lock_guard lock(mLock);
        if (bounds == mBounds) return;
        mBounds = bounds;
        // A view laid out after the geometry changed shows the box at once.
        if (laidOut(bounds)) mZoomRect = boxOf(bounds, pan, tilt, zoom);
    }
    setNeedsDis();
}

controller::Size PositionSelector::bounds() const {
    std::lock_guard lock(mLock);
    return mBounds;
}

void PositionSelector::setEnabled(bool enabled) {
    {
        std::lock_guard lock(mLock);
        mEnabled = enabled;
    }
    setNeedsDis();
}

bool PositionSelector::isEnabled() const {
    std::lock_guard lock(mLock);
    return mEnabled;
}

void PositionSelector::setAppShowsMirrored(bool mirrored) {
    std::lock_guard lock(mLock);
    mAppShowsMirrored = mirrored;
}

void PositionSelector::setIs169(bool is169) {
    {
        std::lock_guard lock(mLock);
        mIs169 = is169;
        mClear = true;
    }
    setNeedsDis();
}

void PositionSelector::setDrawVertical(bool vertical) {
    std::lock_guard lock(mLock);
    mVertical = vertical;
}

PositionSelector::Drawing PositionSelector::drawRect() {
    Drawing d;
    controller::Size b;
    Rect box;
    bool mirrored = false;
    {
        std::lock_guard lock(mLock);
        if (!mEnabled || !laidOut(mBounds)) return d;
        b = mBounds;
        box = mZoomRect;
        mirrored = mAppShowsMirrored;
        d.clearFirst = std::exchange(mClear, false);
        d.target = {0, 0, b.width, b.height};
        if (mIs169) {
            d.target.height = 0.5625 * b.width;
            d.target.y = (b.height - 0.5625 * b.width) / 2;
        }
    }
    d.draw = true;

    const int w = int(std::lround(b.width)), h = int(std::lround(b.height));
    if (mPicture.width != w || mPicture.height != h) {
        mPicture.width = w;
        mPicture.height = h;
        mPicture.bytesPerRow = std::size_t(w) * 4;
        mPicture.bytes.assign(mPicture.bytesPerRow * std::size_t(h), 0);
    }
    fill(mPicture, 85);  // dark grey, a third of white
    strokeEdge(mPicture);
    if (mirrored) box.x = b.width - box.x - box.width;
    // The picture's rows run from the top; the view's y from the bottom.
    const ThumbRect drawnBox{box.x, b.height - box.y - box.height, box.width, box.height};
    if (mContext.drawThumbnail) mContext.drawThumbnail(mPicture, ThumbRect{0, 0, b.width, b.height}, mirrored, drawnBox);
    return d;
}

// ---- Any thread ----

void PositionSelector::setNeedsDis() {
    if (mContext.mainLoop->isCurrent()) {
        updateOnMain();
        return;
    }
    mContext.mainLoop->post([alive = std::weak_ptr<int>(mAlive), this] {
        if (alive.lock()) updateOnMain();
    });
}

void PositionSelector::updateOnMain() {
    if (mContext.redraw) mContext.redraw();
}

Rect PositionSelector::zoomRect() const {
    std::lock_guard lock(mLock);
    return mZoomRect;
}

bool PositionSelector::dragging() const {
    std::lock_guard lock(mLock);
    return mDragging;
}

bool PositionSelector::showingMirrored() const {
    std::lock_guard lock(mLock);
    return mAppShowsMirrored;
}

bool PositionSelector::is169() const {
    std::lock_guard lock(mLock);
    return mIs169;
}

bool PositionSelector::drawsVertical() const {
    std::lock_guard lock(mLock);
    return mVertical;
}

// ---- The agent's geometry ----

AdjustmentsGeometry::AdjustmentsGeometry(controller::PictureAdjustments& adjustments, foundation::RunLoop& mainLoop,
                                         std::function<void(float)> setSlider)
    : mAdjustments(adjustments), mMainLoop(mainLoop), mSetSlider(std::move(setSlider)) {}

void AdjustmentsGeometry::setZoomSliderValue(float value) {
    if (!mSetSlider) return;
    if (mMainLoop.isCurrent()) {
        mSetSlider(value);
        return;
    }
    mMainLoop.post([alive = std::weak_ptr<int>(mAlive), set = mSetSlider, value] {
        if (alive.lock()) set(value);
    });
}

}  // namespace ui
