// LumivoFrameSender: the agent's frame server, the agent's end of the
// control link with the camera plug-in (LVFrameProtocol). It keeps the table
// of client applications from their pings and stop notices, decides when the
// agent has clients at all, reports which aspect the clients want, answers
// each ping with the identity of the agent's frame-sharing server, and
// answers the rest of the agent's questions about the current clients.
//
// Owner: the agent controller, for the life of the process.
//
// Threads.
//  - It serves under the name "LumivoFrameServer" and on loopback TCP port
//    51622, each endpoint on a serving thread of its own (the "connection
//    threads"). The three remote operations run there; calls from one host
//    may arrive on either thread, calls from several hosts concurrently.
//  - The ping watchdog and the stop delay are one-shot timers on the run
//    loop of the connection thread that made them; a ping on the other
//    connection thread moves the watchdog's fire date from there.
//  - The bookkeeping of each ping (expiry, aspect) runs on the main thread,
//    handed over without waiting.
//  - Queries: any thread.
// Construct and destroy it on the main thread (the thread of its main loop).
//
// Locks. The client table and the client-set state are guarded by one lock,
// mTableLock, taken by every reader and writer. It is a leaf: nothing that
// waits for another thread (the camera's format list, the main thread) runs
// under it, and every notification is posted after it is released, so an
// observer may take other locks (the draw lock) or call back into the
// queries.
//
// Notifications (the in-process centre, null object): "ClientsChanged" (user
// info null, or the client-stopped record), "AppRequestedFormatWidthChanged"
// and "StopCameraNoBlack"; the distributed "LumivoFrameServerStarted" once
// at construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/Value.h"

namespace ipc {
class Server;
}

class LumivoFrameSender {
public:
    // What the frame server is built on. Production uses the defaults; tests
    // replace them.
    struct Options {
        // Reads of the time and the timers of the serving loops.
        foundation::Clock* clock = nullptr;  // null: the system clock
        // Where the per-ping bookkeeping runs.
        foundation::RunLoop* mainLoop = nullptr;  // null: RunLoop::main()
        foundation::NotificationCenter* notificationCenter = nullptr;  // null: the default centre
        std::string serverName;  // empty: "LumivoFrameServer"
        // 0 lets the system choose (tests; see tcpPort()).
        std::optional<std::uint16_t> port;  // unset: 51622
        // Posts the distributed "LumivoFrameServerStarted". Empty: the
        // default distributed centre.
        std::function<void()> postServerStarted;
        // The camera's own list of aspect codes. Empty: the capture patch's.
        std::function<std::vector<std::int32_t>()> availableFormats;
        // What happens when the name cannot be served: the process ends after
        // 1 s with status 0 (the service manager starts the agent again).
        // Empty: exactly that. When an injected action returns, the frame
        // server stays without endpoints.
        std::function<void()> giveUp;
    };

    // Serves with the production defaults.
    LumivoFrameSender();
    explicit LumivoFrameSender(Options options);
    ~LumivoFrameSender();
    LumivoFrameSender(const LumivoFrameSender&) = delete;
    LumivoFrameSender& operator=(const LumivoFrameSender&) = delete;

    // ---- The remote operations (connection threads) ----
    // They may also be called directly from any thread that has a run loop,
    // whose loop then carries the timers they make (the main loop when the
    // calling thread has none).

    // The aspect codes that a host (bundle id, may be absent) may offer.
    std::vector<std::int32_t> getAvailableFormats(const std::optional<std::string>& bundleId);
    // Records the client and answers the frame-sharing server's identity:
    // "LumivoSluiceServer", or for port-mode hosts the port text (absent
    // until setSluiceStarted). A host without a bundle id is keyed by its
    // process id's text.
    std::optional<std::string> pingFrame(std::int32_t pid, const std::optional<std::string>& appName,
                                         std::int32_t currentAspect);
    // A host's stream stopped; record: the client-stopped record or null.
    void clientStoppedNotification(const foundation::Value& record);

    // ---- Set by the renderer once its frame-sharing server exists ----
    // The text of that server's port-connection port. Any thread.
    void setSluiceStarted(std::string portText);

    // ---- Queries (any thread) ----
    bool haveClients() const;
    std::size_t numClients() const;
    std::vector<std::int32_t> currentPIDs() const;
    // Every entry's aspect code, without the help application's entry when
    // the table holds two or more.
    std::vector<std::int32_t> currentWidths() const;
    // Whether the host of the latest ping shows a mirrored preview.
    bool shouldFlip() const;
    // The aspect code the clients want (13 until a client says otherwise).
    std::int32_t appRequestedFormatWidthChanged() const;
    bool anAppShouldBeIgnoredWhenConsideringSizeChanges() const;
    bool aHostAppIsPlugin() const;
    bool aHostAppIsPluginForApp(std::string_view appName) const;
    bool aHostAppIsGlobalPlugin() const;
    bool aHostAppIsBrowser() const;
    bool aHostAppNeedsLongTimeout() const;
    bool aHostAppNeedsPortPublish() const;
    bool appPrefersHD(std::string_view bundleId) const;
    bool appForcesSD(std::string_view bundleId) const;
    bool appNeedsPortPublish(std::string_view bundleId) const;
    bool shouldIgnoreStopNotificationForHost(std::string_view bundleId) const;
    bool shouldFlipForHost(std::string_view bundleId) const;

    // The TCP port actually served, or 0 when the port endpoint is not up.
    std::uint16_t tcpPort() const;

private:
    class Endpoint;
    struct ClientEntry {
        std::string name;
        std::int32_t width = 0;
        std::int32_t pid = 0;
        foundation::TimePoint expiration;     // monotonic, compared
        foundation::Date expirationDate;      // wall date, shown in log lines
    };
    struct Post {
        std::string name;
        foundation::Value userInfo;
    };
    using Posts = std::vector<Post>;

    void serve();
    void addCurrentApp(ClientEntry entry);
    void timedOut(foundation::Timer& timer);
    void doclientStoppedNotification(foundation::Timer& timer, const foundation::Value& record);

    // Called with mTableLock held.
    void stoppedLocked(const foundation::Value& userInfo, Posts& posts);
    std::vector<std::int32_t> currentWidthsLocked() const;
    bool anyEntryInLocked(const std::vector<std::string>& list) const;
    bool aHostAppNeedsLongTimeoutLocked() const;
    foundation::Value tableDescriptionLocked() const;
    foundation::RunLoop& timerLoop() const;
    void postAll(const Posts& posts);

    static bool contains(const std::vector<std::string>& list, std::string_view id);

    foundation::Clock& mClock;
    foundation::RunLoop& mMainLoop;
    foundation::NotificationCenter& mCenter;
    Options mOptions;

    // The host lists: fixed at construction, read without the lock.
    const std::vector<std::string> mHelperHosts;
    const std::vector<std::string> mGlobalHosts;
    const std::map<std::string, std::vector<std::string>, std::less<>> mHelperHostMap;
    const std::vector<std::string> mBrowserHosts;
    const std::vector<std::string> mLongTimeoutHosts;
    const std::vector<std::string> mPreferHDHosts;
    const std::vector<std::string> mForceSDHosts;
    const std::vector<std::string> mNeedPortHosts;
    const std::vector<std::string> mIgnoreStopNoticicationHosts;
    const std::vector<std::string> mFlippedPreviewHosts;

    mutable std::mutex mTableLock;
    // Guarded by mTableLock:
    std::map<std::string, ClientEntry, std::less<>> mCurrentAppIds;
    bool mHaveClients = false;
    foundation::TimerRef mHaveClientsTimer;    // the ping watchdog: fires timedOut
    foundation::TimerRef mHaveNoClientsTimer;  // the stop delay
    float mCurrentHaveClientsTimeout = 1.5f;   // seconds
    std::int32_t mCurrentAppRequestedWidth = 13;
    bool mFlipCurrentApp = false;
    std::optional<std::string> sluiceStarted;
    // (end of guarded fields)

    std::atomic<bool> mBumpedPriority{false};

    // Work handed to the main loop checks this before touching the object.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);

    std::shared_ptr<Endpoint> mEndpoint;
    std::unique_ptr<ipc::Server> mNameServer;
    std::unique_ptr<ipc::Server> mPortServer;
};
