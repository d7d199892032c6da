// Socket plumbing of the remote-object layer: named Unix endpoints in the
// runtime folder, loopback TCP connects, and who runs at the other end of a
// socket. Internal to ipc.
// Thread rules: free functions; any thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "foundation/UniqueFd.h"

namespace ipc::detail {

// A bound and listening Unix socket for a name, with the lock that keeps a
// second server of the same name out for as long as this one lives.
struct NamedListener {
    foundation::UniqueFd socket;
    foundation::UniqueFd lock;
    std::string path;
    ino_t inode = 0;  // of the socket file, to remove only our own later
};

foundation::Result<NamedListener> listenOnName(std::string_view name);
// Removes the socket file when it is still the one we bound.
void removeNamedSocket(const NamedListener& listener);
void removeNamedSocket(const std::string& path, ino_t inode);

// Connected, non-blocking, close-on-exec stream sockets. The time-out bounds
// the connect itself.
foundation::Result<foundation::UniqueFd> connectToNamedSocket(std::string_view name, foundation::Duration timeout);
foundation::Result<foundation::UniqueFd> connectToLoopback(std::uint16_t port, foundation::Duration timeout);

// Makes an fd non-blocking and close-on-exec.
foundation::Result<void> prepareSocket(int fd);

// The uid of the process at the other end of a connected socket: the
// peer's credentials for Unix sockets; for TCP the owner of the peer's
// socket, from the kernel's socket tables (/proc/net/tcp and tcp6).
foundation::Result<uid_t> peerUid(int fd);
// The check every accepted or connected socket passes: the peer runs as we
// do. The error says who runs there.
foundation::Result<void> checkPeerIsUs(int fd, std::string_view peerName);

// Looks up, in the text of /proc/net/tcp or /proc/net/tcp6, the socket whose
// local address is `local` and whose remote address is `remote` and returns
// its uid column. IPv4 addresses also match their v4-mapped IPv6 form.
// Sockets in TIME_WAIT (owned by nobody) are skipped.
std::optional<uid_t> findSocketOwner(std::string_view table, const sockaddr_storage& local,
                                     const sockaddr_storage& remote);

bool isLoopbackAddress(const sockaddr_storage& address);
// "127.0.0.1:5000", "[::1]:5000", "unix:/path".
std::string describeAddress(const sockaddr_storage& address, socklen_t length);
// The peer's address, described; "?" when unknown.
std::string describePeer(int fd);

}  // namespace ipc::detail
