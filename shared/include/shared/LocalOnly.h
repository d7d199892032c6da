// LocalOnly: TCP endpoints that exist only on the loopback interface, so that
// a port opened by the agent or by the plug-in cannot be reached from another
// machine. The service side listens on 127.0.0.1 and never on any other
// address; the client side always aims at 127.0.0.1.
//
// Thread rules: free functions; any thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "foundation/Result.h"
#include "foundation/UniqueFd.h"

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

// Remote-object connections over these sockets, with the remote-object
// layer's types:
//   serviceConnectionWithPort(port, rootObject): receives on
//     serviceSocketWithPort(port) and vends rootObject; none when the
//     listening socket cannot be made.
//   connectionWithPort(port): sends to clientSocketWithPort(port); its root
//     proxy reaches the object vended on that port.
// (declared here by the remote-object layer)

}  // namespace LocalOnly
