// The delay from the agent's publish of a frame to the host's enqueue of the
// sample buffer made from it, at 30 fps and 1280x720.
//
// One process holds both ends: a frame-sharing server ("LumivoSluiceServer")
// publishing on the machine's GL (llvmpipe in CI) at 30 Hz, a stand-in for
// the agent's frame server that answers the plug-in's pings, and the real
// plug-in (factory, device, stream with its own 30 Hz frame timer whose
// phase follows the server's frame announcements, receiver, frame-sharing
// client, copy and '2vuy' conversion) driven through its interface table by
// a minimal host. Each published frame carries its number
// in 16 black-or-white bars; the host's queue-altered callback reads the
// bars back out of the sample's pixels and stamps the host clock, so the
// delay is publish call -> sample in the host's queue, including the
// server's read-back and the wait for the stream's tick. Only a frame's
// first sample counts; frames the host never saw are counted as missed; the
// publisher's phase against the stream timer is swept through one period,
// a tenth at a time, so the figures include the stream catching up with
// each step.
//
// Two hosts are measured in one run: an ordinary one, which reaches the
// frame server by name and hears of frames over message ports, and a
// port-mode one (a bundle id of the port-mode list), which reaches the
// frame server on its loopback port and hears of frames over the port
// transport. The plug-in decides a host's mode once per process, so each
// host runs in a child process of its own (forked before this process
// touches GL or the plug-in) and hands its figures back through a pipe.
// Targets: p99 under one frame period (33.3 ms); the port-mode host's p99
// within 1.5x of the ordinary host's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "NumberedFramePublisher.h"
#include "Factory.h"
#include "dal/PlugInInterface.h"
#include "gl/GL.h"
#include "gl/GLContext.h"
#include "gl/Objects.h"
#include "ipc/Remote.h"
#include "media/HostClock.h"
#include "media/PixelFormat.h"
#include "foundation/ExitCleanup.h"
#include "media/SampleBufferQueue.h"
#include "shared/LVFrameProtocol.h"
#include "shared/LocalOnly.h"
#include "shared/LumivoSluicePortTransport.h"
#include "sharing/Server.h"
#include "sharing/ServerDirectory.h"

namespace {

using namespace std::chrono_literals;
using namespace bench::numbered;

// The host of each run: an ordinary application, and one of the port-mode
// list.
constexpr const char* kMessagePortHostId = "com.example.Host";
constexpr const char* kPortModeHostId = "com.apple.WebKit.PluginProcess";

// What the host saw: for each frame number the host time of its first
// sample in the queue (0: not yet).
struct Arrivals {
    std::mutex mutex;
    std::vector<std::uint64_t> at = std::vector<std::uint64_t>(kAllFrames, 0);
    media::SampleBufferQueue* queue = nullptr;
    std::atomic<int> pictures{0};
    std::atomic<int> blanks{0};
};

// The frame number in a sample's pixels, or -1 for a frame without the
// marker bar (the blank frame).
int frameNumberOf(const media::PixelBuffer& buffer) {
    const std::uint8_t* row = buffer.baseAddress() + std::size_t(buffer.height() / 2) * buffer.bytesPerRow();
    const bool is2vuy = buffer.pixelFormat() == media::kPixelFormat2vuy;
    auto lit = [&](int bar) {
        const int x = bar * kBarWidth + kBarWidth / 2;  // even: a Y0 sample in '2vuy'
        const std::uint8_t level = is2vuy ? row[x * 2 + 1] : row[x * 4 + 1];
        return level > 128;
    };
    if (buffer.width() != std::uint32_t(kWidth) || !lit(kBars - 1)) return -1;
    int n = 0;
    for (int bit = 0; bit < kNumberBits; ++bit)
        if (lit(bit)) n |= 1 << bit;
    return n;
}

// The host's queue-altered callback, on the plug-in's stream thread.
void queueAltered(DalObjectID, void*, void* refCon) {
    const std::uint64_t now = hostNow();
    auto& arrivals = *static_cast<Arrivals*>(refCon);
    while (auto sample = arrivals.queue->dequeue()) {
        const auto& image = (*sample)->imageBuffer();
        const int n = image ? frameNumberOf(*image) : -1;
        if (n < 0) {
            ++arrivals.blanks;
            continue;
        }
        ++arrivals.pictures;
        std::lock_guard lock(arrivals.mutex);
        if (n < kAllFrames && arrivals.at[std::size_t(n)] == 0) arrivals.at[std::size_t(n)] = now;
    }
}

// The few host-table entries the plug-in calls.
class MinimalHost {
public:
    explicit MinimalHost(const char* bundleId) {
        mTable.table.size = sizeof(DalHostInterface);
        mTable.table.version = DAL_HOST_INTERFACE_VERSION;
        mTable.table.ObjectCreate = &objectCreate;
        mTable.table.ObjectsPublishedAndDied = [](const DalHostInterface*, DalPlugInRef, DalObjectID, std::uint32_t,
                                                  const DalObjectID*, std::uint32_t,
                                                  const DalObjectID*) -> DalStatus { return kDalStatusNoError; };
        mTable.table.ObjectPropertiesChanged = [](const DalHostInterface*, DalPlugInRef, DalObjectID, std::uint32_t,
                                                  const DalPropertyAddress*) -> DalStatus { return kDalStatusNoError; };
        // The main loop's work (closing a failed link) is not needed here.
        mTable.table.PostToMainRunLoop = [](const DalHostInterface*, DalPlugInRef, void (*)(void*),
                                            void*) -> DalStatus { return kDalStatusNoError; };
        mTable.table.CopyMainBundleIdentifier = [](const DalHostInterface* host, char* buffer, std::uint32_t capacity,
                                                   std::uint32_t* outSize) -> DalStatus {
            const char* id = reinterpret_cast<const Table*>(host)->self->mBundleId;
            const auto needed = std::uint32_t(std::strlen(id) + 1);
            if (outSize) *outSize = needed;
            if (!buffer || capacity < needed) return kDalStatusBadPropertySize;
            std::memcpy(buffer, id, needed);
            return kDalStatusNoError;
        };
        mTable.self = this;
        mBundleId = bundleId;
    }
    const DalHostInterface* table() const { return &mTable.table; }
    std::vector<DalObjectID> created() {
        std::lock_guard lock(mMutex);
        return mCreated;
    }

private:
    struct Table {
        DalHostInterface table;  // first: the plug-in's host pointer leads back here
        MinimalHost* self;
    };
    static DalStatus objectCreate(const DalHostInterface* host, DalPlugInRef, DalObjectID, DalClassID,
                                  DalObjectID* outId) {
        MinimalHost& self = *reinterpret_cast<const Table*>(host)->self;
        std::lock_guard lock(self.mMutex);
        *outId = self.mNextId++;
        self.mCreated.push_back(*outId);
        return kDalStatusNoError;
    }

    Table mTable{};
    const char* mBundleId = nullptr;
    std::mutex mMutex;
    DalObjectID mNextId = 100;
    std::vector<DalObjectID> mCreated;
};

DalPropertyAddress globalAddress(DalPropertySelector selector) {
    return DalPropertyAddress{selector, kDalScopeGlobal, kDalElementMain};
}

// One host's figures, as a child process hands them back.
struct Figures {
    double median = 0, p99 = 0, min = 0, max = 0;
    int frames = 0, missed = 0, blanks = 0;
    char error[256] = {};
};

Figures fail(const std::string& why) {
    Figures figures;
    std::snprintf(figures.error, sizeof figures.error, "%s", why.c_str());
    return figures;
}

// The whole measurement for one host, in the child process.
Figures measure(bool portMode) {
    ipc::DistributedNotificationCenter center;
    Publisher publisher(center);
    std::function<std::string()> identity = [] { return std::string(kLumivoSluiceServer); };
    if (portMode)
        identity = [&publisher] {
            const std::uint16_t port = publisher.port();
            return port ? std::to_string(port) : std::string();
        };
    auto answerer = std::make_shared<PingAnswerer>(std::move(identity));
    std::unique_ptr<ipc::Server> frameServer;
    if (portMode) {
        frameServer = LocalOnly::serviceConnectionWithPort(kLumivoFrameServerPort, answerer);
        if (!frameServer) return fail("frame server: cannot listen on port " + std::to_string(kLumivoFrameServerPort));
    } else {
        auto answered = ipc::Server::serveName(kLumivoFrameServerName, answerer);
        if (!answered) return fail("frame server: " + answered.message());
        frameServer = std::move(answered.value());
    }

    MinimalHost host(portMode ? kPortModeHostId : kMessagePortHostId);
    DalPlugInRef ref = makeLumivoPlugIn(host.table(), DAL_HARDWARE_PLUGIN_TYPE_ID);
    if (!ref) return fail("the factory made no plug-in");
    const DalPlugInInterface& table = **ref;
    if (table.InitializeWithObjectID(ref, 50) != kDalStatusNoError || host.created().size() != 2)
        return fail("the plug-in did not make its device and stream");
    const DalObjectID device = host.created()[0];
    const DalObjectID stream = host.created()[1];

    // The stream at 1280x720 (the picture's size: frames of another size
    // are dropped for strict hosts).
    const DalPropertyAddress formatAddress = globalAddress(kDalStreamPropertyFormatDescription);
    DalVideoFormat format{};
    std::uint32_t used = 0;
    table.ObjectGetPropertyData(ref, stream, &formatAddress, 0, nullptr, sizeof(format), &used, &format);
    format.width = kWidth;
    format.height = kHeight;
    if (table.ObjectSetPropertyData(ref, stream, &formatAddress, 0, nullptr, sizeof(format), &format) !=
        kDalStatusNoError)
        return fail("the stream offers no 1280x720 format");

    Arrivals arrivals;
    DalBufferQueueRef queue = nullptr;
    if (table.StreamCopyBufferQueue(ref, stream, &queueAltered, &arrivals, &queue) != kDalStatusNoError || !queue)
        return fail("the stream gave no queue");
    arrivals.queue = static_cast<media::SampleBufferQueue*>(queue);

    std::vector<std::uint64_t> publishedAt(kAllFrames, 0);
    if (table.DeviceStartStream(ref, device, stream) != kDalStatusNoError) return fail("the stream did not start");
    std::thread render([&] { publisher.run(publishedAt); });
    render.join();
    table.DeviceStopStream(ref, device, stream);
    table.Teardown(ref);
    table.Release(ref);
    frameServer.reset();
    if (!publisher.error().empty()) return fail(publisher.error());

    std::vector<double> delays;
    int missed = 0;
    {
        std::lock_guard lock(arrivals.mutex);
        for (int n = kWarmUpFrames; n < kAllFrames; ++n) {
            const std::uint64_t at = arrivals.at[std::size_t(n)];
            if (at == 0) {
                ++missed;
                continue;
            }
            delays.push_back(double(at - publishedAt[std::size_t(n)]) / 1e6);
        }
    }
    if (delays.empty()) return fail("the host saw none of the published frames");
    std::sort(delays.begin(), delays.end());
    Figures figures;
    figures.median = percentile(delays, 0.5);
    figures.p99 = percentile(delays, 0.99);
    figures.min = delays.front();
    figures.max = delays.back();
    figures.frames = int(delays.size());
    figures.missed = missed;
    figures.blanks = arrivals.blanks.load();
    return figures;
}

// Runs measure(portMode) in a child process of its own.
Figures measureInChild(bool portMode) {
    int fds[2];
    if (::pipe(fds) != 0) return fail("pipe: " + std::string(std::strerror(errno)));
    const pid_t child = ::fork();
    if (child < 0) return fail("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        ::close(fds[0]);
        Figures figures;
        try {
            figures = measure(portMode);
        } catch (const std::exception& e) {
            figures = fail(e.what());
        }
        const bool written = ::write(fds[1], &figures, sizeof figures) == ssize_t(sizeof figures);
        foundation::runExitCleanups();
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    Figures figures;
    const ssize_t got = ::read(fds[0], &figures, sizeof figures);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != ssize_t(sizeof figures)) return fail("the measuring process ended without figures");
    return figures;
}

// Arg 0: an ordinary host; 1: a port-mode host.
void BM_PublishToEnqueue(benchmark::State& state) {
    ::setenv("LP_NUM_THREADS", "2", 0);
    // The ports and surfaces of the run.
    bench::PrivateFolders folders{{"XDG_RUNTIME_DIR", "HOME"}};
    const bool portMode = state.range(0) == 1;
    state.SetLabel(portMode ? "port-mode host" : "message-port host");
    for (auto _ : state) {
        const Figures figures = measureInChild(portMode);
        if (figures.error[0]) return state.SkipWithError(figures.error);
        state.counters["median_ms"] = figures.median;
        state.counters["p99_ms"] = figures.p99;
        state.counters["min_ms"] = figures.min;
        state.counters["max_ms"] = figures.max;
        state.counters["frames"] = double(figures.frames);
        state.counters["missed"] = double(figures.missed);
        state.counters["blank_samples"] = double(figures.blanks);
    }
}
BENCHMARK(BM_PublishToEnqueue)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
