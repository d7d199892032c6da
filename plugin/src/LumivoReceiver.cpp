// The plug-in's end of the link to the agent's frame server.
#include "LumivoReceiver.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "PlugInGlobals.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "media/PixelFormat.h"
#include "media/PixelTransfer.h"
#include "shared/LVFrameProtocol.h"
#include "sharing/ServerDescription.h"

namespace {

std::string exceptionText(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The agent's frame-sharing server, as the plug-in names it.
constexpr const char* kAgentSharingAppName = "Lumivo";
constexpr const char* kAgentSharingServerName = "LumivoAgent";
// The messaging protocol a port-mode description names; its presence
// selects the port transport.
constexpr const char* kPortMessagingProtocol = "SluiceMessagingProtocolPortMessage";

}  // namespace

namespace {

// A frame that the server overwrote while it was copied is copied again,
// this many times in all.
constexpr int kCopyAttempts = 3;

// One transfer object for the process, made on first use.
const media::PixelTransfer& pixelTransfer() {
    static const media::PixelTransfer transfer;
    return transfer;
}

}  // namespace

namespace {

std::unique_ptr<media::PixelBuffer> makeBuffer(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                                               media::InitialBytes initial = media::InitialBytes::Zeroed) {
    auto made = media::PixelBuffer::create(width, height, format, initial);
    if (!made) {
        foundation::systemLog("Lumivo: cannot make a frame buffer: " + made.message());
        return nullptr;
    }
    return std::move(made.value());
}

}  // namespace

std::shared_ptr<media::PixelBuffer> copyAndConvertFrame(const FrameImage& image, bool swap, bool use2vuy,
                                                        std::unique_ptr<media::PixelBuffer>* scratch) {
    const std::uint32_t width = image.width();
    const std::uint32_t height = image.height();
    // Only a conversion's copy stays here; a 'BGRA' frame goes to the host.
    const bool reuse = use2vuy && scratch;
    std::unique_ptr<media::PixelBuffer> owned;
    media::PixelBuffer* bgra = nullptr;
    if (reuse && *scratch && (*scratch)->width() == width && (*scratch)->height() == height) {
        bgra = scratch->get();
    } else {
        owned = makeBuffer(width, height, media::kPixelFormatBGRA);
        if (!owned) return nullptr;
        bgra = owned.get();
        if (reuse) *scratch = std::move(owned);
    }
    std::uint8_t* base = bgra->writableBaseAddress();
    const std::span<std::uint8_t> bytes(base, bgra->dataSize());
    bool copied = false;
    for (int attempt = 0; attempt < kCopyAttempts && !copied; ++attempt)
        copied = image.copyPixels(bytes, bgra->bytesPerRow());
    if (!copied) return nullptr;

    if (!use2vuy) {
        if (swap) {
            for (std::uint32_t row = 0; row < height; ++row) {
                std::uint8_t* p = base + row * bgra->bytesPerRow();
                for (std::uint32_t x = 0; x < width; ++x, p += 4) {
                    std::swap(p[0], p[3]);
                    std::swap(p[1], p[2]);
                }
            }
        }
        return std::shared_ptr<media::PixelBuffer>(std::move(owned));
    }

    // The transfer writes every pixel of it, so zeroing it first would only
    // cost a pass over the frame.
    std::shared_ptr<media::PixelBuffer> out =
        makeBuffer(width, height, media::kPixelFormat2vuy, media::InitialBytes::Uninitialized);
    if (!out) return nullptr;
    if (auto transferred = pixelTransfer().transferImage(*bgra, *out); !transferred) {
        foundation::systemLog(foundation::format("Error %@!", transferred.message()));
        // Unconverted, it goes out zeroed as before, never as stale memory.
        std::memset(out->writableBaseAddress(), 0, out->dataSize());
    }
    return out;
}

int aspectCode(int width, int height) {
    if (height == 0) return 0;
    const double code = double(float(width) / float(height)) * 10.0;
    if (!std::isfinite(code)) return 0;
    return int(code);
}

LumivoReceiver::LumivoReceiver(HostIdentity host, bool portMode, Links links)
    : mPID(host.pid), mBundleIdentifier(std::move(host.hostIdentifier)), mPortMode(portMode), mLinks(std::move(links)) {
    if (!mLinks.now) mLinks.now = [] { return foundation::Clock::system().now(); };
    mDiedObservation = foundation::NotificationCenter::defaultCenter().addObserver(
        ipc::kConnectionDidDieNotification, [this](const foundation::Notification& notice) { connectionDidDie(notice); });
}

LumivoReceiver::~LumivoReceiver() {
    // First stop hearing of deaths (this waits for a notice being handled),
    // then let the link go.
    mDiedObservation.reset();
    closeConn();
}

void LumivoReceiver::makeConnection() {
    std::lock_guard lock(mLock);
    if (mFrameConnection) return;
    // The frame server is not there: the next caller tries again.
    auto connected = mLinks.connectToFrameServer();
    if (!connected) return;
    std::shared_ptr<ipc::Connection> connection = std::move(*connected);
    std::shared_ptr<ipc::Proxy> proxy;
    try {
        connection->setRequestTimeout(kLumivoFrameServerTimeout);
        connection->setReplyTimeout(kLumivoFrameServerTimeout);
        proxy = connection->rootProxy();
    } catch (...) {
        foundation::systemLog(foundation::format("exception getting root proxy: %@", exceptionText(std::current_exception())));
        connection->invalidate();
        mLinks.sleep(kRootProxyFailurePause);
        return;
    }
    if (!proxy) {
        connection->invalidate();
        return;
    }
    mConnectionKey.store(connection.get());
    mFrameConnection = std::move(connection);
    mFrameServer = std::move(proxy);
}

std::optional<std::vector<int>> LumivoReceiver::getAvailableFormats(bool wait) {
    bool haveProxy;
    {
        std::lock_guard lock(mLock);
        haveProxy = mFrameServer != nullptr;
    }
    if (!haveProxy) {
        if (!wait || mTriedOnce.load()) return std::nullopt;
        for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
            makeConnection();
            {
                std::lock_guard lock(mLock);
                if (mFrameServer) break;
            }
            mTriedOnce.store(true);
            mLinks.sleep(kConnectRetryPause);
        }
        mLinks.sleep(kConnectRetryPause);
    }

    std::lock_guard lock(mLock);
    if (!mFrameServer) return std::nullopt;
    try {
        const ipc::RemoteValue answer =
            mFrameServer->call(LVFrameProtocol::kGetAvailableFormats, {foundation::Value(mBundleIdentifier)});
        const foundation::Array* codes = answer.value().getArray();
        if (!codes) return std::nullopt;
        std::vector<int> result;
        result.reserve(codes->size());
        for (const foundation::Value& code : *codes)
            if (auto n = code.getInteger()) result.push_back(int(*n));
        return result;
    } catch (...) {
        foundation::systemLog(
            foundation::format("Lumivo: Exception in getAvailableFormats %@", exceptionText(std::current_exception())));
        return std::nullopt;
    }
}

foundation::Value LumivoReceiver::serverDescriptionFor(const std::string& pingAnswer) const {
    foundation::Dictionary surface;
    surface.emplace(sharing::SluiceSurfaceType, sharing::SluiceSurfaceTypeIOSurface);
    foundation::Dictionary description;
    description.emplace(sharing::SluiceServerDescriptionAppNameKey, kAgentSharingAppName);
    description.emplace(sharing::SluiceServerDescriptionDictionaryVersionKey, sharing::kServerDescriptionVersion);
    description.emplace(sharing::SluiceServerDescriptionNameKey, kAgentSharingServerName);
    description.emplace(sharing::SluiceServerDescriptionSurfacesKey,
                        foundation::Array{foundation::Value(std::move(surface))});
    if (mPortMode) {
        description.emplace(sharing::SluiceServerDescriptionUUIDKey, pingAnswer);
        description.emplace(sharing::SluiceServerDescriptionMessagingProtocol, kPortMessagingProtocol);
    } else {
        description.emplace(sharing::SluiceServerDescriptionUUIDKey, kLumivoSluiceServer);
    }
    return foundation::Value(std::move(description));
}

std::unique_ptr<FrameImage> LumivoReceiver::frameImageLocked(std::unique_ptr<FrameClient>& ended) {
    if (!mFrameServer) makeConnection();
    if (!mFrameServer || !mFrameConnection) return nullptr;

    const int aspect = aspectCode(gFormatWidth.load(), gFormatHeight.load());
    const ipc::RemoteValue answer = mFrameServer->call(
        LVFrameProtocol::kPingFrame,
        {foundation::Value(mPID), foundation::Value(mBundleIdentifier), foundation::Value(aspect)});
    const std::string* identity = answer.value().getString();
    if (!identity) return nullptr;

    // A client whose channel has ended gives no frame again, however long
    // the link stays up: the sharing server may have come up only after
    // the client gave up reaching it, or may have retired it.
    if (mClient && mClient->hasEnded() && mLinks.now() - mClientMadeAt >= kFrameClientRemakePause)
        ended = std::move(mClient);
    if (!mClient) {
        mClient = mLinks.makeFrameClient(serverDescriptionFor(*identity), [this] { frameAnnounced(); });
        mClientMadeAt = mLinks.now();
    }
    if (!mClient) return nullptr;
    return mClient->newFrameImageNoContext();
}

std::shared_ptr<media::PixelBuffer> LumivoReceiver::getSurface(bool swap) {
    // A replaced frame client is stopped once the lock is let go, as
    // closeConn stops its own: stopping waits for an announcement under way.
    struct StopAfterUnlock {
        std::unique_ptr<FrameClient> client;
        ~StopAfterUnlock() {
            try {
                if (client) client->stop();
            } catch (...) {
                // It is forgotten all the same.
            }
        }
    } ended;
    {
        std::lock_guard lock(mLock);
        try {
            std::unique_ptr<FrameImage> image = frameImageLocked(ended.client);
            if (!image) {
                mLastFrame.reset();
                return nullptr;
            }
            const bool use2vuy = gUse2vuy.load();
            std::shared_ptr<media::PixelBuffer> frame = copyAndConvertFrame(*image, swap, use2vuy, &mCopyScratch);
            // A frame the agent overwrote during every copy (its writer was
            // held up mid-frame) is shown as the one before, not as a black
            // flash.
            if (!frame && mLastFrame && mLastFrame->width() == image->width() &&
                mLastFrame->height() == image->height() &&
                mLastFrame->pixelFormat() == (use2vuy ? media::kPixelFormat2vuy : media::kPixelFormatBGRA))
                return mLastFrame;
            mLastFrame = frame;
            return frame;
        } catch (...) {
            foundation::systemLog(foundation::format("Lumivo: Exception in frame receiver call %@",
                                                     exceptionText(std::current_exception())));
            mLinks.postToMainThread([this] { closeConn(); });
        }
    }
    // The pause holds the stream thread only: closeConn on the main thread
    // and the died notice must not wait for it (a stream thread that came
    // back late would take the lock again at once, tick after tick).
    mLinks.sleep(kFrameFailurePause);
    return nullptr;
}

void LumivoReceiver::closeConnections() {
    std::shared_ptr<ipc::Proxy> proxy;
    {
        std::lock_guard lock(mLock);
        proxy = mFrameServer;
    }
    if (proxy) {
        try {
            proxy->call(LVFrameProtocol::kClientStoppedNotification,
                        {LVFrameProtocol::makeClientStoppedRecord(mPID, foundation::Value(mBundleIdentifier), false)});
        } catch (...) {
            // The agent may be gone; its client table goes with it.
        }
    }
    closeConn();
}

void LumivoReceiver::closeConn() {
    std::shared_ptr<ipc::Connection> connection;
    std::shared_ptr<ipc::Proxy> proxy;
    std::unique_ptr<FrameClient> client;
    {
        std::lock_guard lock(mLock);
        connection = std::exchange(mFrameConnection, nullptr);
        proxy = std::exchange(mFrameServer, nullptr);
        client = std::move(mClient);
        mConnectionKey.store(nullptr);
    }
    // Outside the lock: letting the last reference to a connection go waits
    // for its serving thread, which may be waiting for the lock with a died
    // notice.
    try {
        if (connection) connection->invalidate();
        if (client) client->stop();
    } catch (...) {
        // Closing goes on: the client is forgotten all the same.
    }
}

void LumivoReceiver::connectionDidDie(const foundation::Notification& notice) {
    // Other connections of the process (a fresh one being given up, the
    // frame client's) are told apart without the lock.
    if (notice.object == nullptr || notice.object != mConnectionKey.load()) return;
    std::shared_ptr<ipc::Connection> connection;
    {
        std::lock_guard lock(mLock);
        if (notice.object != mFrameConnection.get()) return;
        connection = std::exchange(mFrameConnection, nullptr);
    }
    closeConnections();
}

void LumivoReceiver::setFrameListener(const void* owner, std::function<void()> listener) {
    std::lock_guard lock(mListenerLock);
    mListenerOwner = owner;
    mFrameListener = std::move(listener);
}

void LumivoReceiver::clearFrameListener(const void* owner) {
    std::function<void()> gone;  // destroyed outside the lock
    std::lock_guard lock(mListenerLock);
    if (mListenerOwner != owner) return;
    mListenerOwner = nullptr;
    gone = std::move(mFrameListener);
    mFrameListener = nullptr;
}

void LumivoReceiver::frameAnnounced() {
    // Called under the lock, so that clearing waits for a call under way.
    std::lock_guard lock(mListenerLock);
    if (mFrameListener) mFrameListener();
}

std::shared_ptr<ipc::Connection> LumivoReceiver::connection() const {
    std::lock_guard lock(mLock);
    return mFrameConnection;
}

bool LumivoReceiver::hasFrameClient() const {
    std::lock_guard lock(mLock);
    return mClient != nullptr;
}
