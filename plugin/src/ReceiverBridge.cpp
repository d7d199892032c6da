// The receiver bridge.
#include "ReceiverBridge.h"

#include <mutex>
#include <thread>

#include "HostRules.h"
#include "PlugInGlobals.h"
#include "SharingFrameClient.h"
#include "shared/LocalOnly.h"
#include "shared/TestVariables.h"

// Creates the process's one receiver on demand and forwards calls to it. The pointer is read from
// an atomic without a lock but stored under gReceiverLock, so two threads cannot both install a
// receiver. ReceiverSetUpHostFlags has to come first, because makeReceiver reads gUsePortMode when
// it constructs the receiver. Work for the main thread goes through a replaceable poster, with a
// detached thread as the fallback.
std::atomic<LumivoReceiver*> gSharedReceiver{nullptr};

namespace {

std::mutex gPosterLock;
MainThreadPoster gMainThreadPoster;  // guarded by gPosterLock

std::mutex gReceiverLock;

LumivoReceiver* makeReceiver(const HostIdentity& host) {
    std::lock_guard guard(gReceiverLock);
    // Checked under the lock, since a caller that saw null outside it may have lost the race to
    // another thread.
    if (LumivoReceiver* existing = gSharedReceiver.load()) return existing;
    LumivoReceiver::Links links;
    // Runs at each connection attempt, so gUsePortMode is read then and not when the receiver is
    // made.
    links.connectToFrameServer = [] {
        return frameServerConnector(gUsePortMode.load(), testFrameServerPort().value_or(kLumivoFrameServerPort))();
    };
    links.sleep = [](foundation::Duration d) { std::this_thread::sleep_for(d); };
    links.postToMainThread = ReceiverPostToMainThread;
    links.makeFrameClient = SharingFrameClient::create;
    // Never deleted: it serves the host until the process ends.
    auto* receiver = new LumivoReceiver(host, gUsePortMode.load(), std::move(links));
    // Stored only after construction, because other threads load the pointer without taking
    // gReceiverLock.
    gSharedReceiver.store(receiver);
    return receiver;
}

// A host test, decided at its first call with a receiver.
bool cachedHostTest(std::atomic<int>& cache, bool (*test)(std::string_view)) {
    // The cache holds -1 while undecided, then 0 for no or 1 for yes.
    const int known = cache.load();
    if (known >= 0) return known == 1;
    LumivoReceiver* receiver = gSharedReceiver.load();
    // Not cached, so a call that comes too early does not fix the answer at false.
    if (!receiver) return false;
    const bool answer = test(receiver->bundleIdentifier());
    int expected = -1;
    // Only the first thread to get here replaces -1; a later one fails the exchange and returns
    // the stored answer.
    cache.compare_exchange_strong(expected, answer ? 1 : 0);
    return cache.load() == 1;
}

std::atomic<int> gTalkPluginTest{-1};
std::atomic<int> gEarlierTimestampsTest{-1};

}  // namespace

void ReceiverSetUpHostFlags(const HostIdentity& host, const PlugInVariant& variant) {
    static std::once_flag decided;
    // Later calls leave the flags as they are, even with another host or variant.
    std::call_once(decided, [&] {
        gStrictFrameSize.store(HostRules::needsStrictFrameSize(host.hostIdentifier));
        gUsePortMode.store(HostRules::needsPortMode(host.hostIdentifier, HostRules::systemMinorVersion()));
        gUse2vuy.store(variant.sends2vuy);
    });
    makeReceiver(host);
}

bool HostIsTalkPlugin() { return cachedHostTest(gTalkPluginTest, HostRules::isTalkPlugin); }

bool HostNeedsEarlierTimestamps() { return cachedHostTest(gEarlierTimestampsTest, HostRules::needsEarlierTimestamps); }

std::shared_ptr<media::PixelBuffer> ReceiverGetSurface(bool swap) {
    LumivoReceiver* receiver = gSharedReceiver.load();
    if (!receiver) receiver = makeReceiver(HostIdentity::current());
    return receiver->getSurface(swap);
}

std::optional<std::vector<int>> ReceiverGetAvailableFormats(bool wait) {
    LumivoReceiver* receiver = gSharedReceiver.load();
    if (!receiver) return std::nullopt;
    return receiver->getAvailableFormats(wait);
}

bool ReceiverCloseConnections() {
    LumivoReceiver* receiver = gSharedReceiver.load();
    if (!receiver) return false;
    receiver->closeConnections();
    return true;
}

bool ReceiverSetFrameListener(const void* owner, std::function<void()> listener) {
    LumivoReceiver* receiver = gSharedReceiver.load();
    if (!receiver) return false;
    receiver->setFrameListener(owner, std::move(listener));
    return true;
}

bool ReceiverClearFrameListener(const void* owner) {
    LumivoReceiver* receiver = gSharedReceiver.load();
    if (!receiver) return false;
    receiver->clearFrameListener(owner);
    return true;
}

bool ReceiverInstall(LumivoReceiver* receiver) {
    std::lock_guard guard(gReceiverLock);
    if (gSharedReceiver.load()) {
        // Ownership passes in either case, so the caller must not use the pointer after a false.
        delete receiver;
        return false;
    }
    gSharedReceiver.store(receiver);
    return true;
}

void ReceiverSetMainThreadPoster(MainThreadPoster poster) {
    std::lock_guard lock(gPosterLock);
    gMainThreadPoster = std::move(poster);
}

void ReceiverPostToMainThread(std::function<void()> work) {
    MainThreadPoster poster;
    {
        std::lock_guard lock(gPosterLock);
        // Copied so that the poster runs outside the lock; one that called
        // ReceiverSetMainThreadPoster would otherwise deadlock.
        poster = gMainThreadPoster;
    }
    // The poster takes the work by const reference, so after a refusal it is still whole for the
    // thread below.
    if (poster && poster(work)) return;
    // No host to post to (the plug-in object is gone) or it refused.
    std::thread(std::move(work)).detach();
}

std::function<foundation::Result<std::shared_ptr<ipc::Connection>>()> frameServerConnector(bool portMode,
                                                                                          std::uint16_t port) {
    // The port is captured by value because the connector outlives this call.
    if (portMode) return [port] { return LocalOnly::connectionWithPort(port); };
    return [] { return ipc::Connection::connectToName(kLumivoFrameServerName); };
}
