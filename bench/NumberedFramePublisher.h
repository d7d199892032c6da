// What the publish-to-consumer benchmarks share: a frame-sharing server
// ("LumivoSluiceServer") publishing 1280x720 frames at 30 Hz, each carrying
// its number in 16 black-or-white bars, a stand-in for the agent's frame
// server that answers the plug-in's pings, and the percentile of a sorted
// list of delays.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "ipc/Remote.h"
#include "media/HostClock.h"
#include "shared/LVFrameProtocol.h"
#include "shared/LumivoSluicePortTransport.h"
#include "sharing/Server.h"
#include "sharing/ServerDirectory.h"

namespace bench::numbered {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Bar 15 is always white (a picture, not the blank frame); bars 0..14 are
// the frame number's bits.
constexpr int kBars = 16;
constexpr int kBarWidth = kWidth / kBars;
constexpr int kNumberBits = kBars - 1;
constexpr auto kFramePeriod = std::chrono::nanoseconds(33'333'333);
// Frames published before measuring starts (the link opens, the client
// learns the surface), and frames measured: about 4 s in all.
constexpr int kWarmUpFrames = 30;
constexpr int kMeasuredFrames = 90;
constexpr int kAllFrames = kWarmUpFrames + kMeasuredFrames;
// The agent's render timer and the host's stream timer run at the same rate
// but in no fixed phase: the measured frames step the publisher's phase
// through the whole period, a tenth at a time, so the figures cover every
// phase rather than the one this run happened to start in.
constexpr int kPhaseSteps = 10;
constexpr int kFramesPerPhase = kMeasuredFrames / kPhaseSteps;

inline std::uint64_t hostNow() { return media::HostClock::system().nowNanoseconds(); }

// The agent's frame server as far as the plug-in needs it: every ping names
// the frame-sharing server (for a port-mode host, its port transport's
// port).
class PingAnswerer final : public ipc::RemoteObject {
public:
    // identity: the answer to a ping, empty while there is none yet.
    explicit PingAnswerer(std::function<std::string()> identity) : mIdentity(std::move(identity)) {}
    const ipc::Protocol& remoteProtocol() const override { return LVFrameProtocol::protocol(); }
    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        if (call.selector == LVFrameProtocol::kPingFrame) {
            std::string identity = mIdentity();
            return identity.empty() ? foundation::Value() : foundation::Value(std::move(identity));
        }
        if (call.selector == LVFrameProtocol::kGetAvailableFormats) return foundation::Value(foundation::Array{13, 17});
        return foundation::Value();
    }

private:
    const std::function<std::string()> mIdentity;
};

// The agent's side: a texture drawn with the frame number, published at
// 30 Hz from a render thread of its own.
class Publisher {
public:
    explicit Publisher(ipc::DistributedNotificationCenter& center) : mDirectory(center) {}

    // Sets up GL and the server on the render thread, then publishes
    // kAllFrames frames one period apart; error() tells what failed.
    void run(std::vector<std::uint64_t>& publishedAt) {
        try {
            setUp();
            const auto start = std::chrono::steady_clock::now();
            for (int n = 0; n < kAllFrames && !mStop.load(); ++n) {
                const int phase = n < kWarmUpFrames ? 0 : (n - kWarmUpFrames) / kFramesPerPhase;
                std::this_thread::sleep_until(start + n * kFramePeriod + phase * kFramePeriod / kPhaseSteps);
                draw(n);
                publishedAt[std::size_t(n)] = hostNow();
                auto published = mServer->publishFrameTexture(mTarget.texture.name(), GL_TEXTURE_RECTANGLE,
                                                              {0, 0, kWidth, kHeight}, {kWidth, kHeight},
                                                              sharing::Flip::Vertical);
                if (!published) throw std::runtime_error("publish " + std::to_string(n) + ": " + published.message());
            }
            // One more publish, so that the last measured frame reaches the
            // surface, then time for the stream to take it.
            draw(0);
            (void)mServer->publishFrameTexture(mTarget.texture.name(), GL_TEXTURE_RECTANGLE, {0, 0, kWidth, kHeight},
                                               {kWidth, kHeight}, sharing::Flip::Vertical);
            std::this_thread::sleep_for(4 * kFramePeriod);
        } catch (const std::exception& e) {
            mError = e.what();
        }
        mServer.reset();
        mTarget = {};
        gl::GLContext::clearCurrent();
        mRenderer.reset();
    }
    void stop() { mStop.store(true); }
    const std::string& error() const { return mError; }
    // The port of the server's port transport once it is up; 0 before.
    std::uint16_t port() const { return mPort.load(); }

private:
    void setUp() {
        auto made = gl::GLContext::create();
        if (!made) throw std::runtime_error("GL context: " + made.message());
        mRenderer = std::move(made.value());
        if (auto current = mRenderer->makeCurrent(); !current)
            throw std::runtime_error("GL context: " + current.message());
        mTarget = bench::makeRenderTarget(*mRenderer, kWidth, kHeight);
        // With the agent's port transport, for port-mode hosts.
        auto created = sharing::Server::create("Lumivo", *mRenderer,
                                               foundation::Dictionary{{"uuid", std::string(kLumivoSluiceServer)}},
                                               mDirectory, &LumivoSluicePortTransport::transport());
        if (!created) throw std::runtime_error("sharing server: " + created.message());
        mServer = std::move(created.value());
        mPort.store(std::uint16_t(mServer->portConnectionPort()));
    }

    void draw(int n) {
        glEnable(GL_SCISSOR_TEST);
        for (int bar = 0; bar < kBars; ++bar) {
            const bool lit = bar == kBars - 1 || (n >> bar) & 1;
            const float level = lit ? 1.0f : 0.0f;
            glScissor(bar * kBarWidth, 0, kBarWidth, kHeight);
            glClearColor(level, level, level, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
        }
        glDisable(GL_SCISSOR_TEST);
    }

    sharing::ServerDirectory mDirectory;
    std::unique_ptr<gl::GLContext> mRenderer;
    gltest::ColorTarget mTarget;
    std::unique_ptr<sharing::Server> mServer;
    std::atomic<bool> mStop{false};
    std::atomic<std::uint16_t> mPort{0};
    std::string mError;
};

inline double percentile(std::vector<double> sorted, double p) {
    if (sorted.empty()) return 0.0;
    const double rank = p * double(sorted.size() - 1);
    const auto low = std::size_t(rank);
    const std::size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (rank - double(low));
}

}  // namespace bench::numbered
