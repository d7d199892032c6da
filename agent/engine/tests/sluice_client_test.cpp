// The frame-sharing source patch and the client it keeps bound by name, on
// llvmpipe with real frame-sharing servers of this process (the session bus
// that the test run starts carries their directory). The directory the
// bound client searches is the test's own list of descriptions, so that
// servers can be listed under any name and application name, and its
// notices are posted by the test on a centre of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FrameServerFixture.h"
#include "engine/AgentSluiceNameboundClient.h"
#include "engine/SluiceClientQCPlugIn.h"
#include "engine/SluiceQCFBO.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/testing/PrivateRuntimeDir.h"
#include "foundation/testing/Wait.h"
#include "gl/Objects.h"
#include "gl/testing/GLTestEnv.h"
#include "graph/Patch.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sharing/Client.h"
#include "sharing/Server.h"
#include "sharing/ServerDescription.h"
#include "sharing/ServerDirectory.h"
#include "sharing/SharedSurface.h"

namespace {

using foundation::Dictionary;
using foundation::Value;
using foundation::test::waitUntil;

// Pixel (x, y) of server picture `salt`, as B, G, R, A: every row and column
// differs, so orientation and origin show.
std::array<std::uint8_t, 4> patternAt(int x, int y, std::uint8_t salt) {
    return {std::uint8_t(x * 16), std::uint8_t(y * 32), salt, 255};
}

// A description listing the server of identity uuid under a name and an
// application name of the test's choosing.
Value describe(const std::string& uuid, const std::string& name, const std::string& app) {
    return Dictionary{
        {sharing::SluiceServerDescriptionAppNameKey, app},
        {sharing::SluiceServerDescriptionDictionaryVersionKey, sharing::kServerDescriptionVersion},
        {sharing::SluiceServerDescriptionNameKey, name},
        {sharing::SluiceServerDescriptionSurfacesKey,
         foundation::Array{Dictionary{{sharing::SluiceSurfaceType, sharing::SluiceSurfaceTypeIOSurface}}}},
        {sharing::SluiceServerDescriptionUUIDKey, uuid},
    };
}

std::string identity(const std::string& what) { return "test.sluice." + std::to_string(::getpid()) + "." + what; }

// The directory as the bound client sees it: a list the test edits, and
// notices the test posts.
class FakeDirectory {
public:
    void list(const Value& description) {
        std::lock_guard lock(mMutex);
        mServers.push_back(description);
    }
    void unlist(const std::string& uuid) {
        std::lock_guard lock(mMutex);
        std::erase_if(mServers, [&](const Value& d) {
            return *d[sharing::SluiceServerDescriptionUUIDKey].getString() == uuid;
        });
    }
    std::vector<Value> matching(std::string_view name, std::string_view app) const {
        std::lock_guard lock(mMutex);
        std::vector<Value> out;
        for (const Value& d : mServers)
            if (sharing::ServerDirectory::descriptionMatches(d, name, app)) out.push_back(d);
        return out;
    }
    void announce(const Value& d) {
        list(d);
        center.post(sharing::SluiceServerAnnounceNotification, d);
    }
    void retire(const Value& d) {
        unlist(*d[sharing::SluiceServerDescriptionUUIDKey].getString());
        center.post(sharing::SluiceServerRetireNotification, d);
    }

    foundation::NotificationCenter center;

private:
    mutable std::mutex mMutex;
    std::vector<Value> mServers;
};

// Counts the clients made, and can hold a making until the test lets it go.
class ClientMaker {
public:
    std::shared_ptr<sharing::Client> make(const Value& description) {
        const std::string uuid = *description[sharing::SluiceServerDescriptionUUIDKey].getString();
        {
            std::unique_lock lock(mMutex);
            ++mMade[uuid];
            mInside.insert(uuid);
            mChanged.notify_all();
            mChanged.wait(lock, [&] { return !mHeld.contains(uuid); });
            mInside.erase(uuid);
        }
        std::shared_ptr<sharing::Client> client = sharing::Client::create(description);
        std::lock_guard lock(mMutex);
        mClients[uuid].push_back(client);
        return client;
    }
    void hold(const std::string& uuid) {
        std::lock_guard lock(mMutex);
        mHeld.insert(uuid);
    }
    void release(const std::string& uuid) {
        std::lock_guard lock(mMutex);
        mHeld.erase(uuid);
        mChanged.notify_all();
    }
    bool waitInside(const std::string& uuid) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, foundation::test::kPatience, [&] { return mInside.contains(uuid); });
    }
    int made(const std::string& uuid) const {
        std::lock_guard lock(mMutex);
        auto it = mMade.find(uuid);
        return it == mMade.end() ? 0 : it->second;
    }
    // How many clients made for uuid are still alive somewhere.
    int alive(const std::string& uuid) const {
        std::lock_guard lock(mMutex);
        int n = 0;
        auto it = mClients.find(uuid);
        if (it != mClients.end())
            for (const auto& weak : it->second) n += !weak.expired();
        return n;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, int> mMade;
    std::set<std::string> mInside;
    std::set<std::string> mHeld;
    std::map<std::string, std::vector<std::weak_ptr<sharing::Client>>> mClients;
};

class SluiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        GLTEST_MAKE_CONTEXT(renderer);
        mRenderer = std::move(renderer);
        ASSERT_TRUE(mRenderer->makeCurrent().ok());
    }
    void TearDown() override {
        // A notice's thread may still hold a bound client, and it works on
        // this fixture's directory and maker: each is let go here, on this
        // thread, once nothing but the fixture holds it.
        for (const auto& bound : mBound) EXPECT_TRUE(noticeThreadsEnded(bound)) << "a notice thread never ended";
        mBound.clear();
        mServers.clear();
        gl::GLContext::clearCurrent();
    }

    // A name-bound client on the test's directory, kept by the fixture too.
    std::shared_ptr<AgentSluiceNameboundClient> makeBound() {
        auto bound = AgentSluiceNameboundClient::create(links());
        mBound.push_back(bound);
        return bound;
    }
    // Until no notice thread holds the bound client but its owner.
    static bool noticeThreadsEnded(const std::shared_ptr<AgentSluiceNameboundClient>& bound) {
        return waitUntil([&] { return bound.use_count() == 1; });
    }

    AgentSluiceNameboundClient::Links links() {
        AgentSluiceNameboundClient::Links l;
        l.serversMatching = [this](std::string_view name, std::string_view app) {
            return mDirectory.matching(name, app);
        };
        l.makeClient = [this](const Value& d) { return mMaker.make(d); };
        l.center = &mDirectory.center;
        return l;
    }

    // A live server of identity uuid (its own name and application name are
    // not what the test lists).
    sharing::Server& serve(const std::string& uuid) {
        auto server = sharing::Server::create("Sluice Test", *mRenderer, Dictionary{{"uuid", uuid}}, mServerDirectory);
        EXPECT_TRUE(server.ok()) << server.message();
        if (!server) throw std::runtime_error(server.message());
        mServers[uuid] = std::move(server.value());
        return *mServers[uuid];
    }
    void stopServing(const std::string& uuid) { mServers.erase(uuid); }

    // Publishes a w x h picture of patternAt(salt) from the server of uuid.
    void publish(const std::string& uuid, int w, int h, std::uint8_t salt) {
        std::vector<std::uint8_t> bytes;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (std::uint8_t b : patternAt(x, y, salt)) bytes.push_back(b);
        auto texture = gl::Texture::generate(*mRenderer);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, bytes.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        // Texture row 0 holds the picture's top row: no flip keeps it on top.
        auto published = mServers.at(uuid)->publishFrameTexture(texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, w, h},
                                                                {w, h}, sharing::Flip::None);
        ASSERT_TRUE(published.ok()) << published.message();
        glFinish();
    }

    foundation::test::PrivateRuntimeDir mRuntime;
    foundation::RunLoop mLoop;
    ipc::DistributedNotificationCenter mBus;
    foundation::NotificationCenter mServerNotices;  // the real directory's, unheard by the clients here
    sharing::ServerDirectory mServerDirectory{mBus, mServerNotices};
    FakeDirectory mDirectory;
    ClientMaker mMaker;
    std::unique_ptr<gl::GLContext> mRenderer;
    std::map<std::string, std::unique_ptr<sharing::Server>> mServers;
    std::vector<std::shared_ptr<AgentSluiceNameboundClient>> mBound;
};

// ---- The name-bound client ----

TEST_F(SluiceTest, EmptyNameAndApplicationMatchEveryServerAndTheLastListedIsBound) {
    const std::string a = identity("a"), b = identity("b");
    serve(a);
    serve(b);
    mDirectory.list(describe(a, "Cam", "AppOne"));
    mDirectory.list(describe(b, "Other", "AppTwo"));
    auto bound = makeBound();
    bound->lockClient();
    EXPECT_NE(bound->client(), nullptr);
    bound->unlockClient();
    EXPECT_EQ(bound->boundIdentity(), b);
    EXPECT_TRUE(bound->observesRetirements());
    EXPECT_FALSE(bound->observesAnnouncements());
}

TEST_F(SluiceTest, SearchesOnlyWhenDueAndChangingOnlyTheApplicationNameSearchesAgain) {
    const std::string a = identity("a"), c = identity("c");
    serve(a);
    serve(c);
    mDirectory.list(describe(a, "Cam", "AppOne"));
    auto bound = makeBound();
    bound->setName("Cam");
    bound->setAppName("AppOne");
    bound->lockClient();
    bound->unlockClient();
    ASSERT_EQ(bound->boundIdentity(), a);

    // Listed without a notice: no search is due, the binding stays.
    mDirectory.list(describe(c, "Cam", "AppTwo"));
    bound->lockClient();
    bound->unlockClient();
    EXPECT_EQ(bound->boundIdentity(), a);
    EXPECT_EQ(mMaker.made(a), 1);

    bound->setAppName("AppTwo");
    EXPECT_EQ(bound->boundIdentity(), a);  // the search runs at the next use
    bound->lockClient();
    bound->unlockClient();
    EXPECT_EQ(bound->boundIdentity(), c);
    // The replaced client has been let go.
    EXPECT_EQ(mMaker.alive(a), 0);
}

TEST_F(SluiceTest, AServerOfTheSameNameFromAnotherApplicationIsNotBoundWhenTheApplicationIsGiven) {
    const std::string mine = identity("mine"), theirs = identity("theirs");
    serve(mine);
    serve(theirs);
    mDirectory.list(describe(mine, "Cam", "AppOne"));
    mDirectory.list(describe(theirs, "Cam", "AppTwo"));  // listed last
    auto bound = makeBound();
    bound->setName("Cam");
    bound->setAppName("AppOne");
    bound->lockClient();
    bound->unlockClient();
    EXPECT_EQ(bound->boundIdentity(), mine);
    EXPECT_EQ(mMaker.made(theirs), 0);

    // Nor by an announcement while nothing is bound.
    bound->setAppName("AppThree");
    bound->lockClient();
    bound->unlockClient();
    ASSERT_EQ(bound->boundIdentity(), "");
    const std::string another = identity("another");
    serve(another);
    mDirectory.announce(describe(another, "Cam", "AppTwo"));
    const std::string fitting = identity("fitting");
    serve(fitting);
    mDirectory.announce(describe(fitting, "Cam", "AppThree"));
    ASSERT_TRUE(waitUntil([&] { return bound->boundIdentity() == fitting; }));
    EXPECT_EQ(mMaker.made(another), 0);
}

TEST_F(SluiceTest, TheBoundServersRetirementBindsAnotherOfTheSameNameAndApplication) {
    const std::string first = identity("first"), second = identity("second");
    serve(first);
    serve(second);
    const Value secondDescription = describe(second, "Cam", "AppOne");
    mDirectory.list(describe(first, "Cam", "AppOne"));
    mDirectory.list(secondDescription);
    auto bound = makeBound();
    bound->setName("Cam");
    bound->setAppName("AppOne");
    bound->lockClient();
    bound->unlockClient();
    ASSERT_EQ(bound->boundIdentity(), second);

    mDirectory.retire(secondDescription);
    ASSERT_TRUE(waitUntil([&] { return bound->boundIdentity() == first; }));
    EXPECT_TRUE(bound->observesRetirements());
}

TEST_F(SluiceTest, AServerThatWentAwayWithoutRetiringIsDroppedAndOneOfTheSameNameBackIsBound) {
    const std::string gone = identity("gone");
    serve(gone);
    mDirectory.list(describe(gone, "Cam", "AppOne"));  // stays listed: no retirement comes
    auto bound = makeBound();
    bound->setName("Cam");
    bound->lockClient();
    bound->unlockClient();
    ASSERT_EQ(bound->boundIdentity(), gone);

    stopServing(gone);
    ASSERT_TRUE(waitUntil([&] {
        bound->lockClient();
        const bool none = bound->client() == nullptr;
        bound->unlockClient();
        return none;
    }));
    // The dead server is not searched for again on every use.
    const int madeForGone = mMaker.made(gone);
    for (int i = 0; i < 5; ++i) {
        bound->lockClient();
        EXPECT_EQ(bound->client(), nullptr);
        bound->unlockClient();
    }
    EXPECT_EQ(mMaker.made(gone), madeForGone);
    EXPECT_TRUE(bound->observesAnnouncements());

    // The same name comes back (a new process, a new identity).
    const std::string back = identity("back");
    serve(back);
    mDirectory.announce(describe(back, "Cam", "AppOne"));
    ASSERT_TRUE(waitUntil([&] { return bound->boundIdentity() == back; }));
}

TEST_F(SluiceTest, AnUpdateThatNoLongerMatchesUnbindsAndOneThatMatchesBinds) {
    const std::string s = identity("s");
    serve(s);
    mDirectory.list(describe(s, "Cam", "AppOne"));
    auto bound = makeBound();
    bound->setName("Cam");
    bound->lockClient();
    bound->unlockClient();
    ASSERT_EQ(bound->boundIdentity(), s);

    bound->handleServerUpdateOnThread(describe(s, "Renamed", "AppOne"));
    EXPECT_EQ(bound->boundIdentity(), "");
    EXPECT_TRUE(bound->observesAnnouncements());
    bound->handleServerUpdateOnThread(describe(s, "Cam", "AppOne"));
    EXPECT_EQ(bound->boundIdentity(), s);
}

TEST_F(SluiceTest, TwoAnnouncementsHandledAtOnceBindTheFirstAndDropTheOther) {
    const std::string a = identity("a"), b = identity("b");
    serve(a);
    serve(b);
    auto bound = makeBound();
    bound->setName("Cam");
    bound->lockClient();
    bound->unlockClient();
    ASSERT_EQ(bound->boundIdentity(), "");

    // Both threads find nothing bound and make a client.
    mMaker.hold(a);
    mMaker.hold(b);
    std::thread ta([&] { bound->handleServerAnnounceOnThread(describe(a, "Cam", "AppOne")); });
    std::thread tb([&] { bound->handleServerAnnounceOnThread(describe(b, "Cam", "AppOne")); });
    ASSERT_TRUE(mMaker.waitInside(a));
    ASSERT_TRUE(mMaker.waitInside(b));
    mMaker.release(a);
    ta.join();
    ASSERT_EQ(bound->boundIdentity(), a);
    mMaker.release(b);
    tb.join();
    // The later one saw, under the lock, that a client is bound now.
    EXPECT_EQ(bound->boundIdentity(), a);
    EXPECT_EQ(mMaker.made(b), 1);
    EXPECT_EQ(mMaker.alive(b), 0);
    EXPECT_EQ(mMaker.alive(a), 1);
}

TEST_F(SluiceTest, NoticeThreadsHoldTheClientWeaklyAndNoNoticeReachesItOnceItHasGone) {
    const std::string a = identity("a");
    serve(a);
    // Not kept by the fixture: the notice thread is to be the last holder.
    // The test waits for it to let the client go.
    auto bound = AgentSluiceNameboundClient::create(links());
    std::weak_ptr<AgentSluiceNameboundClient> weak = bound;

    // A notice thread at work keeps the object for as long as it runs, and
    // is the last to let it go.
    mMaker.hold(a);
    mDirectory.announce(describe(a, "Cam", "AppOne"));
    ASSERT_TRUE(mMaker.waitInside(a));
    bound.reset();
    EXPECT_FALSE(weak.expired());
    mMaker.release(a);
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    ASSERT_TRUE(waitUntil([&] { return mMaker.alive(a) == 0; }));

    // Its observers went with it: later notices make nothing.
    mDirectory.announce(describe(a, "Cam", "AppOne"));
    mDirectory.center.post(sharing::SluiceServerUpdateNotification, describe(a, "Cam", "AppOne"));
    EXPECT_EQ(mMaker.made(a), 1);
}

// ---- Frame geometry ----

TEST(SluiceFrameGeometry, OnlyFramesThatFitTheTextureLimitAndTheSurfaceAreCopied) {
    struct Row {
        const char* what;
        SluiceFrameGeometry frame;
        std::size_t length;
        std::int64_t limit;
        bool fits;
    };
    const std::uint32_t bgra = sharing::kPixelFormatBGRA;
    const Row rows[] = {
        {"a whole frame", {640, 480, 2560, bgra}, 2560u * 480u, 8192, true},
        {"padded rows within the surface", {640, 480, 2600, bgra}, 2600u * 480u, 8192, true},
        {"zero width", {0, 480, 2560, bgra}, 2560u * 480u, 8192, false},
        {"zero height", {640, 0, 2560, bgra}, 2560u * 480u, 8192, false},
        {"wider than the texture limit", {8193, 2, 8193 * 4, bgra}, 8193u * 8u, 8192, false},
        {"taller than the texture limit", {2, 8193, 8, bgra}, 8u * 8193u, 8192, false},
        {"rows shorter than the width", {640, 480, 2556, bgra}, 2560u * 480u, 8192, false},
        {"a surface shorter than its rows", {640, 480, 2560, bgra}, 2560u * 480u - 1, 8192, false},
        {"rows x height beyond 32 bits", {1u << 16, 1u << 16, 1u << 18, bgra}, std::size_t(1) << 20,
         std::int64_t(1) << 20, false},
        {"another pixel format", {640, 480, 2560, sharing::fourCharCode("RGBA")}, 2560u * 480u, 8192, false},
    };
    for (const Row& r : rows) EXPECT_EQ(sluiceFrameFits(r.frame, r.length, r.limit), r.fits) << r.what;
}

// ---- The patch ----

class SluicePatchTest : public SluiceTest {
protected:
    void SetUp() override {
        SluiceTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        mContext = std::make_unique<graph::ExecutionContext>(mRenderer.get(), 0.0, mArguments);
    }
    void TearDown() override {
        if (mPatch && mStarted) stop();
        mPatch.reset();
        SluiceTest::TearDown();
    }
    // Stops the patch once no notice thread holds its bound client, so that
    // the client goes here, while the test's directory and maker are there.
    void stop() {
        if (const auto& bound = mPatch->nameboundClient()) {
            EXPECT_TRUE(noticeThreadsEnded(bound)) << "a notice thread never ended";
        }
        mPatch->stopExecution(*mContext);
        mStarted = false;
    }

    bool start(SluiceClientQCPlugIn::Options options) {
        options.links = links();
        mPatch = std::make_unique<SluiceClientQCPlugIn>(std::move(options));
        mStarted = mPatch->startExecution(*mContext);
        return mStarted;
    }
    void setInputs(const std::string& name, const std::string& app) {
        ASSERT_TRUE(mPatch->inputPort(SluiceClientQCPlugIn::kInputServerName)->setValue(graph::PortValue(name)));
        ASSERT_TRUE(mPatch->inputPort(SluiceClientQCPlugIn::kInputServerApp)->setValue(graph::PortValue(app)));
    }
    // One frame of the composition, as the graph runs it.
    void execute() {
        EXPECT_TRUE(mPatch->execute(*mContext, 0.0, mArguments));
        for (const auto& port : mPatch->inputPorts()) port->clearChanged();
    }
    graph::Image output() const { return mPatch->outputPort(SluiceClientQCPlugIn::kOutputImage)->value().image(); }

    // Runs frames until the output shows server picture salt at w x h.
    bool runUntilShowing(int w, int h, std::uint8_t salt) {
        return waitUntil([&] {
            execute();
            return shows(output(), w, h, salt);
        });
    }
    static bool shows(const graph::Image& image, int w, int h, std::uint8_t salt) {
        if (image.isNull() || image.width() != w || image.height() != h) return false;
        auto pixels = image.readPixels();
        if (!pixels) return false;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = pixels->bytes.data() + std::size_t(y) * pixels->bytesPerRow + std::size_t(x) * 4;
                const auto want = patternAt(x, y, salt);
                if (!std::equal(want.begin(), want.end(), p)) return false;
            }
        return true;
    }

    Value mArguments;
    std::unique_ptr<graph::ExecutionContext> mContext;
    std::unique_ptr<SluiceClientQCPlugIn> mPatch;
    bool mStarted = false;
};

TEST_F(SluicePatchTest, IsAProviderOnTheTimeBaseWithItsPorts) {
    SluiceClientQCPlugIn patch;
    EXPECT_EQ(patch.executionMode(), graph::ExecutionMode::Provider);
    EXPECT_EQ(patch.timeMode(), graph::TimeMode::TimeBase);
    ASSERT_NE(patch.inputPort("inputServerName"), nullptr);
    EXPECT_EQ(patch.inputPort("inputServerName")->info().name, "Server Name");
    ASSERT_NE(patch.inputPort("inputServerApp"), nullptr);
    EXPECT_EQ(patch.inputPort("inputServerApp")->info().name, "Application Name");
    ASSERT_NE(patch.outputPort("outputImage"), nullptr);
    EXPECT_EQ(patch.outputPort("outputImage")->info().type, graph::PortType::Image);
    EXPECT_TRUE(patch.clearedOutput());
}

TEST_F(SluicePatchTest, AContextThatCannotCompleteTheFramebufferDoesNotStartThePatch) {
    frametest::LogCapture log(foundation::Clock::system());
    SluiceClientQCPlugIn::Options options;
    options.fboTestWidth = 1 << 20;  // beyond any texture limit: the framebuffer is incomplete
    EXPECT_FALSE(start(options));
    EXPECT_EQ(log.count("Cannot create FBO"), 1u);
    EXPECT_EQ(mPatch->nameboundClient(), nullptr);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    EXPECT_NE(SluiceQCFBO::initWithContext(*mRenderer), nullptr);
}

TEST_F(SluicePatchTest, ShowsTheBoundServersNewestFrameUprightAndKeepsItWhileNoNewOneComes) {
    const std::string s = identity("s");
    serve(s);
    mDirectory.list(describe(s, "Cam", "AppOne"));
    ASSERT_TRUE(start({}));
    setInputs("Cam", "AppOne");
    publish(s, 6, 4, 10);
    ASSERT_TRUE(runUntilShowing(6, 4, 10));
    EXPECT_FALSE(mPatch->clearedOutput());

    const graph::Image shown = output();
    const std::uint64_t sets = mPatch->outputSets();
    for (int i = 0; i < 3; ++i) execute();
    EXPECT_EQ(output(), shown);  // no new frame: the same image
    EXPECT_EQ(mPatch->outputSets(), sets);

    publish(s, 6, 4, 99);
    EXPECT_TRUE(runUntilShowing(6, 4, 99));
}

TEST_F(SluicePatchTest, WhenTheBoundServerRetiresTheNextFramesComeFromAnotherOfTheSameNameWithoutAnInputChange) {
    const std::string first = identity("first"), second = identity("second");
    serve(first);
    serve(second);
    const Value secondDescription = describe(second, "Cam", "AppOne");
    mDirectory.list(describe(first, "Cam", "AppOne"));
    mDirectory.list(secondDescription);
    ASSERT_TRUE(start({}));
    setInputs("Cam", "AppOne");
    publish(first, 4, 4, 1);
    publish(second, 4, 4, 2);
    ASSERT_TRUE(runUntilShowing(4, 4, 2));

    mDirectory.retire(secondDescription);
    stopServing(second);
    publish(first, 4, 4, 3);
    EXPECT_TRUE(runUntilShowing(4, 4, 3));
}

TEST_F(SluicePatchTest, LosingTheClientClearsTheOutputOnce) {
    const std::string s = identity("s");
    serve(s);
    mDirectory.list(describe(s, "Cam", "AppOne"));
    ASSERT_TRUE(start({}));
    setInputs("Cam", "AppOne");
    publish(s, 4, 2, 7);
    ASSERT_TRUE(runUntilShowing(4, 2, 7));

    const std::uint64_t sets = mPatch->outputSets();
    setInputs("Nobody", "AppOne");
    execute();
    EXPECT_TRUE(output().isNull());
    EXPECT_TRUE(mPatch->clearedOutput());
    EXPECT_EQ(mPatch->outputSets(), sets + 1);
    for (int i = 0; i < 5; ++i) execute();
    EXPECT_EQ(mPatch->outputSets(), sets + 1);

    setInputs("Cam", "AppOne");
    publish(s, 4, 2, 8);
    EXPECT_TRUE(runUntilShowing(4, 2, 8));
}

TEST_F(SluicePatchTest, AFrameBeyondTheTextureLimitIsRefusedBeforeAnyCopy) {
    const std::string s = identity("s");
    serve(s);
    mDirectory.list(describe(s, "Cam", "AppOne"));
    SluiceClientQCPlugIn::Options options;
    options.maxTextureSide = 5;
    ASSERT_TRUE(start(options));
    setInputs("Cam", "AppOne");
    publish(s, 6, 4, 10);  // wider than 5
    ASSERT_TRUE(waitUntil([&] {
        execute();
        return mPatch->refusedFrames() > 0;
    }));
    EXPECT_TRUE(output().isNull());

    // A frame that fits, from the same server, is shown.
    publish(s, 5, 4, 11);
    EXPECT_TRUE(runUntilShowing(5, 4, 11));
}

// Names 1..kRange that are textures now.
int liveTextures() {
    constexpr GLuint kRange = 4096;
    int n = 0;
    for (GLuint name = 1; name <= kRange; ++name) n += glIsTexture(name) == GL_TRUE;
    return n;
}

TEST_F(SluicePatchTest, EveryTextureMadeForAFrameIsReleased) {
    const std::string s = identity("s");
    serve(s);
    mDirectory.list(describe(s, "Cam", "AppOne"));
    ASSERT_TRUE(start({}));
    setInputs("Cam", "AppOne");
    publish(s, 4, 4, 0);
    ASSERT_TRUE(runUntilShowing(4, 4, 0));
    const int before = liveTextures();

    for (std::uint8_t salt = 1; salt <= 12; ++salt) {
        publish(s, 4, 4, salt);
        ASSERT_TRUE(runUntilShowing(4, 4, salt));
    }
    // Refused frames make none either.
    stop();
    SluiceClientQCPlugIn::Options small;
    small.maxTextureSide = 2;
    ASSERT_TRUE(start(small));
    setInputs("Cam", "AppOne");
    publish(s, 4, 4, 50);
    ASSERT_TRUE(waitUntil([&] {
        execute();
        return mPatch->refusedFrames() > 0;
    }));
    // Only the output image that a patch holds keeps a texture; the
    // restarted patch holds none.
    EXPECT_LE(liveTextures(), before);
}

}  // namespace
