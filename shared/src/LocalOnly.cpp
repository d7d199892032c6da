// Loopback-only service sockets and client addresses.
#include "shared/LocalOnly.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/SystemLog.h"

namespace LocalOnly {

// Socket, option, bind and listen must succeed in that order. The first failure is logged with its
// errno and gives back an empty descriptor, while the local UniqueFd closes whatever was already
// opened.
foundation::UniqueFd serviceSocketWithPort(std::uint16_t port) {
    // Close-on-exec keeps a program started by this process from inheriting the listener and
    // holding the port after the service has stopped.
    foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        foundation::systemLog(
            foundation::format("There was a problem creating the socket. %s", std::strerror(errno)));
        return {};
    }
    const int yes = 1;
    // A restarted service gets its port back while old connections linger
    // in TIME_WAIT; a port that something is listening on stays refused.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        foundation::systemLog(
            foundation::format("There was a problem setting SO_REUSEADDR on the socket. %s", std::strerror(errno)));
        return {};
    }
    // Binding to the same loopback address that clients use, not to INADDR_ANY, is what keeps
    // other machines from reaching the service.
    const sockaddr_in address = clientSocketWithPort(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        foundation::systemLog(
            foundation::format("There was a problem binding to the socket. %s", std::strerror(errno)));
        return {};
    }
    if (::listen(fd.get(), kListenBacklog) != 0) {
        foundation::systemLog(foundation::format("There was an error running listen. %s", std::strerror(errno)));
        return {};
    }
    return fd;
}

// Port and address go in as network byte order: port 8080 is 0x1F90 and is stored as the bytes 1F
// 90. Clearing the structure first leaves its padding zero.
sockaddr_in clientSocketWithPort(std::uint16_t port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

foundation::Result<foundation::UniqueFd> connectToPort(std::uint16_t port) {
    // The error number is a parameter because it has two sources: errno after a failed call, and
    // the socket's own pending error after an interrupted connect.
    auto failure = [port](int error) {
        return foundation::Error{
            foundation::format("cannot connect to 127.0.0.1:%u: %s", unsigned(port), std::strerror(error))};
    };
    foundation::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return failure(errno);
    const sockaddr_in address = clientSocketWithPort(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    // Calling connect again after EINTR would report that an attempt is already in progress, so
    // the code waits on the descriptor instead.
    if (errno != EINTR) return failure(errno);
    // Interrupted: the connection goes on in the background; wait for its outcome.
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
        // The timeout of -1 waits without limit, and a signal during the wait just starts it
        // again.
        r = ::poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return failure(errno);
    // Becoming writable shows only that the attempt has ended. A refused connection makes
    // getsockopt itself return 0 and puts ECONNREFUSED in error, so both results are checked.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return failure(errno);
    if (error != 0) return failure(error);
    return fd;
}

// Null means that either the port could not be opened or serving on it failed; the reason is found
// only in the log. The socket and root object are handed over to the server.
std::unique_ptr<ipc::Server> serviceConnectionWithPort(std::uint16_t port,
                                                       std::shared_ptr<ipc::RemoteObject> rootObject) {
    foundation::UniqueFd socket = serviceSocketWithPort(port);
    if (!socket) return nullptr;
    auto server = ipc::Server::serveSocket(std::move(socket), std::move(rootObject));
    if (!server) {
        foundation::systemLog(foundation::format("cannot serve on 127.0.0.1:%u: %s", unsigned(port),
                                                 server.message()));
        return nullptr;
    }
    return std::move(*server);
}

foundation::Result<std::shared_ptr<ipc::Connection>> connectionWithPort(std::uint16_t port) {
    return ipc::Connection::connectToLoopbackPort(port);
}

}  // namespace LocalOnly
