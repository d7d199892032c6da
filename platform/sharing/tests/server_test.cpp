// The frame-sharing server on llvmpipe: textures into shared surfaces (read
// here and in a forked process), rows and regions, the one-frame delay,
// and the information channel with a minimal client.
#include "sharing/Server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SharingTestEnv.h"
#include "gl/Objects.h"
#include "gl/testing/GLTestEnv.h"
#include "sharing/ServerDescription.h"
#include "sharing/SharedSurface.h"

namespace {

using foundation::Value;
using sharing::Flip;
using sharing::PixelRect;
using sharing::PixelSize;
using sharing::SharedSurface;
using sharingtest::TestClient;
using sharingtest::waitUntil;

using Pixels = std::vector<std::uint8_t>;

// A picture in which every pixel differs from its neighbours, as BGRA bytes.
std::array<std::uint8_t, 4> patternAt(int x, int y, std::uint8_t salt) {
    return {std::uint8_t(x * 20 + y + salt), std::uint8_t(y * 30 + salt), std::uint8_t(255 - x - salt), 200};
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        GLTEST_MAKE_CONTEXT(renderer);
        mRenderer = std::move(renderer);
        ASSERT_TRUE(mRenderer->makeCurrent().ok());
    }
    void TearDown() override { gl::GLContext::clearCurrent(); }

    std::unique_ptr<sharing::Server> makeServer(const std::string& uuid = "test.sharing.server") {
        auto server = sharing::Server::create("Test Server", *mRenderer, foundation::Dictionary{{"uuid", uuid}},
                                              mDirectory);
        EXPECT_TRUE(server.ok()) << server.message();
        return server ? std::move(server.value()) : nullptr;
    }

    // A w x h rectangle texture of the renderer's holding patternAt(salt);
    // row 0 of the upload is texture row 0.
    gl::Texture makeTexture(int w, int h, std::uint8_t salt = 0) { return makeTexture(*mRenderer, w, h, salt); }
    // The same in context, which is current.
    static gl::Texture makeTexture(gl::GLContext& context, int w, int h, std::uint8_t salt) {
        Pixels bytes;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (std::uint8_t b : patternAt(x, y, salt)) bytes.push_back(b);
        auto texture = gl::Texture::generate(context);
        glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, bytes.data());
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);
        return texture;
    }

    void publish(sharing::Server& server, const gl::Texture& texture, int w, int h, Flip flip = Flip::None) {
        auto published = server.publishFrameTexture(texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, w, h}, {w, h}, flip);
        ASSERT_TRUE(published.ok()) << published.message();
    }

    // The packed BGRA pixels that surface id holds now.
    static Pixels readSurface(std::uint32_t id, int* width = nullptr, int* height = nullptr) {
        auto view = SharedSurface::lookup(id);
        EXPECT_TRUE(view.ok()) << view.message();
        if (!view) return {};
        if (width) *width = int((*view)->width());
        if (height) *height = int((*view)->height());
        Pixels out(std::size_t((*view)->width()) * 4 * (*view)->height());
        EXPECT_TRUE((*view)->copyPixels(out, (*view)->width() * 4).has_value());
        return out;
    }

    // What a surface holds for region of a patternAt(salt) texture.
    static Pixels expected(PixelRect region, Flip flip, std::uint8_t salt = 0) {
        Pixels out;
        for (int r = 0; r < region.height; ++r) {
            const int y = region.y + (flip == Flip::Vertical ? region.height - 1 - r : r);
            for (int x = region.x; x < region.x + region.width; ++x)
                for (std::uint8_t b : patternAt(x, y, salt)) out.push_back(b);
        }
        return out;
    }

    foundation::test::PrivateRuntimeDir mRuntime;
    foundation::test::SystemLogCapture mLog;
    foundation::RunLoop mLoop;
    ipc::DistributedNotificationCenter mCenter;
    sharing::ServerDirectory mDirectory{mCenter};
    std::unique_ptr<gl::GLContext> mRenderer;
};

TEST_F(ServerTest, PublishedFrameReachesASurfaceHereAndInAnotherProcess) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    const int w = 6, h = 4;
    auto texture = makeTexture(w, h);
    publish(*server, texture, w, h);
    publish(*server, texture, w, h);  // completes the first
    const std::uint32_t id = server->surfaceId();
    ASSERT_NE(id, 0u);

    int sw = 0, sh = 0;
    const Pixels want = expected({0, 0, w, h}, Flip::None);
    EXPECT_EQ(readSurface(id, &sw, &sh), want);
    EXPECT_EQ(sw, w);
    EXPECT_EQ(sh, h);

    // Another process knows only the id. (The child touches no GL.)
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto view = SharedSurface::lookup(id);
        if (!view) ::_exit(2);
        if ((*view)->width() != unsigned(w) || (*view)->height() != unsigned(h)) ::_exit(3);
        Pixels got(want.size());
        if (!(*view)->copyPixels(got, std::size_t(w) * 4)) ::_exit(4);
        ::_exit(got == want ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no lookup, 3: wrong size, 4: torn copy, 5: wrong pixels";
}

TEST_F(ServerTest, RegionAndFlipChooseTheRows) {
    struct Case {
        PixelRect region;
        Flip flip;
    };
    const int w = 7, h = 5;
    const Case cases[] = {
        {{0, 0, w, h}, Flip::None},
        {{0, 0, w, h}, Flip::Vertical},
        {{2, 1, 3, 2}, Flip::None},
        {{2, 1, 3, 2}, Flip::Vertical},
        {{0, 4, 7, 1}, Flip::Vertical},
    };
    auto server = makeServer();
    ASSERT_TRUE(server);
    auto texture = makeTexture(w, h);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "region (" << c.region.x << ", " << c.region.y << ") " << c.region.width
                                        << "x" << c.region.height
                                        << (c.flip == Flip::Vertical ? " flipped" : " as is"));
        for (int i = 0; i < 2; ++i) {
            auto published =
                server->publishFrameTexture(texture.name(), GL_TEXTURE_RECTANGLE, c.region, {w, h}, c.flip);
            ASSERT_TRUE(published.ok()) << published.message();
        }
        int sw = 0, sh = 0;
        EXPECT_EQ(readSurface(server->surfaceId(), &sw, &sh), expected(c.region, c.flip));
        EXPECT_EQ(sw, c.region.width);
        EXPECT_EQ(sh, c.region.height);
    }
}

// A frame whose read-back has finished by the end of its publish (a
// software renderer finishes it inside glReadPixels) goes out at once; one
// still being read back goes out with the next publish. Clients always see
// the newest complete frame.
TEST_F(ServerTest, ClientsSeeEachFrameNoLaterThanTheNextPublish) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    const int w = 4, h = 4;
    auto first = makeTexture(w, h, 1);
    auto second = makeTexture(w, h, 2);

    publish(*server, first, w, h);
    const bool atOnce = server->surfaceId() != 0;

    publish(*server, second, w, h);
    const std::uint32_t id = server->surfaceId();
    ASSERT_NE(id, 0u);
    auto view = SharedSurface::lookup(id);
    ASSERT_TRUE(view.ok()) << view.message();
    EXPECT_EQ((*view)->seed(), atOnce ? 2u : 1u);
    EXPECT_EQ(readSurface(id), expected({0, 0, w, h}, Flip::None, atOnce ? 2 : 1));

    publish(*server, second, w, h);
    EXPECT_EQ(server->surfaceId(), id) << "same size, same surface";
    EXPECT_EQ((*view)->seed(), atOnce ? 3u : 2u);
    EXPECT_EQ(readSurface(id), expected({0, 0, w, h}, Flip::None, 2));
}

TEST_F(ServerTest, ReadsWhatTheRendererDrewWithoutFinishing) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    const int w = 16, h = 8;
    auto texture = gl::Texture::generate(*mRenderer);
    glBindTexture(GL_TEXTURE_RECTANGLE, texture.name());
    glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_RECTANGLE, 0);
    auto fbo = gl::Framebuffer::generate(*mRenderer);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo.name());
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_RECTANGLE, texture.name(), 0);
    glViewport(0, 0, w, h);
    for (int frame = 0; frame < 2; ++frame) {
        // Red in the first frame, blue in the second; no glFinish between.
        glClearColor(frame == 0 ? 1.0f : 0.0f, 0.0f, frame == 0 ? 0.0f : 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        publish(*server, texture, w, h, Flip::Vertical);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The newest complete frame: the blue second one when read-backs finish
    // within their publish, else the red first one.
    auto view = SharedSurface::lookup(server->surfaceId());
    ASSERT_TRUE(view.ok()) << view.message();
    const bool secondIsOut = (*view)->seed() == 2u;
    const std::array<int, 4> want = secondIsOut ? std::array<int, 4>{255, 0, 0, 255} : std::array<int, 4>{0, 0, 255, 255};
    Pixels px = readSurface(server->surfaceId());
    ASSERT_EQ(px.size(), std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        ASSERT_EQ((std::array<int, 4>{px[i], px[i + 1], px[i + 2], px[i + 3]}), want)
            << "pixel " << i / 4 << " (BGRA of the " << (secondIsOut ? "blue second" : "red first") << " frame)";
    }
}

TEST_F(ServerTest, PublishesFromAnotherContextOrNone) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    GLTEST_MAKE_CONTEXT(other, mRenderer.get());  // sharing with the renderer's
    const int w = 5, h = 3;

    // Drawn (uploaded) in another context of the share group, published
    // while that context is current.
    gl::Texture texture;
    {
        gl::ContextScope scope(*other);
        ASSERT_TRUE(scope.ok()) << scope.error();
        texture = makeTexture(*other, w, h, 3);
        publish(*server, texture, w, h);
        publish(*server, texture, w, h);
        EXPECT_TRUE(other->isCurrent()) << "the publishing thread keeps its context";
    }
    EXPECT_EQ(readSurface(server->surfaceId()), expected({0, 0, w, h}, Flip::None, 3));

    // With no context current, a finished texture is read in the server's own.
    auto finished = makeTexture(w, h, 4);
    glFinish();
    gl::GLContext::clearCurrent();
    publish(*server, finished, w, h);
    publish(*server, finished, w, h);
    EXPECT_EQ(gl::GLContext::current(), nullptr);
    EXPECT_EQ(readSurface(server->surfaceId()), expected({0, 0, w, h}, Flip::None, 4));
    ASSERT_TRUE(mRenderer->makeCurrent().ok());
}

TEST_F(ServerTest, InfoClientIsAnsweredWithNameAndSurface) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->hasClients());

    TestClient early(mLoop, "test.client.early", server->uuid());
    early.send(sharing::kAddInfoClient);
    auto name = early.waitFor(sharing::kServerNameMessage);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, Value("Test Server"));
    EXPECT_TRUE(server->hasClients());
    mLoop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(early.count(sharing::kSurfaceIdMessage), 0) << "no surface before the first frame";

    auto texture = makeTexture(4, 4);
    publish(*server, texture, 4, 4);
    publish(*server, texture, 4, 4);
    auto announced = early.waitFor(sharing::kSurfaceIdMessage);
    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced->getInteger(), std::int64_t(server->surfaceId()));

    // A client that comes later learns name and surface at once, in that order.
    TestClient late(mLoop, "test.client.late", server->uuid());
    late.send(sharing::kAddInfoClient);
    ASSERT_TRUE(late.waitFor(sharing::kSurfaceIdMessage).has_value());
    ASSERT_GE(late.received().size(), 2u);
    EXPECT_EQ(late.received()[0].type, sharing::kServerNameMessage);
    EXPECT_EQ(late.received()[1].type, sharing::kSurfaceIdMessage);
    EXPECT_EQ(late.received()[1].payload.getInteger(), std::int64_t(server->surfaceId()));
}

TEST_F(ServerTest, ANewSizeIsANewSurfaceAnnounced) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    TestClient client(mLoop, "test.client.sizes", server->uuid());
    client.send(sharing::kAddInfoClient);
    ASSERT_TRUE(client.waitFor(sharing::kServerNameMessage).has_value());

    auto small = makeTexture(4, 4);
    auto wide = makeTexture(8, 2);
    publish(*server, small, 4, 4);
    publish(*server, small, 4, 4);
    publish(*server, small, 4, 4);
    auto first = client.waitFor(sharing::kSurfaceIdMessage, 1);
    ASSERT_TRUE(first.has_value());

    publish(*server, wide, 8, 2);  // completes the last 4x4 frame
    publish(*server, wide, 8, 2);  // completes the first 8x2 frame
    auto second = client.waitFor(sharing::kSurfaceIdMessage, 2);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    EXPECT_EQ(second->getInteger(), std::int64_t(server->surfaceId()));
    mLoop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(client.count(sharing::kSurfaceIdMessage), 2) << "same-size frames announce nothing";

    int sw = 0, sh = 0;
    EXPECT_EQ(readSurface(server->surfaceId(), &sw, &sh), expected({0, 0, 8, 2}, Flip::None));
    EXPECT_EQ(sw, 8);
    EXPECT_EQ(sh, 2);
    EXPECT_FALSE(SharedSurface::lookup(std::uint32_t(first->getInteger().value_or(0))).ok())
        << "the old surface is removed";
}

TEST_F(ServerTest, HasClientsFollowsRegistrationAndDeparture) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    TestClient client(mLoop, "test.client.comes-and-goes", server->uuid());

    client.send(sharing::kAddInfoClient);
    EXPECT_TRUE(waitUntil([&] { return server->hasClients(); }));
    client.send(sharing::kRemoveInfoClient);
    EXPECT_TRUE(waitUntil([&] { return !server->hasClients(); }));

    client.send(sharing::kAddInfoClient);
    EXPECT_TRUE(waitUntil([&] { return server->hasClients(); }));
    // The client's process ends without a word: its receiver goes.
    client.dropReceiver();
    EXPECT_TRUE(waitUntil([&] { return !server->hasClients(); }));
    EXPECT_TRUE(mLog.contains("client test.client.comes-and-goes went away"));
}

TEST_F(ServerTest, FrameClientsHearOfEveryFrame) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    TestClient client(mLoop, "test.client.frames", server->uuid());
    client.send(sharing::kAddFrameClient);
    ASSERT_TRUE(waitUntil([&] { return server->hasClients(); }));

    auto texture = makeTexture(4, 4);
    for (int i = 0; i < 4; ++i) publish(*server, texture, 4, 4);
    auto view = SharedSurface::lookup(server->surfaceId());
    ASSERT_TRUE(view.ok()) << view.message();
    const int complete = int((*view)->seed());  // 4, or 3 when the last is still being read back
    ASSERT_TRUE(client.waitFor(sharing::kNewFrameMessage, complete).has_value());
    mLoop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(client.count(sharing::kNewFrameMessage), complete) << "one notice per complete frame";
    EXPECT_EQ(client.count(sharing::kServerNameMessage), 0) << "only information clients get the name";

    client.send(sharing::kRemoveFrameClient);
    ASSERT_TRUE(waitUntil([&] { return !server->hasClients(); }));
    const int heard = client.count(sharing::kNewFrameMessage);
    publish(*server, texture, 4, 4);
    mLoop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(client.count(sharing::kNewFrameMessage), heard);
}

// A host that stops reading for a while (a busy machine, a debugger): the
// stalling client's receiver runs on a loop of its own, which the test runs
// only when the client is to read. The pacer, a frame client on the test's
// loop, reads whenever the test waits; once it has heard of the newest frame,
// the server has done with every earlier one for every client (it handles
// frames one after another).
class StallingClientTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mServer = makeServer();
        ASSERT_TRUE(mServer);
        mStalling.emplace(mStallingLoop, "test.client.stalling", mServer->uuid());
        mPacer.emplace(mLoop, "test.client.pacer", mServer->uuid());
        for (TestClient* client : {&*mStalling, &*mPacer}) {
            client->send(sharing::kAddFrameClient);
            client->send(sharing::kAddInfoClient);  // answered once both are registered
            ASSERT_TRUE(client->waitFor(sharing::kServerNameMessage).has_value());
        }
        mSmall = makeTexture(4, 4);
    }

    // Publishes a 4x4 frame and waits until the pacer has heard of it.
    void publishInStep() {
        publish(*mServer, mSmall, 4, 4);
        auto view = SharedSurface::lookup(mServer->surfaceId());
        ASSERT_TRUE(view.ok()) << view.message();
        const int complete = int((*view)->seed());  // 4x4 frames so far
        ASSERT_TRUE(sharingtest::runUntil(
            mLoop, [&] { return mPacer->count(sharing::kNewFrameMessage) >= complete; }, sharingtest::kPatience,
            std::chrono::milliseconds(1)));
    }

    // Frames go out while the stalling client reads nothing, until its queue
    // is full, and a few more.
    void fillItsQueue() {
        const std::string full = "to port test.client.stalling: the receiver is not keeping up";
        for (int i = 0; i < 10000 && !mLog.contains(full); ++i) ASSERT_NO_FATAL_FAILURE(publishInStep());
        ASSERT_TRUE(mLog.contains(full)) << "the client's queue never filled up";
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(publishInStep());
    }

    // The stalling client reads everything in its queue.
    void readAll() {
        while (mStallingLoop.runOnce()) {
        }
    }

    std::unique_ptr<sharing::Server> mServer;
    foundation::RunLoop mStallingLoop;  // before the client whose receiver it runs
    std::optional<TestClient> mStalling;
    std::optional<TestClient> mPacer;
    gl::Texture mSmall;
};

TEST_F(StallingClientTest, AClientThatFellBehindHearsOfLaterFrames) {
    ASSERT_NO_FATAL_FAILURE(fillItsQueue());
    const std::uint32_t first = mServer->surfaceId();

    // It reads again: the frames that follow reach it, a new surface among them.
    readAll();
    const int heard = mStalling->count(sharing::kNewFrameMessage);
    EXPECT_GT(heard, 0);
    auto wide = makeTexture(8, 2);
    publish(*mServer, wide, 8, 2);
    publish(*mServer, wide, 8, 2);
    auto announced = mStalling->waitFor(sharing::kSurfaceIdMessage, 2);
    ASSERT_TRUE(announced.has_value()) << "the client never heard of a frame again";
    EXPECT_EQ(announced->getInteger(), std::int64_t(mServer->surfaceId()));
    EXPECT_NE(mServer->surfaceId(), first);
    EXPECT_TRUE(mStalling->waitFor(sharing::kNewFrameMessage, heard + 1).has_value());
    EXPECT_EQ(mLog.linesContaining("not keeping up").size(), 1u) << "one line per stall, not one per frame";
    EXPECT_FALSE(mLog.contains("test.client.stalling went away"));
}

TEST_F(StallingClientTest, AClientOnTheEdgeOfKeepingUpIsOneLineInTheLog) {
    ASSERT_NO_FATAL_FAILURE(fillItsQueue());
    // It reads one message a frame while two go out: one of them gets
    // through, the other finds the queue full again.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(mStallingLoop.runOnce());
        ASSERT_NO_FATAL_FAILURE(publishInStep());
        ASSERT_NO_FATAL_FAILURE(publishInStep());
    }
    EXPECT_EQ(mLog.linesContaining("not keeping up").size(), 1u);
    EXPECT_FALSE(mLog.contains("keeps up again"));

    // It catches up: one line says so and how much it missed, which is what
    // it never received.
    readAll();
    for (int i = 0; i < 5; ++i) {
        ASSERT_NO_FATAL_FAILURE(publishInStep());
        readAll();
    }
    ASSERT_NO_FATAL_FAILURE(publishInStep());  // the pacer has heard of this one: the server is done with the others
    const auto caughtUp = mLog.linesContaining("client test.client.stalling keeps up again after missing ");
    ASSERT_EQ(caughtUp.size(), 1u);
    const std::string& line = caughtUp[0];
    const int missed = std::atoi(line.c_str() + line.find("missing ") + 8);
    const int sent = mPacer->count(sharing::kNewFrameMessage);  // every frame went to both
    EXPECT_GT(missed, 20);
    EXPECT_TRUE(sharingtest::runUntil(mStallingLoop, [&] {
        return mStalling->count(sharing::kNewFrameMessage) + missed == sent;
    })) << "received " << mStalling->count(sharing::kNewFrameMessage) << " + missed " << missed << " of " << sent;
    EXPECT_EQ(mLog.linesContaining("not keeping up").size(), 1u);
}

TEST_F(StallingClientTest, AClientThatMissedASurfaceChangeIsToldOfTheSurfaceInUse) {
    ASSERT_NO_FATAL_FAILURE(fillItsQueue());
    // The surface changes while its queue is full: the pacer hears of it,
    // the stalling client cannot.
    const int pacerSurfaces = mPacer->count(sharing::kSurfaceIdMessage);
    auto wide = makeTexture(8, 2);
    publish(*mServer, wide, 8, 2);
    publish(*mServer, wide, 8, 2);
    auto changed = mPacer->waitFor(sharing::kSurfaceIdMessage, pacerSurfaces + 1);
    ASSERT_TRUE(changed.has_value());
    const std::int64_t inUse = std::int64_t(mServer->surfaceId());
    ASSERT_EQ(changed->getInteger(), inUse);

    // It reads again, and the next frame of the same size comes: before
    // that frame's notice it is told the surface in use.
    readAll();
    const int frames = mPacer->count(sharing::kNewFrameMessage);
    publish(*mServer, wide, 8, 2);
    ASSERT_TRUE(mPacer->waitFor(sharing::kNewFrameMessage, frames + 1).has_value());
    readAll();
    std::optional<std::int64_t> lastSurface;
    bool frameAfterIt = false;
    for (const auto& m : mStalling->received()) {
        if (m.type == sharing::kSurfaceIdMessage) {
            lastSurface = m.payload.getInteger();
            frameAfterIt = false;
        } else if (m.type == sharing::kNewFrameMessage) {
            frameAfterIt = true;
        }
    }
    ASSERT_TRUE(lastSurface.has_value());
    EXPECT_EQ(*lastSurface, inUse) << "the client was left on the surface it read before it stalled";
    EXPECT_TRUE(frameAfterIt) << "the frame's notice came before the surface it is on";
}

TEST_F(StallingClientTest, AClientThatFellBehindAndWentIsForgotten) {
    ASSERT_NO_FATAL_FAILURE(fillItsQueue());
    mStalling->dropReceiver();
    // Frames go on; only the stalling client has gone.
    ASSERT_NO_FATAL_FAILURE(publishInStep());
    EXPECT_TRUE(mServer->hasClients());
    mPacer->send(sharing::kRemoveFrameClient);
    mPacer->send(sharing::kRemoveInfoClient);
    EXPECT_TRUE(waitUntil([&] { return !mServer->hasClients(); })) << "the stalling client is still recorded";
}

TEST_F(ServerTest, DestructionRetiresEveryClient) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    TestClient a(mLoop, "test.client.a", server->uuid());
    TestClient b(mLoop, "test.client.b", server->uuid());
    // The frame client gets no answer: it alone makes the server have clients.
    b.send(sharing::kAddFrameClient);
    ASSERT_TRUE(waitUntil([&] { return server->hasClients(); }));
    a.send(sharing::kAddInfoClient);
    ASSERT_TRUE(a.waitFor(sharing::kServerNameMessage).has_value());
    const std::string uuid = server->uuid();

    server.reset();
    EXPECT_TRUE(a.waitFor(sharing::kRetireMessage).has_value());
    EXPECT_TRUE(b.waitFor(sharing::kRetireMessage).has_value());
    EXPECT_FALSE(sharing::MessageSender::connect(uuid).ok()) << "its port is gone";
}

TEST_F(ServerTest, WithoutATransportItOffersNoPortTransport) {
    // (Servers with one are tested with the port transport beside it.)
    auto server = makeServer();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->portConnectionPort(), 0);
}

TEST_F(ServerTest, MessagesWithoutAValidClientIdentityAreIgnored) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    auto sender = sharing::MessageSender::connect(server->uuid());
    ASSERT_TRUE(sender.ok()) << sender.message();
    ASSERT_TRUE((*sender)->send(sharing::kAddInfoClient).ok());
    ASSERT_TRUE((*sender)->send(sharing::kAddInfoClient, Value(42)).ok());
    ASSERT_TRUE((*sender)->send(sharing::kAddInfoClient, Value("../../etc/x")).ok());
    // A well-formed identity whose receiver does not exist cannot be answered.
    ASSERT_TRUE((*sender)->send(sharing::kAddInfoClient, Value("test.client.absent")).ok());
    ASSERT_TRUE(waitUntil([&] { return mLog.contains("cannot answer client test.client.absent"); }));
    EXPECT_FALSE(server->hasClients());
    int ignored = 0;
    for (const auto& line : mLog.lines()) ignored += line.find("without a valid client identity") != std::string::npos;
    EXPECT_EQ(ignored, 3);
}

TEST_F(ServerTest, IdentityMustBeAPortNameAndFree) {
    for (const Value& bad : {Value("a/b"), Value(""), Value(7)}) {
        auto server = sharing::Server::create("x", *mRenderer, foundation::Dictionary{{"uuid", bad}}, mDirectory);
        ASSERT_FALSE(server.ok()) << bad.description();
        EXPECT_NE(server.message().find("\"uuid\" option is not a valid identity"), std::string::npos)
            << server.message();
    }
    auto first = makeServer("test.taken");
    ASSERT_TRUE(first);
    auto second = sharing::Server::create("x", *mRenderer, foundation::Dictionary{{"uuid", "test.taken"}}, mDirectory);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.message().find("already listens"), std::string::npos) << second.message();

    auto unnamed = sharing::Server::create("x", *mRenderer, Value(), mDirectory);
    ASSERT_TRUE(unnamed.ok()) << unnamed.message();
    EXPECT_TRUE(sharing::isValidPortName((*unnamed)->uuid())) << (*unnamed)->uuid();
}

TEST_F(ServerTest, DescriptionNamesTheServer) {
    auto server = makeServer("test.described");
    ASSERT_TRUE(server);
    const Value& d = server->serverDescription();
    EXPECT_EQ(d[sharing::SluiceServerDescriptionNameKey], Value("Test Server"));
    EXPECT_EQ(d[sharing::SluiceServerDescriptionUUIDKey], Value("test.described"));
    EXPECT_EQ(d[sharing::SluiceServerDescriptionDictionaryVersionKey], Value(0));
    EXPECT_EQ(d[sharing::SluiceServerDescriptionAppNameKey], Value("platform_sharing_server_test"));
    EXPECT_EQ(d[sharing::SluiceServerDescriptionSurfacesKey],
              Value(foundation::Array{
                  Value(foundation::Dictionary{{"SluiceSurfaceType", Value("SluiceSurfaceTypeIOSurface")}})}));
    EXPECT_TRUE(d[sharing::SluiceServerDescriptionMessagingProtocol].isNull());
}

// Another application's server may carry a name of its own choosing; only
// a non-empty string will do.
TEST_F(ServerTest, TheAppNameOptionNamesTheApplication) {
    auto named = sharing::Server::create("x", *mRenderer,
                                         foundation::Dictionary{{"uuid", "test.app"}, {"appName", "Painter"}}, mDirectory);
    ASSERT_TRUE(named.ok()) << named.message();
    EXPECT_EQ((*named)->serverDescription()[sharing::SluiceServerDescriptionAppNameKey], Value("Painter"));
    for (const Value& bad : {Value(""), Value(7)}) {
        auto server = sharing::Server::create("x", *mRenderer, foundation::Dictionary{{"appName", bad}}, mDirectory);
        ASSERT_FALSE(server.ok()) << bad.description();
        EXPECT_NE(server.message().find("\"appName\" option"), std::string::npos) << server.message();
    }
}

TEST_F(ServerTest, BadPublishesPublishNothing) {
    auto server = makeServer();
    ASSERT_TRUE(server);
    auto texture = makeTexture(4, 4);
    auto noTexture = gl::Texture::generate(*mRenderer);  // a name with no image behind it
    struct Case {
        const char* what;
        GLuint name;
        GLenum target;
        PixelRect region;
        PixelSize dimensions;
        const char* expected;
    };
    const Case cases[] = {
        {"texture 0", 0, GL_TEXTURE_RECTANGLE, {0, 0, 4, 4}, {4, 4}, "no texture"},
        {"3D target", texture.name(), GL_TEXTURE_3D, {0, 0, 4, 4}, {4, 4}, "is not a rectangle or 2D texture"},
        {"region past the edge", texture.name(), GL_TEXTURE_RECTANGLE, {1, 0, 4, 4}, {4, 4}, "outside its 4x4"},
        {"negative origin", texture.name(), GL_TEXTURE_RECTANGLE, {0, -1, 4, 4}, {4, 4}, "outside its 4x4"},
        {"empty region", texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, 0, 4}, {4, 4}, "is empty"},
        {"no image", noTexture.name(), GL_TEXTURE_RECTANGLE, {0, 0, 4, 4}, {4, 4}, "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 2; ++i) {
            auto published = server->publishFrameTexture(c.name, c.target, c.region, c.dimensions, Flip::None);
            ASSERT_FALSE(published.ok());
            EXPECT_NE(published.message().find(c.expected), std::string::npos) << published.message();
        }
        EXPECT_EQ(server->surfaceId(), 0u);
    }
    // The server publishes normally afterwards.
    publish(*server, texture, 4, 4);
    publish(*server, texture, 4, 4);
    EXPECT_EQ(readSurface(server->surfaceId()), expected({0, 0, 4, 4}, Flip::None));
}

}  // namespace
