// The frame-sharing client: a connection manager per server identity with
// its information channel (message ports or the port transport), the
// frame channel of clients with a new-frame handler, the surface lookup and
// the frame count.
#include "sharing/Client.h"

#include <sys/epoll.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "foundation/Format.h"
#include "foundation/RunLoop.h"
#include "foundation/SystemLog.h"
#include "sharing/MessagePort.h"
#include "sharing/MessagingTransport.h"
#include "sharing/ServerDescription.h"

namespace sharing {
namespace {

// How long a message-port client keeps trying to reach a server that is
// not there yet: 50 tries 100 ms apart.
constexpr int kSenderTries = 50;
constexpr auto kSenderRetryInterval = std::chrono::milliseconds(100);

// The start of every client identity; a fresh UUID follows.
constexpr const char* kClientIdentityPrefix = "sharing.client";

std::string newClientIdentity() {
    std::uint8_t b[16] = {};
    if (::getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
        const auto now = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(b, &now, sizeof now);
    }
    b[6] = std::uint8_t((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = std::uint8_t((b[8] & 0x3f) | 0x80);  // variant 1
    char text[64];
    std::snprintf(text, sizeof text, "%s.%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  kClientIdentityPrefix, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11],
                  b[12], b[13], b[14], b[15]);
    return text;
}

bool describesSharedSurfaces(const foundation::Value& description) {
    const foundation::Array* surfaces = description[SluiceServerDescriptionSurfacesKey].getArray();
    if (!surfaces) return false;
    for (const foundation::Value& surface : *surfaces)
        if (const std::string* type = surface[SluiceSurfaceType].getString(); type && *type == SluiceSurfaceTypeIOSurface)
            return true;
    return false;
}

}  // namespace

// Where both kinds of channel deliver the server's messages. The manager
// detaches it before it goes, which waits for a delivery under way.
struct MessageSink {
    std::mutex lock;
    ClientConnectionManager* target = nullptr;  // guarded by lock

    void deliver(const foundation::Value& payload, std::uint32_t type);
    void channelBroke();
    void detach() {
        std::lock_guard guard(lock);
        target = nullptr;
    }
};

// One per server identity in the process, shared by its clients.
class ClientConnectionManager {
public:
    // The manager a new information client of the description's identity
    // joins (counted already, so the manager cannot retire meanwhile): the
    // live one while it is open to clients, or a new one; first tells
    // whether this client is its first and opens the channel. Null when
    // the description lists no shared surface or names no valid identity.
    struct Joined {
        std::shared_ptr<ClientConnectionManager> manager;
        bool first = false;
    };
    static Joined joinForDescription(const foundation::Value& description, MessagingTransport* transport);

    ClientConnectionManager(std::string serverIdentity, foundation::Value description, MessagingTransport* transport);
    ~ClientConnectionManager();

    // Information channel: the first client (as joinForDescription counted
    // it) opens it, the last closes it.
    void addInfoClient();
    void addPortInfoClient();
    // Message ports: reach the server, again every kSenderRetryInterval
    // while it is not there yet (manager's thread).
    void trySender(int triesLeft);
    void removeInfoClient();
    // Frame channel: the first frame client sends message 1, the last
    // message 3; removal waits for a handler call under way (unless made
    // from the frame thread itself).
    void addFrameClient(Client* client);
    void removeFrameClient(Client* client);
    bool usesPortTransport() const { return mMessageProt == SluiceMessagingProtocolPortMessage_v1; }

    std::uint32_t frameID();
    std::shared_ptr<ClientImage> newFrameNoContext();
    foundation::Value serverDescription() const;
    bool isValid() const;
    // The channel has ended or the last client has left: no frames come
    // through this manager again.
    bool isRetired() const;

    // Server messages (any thread the channel delivers on).
    void handleMessage(const foundation::Value& payload, std::uint32_t type);
    // The channel ends: messages 3, a broken link, a sender that cannot reach.
    void endConnectionHavingLock(bool held);

private:
    // The resources of an open channel, let go on the manager's thread.
    struct Channel {
        std::unique_ptr<MessageReceiver> receiver;
        std::unique_ptr<MessageSender> sender;
        // Port transport: the sender, whose way back brings the server's messages.
        std::unique_ptr<PortTransportSender> portSender;
        // Message ports: the sender's socket turns readable when the
        // server's receiver has gone (a server never writes to it). Last:
        // it goes before the sender's socket closes.
        std::unique_ptr<foundation::FdSource> hangUp;
    };
    void letGo(Channel channel);
    // Sends message 1 or 3 when the frame channel's state differs from
    // whether frame clients exist; nothing while the channel is not up yet
    // (manager's thread).
    void updateFrameChannel();
    // Message 1 from the server: each frame client's handler, on the frame
    // thread.
    void publishNewFrame();
    std::shared_ptr<const SurfaceView> surfaceHavingLock();

    const std::string mServerIdentity;
    const std::string mMyUUID;
    const std::string mMessageProt;
    MessagingTransport* const mTransport;  // of the port transport; may be null
    const std::shared_ptr<MessageSink> mSink = std::make_shared<MessageSink>();

    mutable std::mutex mLock;
    foundation::Value mServerDescription;       // guarded by mLock
    bool mActive = false;                       // guarded by mLock
    // Set once the channel has ended or the last client has left: its
    // server may be gone, or a new one listen under the same identity, so
    // a new client gets a new manager.
    bool mRetired = false;                      // guarded by mLock
    int mInfoClientCount = 0;                   // guarded by mLock
    Channel mChannel;                           // guarded by mLock
    std::uint32_t mSurfaceID = 0;               // guarded by mLock
    std::shared_ptr<const SurfaceView> mSurface;  // guarded by mLock
    std::uint32_t mLastSeed = 0;                // guarded by mLock
    std::uint32_t mFrameID = 0;                 // guarded by mLock
    std::uint32_t mFailedLookupID = 0;          // guarded by mLock: logged once per id
    std::shared_ptr<ClientImage> mImageNoContext;  // guarded by mLock
    foundation::TimerRef mSenderRetry;          // guarded by mLock
    // The frame thread: made for the first frame client, kept until the end.
    std::unique_ptr<foundation::LoopThread> mFrameQueue;  // guarded by mLock

    std::atomic<int> mHandlerCount{0};
    bool mFrameChannelOpen = false;             // manager's thread only: message 1 went out
    // The frame clients, touched on the frame thread only; announcements
    // still queued there hold it, not the manager.
    struct FrameClients {
        std::vector<Client*> clients;
    };
    const std::shared_ptr<FrameClients> mFrameClients = std::make_shared<FrameClients>();

    // Declared last: it goes first, after the destructor has emptied it.
    foundation::LoopThread mThread{"sharing-cli"};
};

void MessageSink::deliver(const foundation::Value& payload, std::uint32_t type) {
    std::lock_guard guard(lock);
    if (target) target->handleMessage(payload, type);
}

void MessageSink::channelBroke() {
    std::lock_guard guard(lock);
    if (target) target->endConnectionHavingLock(false);
}

// ---------------------------------------------------------------- the manager

namespace {

std::mutex gManagersLock;
// Server identity -> its manager while one lives.
std::map<std::string, std::weak_ptr<ClientConnectionManager>>& managers() {
    static auto* table = new std::map<std::string, std::weak_ptr<ClientConnectionManager>>();
    return *table;
}

}  // namespace

ClientConnectionManager::Joined ClientConnectionManager::joinForDescription(const foundation::Value& description,
                                                                            MessagingTransport* transport) {
    const std::string* identity = description[SluiceServerDescriptionUUIDKey].getString();
    if (!identity || !isValidPortName(*identity)) {
        foundation::systemLog("frame-sharing client: the server description names no valid identity");
        return {};
    }
    if (!describesSharedSurfaces(description)) {
        foundation::systemLog("frame-sharing client: server " + *identity + " offers no shared surface");
        return {};
    }
    // Declared before the lock: should the retired manager's last client
    // let go meanwhile, it ends here after the lock, whose map its
    // destructor updates.
    std::shared_ptr<ClientConnectionManager> live;
    std::lock_guard guard(gManagersLock);
    auto& slot = managers()[*identity];
    if ((live = slot.lock())) {
        std::lock_guard managerGuard(live->mLock);
        if (!live->mRetired) return {live, ++live->mInfoClientCount == 1};
    }
    // A retired manager still going away is left to its last clients; the
    // entry names the new one (the old one's destructor then leaves it).
    auto made = std::make_shared<ClientConnectionManager>(*identity, description, transport);
    made->mInfoClientCount = 1;
    slot = made;
    return {made, true};
}

ClientConnectionManager::ClientConnectionManager(std::string serverIdentity, foundation::Value description,
                                                 MessagingTransport* transport)
    : mServerIdentity(std::move(serverIdentity)),
      mMyUUID(newClientIdentity()),
      mMessageProt(description[SluiceServerDescriptionMessagingProtocol].isNull()
                       ? SluiceMessagingProtocolCFMessage_v1
                       : SluiceMessagingProtocolPortMessage_v1),
      mTransport(transport),
      mServerDescription(std::move(description)) {
    std::lock_guard guard(mSink->lock);
    mSink->target = this;
}

ClientConnectionManager::~ClientConnectionManager() {
    mSink->detach();
    // Its clients have all left; the frame thread holds at most
    // announcements for nobody. The last client may have been stopped by a
    // handler, on the frame thread itself: that thread is then ended from
    // another one, once the handler has returned.
    std::unique_ptr<foundation::LoopThread> frames;
    {
        std::lock_guard guard(mLock);
        frames = std::move(mFrameQueue);
    }
    if (frames && frames->loop().isCurrent())
        std::thread([frames = std::move(frames)]() mutable { frames.reset(); }).detach();
    frames.reset();
    Channel channel;
    std::shared_ptr<const SurfaceView> surface;
    {
        std::lock_guard guard(mLock);
        channel = std::move(mChannel);
        surface = std::move(mSurface);
        mImageNoContext.reset();
    }
    mThread.loop().postAndWait([&] {
        Channel gone = std::move(channel);
        std::lock_guard guard(mLock);
        mActive = false;
        if (mSenderRetry) mSenderRetry->invalidate();
        mSenderRetry.reset();
    });
    std::lock_guard guard(gManagersLock);
    auto found = managers().find(mServerIdentity);
    if (found != managers().end() && found->second.expired()) managers().erase(found);
}

void ClientConnectionManager::letGo(Channel channel) {
    if (!channel.receiver && !channel.sender && !channel.portSender && !channel.hangUp) return;
    // Never from inside a delivery: a receiver goes on its own thread after
    // its handler returned, and a connection is let go while no delivery
    // waits for the sink.
    auto held = std::make_shared<Channel>(std::move(channel));
    mThread.loop().post([held] {
        held->hangUp.reset();
        held->receiver.reset();
        held->portSender.reset();
    });
}

void ClientConnectionManager::addInfoClient() {
    std::unique_ptr<MessageReceiver> receiver;
    std::string failure;
    std::shared_ptr<MessageSink> sink = mSink;
    mThread.loop().postAndWait([&] {
        auto made = MessageReceiver::create(mMyUUID, mThread.loop(), [sink](const foundation::Value& payload,
                                                                            std::uint32_t type) {
            sink->deliver(payload, type);
        });
        if (made)
            receiver = std::move(made.value());
        else
            failure = made.message();
    });
    if (!receiver) {
        foundation::systemLog("frame-sharing client of " + mServerIdentity + ": " + failure);
        std::lock_guard guard(mLock);
        mRetired = true;
        return;
    }
    {
        std::lock_guard guard(mLock);
        mActive = true;
        mChannel.receiver = std::move(receiver);
    }
    // A server is often still starting when its first client comes (the
    // agent makes its frame-sharing server when the first host pings), so
    // reaching it is tried again for a while before the channel ends.
    mThread.loop().post([this] { trySender(kSenderTries); });
}

void ClientConnectionManager::trySender(int triesLeft) {
    {
        std::lock_guard guard(mLock);
        mSenderRetry.reset();
        if (!mActive || mChannel.sender) return;
    }
    auto sender = MessageSender::connect(mServerIdentity);
    if (!sender) {
        if (triesLeft > 1) {
            std::lock_guard guard(mLock);
            if (mActive)
                mSenderRetry = mThread.loop().addTimer(kSenderRetryInterval, foundation::TimerRepeat::Once,
                                                       [this, triesLeft](foundation::Timer&) { trySender(triesLeft - 1); });
            return;
        }
        foundation::systemLog("frame-sharing client of " + mServerIdentity + ": " + sender.message());
        endConnectionHavingLock(false);
        return;
    }
    if (auto sent = (*sender)->send(kAddInfoClient, mMyUUID); !sent) {
        foundation::systemLog("frame-sharing client of " + mServerIdentity + ": " + sent.message());
        endConnectionHavingLock(false);
        return;
    }
    {
        std::lock_guard guard(mLock);
        if (!mActive) return;
        std::weak_ptr<MessageSink> sink = mSink;
        mChannel.hangUp = mThread.loop().addFdSource(
            (*sender)->fd(), EPOLLIN, [sink, identity = mServerIdentity](std::uint32_t) {
                foundation::systemLog("frame-sharing client of " + identity + ": the server has gone");
                if (auto s = sink.lock()) s->channelBroke();
            });
        mChannel.sender = std::move(sender.value());
    }
    // A frame client that came while the server was not there yet.
    updateFrameChannel();
}

void ClientConnectionManager::addPortInfoClient() {
    {
        std::lock_guard guard(mLock);
        mActive = true;
    }
    if (!mTransport) {
        foundation::systemLog("frame-sharing client of " + mServerIdentity +
                              ": this process has no port transport; the channel ends");
        endConnectionHavingLock(false);
        return;
    }
    std::weak_ptr<MessageSink> sink = mSink;
    std::unique_ptr<PortTransportSender> sender = mTransport->makeSender(mServerIdentity, [sink] {
        if (auto s = sink.lock()) s->channelBroke();
    });
    if (!sender || !sender->isValid()) {
        foundation::systemLog("frame-sharing client: cannot reach server on port " + mServerIdentity);
        if (sender) letGo(Channel{nullptr, nullptr, std::move(sender), nullptr});
        endConnectionHavingLock(false);
        return;
    }
    sender->addCallBackHandler([sink](const foundation::Value& payload, std::uint32_t type) {
        if (auto s = sink.lock()) s->deliver(payload, type);
    });
    sender->setProxyBackUUID(mMyUUID);
    sender->send(mMyUUID, kAddInfoClient);
    {
        std::lock_guard guard(mLock);
        if (!mActive) {
            letGo(Channel{nullptr, nullptr, std::move(sender), nullptr});
            return;
        }
        mChannel.portSender = std::move(sender);
    }
    mThread.loop().post([this] { updateFrameChannel(); });
}

void ClientConnectionManager::addFrameClient(Client* client) {
    foundation::LoopThread* queue;
    {
        std::lock_guard guard(mLock);
        if (!mFrameQueue) mFrameQueue = std::make_unique<foundation::LoopThread>("sharing-frames");
        queue = mFrameQueue.get();
    }
    queue->loop().postAndWait([frames = mFrameClients, client] { frames->clients.push_back(client); });
    if (mHandlerCount.fetch_add(1) == 0) mThread.loop().post([this] { updateFrameChannel(); });
}

void ClientConnectionManager::removeFrameClient(Client* client) {
    foundation::LoopThread* queue;
    {
        std::lock_guard guard(mLock);
        queue = mFrameQueue.get();
    }
    if (!queue) return;
    auto remove = [frames = mFrameClients, client] { std::erase(frames->clients, client); };
    if (queue->loop().isCurrent())
        remove();
    else
        queue->loop().postAndWait(remove);
    // Message 3 goes out before a message 2 that may follow at once.
    if (mHandlerCount.fetch_sub(1) == 1 && isValid()) mThread.loop().postAndWait([this] { updateFrameChannel(); });
}

void ClientConnectionManager::updateFrameChannel() {
    const bool wanted = mHandlerCount.load() > 0;
    if (wanted == mFrameChannelOpen) return;
    MessageSender* sender = nullptr;
    PortTransportSender* portSender = nullptr;
    {
        std::lock_guard guard(mLock);
        if (!mActive) return;
        // Senders are let go on this thread only.
        sender = mChannel.sender.get();
        portSender = mChannel.portSender.get();
    }
    if (!sender && !portSender) return;
    mFrameChannelOpen = wanted;
    const std::uint32_t type = wanted ? kAddFrameClient : kRemoveFrameClient;
    if (portSender) {
        portSender->send(mMyUUID, type);
        return;
    }
    if (auto sent = sender->send(type, mMyUUID); !sent)
        foundation::systemLog("frame-sharing client of " + mServerIdentity + ": " + sent.message());
}

void ClientConnectionManager::publishNewFrame() {
    if (mHandlerCount.load() == 0) return;
    std::lock_guard guard(mLock);
    if (!mFrameQueue) return;
    mFrameQueue->loop().post([frames = mFrameClients] {
        // A handler may stop its own client (or another one) meanwhile.
        const std::vector<Client*> clients = frames->clients;
        for (Client* client : clients)
            if (std::find(frames->clients.begin(), frames->clients.end(), client) != frames->clients.end())
                client->receiveNewFrame();
    });
}

void ClientConnectionManager::removeInfoClient() {
    Channel channel;
    {
        std::lock_guard guard(mLock);
        if (mInfoClientCount > 0) --mInfoClientCount;
        if (mInfoClientCount == 0) mRetired = true;
        if (mInfoClientCount != 0 || !mActive) return;
        channel = std::move(mChannel);
        mActive = false;
        mSurface.reset();
        mImageNoContext.reset();
    }
    if (usesPortTransport()) {
        // Over the channel's own connection, which holds this identity: the
        // server takes it from no other. Delivered, in order after what is
        // queued, before the sender goes.
        if (channel.portSender) {
            channel.portSender->send(mMyUUID, kRemoveInfoClient);
            channel.portSender->flushQueue();
        }
    } else {
        if (!channel.sender) {
            auto sender = MessageSender::connect(mServerIdentity);
            if (sender) channel.sender = std::move(sender.value());
        }
        if (channel.sender) (void)channel.sender->send(kRemoveInfoClient, mMyUUID);
    }
    letGo(std::move(channel));
}

void ClientConnectionManager::endConnectionHavingLock(bool held) {
    Channel channel;
    std::shared_ptr<const SurfaceView> surface;
    std::shared_ptr<ClientImage> image;
    {
        std::unique_lock guard(mLock, std::defer_lock);
        if (!held) guard.lock();
        channel = std::move(mChannel);
        mChannel = Channel{};
        mActive = false;
        mRetired = true;
        surface = std::move(mSurface);
        image = std::move(mImageNoContext);
    }
    letGo(std::move(channel));
}

void ClientConnectionManager::handleMessage(const foundation::Value& payload, std::uint32_t type) {
    switch (type) {
        case kServerNameMessage: {
            if (payload.isNull()) return;
            std::lock_guard guard(mLock);
            if (foundation::Dictionary* d = mServerDescription.getDictionary())
                (*d)[SluiceServerDescriptionNameKey] = payload;
            return;
        }
        case kNewFrameMessage:
            publishNewFrame();
            return;
        case kSurfaceIdMessage: {
            auto id = payload.getInteger();
            if (!id || *id < 0 || *id > 0xffffffff) return;
            std::shared_ptr<const SurfaceView> old;
            std::shared_ptr<ClientImage> oldImage;
            std::lock_guard guard(mLock);
            mSurfaceID = std::uint32_t(*id);
            ++mFrameID;
            old = std::move(mSurface);
            oldImage = std::move(mImageNoContext);
            return;
        }
        case kRetireMessage:
            endConnectionHavingLock(false);
            return;
        default:
            foundation::systemLog("frame-sharing client of " + mServerIdentity + ": ignored unknown message " +
                                  std::to_string(type));
            return;
    }
}

std::shared_ptr<const SurfaceView> ClientConnectionManager::surfaceHavingLock() {
    if (!mSurface && mSurfaceID != 0 && mActive) {
        auto found = SharedSurface::lookup(mSurfaceID);
        if (found) {
            mSurface = std::shared_ptr<const SurfaceView>(std::move(found.value()));
        } else if (mFailedLookupID != mSurfaceID) {
            mFailedLookupID = mSurfaceID;
            foundation::systemLog("frame-sharing client of " + mServerIdentity + ": " + found.message());
        }
    }
    return mSurface;
}

std::uint32_t ClientConnectionManager::frameID() {
    std::lock_guard guard(mLock);
    if (auto surface = surfaceHavingLock()) {
        const std::uint32_t seed = surface->seed();
        if (seed != mLastSeed) {
            ++mFrameID;
            mLastSeed = seed;
        }
    }
    return mFrameID;
}

std::shared_ptr<ClientImage> ClientConnectionManager::newFrameNoContext() {
    std::lock_guard guard(mLock);
    if (mImageNoContext) return mImageNoContext;
    auto surface = surfaceHavingLock();
    if (!surface) return nullptr;
    mImageNoContext = std::make_shared<ClientImage>(std::move(surface));
    return mImageNoContext;
}

foundation::Value ClientConnectionManager::serverDescription() const {
    std::lock_guard guard(mLock);
    return mServerDescription;
}

bool ClientConnectionManager::isValid() const {
    std::lock_guard guard(mLock);
    return mActive;
}

bool ClientConnectionManager::isRetired() const {
    std::lock_guard guard(mLock);
    return mRetired;
}

// ---------------------------------------------------------------- the client

std::unique_ptr<Client> Client::create(const foundation::Value& serverDescription, const foundation::Value&,
                                       NewFrameHandler handler, MessagingTransport* transport) {
    const auto version = serverDescription[SluiceServerDescriptionDictionaryVersionKey].getInteger();
    if (!version || *version != kServerDescriptionVersion) {
        foundation::systemLog("frame-sharing client: the server description is not of version " +
                              std::to_string(kServerDescriptionVersion));
        return nullptr;
    }
    auto [manager, first] = ClientConnectionManager::joinForDescription(serverDescription, transport);
    if (!manager) return nullptr;
    if (first) {
        if (manager->usesPortTransport())
            manager->addPortInfoClient();
        else
            manager->addInfoClient();
    }
    std::unique_ptr<Client> client(new Client(manager, std::move(handler)));
    if (client->mHandler) manager->addFrameClient(client.get());
    return client;
}

Client::Client(std::shared_ptr<ClientConnectionManager> manager, NewFrameHandler handler)
    : mConnectionManager(std::move(manager)), mStatus(1), mHandler(std::move(handler)) {}

Client::~Client() { stop(); }

void Client::stop() {
    std::shared_ptr<ClientConnectionManager> manager;
    {
        std::lock_guard guard(mLock);
        if (mStatus != 1) return;
        manager = std::move(mConnectionManager);
        mStatus = 0;
    }
    // Outside the lock: a handler call under way may be asking this client
    // for its frame.
    if (mHandler) manager->removeFrameClient(this);
    manager->removeInfoClient();
    // The last client's reference ends the manager, outside the lock.
    manager.reset();
}

bool Client::isValid() const {
    std::lock_guard guard(mLock);
    return mConnectionManager != nullptr;
}

bool Client::hasEnded() const {
    std::lock_guard guard(mLock);
    return !mConnectionManager || mConnectionManager->isRetired();
}

bool Client::hasNewFrame() {
    std::lock_guard guard(mLock);
    return mConnectionManager && mConnectionManager->frameID() != mLastFrameID;
}

std::shared_ptr<ClientImage> Client::newFrameImageNoContext() {
    std::lock_guard guard(mLock);
    if (!mConnectionManager) return nullptr;
    mLastFrameID = mConnectionManager->frameID();
    return mConnectionManager->newFrameNoContext();
}

foundation::Value Client::serverDescription() const {
    std::lock_guard guard(mLock);
    return mConnectionManager ? mConnectionManager->serverDescription() : foundation::Value();
}

std::uint32_t Client::frameID() const {
    std::lock_guard guard(mLock);
    return mConnectionManager ? mConnectionManager->frameID() : 0;
}

void Client::receiveNewFrame() {
    if (mHandler) mHandler(*this);
}

}  // namespace sharing
