// The render object's intercept pass, the pane flags, and the navigator's
// thumbnail drawing in software.
#include "engine/AppViewIntercept.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/Locks.h"
#include "shared/KestromLogger.h"

namespace {

constexpr char kZoom[] = "zoom";
constexpr char kPre[] = "pre";
constexpr char kPreFlipped[] = "preFlipped";

// Passes the intercept's calls on to a real AppView, so that AppViewIntercept itself depends on
// the Host interface alone. It keeps a plain reference and owns nothing: the view must outlive it.
class ViewHost final : public AppViewIntercept::Host {
public:
    explicit ViewHost(AppView& view) : mView(view) {}
    int extraUpdatesPending() const override { return mView.extraUpdatesPending(); }
    bool haveClients() const override { return mView.haveClients(); }
    bool willStartCalled() const override { return mView.willStartCalled(); }
    void setWillStartCalled(bool called) override { mView.setWillStartCalled(called); }
    std::mutex& qLock() override { return mView.qLock(); }
    void doUpdate() override { mView.doUpdate(); }
    void setInputValue(const std::string& key, const foundation::Value& value) override {
        mView.setInputValue(key, value);
    }

private:
    AppView& mView;
};

// ---- Software drawing on premultiplied BGRA ----

struct Pixel {
    double b, g, r, a;  // premultiplied, 0 to 1
};

Pixel load(const std::uint8_t* p) { return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0}; }

// Rounds to the nearest byte rather than cutting off, so a pixel that is loaded and stored
// unchanged keeps its value.
std::uint8_t byteOf(double v) { return std::uint8_t(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

void storePixel(std::uint8_t* p, Pixel c) {
    p[0] = byteOf(c.b);
    p[1] = byteOf(c.g);
    p[2] = byteOf(c.r);
    p[3] = byteOf(c.a);
}

// The channels are clamped before alpha is multiplied in. That keeps each colour component at or
// below alpha, which the blending below takes for granted.
Pixel premultiplied(ThumbColor c) {
    const double a = std::clamp(c.alpha, 0.0, 1.0);
    return {std::clamp(c.blue, 0.0, 1.0) * a, std::clamp(c.green, 0.0, 1.0) * a, std::clamp(c.red, 0.0, 1.0) * a, a};
}

Pixel sourceOver(Pixel s, Pixel d) {
    const double k = 1 - s.a;
    return {s.b + d.b * k, s.g + d.g * k, s.r + d.r * k, s.a + d.a * k};
}

// Plus-darker on premultiplied components: R = max(0, Ra - ((Sa - S) + (Da - D)))
// with Ra = min(1, Sa + Da); for opaque pixels S + D - 1.
Pixel plusDarker(Pixel s, Pixel d) {
    const double ra = std::min(1.0, s.a + d.a);
    // The shortfalls of both pixels add up: opaque 0.8 over opaque 0.7 gives 1 - (0.2 + 0.3) =
    // 0.5. The upper bound ra keeps the result a valid premultiplied colour.
    auto c = [&](double sc, double dc) { return std::clamp(ra - ((s.a - sc) + (d.a - dc)), 0.0, ra); };
    return {c(s.b, d.b), c(s.g, d.g), c(s.r, d.r), ra};
}

// Pixel rows and columns whose centres lie in r: [x0, x1) x [y0, y1), clipped.
struct PixelSpan {
    int x0, y0, x1, y1;
};

PixelSpan spanOf(ThumbRect r, const graph::Bitmap& canvas) {
    // Pixel k has its centre at k + 0.5, so the first one at or past an edge is ceil(edge - 0.5).
    // With x = 2.3 and width 4 the span is 2 to 6, exclusive, which is four pixels. A centre right
    // on a shared edge goes to the right-hand rectangle alone, so neighbours neither overlap nor
    // leave a gap.
    auto first = [](double edge) { return int(std::ceil(edge - 0.5)); };
    PixelSpan s{first(r.x), first(r.y), first(r.x + r.width), first(r.y + r.height)};
    // A rectangle wholly off the canvas ends up with its start at or past its end, and the drawing
    // loops then do nothing.
    s.x0 = std::max(s.x0, 0);
    s.y0 = std::max(s.y0, 0);
    s.x1 = std::min(s.x1, canvas.width);
    s.y1 = std::min(s.y1, canvas.height);
    return s;
}

// pixelAt and the thumbnail lookup check no bounds. They rely on this test: rows long enough for
// width pixels of 4 bytes, and a buffer holding all the rows, with products that cannot wrap
// around.
bool usable(const graph::Bitmap& b) {
    if (b.width <= 0 || b.height <= 0) return false;
    const std::optional<std::size_t> row = interceptByteCount(std::size_t(b.width), 4);
    const std::optional<std::size_t> size = interceptByteCount(b.bytesPerRow, std::size_t(b.height));
    return row && size && b.bytesPerRow >= *row && b.bytes.size() >= *size;
}

std::uint8_t* pixelAt(graph::Bitmap& b, int x, int y) {
    return b.bytes.data() + std::size_t(y) * b.bytesPerRow + std::size_t(x) * 4;
}

void blendSpan(graph::Bitmap& canvas, PixelSpan s, Pixel colour, double coverage) {
    // The colour is premultiplied, so coverage has to scale alpha together with the three
    // channels.
    const Pixel c{colour.b * coverage, colour.g * coverage, colour.r * coverage, colour.a * coverage};
    for (int y = s.y0; y < s.y1; ++y)
        for (int x = s.x0; x < s.x1; ++x) storePixel(pixelAt(canvas, x, y), sourceOver(c, load(pixelAt(canvas, x, y))));
}

}  // namespace

// Draws in layers: the half-black ring, the white box, then the thumbnail darkened onto both.
// Without a usable thumbnail the box is just filled with the given colour and gets no ring.
void drawZoomThumbnail(graph::Bitmap& canvas, const graph::Bitmap* thumbnail, ThumbRect imageRect, bool mirrored,
                       ThumbRect box, ThumbColor fill) {
    if (!usable(canvas)) return;
    const PixelSpan inside = spanOf(box, canvas);
    if (!thumbnail || !usable(*thumbnail)) {
        blendSpan(canvas, inside, premultiplied(fill), 1.0);
        return;
    }
    // The stroke's outer half: the ring of pixels just outside the box, each
    // half covered by the line.
    const ThumbRect ring{box.x - 1, box.y - 1, box.width + 2, box.height + 2};
    const PixelSpan outer = spanOf(ring, canvas);
    // The same rounding as spanOf, so that the ring ends exactly where the box begins. A box from
    // 10 to 30 has a ring span of 9 to 31; pixels 10 to 29 are skipped here, and columns 9 and 30
    // are darkened.
    const int bx0 = int(std::ceil(box.x - 0.5)), by0 = int(std::ceil(box.y - 0.5));
    const int bx1 = int(std::ceil(box.x + box.width - 0.5)), by1 = int(std::ceil(box.y + box.height - 0.5));
    for (int y = outer.y0; y < outer.y1; ++y) {
        for (int x = outer.x0; x < outer.x1; ++x) {
            if (x >= bx0 && x < bx1 && y >= by0 && y < by1) continue;
            // Half-covered black halves what is there: opaque white 255 becomes 128 and stays
            // opaque.
            storePixel(pixelAt(canvas, x, y), sourceOver({0, 0, 0, 0.5}, load(pixelAt(canvas, x, y))));
        }
    }
    // White is the neutral backdrop for plusDarker: over it an opaque thumbnail pixel S gives S +
    // 1 - 1 = S, its own colour.
    blendSpan(canvas, inside, {1, 1, 1, 1}, 1.0);

    // The whole thumbnail into imageRect. Mirrored, x maps to
    // (2 * imageRect.x + imageRect.width - x): the picture turns about the
    // rectangle's own centre and stays inside it.
    if (!(imageRect.width > 0) || !(imageRect.height > 0)) return;
    const PixelSpan target = spanOf(imageRect, canvas);
    const graph::Bitmap& t = *thumbnail;
    for (int y = target.y0; y < target.y1; ++y) {
        const double v = (y + 0.5 - imageRect.y) / imageRect.height;
        const int sy = std::clamp(int(v * t.height), 0, t.height - 1);
        for (int x = target.x0; x < target.x1; ++x) {
            double cx = x + 0.5;
            // With imageRect.x = 0, a width of 64 and a thumbnail 128 wide, pixel 10 has its
            // centre at 10.5 and reads column 21; mirrored, the centre becomes 53.5 and it reads
            // column 107.
            if (mirrored) cx = 2 * imageRect.x + imageRect.width - cx;
            const double u = (cx - imageRect.x) / imageRect.width;
            // The clamp matters at the edge: a centre exactly on the left edge mirrors to u = 1,
            // which would be one column past the last.
            const int sx = std::clamp(int(u * t.width), 0, t.width - 1);
            const std::uint8_t* s = t.bytes.data() + std::size_t(sy) * t.bytesPerRow + std::size_t(sx) * 4;
            storePixel(pixelAt(canvas, x, y), plusDarker(load(s), load(pixelAt(canvas, x, y))));
        }
    }
}

// ---- AppViewIntercept ----

std::unique_ptr<AppViewIntercept::Host> AppViewIntercept::hostOf(AppView& view) {
    return std::make_unique<ViewHost>(view);
}

// Options left unset fall back to the process-wide objects. Those passed as pointers are kept as
// references, so they must outlive the intercept.
AppViewIntercept::AppViewIntercept(std::unique_ptr<Host> host, Options options)
    : mHost(std::move(host)),
      mMainLoop(options.mainLoop ? *options.mainLoop : foundation::RunLoop::main()),
      mCenter(options.notificationCenter ? *options.notificationCenter
                                         : foundation::NotificationCenter::defaultCenter()),
      mExchange(options.exchange ? *options.exchange : InterceptExchange::shared()),
      mNavigatorNeedsDisplay(std::move(options.navigatorNeedsDisplay)) {}

AppViewIntercept::~AppViewIntercept() = default;

bool AppViewIntercept::pickerHoldsPicture() {
    // Loaded once, so that the null test and the call see the same pointer even if setEffectPicker
    // runs in between.
    EffectPicker* picker = mEffectPicker.load();
    return picker && picker->holdsPicture();
}

// One round of the exchange with the intercept patches: it takes pictures that earlier requests
// brought in and sets the requests for the next ones. Rounds are at least a second apart: after
// one at t = 10.0, a call at 10.5 returns and one at 11.0 runs. Pending extra updates skip the
// wait.
void AppViewIntercept::interceptPass(double t) {
    const bool extra = mHost->extraUpdatesPending() > 0;
    if (mPassHasRun && t < mLastPassTime + 1.0 && !extra) return;

    bool wanted = false;
    {
        std::lock_guard q(mHost->qLock());
        // The zoom step. The thumbnail is asked for until one exists.
        if (!shouldUpdateZoom() && !extra && thumbNSImage) {
            mExchange.setRequested(kZoom, false);
        } else {
            mExchange.setRequested(kZoom, true);
            wanted = true;
            // If no new picture has come yet, the old thumbnail stays. Removing the entry
            // afterwards keeps the next round from taking the same picture again.
            if (InterceptPicture zoom = mExchange.picture(kZoom)) thumbNSImage = std::move(zoom);
            mExchange.remove(kZoom);
            // The flag keeps the notification from being repeated on later rounds while it stays
            // set.
            if (mHost->haveClients() && !mHost->willStartCalled()) {
                mCenter.post("LumivoVideoDidStart");
                mHost->setWillStartCalled(true);
                KestromLog("mWillStartCalled: %d", 1);
            }
            // The navigator is a view of the main thread's.
            if (mNavigatorNeedsDisplay) {
                // The block runs later and may find the intercept gone. It therefore carries its
                // own copy of the callback instead of this, and does nothing once mAlive has
                // expired.
                std::weak_ptr<int> alive = mAlive;
                mMainLoop.post([alive, redraw = mNavigatorNeedsDisplay] {
                    if (alive.lock()) redraw();
                });
            }
        }

        // The picker step.
        if (shouldUpdatePicker() || extra) {
            const bool flip = mFlip.load();
            // Reads the name that matches the current flip, the same one that is requested below,
            // so a change of flip does not hand the picker a picture of the old orientation.
            const char* taken = flip ? kPre : kPreFlipped;
            InterceptPicture picture = mExchange.picture(taken);
            mExchange.setRequested(kPre, flip);
            mExchange.setRequested(kPreFlipped, !flip);
            wanted = true;
            if (picture) {
                updatePicker(mEffectPicker.load(), std::move(picture));
                // Both names are cleared, not just the one taken, so that no leftover from before
                // a flip is picked up later.
                mExchange.remove(kPre);
                mExchange.remove(kPreFlipped);
            }
        } else {
            mExchange.setRequested(kPre, false);
            mExchange.setRequested(kPreFlipped, false);
        }
    }
    mLastPassTime = t;
    mPassHasRun = true;

    // The composition makes the picture the intercepts take only while
    // someone asks for it (or an effect runs on it).
    if (wanted != mPicturesWanted) {
        // Only a change is passed on to the view, and after the q lock's scope has ended.
        mPicturesWanted = wanted;
        mHost->setInputValue(kPicturesWantedKey, foundation::Value(wanted));
    }
}

void AppViewIntercept::clearPictures() {
    updatePicker(mEffectPicker.load(), nullptr);
    thumbNSImage.reset();
    if (mNavigatorNeedsDisplay) mNavigatorNeedsDisplay();
}

void AppViewIntercept::updatePicker(EffectPicker* picker, InterceptPicture picture) {
    if (picker) picker->setCurrentInput(std::move(picture));
}

// The flag does not fetch anything itself: it lets the next due interceptPass ask for a picture,
// provided the settings window shows.
void AppViewIntercept::pickerWindowDidBecomeKey() {
    mHost->doUpdate();
    mUpdatePicker.store(true);
}

void AppViewIntercept::pickerWindowDidResignKey() { mUpdatePicker.store(false); }

void AppViewIntercept::zoomWindowDidBecomeKey() { mUpdateZoom.store(true); }

// Clearing the flag does not end the zoom requests by itself; interceptPass goes on asking while
// there is no thumbnail.
void AppViewIntercept::zoomWindowDidResignKey() { mUpdateZoom.store(false); }

void AppViewIntercept::setFlipped(bool flipped) { mFlip.store(flipped); }

// The returned function makes the view, sets up its intercept and hands the intercept over to the
// view. It holds picker and window as plain pointers, so both must outlive the renderers made with
// it. Options are copied on each call, which lets the factory be used more than once.
AppViewIntercept::RendererFactory AppViewIntercept::rendererFactory(Options options, EffectPicker* picker,
                                                                   SettingsWindow* window,
                                                                   std::function<void(AppViewIntercept&)> made) {
    return [options = std::move(options), picker, window, made = std::move(made)](
               gl::GLContext& context,
               const std::string& compositionPath) -> foundation::Result<std::unique_ptr<controller::Renderer>> {
        auto view = AppView::create(context, compositionPath, AppView::Options{});
        if (!view) return view.error();
        AppView& renderer = *view.value();
        auto intercept = std::make_unique<AppViewIntercept>(hostOf(renderer), options);
        intercept->setEffectPicker(picker);
        intercept->setSettingsWindow(window);
        // The callback runs after the picker and window are set and before the view takes
        // ownership, so it sees a configured intercept.
        if (made) made(*intercept);
        renderer.adoptIntercept(std::move(intercept));
        return std::unique_ptr<controller::Renderer>(std::move(view).value());
    };
}

void AppViewIntercept::setSettingsWindow(SettingsWindow* window) { mWindow.store(window); }

void AppViewIntercept::setEffectPicker(EffectPicker* picker) { mEffectPicker.store(picker); }

// A window faded to an alpha of 0.1 or less counts as hidden, as does having no window at all.
bool AppViewIntercept::windowShows() const {
    SettingsWindow* window = mWindow.load();
    return window && window->isVisible() && window->alphaValue() > 0.1;
}

bool AppViewIntercept::shouldUpdatePicker() const { return mUpdatePicker.load() && windowShows(); }

bool AppViewIntercept::shouldUpdateZoom() const { return mUpdateZoom.load() && windowShows(); }

InterceptPicture AppViewIntercept::thumbnail() {
    std::lock_guard q(mHost->qLock());
    // The copied shared pointer keeps this picture alive for the caller after a later pass
    // replaces the thumbnail.
    return thumbNSImage;
}

void AppViewIntercept::drawthumbImage(graph::Bitmap& canvas, ThumbRect imageRect, bool mirrored, ThumbRect box,
                                      ThumbColor fill) {
    // The draw lock is taken before the q lock; code that needs both must keep this order to avoid
    // a deadlock. The q lock is held through the drawing because a bare pointer to the thumbnail
    // is passed down, and a pass could otherwise replace it.
    std::lock_guard draw(mDrawLock);
    std::lock_guard q(mHost->qLock());
    drawZoomThumbnail(canvas, thumbNSImage.get(), imageRect, mirrored, box, fill);
}
