// libFuzzer target for a frame-sharing client's handling of its server's
// messages: a client of a stand-in server (a message receiver of our own)
// gets each input as one raw packet on its receiver, then a server-name
// message as a marker. The client must come through in one piece: a surface
// id it accepts moves its frame number on, a retirement ends its channel
// (and a new client is made for the next input), and asking it for a frame
// afterwards is always safe.
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/Plist.h"
#include "foundation/RunLoop.h"
#include "foundation/SystemLog.h"
#include "foundation/testing/PrivateRuntimeDir.h"
#include "foundation/testing/Wait.h"
#include "sharing/Client.h"
#include "sharing/MessagePort.h"
#include "sharing/ServerDescription.h"

namespace {

constexpr const char* kServerIdentity = "fuzz.server";

void check(bool ok) {
    if (!ok) std::abort();
}

struct Harness {
    foundation::test::PrivateRuntimeDir runtime;
    foundation::RunLoop loop;
    std::string joined;  // the identity of the last client that said hello
    std::unique_ptr<sharing::MessageReceiver> server;
    std::unique_ptr<sharing::Client> client;
    std::unique_ptr<sharing::MessageSender> toClient;
    std::int64_t marker = 0;

    Harness() {
        foundation::setSystemLogSink([](std::string_view) {});
        auto made = sharing::MessageReceiver::create(kServerIdentity, loop,
                                                     [this](const foundation::Value& payload, std::uint32_t type) {
                                                         const std::string* id = payload.getString();
                                                         if (type == sharing::kAddInfoClient && id) joined = *id;
                                                     });
        check(bool(made));
        server = std::move(made.value());
    }

    void makeClient() {
        toClient.reset();
        joined.clear();
        foundation::Dictionary surface{{sharing::SluiceSurfaceType, sharing::SluiceSurfaceTypeIOSurface}};
        foundation::Value description = foundation::Dictionary{
            {sharing::SluiceServerDescriptionAppNameKey, "fuzz"},
            {sharing::SluiceServerDescriptionDictionaryVersionKey, sharing::kServerDescriptionVersion},
            {sharing::SluiceServerDescriptionNameKey, "fuzz"},
            {sharing::SluiceServerDescriptionSurfacesKey, foundation::Array{surface}},
            {sharing::SluiceServerDescriptionUUIDKey, kServerIdentity},
        };
        client = sharing::Client::create(description);
        check(client != nullptr);
        check(foundation::test::runUntil(loop, [&] { return !joined.empty(); }));
        auto sender = sharing::MessageSender::connect(joined);
        check(bool(sender));
        toClient = std::move(sender.value());
    }

    std::string markerName() const { return "marker-" + std::to_string(marker); }

    // Whether the client's receiver has gone (its channel ended): our
    // sender's socket then turns readable with end-of-file.
    bool channelEnded() const {
        pollfd p{toClient->fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    // Sends the marker and waits until the client has read it, or has ended
    // its channel (a retirement came first). Whether it is still open.
    bool sync() {
        ++marker;
        if (!toClient->send(sharing::kServerNameMessage, markerName())) {
            check(foundation::test::waitUntil([&] { return channelEnded(); }));
            return false;
        }
        check(foundation::test::waitUntil([&] {
            if (channelEnded()) return true;
            const foundation::Value description = client->serverDescription();
            const std::string* name = description[sharing::SluiceServerDescriptionNameKey].getString();
            return name && *name == markerName();
        }));
        return !channelEnded();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty packet reads as the server's end; nothing to decode.
    if (size == 0) return 0;
    // Destroyed at exit, so the client's threads are gone before the leak
    // check runs.
    static Harness h;
    if (!h.client) h.makeClient();

    const std::uint32_t framesBefore = h.client->frameID();
    const ssize_t sent = ::send(h.toClient->fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    check(sent == ssize_t(size));
    const bool active = h.sync();

    // A well-formed surface id in range moves the frame number on.
    sharing::MessageHeader header{};
    if (size >= sizeof header && size <= sharing::kMaxMessageBytes) {
        std::memcpy(&header, data, sizeof header);
        if (active && header.magic == sharing::kMessageMagic && header.type == sharing::kSurfaceIdMessage &&
            size > sizeof header) {
            auto payload = foundation::plist::decode(std::span<const std::uint8_t>(data + sizeof header, size - sizeof header));
            auto id = payload ? payload->getInteger() : std::nullopt;
            if (id && *id >= 0 && *id <= 0xffffffff) check(h.client->frameID() != framesBefore);
        }
    }
    // Whatever came, the client answers.
    (void)h.client->hasNewFrame();
    (void)h.client->newFrameImageNoContext();
    (void)h.client->serverDescription();
    if (!active) h.client.reset();  // the next input gets a new client
    return 0;
}
