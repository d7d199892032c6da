// AppView: the agent's one render object. It runs the root composition
// ("Composition.qtz" among the agent's resources) on the render thread 30
// times a second into a rectangle texture of its own, turned by whole
// quarter turns, and publishes each finished texture, flipped upright,
// through the agent's frame-sharing server ("LumivoAgent", identity
// "LumivoSluiceServer"), from which every host's camera plug-in takes its
// frames. It keeps the agent's own view of whether clients exist: with
// clients it enables the capture input and runs at full rate; without them
// it parks the render thread, stops the camera and, 15 s later, quits the
// agent (unless "NeverTerminate" or "DontTerminateLumivo" says otherwise).
//
// Owner: the agent controller, which makes it through its renderer factory
// (AppView::makeRenderer) on the render thread and keeps it for the life of
// the process. AppView borrows the GL context (the controller's, which
// outlives it) and the frame server; it owns the composition renderer, the
// texture and framebuffer, and the frame-sharing server.
//
// Threads.
//  - Render thread (the thread that created it): create, set-up
//    (setFrameSender, setContext, initMe), the render loop, update,
//    renderAtTime, checkShowingCameraFeatures, the destructor. initMe makes
//    the context current on this thread for good.
//  - Main thread (the main loop given in Options): clientsChangedOnMain,
//    setTextureSize, doUpdate, displayIt, setNeedsDisplay,
//    previewLoadingStopped, postUpdatePatchOnMain and the stop road
//    (renderingStopping ... shutdownTimer) with its 15 s one-shot timer.
//  - Any thread: clientsChanged (hands over to the main thread without
//    waiting), the queries, the composition's inputs and outputs,
//    setFormatSize (serialised by the controller's aspect lock).
//  - Posting thread: the "DontTerminateLumivo" handler (stopShutdownTimer).
//
// Locks, in the order they are taken (never the other way round):
//   mGlobalGLLock, then mDrawLock, then the renderer's context lock, then
//   qLock. The render takes the first three for a whole frame; the intercept
//   pass takes qLock inside it. setTextureSize and setNeedsDisplay take
//   mDrawLock alone; the stop road takes qLock alone. Publishing locks the
//   renderer's context and then (inside the frame-sharing server) the
//   server's own, never while mGlobalGLLock or mDrawLock is held.
//   mLoopLock is held by the main thread for the life of the process; the
//   render thread only makes timed attempts on it, to pace frames.
//
// Notifications on the centre given in Options (no object, no user info):
// observed "ClientsChanged", "PreviewLoadingStopped", "DontTerminateLumivo";
// posted "LumivoHaveClientsChanged", "LumivoVideoWillStop",
// "StopPlayingMovie", "StopCamera", "UpdatePatch" (main thread) and
// "LumivoCameraFeaturesChanged" (render thread, inside the frame: its
// observers must not take mGlobalGLLock or mDrawLock; they hand their work
// to the main thread).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "graph/Renderer.h"
#include "sharing/Server.h"

class LumivoFrameSender;

namespace sharing {
class ServerDirectory;
}

// The GL lock shared by all rendering in the process: held around every
// composition render (the render object's and the effect picker's thumbnail
// renderer's). Taken before mDrawLock. Lives for the whole process.
extern std::mutex& mGlobalGLLock;

class AppView final : public controller::Renderer {
public:
    // ---- What AppView is built on (narrow interfaces, real and fake) ----

    // The frame server as the render object asks it (LumivoFrameSender
    // through setFrameSender). Any thread.
    class FrameServer {
    public:
        virtual ~FrameServer() = default;
        virtual bool haveClients() const = 0;
        virtual std::size_t numClients() const = 0;
        // The decimal text of the frame-sharing server's port-message port.
        virtual void setSluiceStarted(std::string portText) = 0;
    };

    // The frame-sharing server as the render object publishes through it
    // (sharing::Server in the agent). hasClients and portConnectionPort: any
    // thread; publishFrameTexture: the render thread, the renderer's context
    // current.
    class SharingServer {
    public:
        virtual ~SharingServer() = default;
        virtual bool hasClients() const = 0;
        virtual int portConnectionPort() const = 0;
        [[nodiscard]] virtual foundation::Result<void> publishFrameTexture(GLuint textureName, GLenum target,
                                                                           sharing::PixelRect region,
                                                                           sharing::PixelSize dimensions,
                                                                           sharing::Flip flip) = 0;
    };
    // Makes the frame-sharing server named name on the renderer's context
    // with the options ({"uuid": identity}).
    using SharingServerFactory = std::function<foundation::Result<std::unique_ptr<SharingServer>>(
        const std::string& name, gl::GLContext& context, const foundation::Value& options)>;
    // sharing::Server announced in directory.
    static SharingServerFactory sharingServersIn(sharing::ServerDirectory& directory);

    // The render loop's condition lock (mLoopCondLock): 1 while no client is
    // connected (the loop parks), 0 while clients are (it runs).
    // Thread rules: any thread.
    class LoopCondition {
    public:
        explicit LoopCondition(int condition) : mCondition(condition) {}
        // Takes the lock and releases it with the condition.
        void setCondition(int condition);
        int condition() const;
        // Returns once the condition equals wanted (takes the lock with that
        // condition and releases it at once).
        void waitForCondition(int wanted);

    private:
        mutable std::mutex mMutex;
        std::condition_variable mChanged;
        int mCondition;  // guarded by mMutex
    };

    // How the render loop waits, so that a test can step frames on a
    // virtual clock. Render thread.
    class LoopWaits {
    public:
        virtual ~LoopWaits() = default;
        // Returns at deadline on the loop's clock; at once when it has passed.
        virtual void waitUntil(foundation::TimePoint deadline) = 0;
        // Returns once condition is 0 (clients are connected).
        virtual void waitForClients(LoopCondition& condition) = 0;
    };
    // The agent's waits: timed attempts on mLoopLock for the pacing (a sleep
    // until the deadline when nobody holds the lock, so the pace holds
    // either way), and the condition lock's own wait for parking. clock must
    // run at the pace of real time (a monotonic one).
    static std::unique_ptr<LoopWaits> lockWaits(foundation::Clock& clock);

    // The image intercept side of the render object (the effect picker's
    // input picture and the navigator's zoom thumbnail). AppView calls it at
    // its fixed points; the intercept code implements it.
    class Intercept {
    public:
        virtual ~Intercept() = default;
        // Render thread, inside a frame (mGlobalGLLock and mDrawLock held):
        // whether the effect picker holds a picture of its own, which, while
        // displayIt(false) is in force, holds the frame's follow-up steps.
        virtual bool pickerHoldsPicture() = 0;
        // Render thread, inside a frame: the intercept pass at composition
        // time t (it decides itself whether one is due; it takes qLock()).
        virtual void interceptPass(double t) = 0;
        // Main thread, qLock() held: the clients left; drop the picker's
        // input picture and the zoom thumbnail, redraw the navigator.
        virtual void clearPictures() = 0;
        // Main thread: the effects and geometry panes came up or went, and
        // the client's mirror preference (the link's calls of the same names).
        virtual void pickerWindowDidBecomeKey() {}
        virtual void pickerWindowDidResignKey() {}
        virtual void zoomWindowDidBecomeKey() {}
        virtual void zoomWindowDidResignKey() {}
        virtual void setFlipped(bool /*flipped*/) {}
    };

    struct Options {
        foundation::RunLoop* mainLoop = nullptr;                       // null: RunLoop::main()
        foundation::Clock* clock = nullptr;                            // null: the main loop's clock
        foundation::NotificationCenter* notificationCenter = nullptr;  // null: the default centre
        foundation::UserDefaults* defaults = nullptr;                  // null: the program's own domain
        // Empty: sharing::Server in the process's server directory.
        SharingServerFactory makeSharingServer;
        // Null: lockWaits(clock).
        std::unique_ptr<LoopWaits> waits;
        // The first partner edition (its quarter turns scale by h / w).
        // Empty: AppController::forZandoro().
        std::function<bool()> forZandoro;
        // Ends the application after the inactivity time-out. Empty: stops
        // the main loop, after which the agent's ordinary termination runs.
        std::function<void()> terminate;
    };

    // Loads the root composition on context (every patch set up and every
    // fragment program compiled now) and makes the frame-sharing server.
    // The error says what failed on which file and why: a file that is no
    // composition, a fragment program that does not compile, a frame-sharing
    // identity that another live agent already serves.
    // Thread rules: the render thread (it stays the renderer's home thread).
    static foundation::Result<std::unique_ptr<AppView>> create(gl::GLContext& context,
                                                               const std::string& compositionPath, Options options);
    // The agent controller's renderer factory (AppController::Options::
    // makeRenderer): create with the default Options.
    static foundation::Result<std::unique_ptr<controller::Renderer>> makeRenderer(gl::GLContext& context,
                                                                                  const std::string& compositionPath);

    // Render thread.
    ~AppView() override;
    AppView(const AppView&) = delete;
    AppView& operator=(const AppView&) = delete;

    // ---- Set-up (render thread, in this order) ----
    void setFrameSender(LumivoFrameSender& frameSender) override;
    // The same with any frame server (tests, other front ends).
    void setFrameServer(FrameServer& frameServer);
    // The context given to create (the render object draws in no other).
    void setContext(gl::GLContext& context) override;
    // One-time initialisation with the initial render size: defaults,
    // state, the loop's condition (1), the observers, the first texture size.
    void initMe(controller::Size size) override;
    // Part of initMe: tells the frame server the frame-sharing server's port
    // and asks for the first texture size. Always true (the frame-sharing
    // server was made, or refused, by create).
    bool initFBO(gl::GLContext& context, controller::Size size);
    // Render thread or main thread, before clients: the intercept side, or
    // none (borrowed; it outlives the render object).
    void setIntercept(Intercept* intercept) { mIntercept.store(intercept); }
    // The same with an intercept side the render object owns from now on.
    void adoptIntercept(std::unique_ptr<Intercept> intercept);

    // ---- The render loop (render thread) ----
    // Never returns.
    void timerThreadLoop() override;
    // The loop in steps, for tests: startRenderLoop once, then each
    // renderLoopTurn is one turn of timerThreadLoop (frames and waits).
    void startRenderLoop();
    void renderLoopTurn();
    // Renders one frame and publishes it.
    void update();
    // Renders into the texture at composition time t (seconds); black: the
    // composition is not run and the frame stays transparent black. True
    // when a frame is ready to publish.
    bool renderAtTime(double t, const foundation::Value& arguments, bool black);
    // Reads the camera's capability outputs and announces their changes.
    void checkShowingCameraFeatures();

    // ---- Client state ----
    // Any thread: hands clientsChangedOnMain to the main thread, without waiting.
    void clientsChanged() override;
    void clientsChanged(const foundation::Notification& notification);
    // Main thread: applies the frame server's client state.
    void clientsChangedOnMain();

    // Any thread, one caller at a time: sets "targetWidth" and
    // "targetHeight" (truncated) and the texture size.
    void setFormatSize(controller::Size size) override;

    // ---- Main thread ----
    // Under mDrawLock: a size other than the one requested is stored, and the
    // texture is built again before the next frame.
    void setTextureSize(controller::Size size);
    // One more extra frame: drawn (with an intercept pass) even without clients.
    void doUpdate() override;
    // The panes and the mirror preference go to the intercept side.
    void pickerWindowDidBecomeKey() override;
    void pickerWindowDidResignKey() override;
    void zoomWindowDidBecomeKey() override;
    void zoomWindowDidResignKey() override;
    void setFlipped(bool flipped) override;
    void displayIt(bool display) override { mDisplayIt.store(display); }
    // A new effect was loaded: "UpdatePatch" is posted after the next frame.
    void setNeedsDisplay() override;
    // The root's effect slot: the first root patch that is a nested renderer.
    std::shared_ptr<graph::PublishedPorts> effectPatch() const override;
    void previewLoadingStopped() { mLoading.store(false); }
    void postUpdatePatchOnMain();

    // ---- The stop road (main thread) ----
    void renderingStopping();
    void renderStopNotify();
    void startShutdownTimer();
    void cancelShutdownTimer();
    void shutdownTimer();
    // "DontTerminateLumivo" (posting thread): never shut down for inactivity.
    void stopShutdownTimer();

    // ---- Queries (any thread) ----
    bool haveClients() const override { return mHaveClients.load(); }
    bool loading() const { return mLoading.load(); }
    std::size_t numClients() const override;
    // Null before setFrameSender / setFrameServer.
    FrameServer* frameSender() const { return mFrameSender; }
    bool haveExposureLock() const override { return mHaveExposureLock.load(); }
    bool haveFocus() const override { return mHaveFocus.load(); }
    bool haveExposure() const override { return mHaveExposure.load(); }
    bool haveWB() const override { return mHaveWB.load(); }
    // Pending extra frames.
    int extraUpdatesPending() const { return mExtraUpdate.load(); }
    // "LumivoVideoDidStart" was posted since clients arrived (the intercept
    // pass posts it and sets this).
    bool willStartCalled() const { return mWillStartCalled.load(); }
    void setWillStartCalled(bool called) { mWillStartCalled.store(called); }
    // Guards the thumbnail and the intercept exchange (see the lock order).
    std::mutex& qLock() { return mQLock; }
    // The shutdown timer is pending (main thread).
    bool shutdownTimerPending() const { return mShutdownTimer != nullptr; }

    // ---- The texture source (for the frame-sharing server) ----
    void lockTexture() { mContext.lock(); }
    void unlockTexture() { mContext.unlock(); }
    // 0 while there is none. Render thread.
    GLuint textureName() const { return _texture.name(); }
    // The size the texture was last built at. Render thread.
    controller::Size textureSize() const { return _currentSize; }

    // ---- The root composition's ports (any thread) ----
    // The controller's inputs (the camera and source choice, the settings,
    // the adjustments), through the renderer's input table.
    void setInputValue(const std::string& key, const foundation::Value& value) override {
        setValueForInputKey(value, key);
    }
    foundation::Value inputValue(const std::string& key) const override { return valueForInputKey(key).value(); }
    std::vector<std::string> inputKeys() const override { return mRenderer->inputKeys(); }
    std::optional<graph::PortType> inputType(const std::string& key) const override;
    graph::PortValue inputPortValue(const std::string& key) const override { return valueForInputKey(key); }
    bool setValueForInputKey(const graph::PortValue& value, std::string_view key) {
        return mRenderer->setValueForInputKey(value, key);
    }
    graph::PortValue valueForInputKey(std::string_view key) const { return mRenderer->valueForInputKey(key); }
    graph::PortValue valueForOutputKey(std::string_view key) const { return mRenderer->valueForOutputKey(key); }
    // Observers of "patch.<key>.value", called on the render thread.
    foundation::Result<graph::Renderer::ObserverId> addObserver(const std::string& keyPath,
                                                                graph::Renderer::Observer observer) {
        return mRenderer->addObserver(keyPath, std::move(observer));
    }
    void removeObserver(graph::Renderer::ObserverId id) { mRenderer->removeObserver(id); }
    foundation::Value outputValue(const std::string& key) const override { return valueForOutputKey(key).value(); }
    // Kept for the life of the renderer (the controller's watchers are never
    // taken back).
    bool observeValue(const std::string& keyPath, std::function<void()> changed) override {
        return addObserver(keyPath, [changed = std::move(changed)](const std::string&, const graph::PortValue&) {
                   changed();
               }).ok();
    }

    // ---- The quarter turns ----
    struct QuarterTurn {
        int angle = 0;        // 0, 90, 180 or 270 degrees (clockwise on the picture)
        bool scaled = false;  // the picture is turned on its side and scaled to fit
    };
    // For a "Rotation" input (degrees, truncated toward zero): 90 for 45 to
    // 134, 180 for 135 to 224, 270 for 225 to 314, else 0; scaled for 46 to
    // 134 and 226 to 314.
    static QuarterTurn quarterTurn(float rotation);
    // The scale of a turned picture on a w x h frame: w / h, or h / w in the
    // first partner edition.
    static float quarterTurnScale(int width, int height, bool forZandoro);

private:
    // Work handed to the main loop, and timers on it, are dropped once the
    // render object is gone (and the destructor waits for one that runs).
    struct Life {
        std::mutex mutex;
        bool alive = true;  // guarded by mutex
    };

    AppView(gl::GLContext& context, std::unique_ptr<graph::Renderer> renderer, Options options);
    void onMain(std::function<void()> work);
    // With mDrawLock held and the context current: false (logged) when the
    // framebuffer is not complete; the next frame tries again.
    bool rebuildTextureAndFramebuffer();
    void addExtraUpdate() { mExtraUpdate.fetch_add(1); }

    gl::GLContext& mContext;                     // _openGLContext: borrowed, outlives the render object
    std::unique_ptr<graph::Renderer> mRenderer;  // the composition ("the base renderer")
    foundation::RunLoop& mMainLoop;
    foundation::Clock& mClock;
    foundation::NotificationCenter& mCenter;
    foundation::UserDefaults& mDefaults;
    Options mOptions;
    std::unique_ptr<LoopWaits> mWaits;
    std::shared_ptr<Life> mLife = std::make_shared<Life>();

    std::unique_ptr<FrameServer> mOwnedFrameSender;  // the adapter over LumivoFrameSender
    FrameServer* mFrameSender = nullptr;             // set once at set-up, then read anywhere
    std::atomic<Intercept*> mIntercept{nullptr};
    std::unique_ptr<Intercept> mOwnedIntercept;  // set at set-up, before clients
    std::unique_ptr<SharingServer> slServer;  // render thread (queries: any thread)

    std::mutex mQLock;  // qLock
    std::atomic<std::int32_t> mExtraUpdate{0};
    std::atomic<bool> mHaveClients{false};  // written on the main thread only
    std::atomic<bool> mDisplayIt{true};
    std::atomic<bool> mHaveFocus{false};  // the capability flags: written on the render thread
    std::atomic<bool> mHaveExposureLock{false};
    std::atomic<bool> mHaveExposure{false};
    std::atomic<bool> mHaveWB{false};
    bool mNeedsRender = false;  // guarded by mDrawLock
    std::atomic<bool> mWillStartCalled{false};
    std::atomic<bool> mLoading{false};
    foundation::TimePoint mDateStarted{};  // render thread

    // Render thread, except where guarded.
    bool _needsRebuild = true;          // guarded by mDrawLock
    controller::Size _currentSize{};    // render thread
    controller::Size _requestedSize{};  // guarded by mDrawLock
    gl::Texture _texture;
    gl::Framebuffer _fbo;
    bool mPublishFailing = false;  // render thread: the last publish failed (logged once)

    foundation::TimerRef mShutdownTimer;  // main thread
    std::atomic<bool> mDontShutdown{false};

    // mLoopCondLock.
    LoopCondition mLoopCondLock{1};

    // Last: they end, waiting for running callbacks, before anything they reach.
    foundation::Observation mClientsChangedObservation;
    foundation::Observation mPreviewLoadingObservation;
    foundation::Observation mDontTerminateObservation;
};
