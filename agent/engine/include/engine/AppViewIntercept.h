// The render object's intercept side: it asks the root composition's image
// intercepts for pictures and collects them (at most once per second of
// composition time, or at once while extra frames are pending), hands the
// effect picker its input picture, keeps the navigator's zoom thumbnail and
// draws it. Its first zoom step after clients arrived posts
// "LumivoVideoDidStart", which starts the controller's video-start road.
//
// Owner: the render object (AppView::adoptIntercept), for its whole life.
//
// Threads.
//  - Render thread, inside a frame (mGlobalGLLock and mDrawLock held):
//    pickerHoldsPicture, interceptPass (it takes qLock).
//  - Main thread: the pane flags (picker/zoom window did become / resign
//    key), setFlipped, setSettingsWindow, setEffectPicker, clearPictures
//    (qLock held by the caller), drawthumbImage (takes mDrawLock, then qLock).
//  - Any thread: thumbnail, the should-update queries.
// The navigator's redraw is always handed to the main loop: the pass runs on
// the render thread, and a view is the main thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/AppView.h"
#include "engine/InterceptImageQCPlugin.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/Value.h"
#include "graph/Image.h"

// A rectangle in the pixels of a canvas (x to the right, y down from the
// top row).
struct ThumbRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// A colour, components 0 to 1, not premultiplied.
struct ThumbColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

// The navigator's drawing of the zoom thumbnail into canvas (8-bit BGRA,
// premultiplied, top row first), in software:
//  - with a thumbnail: the box stroked black (a line 1 pixel wide centred on
//    its edge, so the half outside shows) and filled white, then the whole
//    thumbnail drawn into imageRect with plus-darker (over the white box the
//    thumbnail itself), mirrored within imageRect when asked;
//  - without one: the box filled with fill.
// The box is taken to whole pixels (a pixel belongs to it when its centre
// does). Everything is clipped to the canvas.
void drawZoomThumbnail(graph::Bitmap& canvas, const graph::Bitmap* thumbnail, ThumbRect imageRect, bool mirrored,
                       ThumbRect box, ThumbColor fill);

class AppViewIntercept final : public AppView::Intercept {
public:
    // What the pass reads and drives of the render object. Any thread.
    class Host {
    public:
        virtual ~Host() = default;
        virtual int extraUpdatesPending() const = 0;
        virtual bool haveClients() const = 0;
        virtual bool willStartCalled() const = 0;
        virtual void setWillStartCalled(bool called) = 0;
        virtual std::mutex& qLock() = 0;
        // One more extra frame.
        virtual void doUpdate() = 0;
        // An input of the root composition, from the next frame on.
        virtual void setInputValue(const std::string& key, const foundation::Value& value) = 0;
    };
    // view as a host (borrowed).
    static std::unique_ptr<Host> hostOf(AppView& view);

    // The settings window as the pass asks it. Any thread.
    class SettingsWindow {
    public:
        virtual ~SettingsWindow() = default;
        virtual bool isVisible() const = 0;
        virtual double alphaValue() const = 0;
    };

    // The effect picker as it takes its input picture. setCurrentInput:
    // render thread (the pass) or main thread (the clearing), qLock held.
    class EffectPicker {
    public:
        virtual ~EffectPicker() = default;
        virtual void setCurrentInput(InterceptPicture picture) = 0;
        // Render thread, inside a frame: the picker shows a picture of its
        // own (the render holds its follow-up steps while displayIt is off).
        virtual bool holdsPicture() const { return false; }
    };

    struct Options {
        foundation::RunLoop* mainLoop = nullptr;                       // null: RunLoop::main()
        foundation::NotificationCenter* notificationCenter = nullptr;  // null: the default centre
        InterceptExchange* exchange = nullptr;                         // null: InterceptExchange::shared()
        // Main thread: redraw the navigator. Empty: there is no navigator.
        std::function<void()> navigatorNeedsDisplay;
    };

    // The published input of the root composition that keeps its picture
    // for the intercepts made while a picture is asked for and no effect runs.
    static constexpr char kPicturesWantedKey[] = "interceptPictures";

    AppViewIntercept(std::unique_ptr<Host> host, Options options);
    ~AppViewIntercept() override;

    // The agent controller's renderer factory (AppController::Options::
    // makeRenderer) for an agent with windows: the render object with an
    // intercept side of these options that hands the picker its pictures and
    // asks the window whether it shows (both borrowed, null for none; they
    // outlive the process's render object). made, when given, is told of
    // each intercept side made (render thread), which lives as long as its
    // render object.
    using RendererFactory = std::function<foundation::Result<std::unique_ptr<controller::Renderer>>(
        gl::GLContext&, const std::string& compositionPath)>;
    static RendererFactory rendererFactory(Options options, EffectPicker* picker, SettingsWindow* window,
                                           std::function<void(AppViewIntercept&)> made = {});
    AppViewIntercept(const AppViewIntercept&) = delete;
    AppViewIntercept& operator=(const AppViewIntercept&) = delete;

    // ---- AppView::Intercept ----
    bool pickerHoldsPicture() override;
    void interceptPass(double t) override;
    void clearPictures() override;

    // ---- Main thread ----
    // The picker pane turned key: one more extra frame, and its picture is
    // asked for from the next pass on.
    void pickerWindowDidBecomeKey() override;
    void pickerWindowDidResignKey() override;
    void zoomWindowDidBecomeKey() override;
    void zoomWindowDidResignKey() override;
    // The current client shows a mirrored preview: the picker gets the
    // picture as rendered ("pre"); otherwise the mirrored one ("preFlipped").
    void setFlipped(bool flipped) override;
    // Borrowed; null for none. They outlive their registration.
    void setSettingsWindow(SettingsWindow* window);
    void setEffectPicker(EffectPicker* picker);
    // Draws the zoom thumbnail (drawZoomThumbnail) under mDrawLock and qLock.
    void drawthumbImage(graph::Bitmap& canvas, ThumbRect imageRect, bool mirrored, ThumbRect box, ThumbColor fill);

    // ---- Any thread ----
    bool shouldUpdatePicker() const;
    bool shouldUpdateZoom() const;
    // The last zoom thumbnail, or null (takes qLock).
    InterceptPicture thumbnail();

private:
    bool windowShows() const;
    void updatePicker(EffectPicker* picker, InterceptPicture picture);

    std::unique_ptr<Host> mHost;
    foundation::RunLoop& mMainLoop;
    foundation::NotificationCenter& mCenter;
    InterceptExchange& mExchange;
    std::function<void()> mNavigatorNeedsDisplay;
    // Work handed to the main loop is dropped once the intercept is gone.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);

    // Written on the main thread, read by the pass on the render thread.
    std::atomic<bool> mUpdatePicker{false};
    std::atomic<bool> mUpdateZoom{false};
    std::atomic<bool> mFlip{false};
    std::atomic<SettingsWindow*> mWindow{nullptr};
    std::atomic<EffectPicker*> mEffectPicker{nullptr};

    InterceptPicture thumbNSImage;  // guarded by qLock

    // The pass's own state: render thread.
    bool mPassHasRun = false;
    double mLastPassTime = 0;
    bool mPicturesWanted = false;  // the last value given to kPicturesWantedKey
};
