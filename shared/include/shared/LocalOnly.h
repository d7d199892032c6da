// LocalOnly: TCP endpoints that exist only on the loopback interface, so that
// a port opened by the agent or by the plug-in cannot be reached from another
// machine. The service side listens on 127.0.0.1 and never on any other
// address; the client side always aims at 127.0.0.1.
//
// Thread rules: free functions; any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "foundation/Result.h"
#include "foundation/UniqueFd.h"
#include "ipc/Remote.h"

namespace LocalOnly {

// Pending connections a service socket queues before accepting them.
constexpr int kListenBacklog = 128;

// A listening IPv4 stream socket bound to 127.0.0.1:port (SO_REUSEADDR,
// close-on-exec), or an invalid fd after a system-log line saying why (the
// port is in use, say). Port 0 lets the system choose one; getsockname()
// tells which.
foundation::UniqueFd serviceSocketWithPort(std::uint16_t port);

// The address of 127.0.0.1:port (the platform's 16-byte IPv4 socket
// address, padding zeroed). No connection is made.
sockaddr_in clientSocketWithPort(std::uint16_t port);

// A close-on-exec stream socket connected to clientSocketWithPort(port).
// Logs nothing: a refused connection is the caller's to report, as the
// failure of whatever it meant to send.
foundation::Result<foundation::UniqueFd> connectToPort(std::uint16_t port);

// Remote-object connections over these sockets.
//
// A server that listens on serviceSocketWithPort(port) and vends rootObject
// to every peer of our uid, each call dispatched on the server's own serving
// thread (ipc::Server). None when the listening socket cannot be made (after
// the system-log line above) or cannot be served (logged too).
std::unique_ptr<ipc::Server> serviceConnectionWithPort(std::uint16_t port,
                                                       std::shared_ptr<ipc::RemoteObject> rootObject);

// A connection to 127.0.0.1:port whose rootProxy() reaches the object vended
// on that port. Fails, with the reason, when nothing listens there or the
// listener runs under another uid (that refusal is system-logged).
foundation::Result<std::shared_ptr<ipc::Connection>> connectionWithPort(std::uint16_t port);

}  // namespace LocalOnly
