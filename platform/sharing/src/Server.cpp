// The frame-sharing server: read-back into shared surfaces, and the
// information channel with its clients.
#include "sharing/Server.h"

#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "foundation/Bundle.h"
#include "foundation/SystemLog.h"
#include "gl/Objects.h"
#include "sharing/MessagePort.h"
#include "sharing/MessagingTransport.h"
#include "sharing/ServerDescription.h"
#include "sharing/SharedSurface.h"

namespace sharing {
namespace {

using namespace std::chrono_literals;

constexpr int kRowAlignment = 64;
constexpr int kBytesPerPixel = 4;
// A read-back issued a frame ago is normally long finished; this only keeps
// a wedged GPU from holding the render thread for ever.
constexpr auto kReadBackWait = 2s;
// Messages in a row that must reach a client whose queue was full before it
// counts as keeping up again.
constexpr int kSendsToCatchUp = 4;

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string randomIdentity() {
    std::uint8_t bytes[16] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        auto now = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        std::memcpy(bytes, &now, sizeof now);
    }
    std::string text = "sharing.server.";
    for (std::uint8_t b : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

std::string applicationName() {
    const auto& bundle = foundation::Bundle::main();
    if (const std::string* name = bundle.objectForInfoKey("CFBundleName").getString(); name && !name->empty())
        return *name;
    return bundle.executableName();
}

}  // namespace

struct Server::Impl {
    // One read-back in flight.
    struct Slot {
        gl::Buffer buffer;
        std::size_t capacity = 0;
        gl::Fence done;
        bool pending = false;
        int width = 0;
        int height = 0;
        int bytesPerRow = 0;
        Flip flip = Flip::None;
    };

    // How a client's messages came, and so how it is answered.
    enum class Via { MessagePort, Port };

    struct Client {
        bool info = false;
        bool frame = false;
        Via via = Via::MessagePort;
        // Message-port clients: the sender to the client's receiver, and the
        // watch that sees that receiver go.
        std::unique_ptr<MessageSender> sender;
        std::unique_ptr<foundation::FdSource> hangUp;
        // While its queue is full its messages are skipped (missed counts
        // them). The stall ends once kSendsToCatchUp messages in a row got
        // through, so a client on the edge of keeping up, whose sends fail
        // and pass in turn, is one line in the log and not two per frame.
        std::uint64_t missed = 0;
        int through = 0;
        // A surface change it missed while stalled: it is told the surface
        // in use before its next message, or it would go on reading the old
        // one until the size changes again.
        bool surfaceMissed = false;
    };

    std::string name;
    std::string uuid;
    foundation::Value description;
    ServerDirectory& directory;
    gl::GLContext& renderer;  // the context the server was made with
    std::unique_ptr<gl::GLContext> context;

    // Render thread, under the server context's lock. Declared after the
    // context: the GL objects go first. The read framebuffer belongs to the
    // context that reads (usually the renderer's); buffers and fences are
    // shared by both.
    gl::Framebuffer readFramebuffer;
    Slot slots[2];
    int next = 0;
    std::unique_ptr<SharedSurface> surface;

    // Read anywhere.
    std::atomic<std::uint32_t> surfaceId{0};
    std::atomic<int> clientCount{0};
    std::atomic<int> frameClientCount{0};
    int port = 0;

    // The messaging thread and what lives on it (~Server empties these on
    // that thread; the thread, declared last, is the first member to go).
    std::map<std::string, Client> clients;  // messaging thread only
    std::unique_ptr<MessageReceiver> receiver;
    std::unique_ptr<PortTransportReceiver> portReceiver;  // its handlers post to the messaging thread
    ipc::DistributedObservation announceRequests;
    foundation::LoopThread thread{"sharing-srv"};

    Impl(std::string n, std::string u, gl::GLContext& r, ServerDirectory& d)
        : name(std::move(n)), uuid(std::move(u)), directory(d), renderer(r) {}

    // Ends the messaging: no more messages in, every client retired. Before
    // the members go (the thread first of them).
    void shutDown();

    // Messaging thread.
    void handleMessage(const foundation::Value& payload, std::uint32_t type, Via via);
    Client* recordClient(const std::string& clientId, Via via);
    void forgetClient(const std::string& clientId, const char* why);
    void sendTo(const std::string& clientId, std::uint32_t type, const foundation::Value& payload = {});
    // Sends one message to a message-port client and keeps its stall
    // bookkeeping; a client whose receiver went is forgotten (client dangles).
    SendStatus deliver(const std::string& clientId, Client& client, std::uint32_t type,
                       const foundation::Value& payload);
    void countClients();
    void announceSurface(std::uint32_t id);
    void announceFrame();

    // Render thread.
    foundation::Result<void> completeFrame(Slot& slot);
};

// ---------------------------------------------------------------- messaging

void Server::Impl::countClients() {
    int frames = 0;
    for (const auto& [id, c] : clients) frames += c.frame ? 1 : 0;
    clientCount.store(int(clients.size()), std::memory_order_release);
    frameClientCount.store(frames, std::memory_order_release);
}

Server::Impl::Client* Server::Impl::recordClient(const std::string& clientId, Via via) {
    auto found = clients.find(clientId);
    if (found != clients.end()) return &found->second;
    if (via == Via::Port) {
        // Answered through the way back it registered; its connection's end
        // tells when it goes.
        Client client;
        client.via = Via::Port;
        return &clients.emplace(clientId, std::move(client)).first->second;
    }
    auto sender = MessageSender::connect(clientId);
    if (!sender) {
        foundation::systemLog("frame-sharing server " + uuid + ": cannot answer client " + clientId + ": " +
                              sender.message());
        return nullptr;
    }
    Client client;
    client.sender = std::move(sender.value());
    // A receiver never writes to its senders: the socket turns readable only
    // when the client's receiver has gone.
    client.hangUp = thread.loop().addFdSource(client.sender->fd(), EPOLLIN, [this, clientId](std::uint32_t) {
        forgetClient(clientId, "went away");
    });
    return &clients.emplace(clientId, std::move(client)).first->second;
}

void Server::Impl::forgetClient(const std::string& clientId, const char* why) {
    if (clients.erase(clientId) == 0) return;
    foundation::systemLog("frame-sharing server " + uuid + ": client " + clientId + " " + why);
    countClients();
}

void Server::Impl::sendTo(const std::string& clientId, std::uint32_t type, const foundation::Value& payload) {
    auto found = clients.find(clientId);
    if (found == clients.end()) return;
    if (found->second.via == Via::Port) {
        // A client without a way back gets nothing; one that has gone is
        // forgotten when its connection's end is reported.
        if (portReceiver) portReceiver->send(payload, type, clientId);
        return;
    }
    Client& client = found->second;
    if (client.surfaceMissed && type != kSurfaceIdMessage) {
        const std::uint32_t current = surfaceId.load(std::memory_order_acquire);
        if (current != 0) {
            const SendStatus resent = deliver(clientId, client, kSurfaceIdMessage, current);
            if (resent == SendStatus::ReceiverGone) return;  // forgotten
            if (resent != SendStatus::Sent) {
                // Still stalled: this message is skipped too.
                ++client.missed;
                return;
            }
        }
        client.surfaceMissed = false;
    }
    (void)deliver(clientId, client, type, payload);
}

SendStatus Server::Impl::deliver(const std::string& clientId, Client& client, std::uint32_t type,
                                 const foundation::Value& payload) {
    auto sent = client.sender->send(type, payload);
    switch (sent.status()) {
        case SendStatus::Sent:
            if (type == kSurfaceIdMessage) client.surfaceMissed = false;
            if (client.missed > 0 && ++client.through == kSendsToCatchUp) {
                foundation::systemLog("frame-sharing server " + uuid + ": client " + clientId +
                                      " keeps up again after missing " + std::to_string(client.missed) +
                                      " messages");
                client.missed = 0;
                client.through = 0;
            }
            break;
        case SendStatus::QueueFull:
            // A host that stalls for a moment misses this message only;
            // later frames reach it once it reads again.
            if (client.missed++ == 0)
                foundation::systemLog("frame-sharing server " + uuid + ": " + sent.message() +
                                      "; its messages are skipped until it reads again");
            client.through = 0;
            if (type == kSurfaceIdMessage) client.surfaceMissed = true;
            break;
        case SendStatus::ReceiverGone:
            foundation::systemLog("frame-sharing server " + uuid + ": " + sent.message());
            forgetClient(clientId, "went away");
            break;
        case SendStatus::Failed:
            foundation::systemLog("frame-sharing server " + uuid + ": " + sent.message());
            break;
    }
    return sent.status();
}

void Server::Impl::handleMessage(const foundation::Value& payload, std::uint32_t type, Via via) {
    const std::string* clientId = payload.getString();
    if (!clientId || !isValidPortName(*clientId)) {
        foundation::systemLog("frame-sharing server " + uuid + ": ignored message " + std::to_string(type) +
                              " without a valid client identity");
        return;
    }
    switch (type) {
        case kAddInfoClient: {
            Client* client = recordClient(*clientId, via);
            if (!client) return;
            client->info = true;
            countClients();
            sendTo(*clientId, kServerNameMessage, name);
            if (std::uint32_t id = surfaceId.load(std::memory_order_acquire)) sendTo(*clientId, kSurfaceIdMessage, id);
            break;
        }
        case kAddFrameClient: {
            Client* client = recordClient(*clientId, via);
            if (!client) return;
            client->frame = true;
            countClients();
            break;
        }
        case kRemoveInfoClient:
        case kRemoveFrameClient: {
            auto found = clients.find(*clientId);
            if (found == clients.end()) return;
            (type == kRemoveInfoClient ? found->second.info : found->second.frame) = false;
            if (!found->second.info && !found->second.frame) {
                clients.erase(found);
            }
            countClients();
            break;
        }
        default:
            foundation::systemLog("frame-sharing server " + uuid + ": ignored unknown message " +
                                  std::to_string(type) + " from " + *clientId);
            break;
    }
}

void Server::Impl::announceSurface(std::uint32_t id) {
    std::vector<std::string> targets;
    for (const auto& [clientId, c] : clients)
        if (c.info) targets.push_back(clientId);
    for (const auto& clientId : targets) sendTo(clientId, kSurfaceIdMessage, id);
}

void Server::Impl::announceFrame() {
    std::vector<std::string> targets;
    for (const auto& [clientId, c] : clients)
        if (c.frame) targets.push_back(clientId);
    for (const auto& clientId : targets) sendTo(clientId, kNewFrameMessage);
}

// ---------------------------------------------------------------- life

foundation::Result<std::unique_ptr<Server>> Server::create(std::string name, gl::GLContext& context,
                                                           const foundation::Value& options,
                                                           ServerDirectory& directory, MessagingTransport* transport) {
    std::string uuid;
    const foundation::Value& given = options["uuid"];
    if (given.isNull()) {
        uuid = randomIdentity();
    } else if (const std::string* text = given.getString(); text && isValidPortName(*text)) {
        uuid = *text;
    } else {
        return foundation::Error{"cannot create frame-sharing server \"" + name +
                                 "\": its \"uuid\" option is not a valid identity ([A-Za-z0-9._-], 1 to 64 "
                                 "characters)"};
    }
    std::string appName = applicationName();
    if (const foundation::Value& app = options["appName"]; !app.isNull()) {
        const std::string* text = app.getString();
        if (!text || text->empty())
            return foundation::Error{"cannot create frame-sharing server \"" + name +
                                     "\": its \"appName\" option is not a non-empty string"};
        appName = *text;
    }
    const std::string what = "cannot create frame-sharing server " + uuid;

    auto impl = std::make_unique<Impl>(std::move(name), uuid, context, directory);
    auto own = gl::GLContext::create(&context);
    if (!own) return foundation::Error{what + ": " + own.message()};
    impl->context = std::move(own.value());

    foundation::Dictionary surfaceType{{SluiceSurfaceType, SluiceSurfaceTypeIOSurface}};
    impl->description = foundation::Dictionary{
        {SluiceServerDescriptionAppNameKey, appName},
        {SluiceServerDescriptionDictionaryVersionKey, kServerDescriptionVersion},
        {SluiceServerDescriptionNameKey, impl->name},
        {SluiceServerDescriptionSurfacesKey, foundation::Array{surfaceType}},
        {SluiceServerDescriptionUUIDKey, impl->uuid},
    };

    Impl* raw = impl.get();
    foundation::Result<void> listening;
    raw->thread.loop().postAndWait([&] {
        auto receiver = MessageReceiver::create(raw->uuid, raw->thread.loop(),
                                                [raw](const foundation::Value& payload, std::uint32_t type) {
                                                    raw->handleMessage(payload, type, Impl::Via::MessagePort);
                                                });
        if (!receiver) {
            listening = receiver.error();
            return;
        }
        raw->receiver = std::move(receiver.value());
    });
    if (!listening) return foundation::Error{what + ": " + listening.message()};

    if (transport) {
        auto port = transport->makeReceiver(
            raw->uuid,
            [raw](const foundation::Value& payload, std::uint32_t type) {
                raw->thread.loop().post([raw, payload, type] { raw->handleMessage(payload, type, Impl::Via::Port); });
            },
            [raw](const std::string& clientId) {
                raw->thread.loop().post([raw, clientId] { raw->forgetClient(clientId, "went away"); });
            });
        if (!port) {
            raw->shutDown();
            return foundation::Error{what + ": its port transport cannot listen"};
        }
        raw->portReceiver = std::move(port);
        raw->port = raw->portReceiver->connPort();
    }

    raw->announceRequests = directory.observeAnnounceRequests([raw] { raw->directory.announce(raw->description); });
    directory.announce(raw->description);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

void Server::Impl::shutDown() {
    announceRequests.reset();
    thread.loop().postAndWait([this] {
        receiver.reset();
        std::vector<std::string> all;
        for (const auto& entry : clients) all.push_back(entry.first);
        for (const auto& clientId : all) sendTo(clientId, kRetireMessage);
        clients.clear();
        countClients();
    });
    // No port messages after this; drop whatever came in meanwhile.
    if (portReceiver) portReceiver->invalidate();
    portReceiver.reset();
    thread.loop().postAndWait([this] {
        clients.clear();
        countClients();
    });
}

Server::~Server() {
    Impl& d = *mImpl;
    d.shutDown();
    d.directory.retire(d.description);

    // Same lock order as publishing: the renderer's context, then ours. The
    // read framebuffer may belong to the renderer's context, and deleting it
    // takes that context's lock.
    std::lock_guard rendererLock(d.renderer);
    gl::ContextScope scope(*d.context);
    if (!scope.ok()) foundation::systemLog("frame-sharing server " + d.uuid + ": " + scope.error());
    d.readFramebuffer.reset();
    for (auto& slot : d.slots) {
        slot.done.reset();
        slot.buffer.reset();
    }
}

const std::string& Server::name() const { return mImpl->name; }
const std::string& Server::uuid() const { return mImpl->uuid; }
const foundation::Value& Server::serverDescription() const { return mImpl->description; }
bool Server::hasClients() const { return mImpl->clientCount.load(std::memory_order_acquire) > 0; }
gl::GLContext& Server::context() { return *mImpl->context; }
int Server::portConnectionPort() const { return mImpl->port; }
std::uint32_t Server::surfaceId() const { return mImpl->surfaceId.load(std::memory_order_acquire); }

// ---------------------------------------------------------------- publishing

foundation::Result<void> Server::publishFrameTexture(GLuint textureName, GLenum target, PixelRect region,
                                                     PixelSize dimensions, Flip flip) {
    Impl& d = *mImpl;
    const std::string what = "cannot publish texture " + std::to_string(textureName);
    if (textureName == 0) return foundation::Error{what + ": no texture"};
    if (target != GL_TEXTURE_RECTANGLE && target != GL_TEXTURE_2D)
        return foundation::Error{what + ": target " + hex(target) + " is not a rectangle or 2D texture"};
    if (region.width <= 0 || region.height <= 0 || region.x < 0 || region.y < 0 ||
        region.width > int(kMaxSurfaceSide) || region.height > int(kMaxSurfaceSide) ||
        std::int64_t(region.x) + region.width > dimensions.width ||
        std::int64_t(region.y) + region.height > dimensions.height) {
        return foundation::Error{what + ": region (" + std::to_string(region.x) + ", " + std::to_string(region.y) +
                                 ") " + std::to_string(region.width) + "x" + std::to_string(region.height) +
                                 " is empty or outside its " + std::to_string(dimensions.width) + "x" +
                                 std::to_string(dimensions.height) + " texture"};
    }

    // Where to read. In the renderer's context (the one the server was made
    // with) the read-back queues behind the drawing in command order, with
    // no wait. GL shows another context's drawing only once it has
    // completed, so from any other context the drawing is finished first and
    // read in the server's own context; with no current context the caller
    // has finished it.
    gl::GLContext* current = gl::GLContext::current();
    gl::GLContext& reader = current == &d.renderer ? d.renderer : *d.context;
    if (current && &reader != current) {
        auto drawn = gl::Fence::insert(*current);
        if (!drawn.clientWait(kReadBackWait)) return foundation::Error{what + ": its drawing did not finish"};
    }
    gl::ContextScope scope(reader);
    if (!scope.ok()) return foundation::Error{what + ": " + scope.error()};
    // Lock order: the renderer's context (held by the scope), then the server's.
    std::lock_guard serverLock(*d.context);
    while (glGetError() != GL_NO_ERROR) {
    }

    // Framebuffers belong to one context: one for the context that reads.
    if (d.readFramebuffer.context() != &reader) {
        d.readFramebuffer.reset();
        d.readFramebuffer = gl::Framebuffer::generate(reader);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, d.readFramebuffer.name());
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, textureName, 0);
    const GLenum status = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, 0, 0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return foundation::Error{what + ": it cannot be read (framebuffer status " + hex(status) + ")"};
    }
    glReadBuffer(GL_COLOR_ATTACHMENT0);

    Impl::Slot& slot = d.slots[d.next];
    const int bytesPerRow = (region.width * kBytesPerPixel + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const std::size_t size = std::size_t(bytesPerRow) * region.height;
    if (!slot.buffer) slot.buffer = gl::Buffer::generate(reader);  // buffers are shared: any context may use it
    glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer.name());
    if (slot.capacity != size) {
        glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_READ);
        slot.capacity = size;
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, bytesPerRow / kBytesPerPixel);
    glReadPixels(region.x, region.y, region.width, region.height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, nullptr);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Let go of the texture: the renderer may delete or rebuild it.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    if (GLenum error = glGetError(); error != GL_NO_ERROR) {
        slot.capacity = 0;  // define it again next time
        return foundation::Error{what + ": read-back failed with GL error " + hex(error)};
    }
    slot.done = gl::Fence::insert(reader);
    slot.pending = true;
    slot.width = region.width;
    slot.height = region.height;
    slot.bytesPerRow = bytesPerRow;
    slot.flip = flip;

    Impl::Slot& previous = d.slots[d.next ^ 1];
    d.next ^= 1;
    auto completed = d.completeFrame(previous);
    // Where the read-back has already finished (a software renderer does it
    // inside glReadPixels), this frame goes out now instead of one publish
    // later; elsewhere the next publish completes it without a wait here.
    if (completed && slot.done.clientWait(std::chrono::nanoseconds(0))) completed = d.completeFrame(slot);
    return completed;
}

foundation::Result<void> Server::Impl::completeFrame(Slot& slot) {
    if (!slot.pending) return {};
    slot.pending = false;
    if (!slot.done.clientWait(kReadBackWait))
        return foundation::Error{"frame-sharing server " + uuid + ": a read-back did not finish; frame dropped"};
    slot.done.reset();

    bool newSurface = false;
    if (!surface || int(surface->width()) != slot.width || int(surface->height()) != slot.height) {
        auto made = SharedSurface::create(std::uint32_t(slot.width), std::uint32_t(slot.height));
        if (!made) return foundation::Error{"frame-sharing server " + uuid + ": " + made.message()};
        surface = std::move(made.value());
        newSurface = true;
    }

    glBindBuffer(GL_PIXEL_PACK_BUFFER, slot.buffer.name());
    const auto* source = static_cast<const std::uint8_t*>(
        glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(slot.capacity), GL_MAP_READ_BIT));
    if (!source) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        return foundation::Error{"frame-sharing server " + uuid + ": cannot map a read-back buffer (GL error " +
                                 hex(glGetError()) + ")"};
    }
    {
        auto write = surface->beginWrite();
        std::uint8_t* target = write.pixels().data();
        const std::size_t targetStride = surface->bytesPerRow();
        const std::size_t rowBytes = std::size_t(slot.width) * kBytesPerPixel;
        if (slot.flip == Flip::None && targetStride == std::size_t(slot.bytesPerRow)) {
            std::memcpy(target, source, targetStride * (slot.height - 1) + rowBytes);
        } else {
            for (int row = 0; row < slot.height; ++row) {
                const int to = slot.flip == Flip::Vertical ? slot.height - 1 - row : row;
                std::memcpy(target + std::size_t(to) * targetStride, source + std::size_t(row) * slot.bytesPerRow,
                            rowBytes);
            }
        }
    }
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

    const std::uint32_t id = surface->id();
    surfaceId.store(id, std::memory_order_release);
    if (newSurface) thread.loop().post([this, id] { announceSurface(id); });
    if (frameClientCount.load(std::memory_order_acquire) > 0) thread.loop().post([this] { announceFrame(); });
    return {};
}

}  // namespace sharing
