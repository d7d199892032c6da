// LumivoReceiver: the plug-in's end of the link to the agent's frame server
// (LVFrameProtocol). It asks which aspect codes the host may use, pings on
// every stream tick, opens the agent's frame-sharing server through a frame
// client and tells the agent when the host stops. The frame client's
// announcements of new frames go to the frame listener (the running
// stream, which times its ticks by them).
//
// Link states: closed (no connection), connected (connection and proxy) and
// open (connected, with a frame client). The first answering ping opens the
// link; closeConn, the death of the connection or a failed frame call close
// it; the next tick or waiting format query connects again. A frame client
// whose channel has ended while the link stays up (the sharing server came
// up after the client gave up reaching it, or retired it) is replaced by a
// tick, no sooner than kFrameClientRemakePause after the last one was made.
//
// Thread rules: any thread. getSurface runs on the stream thread, the format
// query on host threads, closeConnections on the thread that stops the
// stream, closeConn after a failed frame call on the host's main thread,
// connectionDidDie on the connection's serving thread. mLock (recursive)
// guards the connection, the proxy and the frame client in each of them; the
// last reference to a connection is never let go with mLock held (that waits
// for the connection's serving thread, which may wait for mLock).
//
// Owner: one receiver per host process, made by the bridge
// (ReceiverBridge.h) and never destroyed there. Tests own theirs; a receiver
// must outlive the work it posted to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FrameClient.h"
#include "HostIdentity.h"
#include "foundation/Clock.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Result.h"
#include "ipc/Remote.h"
#include "media/PixelBuffer.h"

class LumivoReceiver {
public:
    // How the receiver reaches the world. ReceiverBridge.cpp wires the real
    // ones; tests put fakes (a virtual clock's advance as sleep, a queue as
    // the main thread) in their place.
    struct Links {
        // Opens a connection to the frame server: its name, or in port mode
        // its loopback port.
        std::function<foundation::Result<std::shared_ptr<ipc::Connection>>()> connectToFrameServer;
        // Blocks the calling thread.
        std::function<void(foundation::Duration)> sleep;
        // Runs work on the host's main thread later, without waiting.
        std::function<void(std::function<void()>)> postToMainThread;
        FrameClientFactory makeFrameClient;
        // The time that paces the remaking of ended frame clients. Empty:
        // the system clock.
        std::function<foundation::TimePoint()> now;
    };

    // Attempts of a waiting format query's one retry series, and the pause
    // after each failed attempt and after the series.
    static constexpr int kConnectAttempts = 150;
    static constexpr foundation::Duration kConnectRetryPause = std::chrono::milliseconds(100);
    // After asking for the root proxy failed.
    static constexpr foundation::Duration kRootProxyFailurePause = std::chrono::milliseconds(500);
    // After a failed frame call.
    static constexpr foundation::Duration kFrameFailurePause = std::chrono::seconds(1);
    // The least time between two frame clients made in place of ended
    // ones: a server that is not there ends each new client at once.
    static constexpr foundation::Duration kFrameClientRemakePause = std::chrono::seconds(1);

    // init: registers for the death of every connection of the process
    // (kConnectionDidDieNotification) and keeps only its own.
    LumivoReceiver(HostIdentity host, bool portMode, Links links);
    ~LumivoReceiver();
    LumivoReceiver(const LumivoReceiver&) = delete;
    LumivoReceiver& operator=(const LumivoReceiver&) = delete;

    const std::string& bundleIdentifier() const { return mBundleIdentifier; }
    std::int32_t pid() const { return mPID; }

    // Opens the connection when none is open, with 1.0 s request and reply
    // time-outs. Leaves the link closed when the frame server is not there.
    void makeConnection();

    // The agent's aspect codes for this host, or none. Without a connection:
    // none at once unless wait is true and no attempt has failed yet in this
    // receiver's life; then up to kConnectAttempts attempts kConnectRetryPause
    // apart and one more pause. A failing remote call answers none (system
    // log) and leaves the connection open.
    std::optional<std::vector<int>> getAvailableFormats(bool wait);

    // One tick's frame: connects when needed, pings with the aspect code of
    // the current format (gFormatWidth x gFormatHeight), opens the frame
    // client at the first answer (and again when that client has ended and
    // kFrameClientRemakePause has passed since it was made; the ended one is
    // stopped without the lock) and copies its newest frame into a new
    // buffer of the host's pixel format ('2vuy' while gUse2vuy holds, else
    // 'BGRA' with each pixel's bytes reversed when swap is true). None when
    // the ping answers nothing or there is no frame. A failing call
    // system-logs, asks the main thread to closeConn, sleeps
    // kFrameFailurePause (without the lock) and answers none. The caller
    // owns the buffer.
    std::shared_ptr<media::PixelBuffer> getSurface(bool swap);

    // Reports the stop to the agent (a failure is ignored), then closeConn.
    void closeConnections();
    // Closes the connection and stops the frame client.
    void closeConn();
    // Reacts to the death of the receiver's own connection only.
    void connectionDidDie(const foundation::Notification& notice);

    // The one who hears of the agent's new frames, named by owner (it
    // replaces any other). clearFrameListener removes owner's listener
    // only, and waits for a call of it under way. Any thread but the
    // listener's own call.
    void setFrameListener(const void* owner, std::function<void()> listener);
    void clearFrameListener(const void* owner);

    // For tests: the open connection, or null.
    std::shared_ptr<ipc::Connection> connection() const;
    bool hasFrameClient() const;

private:
    // The description of the agent's frame-sharing server for the answer of
    // the first ping.
    foundation::Value serverDescriptionFor(const std::string& pingAnswer) const;
    // getSurface's ping and frame; throws what the link throws. A frame
    // client it replaces goes to `ended`, for stopping without the lock.
    std::unique_ptr<FrameImage> frameImageLocked(std::unique_ptr<FrameClient>& ended);
    // The frame client's announcement of a new frame.
    void frameAnnounced();

    const std::int32_t mPID;
    const std::string mBundleIdentifier;
    const bool mPortMode;
    Links mLinks;

    mutable std::recursive_mutex mLock;
    std::shared_ptr<ipc::Connection> mFrameConnection;  // frameConnection; guarded by mLock
    std::shared_ptr<ipc::Proxy> mFrameServer;           // frameServer; guarded by mLock
    std::unique_ptr<FrameClient> mClient;               // guarded by mLock
    foundation::TimePoint mClientMadeAt{};              // guarded by mLock: when mClient was made
    std::shared_ptr<media::PixelBuffer> mLastFrame;     // guarded by mLock: the latest frame given
    std::unique_ptr<media::PixelBuffer> mCopyScratch;   // guarded by mLock
    // mFrameConnection's address, for telling died notices apart without
    // the lock.
    std::atomic<const void*> mConnectionKey{nullptr};
    // Set by the first failed attempt of a waiting format query; never cleared.
    std::atomic<bool> mTriedOnce{false};

    std::mutex mListenerLock;
    const void* mListenerOwner = nullptr;       // guarded by mListenerLock
    std::function<void()> mFrameListener;       // guarded by mListenerLock

    foundation::Observation mDiedObservation;
};

// Copies a frame into a new 'BGRA' buffer (each pixel's four bytes
// reversed when swap holds and use2vuy does not) and, when use2vuy holds,
// converts that into a new '2vuy' buffer. None when the frame could not be
// read whole (the server kept writing) or no buffer could be made.
// scratch, when given: the 'BGRA' buffer a conversion copies through, kept
// from call to call and reused while the frame's size stays (a frame of
// 1280x720 would otherwise cost a fresh 3.7 MB buffer every tick).
std::shared_ptr<media::PixelBuffer> copyAndConvertFrame(const FrameImage& image, bool swap, bool use2vuy,
                                                        std::unique_ptr<media::PixelBuffer>* scratch = nullptr);

// The aspect code of a size: 10 x width / height in single precision,
// truncated (640x480 -> 13, 1280x720 -> 17); 0 for a size without height.
int aspectCode(int width, int height);
