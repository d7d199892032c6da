// Test harness for the render object: a private home and runtime folder, a
// GL context on llvmpipe (the test is skipped, saying why, where the machine
// has no surfaceless EGL), a main loop and the render loop's waits on a
// virtual clock, a recording notification centre, and fakes of the frame
// server and of the frame-sharing server. The render "thread" is the test
// thread: the tests step the loop one turn at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FrameServerFixture.h"
#include "engine/AppView.h"
#include "engine/InterceptImageQCPlugin.h"
#include "engine/SGPatchPlugIn.h"
#include "engine/SluiceClientQCPlugIn.h"
#include "foundation/UserDefaults.h"
#include "gl/GLContext.h"
#include "gl/testing/GLTestEnv.h"

namespace appviewtest {

using frametest::LogCapture;
using frametest::PostRecorder;
using frametest::ScopedEnv;
using frametest::TempDir;
using namespace std::chrono_literals;

// The agent's own root composition in the source tree.
inline std::string rootCompositionPath() {
    return std::string(TEST_SOURCE_DIR) + "/../../resources/Composition.qtz";
}

// What the frame server answers; set by the test.
class FakeFrameServer final : public AppView::FrameServer {
public:
    bool haveClients() const override { return clients; }
    std::size_t numClients() const override { return count; }
    void setSluiceStarted(std::string portText) override { sluiceStarted.push_back(std::move(portText)); }

    bool clients = false;
    std::size_t count = 0;
    std::vector<std::string> sluiceStarted;
};

// A frame-sharing server that records what it is asked to publish.
class FakeSharingServer final : public AppView::SharingServer {
public:
    struct Publish {
        GLuint texture;
        GLenum target;
        sharing::PixelRect region;
        sharing::PixelSize dimensions;
        sharing::Flip flip;
    };
    bool hasClients() const override { return *clients; }
    int portConnectionPort() const override { return 4321; }
    foundation::Result<void> publishFrameTexture(GLuint texture, GLenum target, sharing::PixelRect region,
                                                 sharing::PixelSize dimensions, sharing::Flip flip) override {
        publishes->push_back({texture, target, region, dimensions, flip});
        return {};
    }

    // Shared with the test, which keeps them after the server went into the render object.
    std::shared_ptr<bool> clients = std::make_shared<bool>(false);
    std::shared_ptr<std::vector<Publish>> publishes = std::make_shared<std::vector<Publish>>();
};

// The render loop's waits on the virtual clock: each pacing wait moves the
// clock to its deadline (firing the main loop's timers on the way); a park
// is recorded and returns (a test turn ends there).
class StepWaits final : public AppView::LoopWaits {
public:
    struct Wait {
        bool park = false;
        foundation::Duration length{};  // a pacing wait's time left when it began
        int condition = 0;              // a park's condition
    };
    explicit StepWaits(foundation::VirtualClock& clock, std::shared_ptr<std::vector<Wait>> log)
        : mClock(clock), mLog(std::move(log)) {}

    void waitUntil(foundation::TimePoint deadline) override {
        const foundation::Duration left = deadline - mClock.now();
        mLog->push_back({false, left, 0});
        if (left > foundation::Duration::zero()) mClock.advance(left);
    }
    void waitForClients(AppView::LoopCondition& condition) override {
        mLog->push_back({true, {}, condition.condition()});
    }

private:
    foundation::VirtualClock& mClock;
    std::shared_ptr<std::vector<Wait>> mLog;
};

// A GL context current on the test thread, a private home, and the render
// object's surroundings on a virtual clock.
class AppViewTest : public ::testing::Test {
protected:
    AppViewTest()
        : mHomeEnv("HOME", mHome.path()),
          mConfigEnv("XDG_CONFIG_HOME", mHome.path() + "/config"),
          mStateEnv("XDG_STATE_HOME", mHome.path() + "/state"),
          mRuntimeEnv("XDG_RUNTIME_DIR", mHome.path()),
          mMainLoop(mClock),
          mRecorder(mCenter, mClock),
          mLog(mClock) {
        gltest::limitRasterizerThreads();
        mDefaults = std::make_unique<foundation::UserDefaults>("com.example.AppViewTest");
        // As the agent does at launch: the root composition holds the camera,
        // which hands its work to the main loop.
        EXPECT_TRUE(SGPatchPlugIn::registerPatchClass().ok());
        EXPECT_TRUE(InterceptImageQCPlugin::registerPatchClass().ok());
        EXPECT_TRUE(SluiceClientQCPlugIn::registerPatchClass().ok());
        foundation::RunLoop::setMain(&mMainLoop);
    }

    void SetUp() override {
        GLTEST_MAKE_CONTEXT(context);
        mContext = std::move(context);
        ASSERT_TRUE(mContext->makeCurrent().ok());
    }

    void TearDown() override {
        mView.reset();
        gl::GLContext::clearCurrent();
    }
    ~AppViewTest() override { foundation::RunLoop::setMain(nullptr); }

    // Options on the fakes; the render object's waits log into mWaits.
    AppView::Options options() {
        AppView::Options o;
        o.mainLoop = &mMainLoop;
        o.clock = &mClock;
        o.notificationCenter = &mCenter;
        o.defaults = mDefaults.get();
        std::shared_ptr<bool> clients = mSharingClients;
        std::shared_ptr<std::vector<FakeSharingServer::Publish>> publishes = mPublishes;
        o.makeSharingServer =
            [clients, publishes, this](
                const std::string& name, gl::GLContext&,
                const foundation::Value& serverOptions) -> foundation::Result<std::unique_ptr<AppView::SharingServer>> {
            mSharingName = name;
            mSharingOptions = serverOptions;
            auto server = std::make_unique<FakeSharingServer>();
            server->clients = clients;
            server->publishes = publishes;
            return std::unique_ptr<AppView::SharingServer>(std::move(server));
        };
        o.waits = std::make_unique<StepWaits>(mClock, mWaits);
        o.forZandoro = [this] { return mZandoro; };
        o.terminate = [this] { ++mTerminations; };
        return o;
    }

    // The render object on a composition, set up as the agent controller
    // does it, with the given initial size.
    AppView& makeView(const std::string& path = rootCompositionPath(), controller::Size size = {640, 480}) {
        return makeViewWith(options(), path, size);
    }
    // The same with options of the test's.
    AppView& makeViewWith(AppView::Options viewOptions, const std::string& path, controller::Size size) {
        auto made = AppView::create(*mContext, path, std::move(viewOptions));
        EXPECT_TRUE(made.ok()) << made.message();
        if (!made) throw std::runtime_error(made.message());
        mView = std::move(made.value());
        mView->setFrameServer(mFrameServer);
        mView->setContext(*mContext);
        mView->initMe(size);
        return *mView;
    }

    // Runs the main thread's queued work.
    void drainMain() {
        while (mMainLoop.runOnce()) {
        }
    }
    // Moves time on (firing due timers), then runs the main thread's work.
    void advance(foundation::Duration dt) {
        mClock.advance(dt);
        drainMain();
    }
    // The frame server's state changes and says so, as it does on a ping or
    // when its watchdog fires.
    void setClients(bool clients) {
        mFrameServer.clients = clients;
        mFrameServer.count = clients ? 1 : 0;
        mCenter.post("ClientsChanged");
        drainMain();
    }
    // One turn of the render loop, then the main thread's work it handed over.
    void turn() {
        mView->renderLoopTurn();
        drainMain();
    }

    // A composition file in the test's folder.
    std::string writeFile(const std::string& name, const std::string& contents) {
        std::string path = mHome.path() + "/" + name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }
    // The root composition and its programs copied into a folder of the
    // test's, with one file replaced.
    std::string copyRootComposition(const std::string& folder, const std::string& replacedName = "",
                                    const std::string& replacement = "") {
        const std::filesystem::path from = std::filesystem::path(rootCompositionPath()).parent_path();
        const std::filesystem::path to = std::filesystem::path(mHome.path()) / folder;
        std::filesystem::create_directories(to);
        for (const char* name : {"Composition.qtz", "standin.png", "adjust.frag"})
            std::filesystem::copy_file(from / name, to / name, std::filesystem::copy_options::overwrite_existing);
        if (!replacedName.empty()) std::ofstream(to / replacedName, std::ios::binary) << replacement;
        return (to / "Composition.qtz").string();
    }

    TempDir mHome;
    ScopedEnv mHomeEnv;
    ScopedEnv mConfigEnv;
    ScopedEnv mStateEnv;
    ScopedEnv mRuntimeEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mMainLoop;
    foundation::NotificationCenter mCenter;
    PostRecorder mRecorder;
    LogCapture mLog;
    std::unique_ptr<foundation::UserDefaults> mDefaults;
    std::unique_ptr<gl::GLContext> mContext;

    FakeFrameServer mFrameServer;
    std::shared_ptr<bool> mSharingClients = std::make_shared<bool>(false);
    std::shared_ptr<std::vector<FakeSharingServer::Publish>> mPublishes =
        std::make_shared<std::vector<FakeSharingServer::Publish>>();
    std::string mSharingName;
    foundation::Value mSharingOptions;
    std::shared_ptr<std::vector<StepWaits::Wait>> mWaits = std::make_shared<std::vector<StepWaits::Wait>>();
    bool mZandoro = false;
    int mTerminations = 0;

    std::unique_ptr<AppView> mView;
};

}  // namespace appviewtest
