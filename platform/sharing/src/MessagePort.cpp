// Named message ports over Unix seqpacket sockets.
#include "sharing/MessagePort.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/ExitCleanup.h"
#include "foundation/Paths.h"
#include "foundation/Plist.h"
#include "foundation/SystemLog.h"

namespace sharing {
namespace {

constexpr std::size_t kMaxNameLength = 64;
constexpr const char* kSuffix = ".msgport";

std::string errnoText(int error) { return std::strerror(error); }

foundation::Result<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero needs a byte too, hence >=. With the 108-byte sun_path of Linux, 107
    // characters pass and 108 are refused, because a shortened path would name a different file.
    if (path.size() >= sizeof address.sun_path)
        return foundation::Error{"the socket path " + path + " is too long"};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// The uid of the process at the other end of a Unix socket, or the reason
// it cannot be told.
foundation::Result<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // For a Unix socket the kernel records these when the connection is set up: an accepted socket
    // reports who called connect, a connecting one reports who called listen. The uid is the
    // effective one.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return foundation::Error{"SO_PEERCRED: " + errnoText(errno)};
    return credentials.uid;
}

}  // namespace

// Names become file names in portPath and also serve as client identities in the port transport.
// As a slash is refused, a name such as a/b cannot lead out of the runtime folder.
bool isValidPortName(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

foundation::Result<std::string> portPath(std::string_view name) {
    if (!isValidPortName(name))
        return foundation::Error{"\"" + std::string(name) + "\" is not a valid port name ([A-Za-z0-9._-], 1 to " +
                                 std::to_string(kMaxNameLength) + " characters)"};
    std::string why;
    std::string folder = foundation::paths::runtimeDirectory(&why);
    if (folder.empty()) return foundation::Error{"no runtime folder for port " + std::string(name) + ": " + why};
    std::string path = folder + "/" + std::string(name) + kSuffix;
    // Built just to test the length, so a returned path is known to fit. A 64-character name with
    // its slash and suffix takes 73 characters, which leaves 34 for the folder on Linux.
    auto address = socketAddress(path);
    if (!address) return address.error();
    return path;
}

// ---------------------------------------------------------------- receiver

struct MessageReceiver::Impl {
    // One connected sender. Members are destroyed in reverse order, so the source goes before the
    // descriptor it watches is closed; keep fd declared first.
    struct Accepted {
        foundation::UniqueFd fd;
        std::unique_ptr<foundation::FdSource> source;
    };

    std::string name;
    std::string path;
    foundation::RunLoop& loop;
    // Shared with the callbacks, so a handler that destroys its receiver
    // does not pull itself from under its own call.
    std::shared_ptr<const Handler> handler;
    foundation::UniqueFd listening;
    std::unique_ptr<foundation::FdSource> listeningSource;
    // Removes the socket file when the process ends without destroying us.
    std::unique_ptr<foundation::ExitCleanup> exitCleanup;
    std::map<int, Accepted> accepted;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxMessageBytes + 1);

    Impl(std::string n, std::string p, foundation::RunLoop& l, Handler h)
        : name(std::move(n)), path(std::move(p)), loop(l), handler(std::make_shared<const Handler>(std::move(h))) {}

    void acceptOne();
    void readOne(int fd);
    void drop(int fd) { accepted.erase(fd); }
};

void MessageReceiver::Impl::acceptOne() {
    foundation::UniqueFd fd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
        // These errors mean that the connection vanished, none was waiting or a signal came in,
        // which is ordinary here and not worth a log line.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            foundation::systemLog("message port " + name + ": accept: " + errnoText(errno));
        return;
    }
    auto uid = peerUid(fd.get());
    // The check comes before the socket is watched, so nothing a refused sender wrote is read.
    // Root gets no exception: uid 0 is refused unless the receiver runs as root too.
    if (!uid || *uid != ::geteuid()) {
        foundation::systemLog("message port " + name + ": refused a sender " +
                              (uid ? "of uid " + std::to_string(*uid) : "whose uid is unknown (" + uid.message() + ")"));
        return;
    }
    // Taken before fd is moved away. The number survives the move and serves both the callback and
    // the map key.
    const int raw = fd.get();
    auto source = loop.addFdSource(raw, EPOLLIN, [this, raw](std::uint32_t) { readOne(raw); });
    if (!source) return;
    accepted[raw] = Accepted{std::move(fd), std::move(source)};
}

// Reads one packet, checks it from the outside in (size, header, magic, payload) and passes it to
// the handler. A bad packet is logged and dropped while the connection stays open; a closed or
// failed socket drops the connection.
void MessageReceiver::Impl::readOne(int fd) {
    // Seqpacket sockets keep message boundaries, so one recv gets one whole message. MSG_TRUNC
    // makes it return the real length even when the buffer is smaller, which lets the size check
    // below see an oversized packet.
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        drop(fd);
        return;
    }
    if (got == 0) {  // the sender closed its end
        drop(fd);
        return;
    }
    const std::size_t length = std::size_t(got);
    // Must come before any parsing: for an oversized packet, length may exceed what the buffer
    // holds, and a span built from it would run past the end.
    if (length > kMaxMessageBytes) {
        foundation::systemLog("message port " + name + ": dropped a message of " + std::to_string(length) +
                              " bytes (at most " + std::to_string(kMaxMessageBytes) + ")");
        return;
    }
    MessageHeader header{};
    if (length < sizeof header) {
        foundation::systemLog("message port " + name + ": dropped a message of " + std::to_string(length) +
                              " bytes, shorter than its header");
        return;
    }
    std::memcpy(&header, buffer.data(), sizeof header);
    if (header.magic != kMessageMagic) {
        foundation::systemLog("message port " + name + ": dropped a message that is not ours");
        return;
    }
    // Stays null when the packet is just a header, which is how send writes a null payload.
    foundation::Value payload;
    if (length > sizeof header) {
        auto decoded = foundation::plist::decode(
            std::span<const std::uint8_t>(buffer.data() + sizeof header, length - sizeof header));
        if (!decoded) {
            foundation::systemLog("message port " + name + ": dropped message " + std::to_string(header.type) +
                                  " with a bad payload: " + decoded.message());
            return;
        }
        payload = std::move(decoded.value());
    }
    // Nothing of this receiver is touched after the handler: it may destroy it.
    std::shared_ptr<const Handler> call = handler;
    (*call)(payload, header.type);
}

MessageReceiver::MessageReceiver(std::string name, std::unique_ptr<Impl> impl)
    : mName(std::move(name)), mImpl(std::move(impl)) {}

// The sources go before the descriptors they watch. Their callbacks hold plain pointers to Impl,
// so they must also be gone before Impl is freed.
MessageReceiver::~MessageReceiver() {
    mImpl->exitCleanup.reset();
    mImpl->listeningSource.reset();
    mImpl->accepted.clear();
    mImpl->listening.reset();
    ::unlink(mImpl->path.c_str());
}

// Claims the name by binding its socket file, after clearing away a stale one. Errors after the
// bind remove the file again; a failed bind leaves alone whatever is at the path.
foundation::Result<std::unique_ptr<MessageReceiver>> MessageReceiver::create(std::string name,
                                                                             foundation::RunLoop& loop,
                                                                             Handler handler) {
    auto path = portPath(name);
    if (!path) return foundation::Error{"cannot open message port: " + path.message()};
    const std::string what = "cannot open message port " + name + " (" + *path + ")";
    auto address = socketAddress(*path);
    if (!address) return foundation::Error{what + ": " + address.message()};

    // A socket file that nobody answers on is left from a process that died.
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused even if it points to a
    // socket.
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return foundation::Error{what + ": something that is not a socket is there"};
        foundation::UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe) return foundation::Error{what + ": socket: " + errnoText(errno)};
        // A successful connect proves a live listener. EAGAIN does too: a non-blocking connect
        // gives it when the listener's queue is full, so a busy receiver does not lose its file.
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ||
            errno == EAGAIN) {
            return foundation::Error{what + ": another process already listens under that name"};
        }
        ::unlink(path->c_str());
    }

    foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return foundation::Error{what + ": socket: " + errnoText(errno)};
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return foundation::Error{what + ": bind: " + errnoText(errno)};
    // Registered once bind has succeeded, because from here on the file is ours to remove. The
    // lambda holds its own copy of the path, as it may run at process exit.
    auto exitCleanup = foundation::addExitCleanup([socketPath = *path] { ::unlink(socketPath.c_str()); });
    ::chmod(path->c_str(), 0600);
    if (::listen(fd.get(), 64) != 0) {
        // Saved first, since unlink may overwrite errno.
        int error = errno;
        ::unlink(path->c_str());
        return foundation::Error{what + ": listen: " + errnoText(error)};
    }

    auto impl = std::make_unique<Impl>(name, *path, loop, std::move(handler));
    impl->listening = std::move(fd);
    impl->exitCleanup = std::move(exitCleanup);
    // Impl lives on the heap, so this pointer stays right when the unique_ptr moves into the
    // receiver.
    Impl* raw = impl.get();
    impl->listeningSource = loop.addFdSource(raw->listening.get(), EPOLLIN, [raw](std::uint32_t) { raw->acceptOne(); });
    // No MessageReceiver exists yet whose destructor would remove the file, so it is done here.
    if (!impl->listeningSource) {
        ::unlink(path->c_str());
        return foundation::Error{what + ": cannot watch the socket on the run loop"};
    }
    return std::unique_ptr<MessageReceiver>(new MessageReceiver(std::move(name), std::move(impl)));
}

// ---------------------------------------------------------------- sender

MessageSender::~MessageSender() = default;

foundation::Result<std::unique_ptr<MessageSender>> MessageSender::connect(std::string name) {
    auto path = portPath(name);
    if (!path) return foundation::Error{"cannot connect to message port: " + path.message()};
    const std::string what = "cannot connect to message port " + name + " (" + *path + ")";
    auto address = socketAddress(*path);
    if (!address) return foundation::Error{what + ": " + address.message()};
    foundation::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return foundation::Error{what + ": socket: " + errnoText(errno)};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return foundation::Error{what + ": " + errnoText(errno)};
    // Mirrors the check in acceptOne: no sender is handed out for a socket that a process of
    // another uid listens on.
    auto uid = peerUid(fd.get());
    if (!uid) return foundation::Error{what + ": " + uid.message()};
    if (*uid != ::geteuid())
        return foundation::Error{what + ": the receiver runs as uid " + std::to_string(*uid) + ", not as us"};
    return std::unique_ptr<MessageSender>(new MessageSender(std::move(name), std::move(fd)));
}

// Builds the packet as a header and an optional binary plist and sends it in one call, without
// waiting for the receiver. Success means the kernel queued it, not that the handler has run.
SendResult MessageSender::send(std::uint32_t type, const foundation::Value& payload) {
    const std::string what = "cannot send message " + std::to_string(type) + " to port " + mName;
    std::vector<std::uint8_t> packet(sizeof(MessageHeader));
    const MessageHeader header{kMessageMagic, type};
    std::memcpy(packet.data(), &header, sizeof header);
    if (!payload.isNull()) {
        auto encoded = foundation::plist::encode(payload, foundation::plist::Format::Binary);
        if (!encoded) return {SendStatus::Failed, what + ": " + encoded.message()};
        packet.insert(packet.end(), encoded->begin(), encoded->end());
    }
    // The limit covers the header as well, matching readOne, so the encoded payload may take
    // kMaxMessageBytes minus sizeof(MessageHeader).
    if (packet.size() > kMaxMessageBytes)
        return {SendStatus::Failed, what + ": " + std::to_string(packet.size()) + " bytes is too large"};
    if (!mFd) return {SendStatus::Failed, what + ": not connected"};
    for (;;) {
        // MSG_NOSIGNAL turns a closed receiver into EPIPE instead of a SIGPIPE, which would end
        // the process by default.
        ssize_t sent = ::send(mFd.get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == ssize_t(packet.size())) return {};
        if (sent >= 0) return {SendStatus::Failed, what + ": short write"};
        const int error = errno;
        switch (error) {
            case EINTR:
                continue;
            // Nothing was queued and the connection still stands, so the caller may send the same
            // message later. The #if avoids duplicate case labels where both names have one value.
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            case ENOBUFS:
                return {SendStatus::QueueFull, what + ": the receiver is not keeping up (its queue is full)"};
            case EPIPE:
            case ECONNRESET:
            case ECONNREFUSED:
            case ENOTCONN:
            case ENOENT:
                return {SendStatus::ReceiverGone, what + ": the receiver has gone (" + errnoText(error) + ")"};
            default:
                return {SendStatus::Failed, what + ": " + errnoText(error)};
        }
    }
}

}  // namespace sharing
