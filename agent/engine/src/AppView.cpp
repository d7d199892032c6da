// AppView: the render loop, the frame into the texture, publishing, the
// client state and the stop road.
#include "engine/AppView.h"

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "engine/AppController.h"
#include "engine/AppViewIntercept.h"
#include "engine/Locks.h"
#include "engine/LumivoFrameSender.h"
#include "foundation/Format.h"
#include "graph/PatchRenderer.h"
#include "shared/KestromLogger.h"
#include "shared/LumivoSluicePortTransport.h"
#include "sharing/ServerDirectory.h"

using namespace std::chrono_literals;

// Leaked on purpose, like the other render locks: threads still running at
// exit may hold it.
std::mutex& mGlobalGLLock = *new std::mutex;

namespace {

using foundation::Error;
using foundation::Result;
using foundation::Value;

constexpr foundation::Duration kFrameInterval = std::chrono::duration_cast<foundation::Duration>(1s) / 30;
constexpr foundation::Duration kShutdownDelay = 15s;

// The frame-sharing server's name and identity (the identity is what the
// frame server hands to pinging hosts).
constexpr const char* kSluiceServerName = "LumivoAgent";
constexpr const char* kSluiceServerIdentity = "LumivoSluiceServer";

using controller::sizeText;

// GL sizes are the doubles truncated toward zero (never below 0).
int pixels(double side) {
    if (!(side > 0)) return 0;
    return side >= 16384 ? 16384 : int(side);
}

class FrameSenderLink final : public AppView::FrameServer {
public:
    explicit FrameSenderLink(LumivoFrameSender& sender) : mSender(sender) {}
    bool haveClients() const override { return mSender.haveClients(); }
    std::size_t numClients() const override { return mSender.numClients(); }
    void setSluiceStarted(std::string portText) override { mSender.setSluiceStarted(std::move(portText)); }

private:
    LumivoFrameSender& mSender;
};

class SharingServerLink final : public AppView::SharingServer {
public:
    explicit SharingServerLink(std::unique_ptr<sharing::Server> server) : mServer(std::move(server)) {}
    bool hasClients() const override { return mServer->hasClients(); }
    int portConnectionPort() const override { return mServer->portConnectionPort(); }
    Result<void> publishFrameTexture(GLuint textureName, GLenum target, sharing::PixelRect region,
                                     sharing::PixelSize dimensions, sharing::Flip flip) override {
        return mServer->publishFrameTexture(textureName, target, region, dimensions, flip);
    }

private:
    std::unique_ptr<sharing::Server> mServer;
};

class LockWaits final : public AppView::LoopWaits {
public:
    explicit LockWaits(foundation::Clock& clock) : mClock(clock) {}

    void waitUntil(foundation::TimePoint deadline) override {
        const foundation::Duration left = deadline - mClock.now();
        if (left <= foundation::Duration::zero()) return;
        const auto until = std::chrono::steady_clock::now() + left;
        // The main thread holds the lock for good, so the attempt ends at the
        // deadline. Before it takes the lock (or in a program that never
        // does) the attempt succeeds at once: sleep out the rest, so the
        // render thread never spins at its fixed precedence.
        if (mLoopLock.try_lock_until(until)) {
            mLoopLock.unlock();
            std::this_thread::sleep_until(until);
        }
    }

    void waitForClients(AppView::LoopCondition& condition) override { condition.waitForCondition(0); }

private:
    foundation::Clock& mClock;
};

}  // namespace

// ---- LoopCondition ----

void AppView::LoopCondition::setCondition(int condition) {
    {
        std::lock_guard lock(mMutex);
        mCondition = condition;
    }
    mChanged.notify_all();
}

int AppView::LoopCondition::condition() const {
    std::lock_guard lock(mMutex);
    return mCondition;
}

void AppView::LoopCondition::waitForCondition(int wanted) {
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [&] { return mCondition == wanted; });
}

// ---- Making it ----

AppView::SharingServerFactory AppView::sharingServersIn(sharing::ServerDirectory& directory) {
    return [&directory](const std::string& name, gl::GLContext& context,
                        const Value& options) -> Result<std::unique_ptr<SharingServer>> {
        // Port-mode hosts reach it over the port transport.
        auto server =
            sharing::Server::create(name, context, options, directory, &LumivoSluicePortTransport::transport());
        if (!server) return server.error();
        return std::unique_ptr<SharingServer>(std::make_unique<SharingServerLink>(std::move(server).value()));
    };
}

std::unique_ptr<AppView::LoopWaits> AppView::lockWaits(foundation::Clock& clock) {
    return std::make_unique<LockWaits>(clock);
}

Result<std::unique_ptr<AppView>> AppView::create(gl::GLContext& context, const std::string& compositionPath,
                                                 Options options) {
    auto renderer = graph::Renderer::create(context, compositionPath);
    if (!renderer) return renderer.error();
    std::unique_ptr<AppView> view(new AppView(context, std::move(renderer).value(), std::move(options)));

    // The frame-sharing server, on the renderer's context.
    const SharingServerFactory& make = view->mOptions.makeSharingServer;
    const Value serverOptions(foundation::Dictionary{{"uuid", Value(kSluiceServerIdentity)}});
    Result<std::unique_ptr<SharingServer>> server = [&]() -> Result<std::unique_ptr<SharingServer>> {
        gl::ContextScope scope(context);
        if (!scope.ok()) return Error{scope.error()};
        return make ? make(kSluiceServerName, context, serverOptions)
                    : sharingServersIn(sharing::ServerDirectory::sharedDirectory())(kSluiceServerName, context,
                                                                                    serverOptions);
    }();
    if (!server)
        return Error{foundation::format("cannot make the frame-sharing server \"%s\" (%s): %s", kSluiceServerName,
                                        kSluiceServerIdentity, server.message())};
    view->slServer = std::move(server).value();
    return view;
}

Result<std::unique_ptr<controller::Renderer>> AppView::makeRenderer(gl::GLContext& context,
                                                                    const std::string& compositionPath) {
    // The agent's intercept side: the process's exchange, the main loop, the
    // default centre (where the controller waits for "LumivoVideoDidStart"),
    // with no picker or window to serve.
    return AppViewIntercept::rendererFactory(AppViewIntercept::Options{}, nullptr, nullptr)(context, compositionPath);
}

AppView::AppView(gl::GLContext& context, std::unique_ptr<graph::Renderer> renderer, Options options)
    : mContext(context),
      mRenderer(std::move(renderer)),
      mMainLoop(options.mainLoop ? *options.mainLoop : foundation::RunLoop::main()),
      mClock(options.clock ? *options.clock : mMainLoop.clock()),
      mCenter(options.notificationCenter ? *options.notificationCenter
                                         : foundation::NotificationCenter::defaultCenter()),
      mDefaults(options.defaults ? *options.defaults : foundation::UserDefaults::standard()),
      mOptions(std::move(options)),
      mWaits(mOptions.waits ? std::move(mOptions.waits) : lockWaits(mClock)) {
    if (!mOptions.forZandoro) mOptions.forZandoro = [] { return AppController::forZandoro(); };
    if (!mOptions.terminate) {
        foundation::RunLoop* loop = &mMainLoop;
        mOptions.terminate = [loop] { loop->stop(); };
    }
}

AppView::~AppView() {
    // Observers first (removal waits for callbacks running elsewhere), then
    // main-thread work and the timer.
    mClientsChangedObservation.reset();
    mPreviewLoadingObservation.reset();
    mDontTerminateObservation.reset();
    {
        std::lock_guard lock(mLife->mutex);
        mLife->alive = false;
    }
    if (mShutdownTimer) mShutdownTimer->invalidate();
    // GL objects and the frame-sharing server go in the context.
    gl::ContextScope scope(mContext);
    _fbo.reset();
    _texture.reset();
    slServer.reset();
    mRenderer.reset();
}

void AppView::onMain(std::function<void()> work) {
    std::shared_ptr<Life> life = mLife;
    mMainLoop.post([life, work = std::move(work)] {
        std::lock_guard lock(life->mutex);
        if (life->alive) work();
    });
}

std::optional<graph::PortType> AppView::inputType(const std::string& key) const {
    for (const graph::PortInfo& info : mRenderer->publishedPorts()->inputInfos())
        if (info.key == key) return info.type;
    return std::nullopt;
}

// ---- Set-up ----

void AppView::setFrameSender(LumivoFrameSender& frameSender) {
    mOwnedFrameSender = std::make_unique<FrameSenderLink>(frameSender);
    mFrameSender = mOwnedFrameSender.get();
}

void AppView::setFrameServer(FrameServer& frameServer) {
    mOwnedFrameSender.reset();
    mFrameSender = &frameServer;
}

void AppView::setContext(gl::GLContext& context) {
    if (&context != &mContext)
        KestromErrorLog("setContext: the render object draws in the context it was made on, not in another one");
}

void AppView::initMe(controller::Size size) {
    // Drawing happens on this thread only, so the context stays current here.
    if (auto current = mContext.makeCurrent(); !current)
        KestromErrorLog("initMe: cannot make the render context current: %s", current.message());

    // The composition engine's caching stays off (written before the first render).
    mDefaults.setBool("QCDisableCaching", true);
    mDefaults.synchronize();

    mExtraUpdate.store(0);
    mHaveClients.store(false);
    mDisplayIt.store(true);
    mHaveFocus.store(false);
    mHaveExposureLock.store(false);
    mHaveExposure.store(false);
    mHaveWB.store(false);
    mLoading.store(false);
    mWillStartCalled.store(false);
    {
        std::lock_guard draw(mDrawLock);
        _needsRebuild = true;
        mNeedsRender = false;
    }
    mLoopCondLock.setCondition(1);
    mDontShutdown.store(mDefaults.boolForKey("NeverTerminate"));

    mClientsChangedObservation =
        mCenter.addObserver("ClientsChanged", [this](const foundation::Notification& n) { clientsChanged(n); });
    mPreviewLoadingObservation = mCenter.addObserver(
        "PreviewLoadingStopped", [this](const foundation::Notification&) { previewLoadingStopped(); });
    mDontTerminateObservation =
        mCenter.addObserver("DontTerminateLumivo", [this](const foundation::Notification&) { stopShutdownTimer(); });

    (void)initFBO(mContext, size);
}

bool AppView::initFBO(gl::GLContext& context, controller::Size size) {
    (void)context;  // the context is the one the render object was made on
    _texture.reset();
    if (mFrameSender) mFrameSender->setSluiceStarted(foundation::format("%d", slServer->portConnectionPort()));
    setFormatSize(size);
    return true;
}

void AppView::adoptIntercept(std::unique_ptr<Intercept> intercept) {
    mIntercept.store(intercept.get());
    mOwnedIntercept = std::move(intercept);
}

// ---- The render loop ----

void AppView::timerThreadLoop() {
    startRenderLoop();
    for (;;) renderLoopTurn();
}

void AppView::startRenderLoop() {
    mDateStarted = mClock.now();
}

void AppView::renderLoopTurn() {
    const bool running = (mFrameSender && mFrameSender->haveClients()) || mExtraUpdate.load() > 0;
    const foundation::TimePoint start = mClock.now();
    update();
    // Each frame waits 1/30 s less the time it took (not at all when it took
    // longer). So does the last frame before parking: until the main thread
    // has applied the clients' departure the condition still says "clients"
    // and parking returns at once, so without this wait the loop would spin.
    mWaits->waitUntil(start + kFrameInterval);
    if (running || mExtraUpdate.load() > 0) return;
    mWaits->waitForClients(mLoopCondLock);
}

void AppView::update() {
    const bool black = !slServer->hasClients();
    const double t = std::chrono::duration<double>(mClock.now() - mDateStarted).count();
    const bool ok = renderAtTime(t, Value(), black);
    if (!ok || !_texture) return;

    // Black frames are published too; they reach nobody, as the server has
    // no clients. The scope locks the renderer's context (lockTexture); the
    // server locks its own.
    gl::ContextScope scope(mContext);
    if (scope.ok()) {
        const int w = pixels(textureSize().width), h = pixels(textureSize().height);
        auto published = slServer->publishFrameTexture(_texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, w, h}, {w, h},
                                                       sharing::Flip::Vertical);
        if (!published && !mPublishFailing)
            KestromErrorLog("cannot publish the frame of %dx%d: %s", w, h, published.message());
        mPublishFailing = !published;
    }
}

bool AppView::rebuildTextureAndFramebuffer() {
    _currentSize = _requestedSize;
    const int w = pixels(_currentSize.width), h = pixels(_currentSize.height);
    _texture.reset();
    _fbo.reset();

    _texture = gl::Texture::generate(mContext);
    glBindTexture(GL_TEXTURE_RECTANGLE, _texture.name());
    // Blue first, the order the frame server reads it in (see ImagePool).
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);

    // Colour only, no depth attachment: the engine draws with the depth test
    // off, and a software renderer would clear a depth buffer every frame
    // and, with one attached, could not skip the clear of the tiles that a
    // frame's picture then covers wholly.
    _fbo = gl::Framebuffer::generate(mContext);
    glBindFramebuffer(GL_FRAMEBUFFER, _fbo.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, _texture.name(), 0);
    // Asked with the new framebuffer bound: only a complete one is drawn in.
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        KestromErrorLog("OpenGL error 0x%04X", unsigned(status));
        _texture.reset();
        _fbo.reset();
        return false;
    }
    KestromLog("created new texture/FBO with size: %@", sizeText(_currentSize));
    _needsRebuild = false;
    return true;
}

bool AppView::renderAtTime(double t, const Value& arguments, bool black) {
    std::unique_lock glLock(mGlobalGLLock);
    std::unique_lock drawLock(mDrawLock);
    gl::ContextScope scope(mContext);
    if (!scope.ok()) {
        KestromErrorLog("cannot render: %s", scope.error());
        return false;
    }
    if (_needsRebuild && !rebuildTextureAndFramebuffer()) return false;

    const int w = pixels(_currentSize.width), h = pixels(_currentSize.height);
    glBindFramebuffer(GL_FRAMEBUFFER, _fbo.name());
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);

    // Whole quarter turns about the frame's centre, in pixels.
    const QuarterTurn turn = quarterTurn(float(valueForInputKey("Rotation").value().toReal()));
    glTranslatef(GLfloat(w) / 2, GLfloat(h) / 2, 0);
    glRotatef(GLfloat(360 - turn.angle), 0, 0, 1);
    if (turn.scaled) {
        const float s = quarterTurnScale(w, h, mOptions.forZandoro());
        glScalef(s, s, 1);
    }
    glTranslatef(-GLfloat(w) / 2, -GLfloat(h) / 2, 0);

    bool result = false;
    [&] {
        if (!black) {
            if (!mRenderer->renderAtTime(t, arguments)) {
                KestromLog("superrender failed");
                if (!mRenderer->renderAtTime(t, arguments)) {
                    KestromLog("superrender failed again");
                    return;  // nothing further in this frame
                }
            }
        }
        // The picker hold: its own picture stands, nothing else runs.
        Intercept* intercept = mIntercept.load();
        if (!mDisplayIt.load() && intercept && intercept->pickerHoldsPicture()) {
            result = true;
            return;
        }
        if (intercept) intercept->interceptPass(t);
        checkShowingCameraFeatures();
        result = true;
        // Only this thread counts down; the main thread only adds.
        if (mExtraUpdate.load() > 0) {
            KestromLog("doing mExtraUpdate");
            mExtraUpdate.fetch_sub(1);
        }
    }();

    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glLock.unlock();
    const bool updatePatch = std::exchange(mNeedsRender, false);
    drawLock.unlock();
    if (updatePatch) onMain([this] { postUpdatePatchOnMain(); });
    return result;
}

void AppView::checkShowingCameraFeatures() {
    struct Flag {
        const char* key;
        std::atomic<bool>& stored;
        foundation::FormatString line;
    };
    Flag flags[] = {
        {"outputDeviceSupportsExposureLock", mHaveExposureLock, "mHaveExposureLock: %d"},
        {"outputDeviceSupportsFocus", mHaveFocus, "mHaveFocus: %d"},
        {"outputDeviceSupportsExposure", mHaveExposure, "mHaveExposure: %d"},
        {"outputDeviceSupportsWhiteBalance", mHaveWB, "mHaveWB: %d"},
    };
    for (Flag& flag : flags) {
        // A missing output reads as null, which counts as NO.
        const bool now = valueForOutputKey(flag.key).value().toBool();
        if (now == flag.stored.load()) continue;
        flag.stored.store(now);
        KestromLog(flag.line, now ? 1 : 0);
        mCenter.post("LumivoCameraFeaturesChanged");
    }
}

// ---- Quarter turns ----

AppView::QuarterTurn AppView::quarterTurn(float rotation) {
    // Truncated toward zero; anything outside an int's range (or not a
    // number) turns nothing, like every other value outside the table.
    if (!std::isfinite(rotation) || rotation <= -1e9f || rotation >= 1e9f) return {};
    const int r = int(rotation);
    QuarterTurn turn;
    if (r >= 45 && r <= 134)
        turn.angle = 90;
    else if (r >= 135 && r <= 224)
        turn.angle = 180;
    else if (r >= 225 && r <= 314)
        turn.angle = 270;
    turn.scaled = (r >= 46 && r <= 134) || (r >= 226 && r <= 314);
    return turn;
}

float AppView::quarterTurnScale(int width, int height, bool forZandoro) {
    if (width <= 0 || height <= 0) return 1.0f;
    const double s = forZandoro ? double(height) / double(width) : double(width) / double(height);
    return float(s);
}

// ---- Client state ----

void AppView::clientsChanged() {
    onMain([this] { clientsChangedOnMain(); });
}

void AppView::clientsChanged(const foundation::Notification&) {
    // The user information (a client-stopped record or none) is not needed:
    // the frame server's answer is what counts.
    clientsChanged();
}

void AppView::clientsChangedOnMain() {
    const bool c = mFrameSender && mFrameSender->haveClients();
    KestromLog("AppRenderer clientsChangedOnMain clients: %d", c ? 1 : 0);
    const bool changed = c != mHaveClients.load();
    mHaveClients.store(c);
    if (changed && !c) {
        // The last client left.
        addExtraUpdate();
        mLoading.store(false);
        mLoopCondLock.setCondition(1);
        mCenter.post("LumivoVideoWillStop");
        mWillStartCalled.store(false);
        KestromLog("mWillStartCalled: %d", 0);
        renderingStopping();
    } else if (changed && c) {
        // Clients arrived.
        mLoading.store(true);
        onMain([this] { cancelShutdownTimer(); });
        mLoopCondLock.setCondition(0);
    }
    KestromLog("AppRenderer clientsChangedOnMain setting inputEnabled to %d", c ? 1 : 0);
    setValueForInputKey(Value(mHaveClients.load()), "inputEnabled");
    if (changed) {
        KestromLog("setting mExtraUpdate");
        addExtraUpdate();
        mCenter.post("LumivoHaveClientsChanged");
    }
}

std::size_t AppView::numClients() const {
    return mFrameSender ? mFrameSender->numClients() : 0;
}

// ---- Size and frame requests ----

void AppView::setFormatSize(controller::Size size) {
    setValueForInputKey(Value(std::int64_t(pixels(size.width))), "targetWidth");
    setValueForInputKey(Value(std::int64_t(pixels(size.height))), "targetHeight");
    setTextureSize(size);
    KestromLog("setFormatSize: %@", sizeText(size));
}

void AppView::setTextureSize(controller::Size size) {
    std::lock_guard draw(mDrawLock);
    if (size.width == _requestedSize.width && size.height == _requestedSize.height) return;
    _requestedSize = size;
    _needsRebuild = true;
}

void AppView::doUpdate() {
    addExtraUpdate();
}

void AppView::pickerWindowDidBecomeKey() {
    if (Intercept* intercept = mIntercept.load()) intercept->pickerWindowDidBecomeKey();
}

void AppView::pickerWindowDidResignKey() {
    if (Intercept* intercept = mIntercept.load()) intercept->pickerWindowDidResignKey();
}

void AppView::zoomWindowDidBecomeKey() {
    if (Intercept* intercept = mIntercept.load()) intercept->zoomWindowDidBecomeKey();
}

void AppView::zoomWindowDidResignKey() {
    if (Intercept* intercept = mIntercept.load()) intercept->zoomWindowDidResignKey();
}

void AppView::setFlipped(bool flipped) {
    if (Intercept* intercept = mIntercept.load()) intercept->setFlipped(flipped);
}

void AppView::setNeedsDisplay() {
    std::lock_guard draw(mDrawLock);
    mNeedsRender = true;
}

std::shared_ptr<graph::PublishedPorts> AppView::effectPatch() const {
    for (graph::Patch* patch : mRenderer->subpatches()) {
        if (const auto* nested = dynamic_cast<const graph::PatchRenderer*>(patch)) return nested->compositionPatch();
    }
    return nullptr;
}

void AppView::postUpdatePatchOnMain() {
    mCenter.post("UpdatePatch");
}

// ---- The stop road ----

void AppView::renderingStopping() {
    KestromLog("renderingStopping");
    {
        std::lock_guard q(mQLock);
        if (Intercept* intercept = mIntercept.load()) intercept->clearPictures();
        mLoading.store(false);
    }
    onMain([this] { renderStopNotify(); });
}

void AppView::renderStopNotify() {
    mCenter.post("StopPlayingMovie");
    mCenter.post("StopCamera");
    startShutdownTimer();
}

void AppView::startShutdownTimer() {
    cancelShutdownTimer();
    const bool dontShutdown = mDontShutdown.load();
    KestromLog("startShutdownTimer: %d", dontShutdown ? 1 : 0);
    if (dontShutdown) return;
    std::shared_ptr<Life> life = mLife;
    mShutdownTimer =
        mMainLoop.addTimer(kShutdownDelay, foundation::TimerRepeat::Once, [this, life](foundation::Timer&) {
            std::lock_guard lock(life->mutex);
            if (life->alive) shutdownTimer();
        });
}

void AppView::shutdownTimer() {
    mShutdownTimer.reset();
    KestromLog("terminating due to inactivity");
    mOptions.terminate();
}

void AppView::cancelShutdownTimer() {
    if (!mShutdownTimer) return;
    KestromLog("cancelShutdownTimer");
    mShutdownTimer->invalidate();
    mShutdownTimer.reset();
}

void AppView::stopShutdownTimer() {
    KestromLog("got stopShutdownTimer notification");
    mDontShutdown.store(true);
    // The timer is the main thread's.
    if (mMainLoop.isCurrent())
        cancelShutdownTimer();
    else
        onMain([this] { cancelShutdownTimer(); });
}
