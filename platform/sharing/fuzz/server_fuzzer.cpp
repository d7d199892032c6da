// libFuzzer target for a frame-sharing server's handling of its clients'
// messages: each input is one raw packet to a live server's receiver,
// followed by a well-formed "add information client" from a receiver of
// our own as a marker, which the server answers with its name. The server
// must take every packet in its stride and keep answering, and its count
// of clients must stay true to what it was told. Without OpenGL every
// input passes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/RunLoop.h"
#include "foundation/SystemLog.h"
#include "foundation/testing/PrivateRuntimeDir.h"
#include "foundation/testing/Wait.h"
#include "gl/GLContext.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sharing/MessagePort.h"
#include "sharing/Server.h"
#include "sharing/ServerDescription.h"
#include "sharing/ServerDirectory.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Harness {
    foundation::test::PrivateRuntimeDir runtime;
    foundation::RunLoop loop;
    ipc::DistributedNotificationCenter center;
    std::unique_ptr<sharing::ServerDirectory> directory;
    std::unique_ptr<gl::GLContext> renderer;
    std::unique_ptr<sharing::Server> server;
    std::unique_ptr<sharing::MessageReceiver> me;
    std::unique_ptr<sharing::MessageSender> toServer;
    const std::string myName = "fuzz.client";
    int answers = 0;

    Harness() {
        foundation::setSystemLogSink([](std::string_view) {});
        directory = std::make_unique<sharing::ServerDirectory>(center);
        auto context = gl::GLContext::create();
        if (!context) return;  // no OpenGL here: nothing to serve
        renderer = std::move(context.value());
        auto made = sharing::Server::create("Fuzz", *renderer, foundation::Dictionary{{"uuid", "fuzz.server"}},
                                            *directory);
        check(bool(made));
        server = std::move(made.value());
        auto receiver = sharing::MessageReceiver::create(myName, loop,
                                                         [this](const foundation::Value&, std::uint32_t type) {
                                                             if (type == sharing::kServerNameMessage) ++answers;
                                                         });
        check(bool(receiver));
        me = std::move(receiver.value());
        auto sender = sharing::MessageSender::connect("fuzz.server");
        check(bool(sender));
        toServer = std::move(sender.value());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty packet reads as the client's end; nothing to decode.
    if (size == 0) return 0;
    static Harness* harness = new Harness();
    Harness& h = *harness;
    if (!h.server) return 0;

    check(::send(h.toServer->fd(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(size));
    const int before = h.answers;
    check(bool(h.toServer->send(sharing::kAddInfoClient, h.myName)));
    check(foundation::test::runUntil(h.loop, [&] { return h.answers > before; }));
    // We are a client now, whatever the packet said about us.
    check(h.server->hasClients());
    // Leave again, so the next input starts from the same state.
    check(bool(h.toServer->send(sharing::kRemoveInfoClient, h.myName)));
    return 0;
}
