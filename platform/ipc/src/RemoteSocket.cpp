// Socket plumbing of the remote-object layer.
#include "RemoteSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/Paths.h"
#include "foundation/SystemLog.h"
#include "ipc/Remote.h"

namespace ipc {

// The name becomes one path component in the runtime folder. With no '/' allowed and "." and ".."
// ruled out, it cannot point outside that folder; bytes beyond ASCII fail the ranges as well.
bool isValidEndpointName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace ipc

namespace ipc::detail {

using foundation::Error;
using foundation::Result;
using foundation::UniqueFd;

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Turns a name into its socket path, for servers and clients alike, so both arrive at the same
// file. doing is the verb for the error text, such as "serve".
Result<std::string> endpointPath(std::string_view name, const char* doing) {
    if (!isValidEndpointName(name))
        return Error{std::string("cannot ") + doing + " \"" + std::string(name) +
                     "\": a name is 1 to 64 of A-Z a-z 0-9 . _ - and not \".\" or \"..\""};
    std::string why;
    const std::string dir = foundation::paths::runtimeDirectory(&why);
    if (dir.empty())
        return Error{std::string("cannot ") + doing + " \"" + std::string(name) + "\": no runtime folder: " + why};
    std::string path = dir + "/" + std::string(name);
    // The comparison is >= because the terminating zero needs a byte too: with the 108 bytes of
    // Linux, a path of 107 fits and one of 108 is refused. unixAddress copies without a check of
    // its own and relies on this.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return Error{std::string("cannot ") + doing + " \"" + std::string(name) + "\": socket path " + path +
                     " is too long"};
    return path;
}

// The path must already have passed the length check in endpointPath, since the copy includes the
// terminating zero.
sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// Connects fd (non-blocking) to the address, waiting at most timeout.
Result<void> connectWithin(int fd, const sockaddr* address, socklen_t length, foundation::Duration timeout,
                           const std::string& what) {
    if (::connect(fd, address, length) == 0) return {};
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for below; calling connect again would not restart it.
    if (errno != EINPROGRESS && errno != EINTR)
        return Error{"cannot connect to " + what + ": " + errnoText(errno)};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        // poll takes an int, so long time-outs are capped at 2^30 ms, about 12 days, instead of
        // overflowing in the cast.
        n = ::poll(&p, 1, int(std::min<long long>(ms, 1 << 30)));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Error{"cannot connect to " + what + ": timed out"};
    int err = 0;
    socklen_t len = sizeof err;
    // A writable socket means that the attempt has ended, not that it worked; SO_ERROR holds the
    // outcome, with 0 for connected. If poll or getsockopt itself failed, errno gives the reason.
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Error{"cannot connect to " + what + ": " + errnoText(err)};
    return {};
}

// One form for both address families, so that an IPv4 socket and an IPv6 socket carrying the same
// IPv4 address compare equal. The address is in network byte order, the port in host order.
struct NormalAddress {
    std::array<std::uint8_t, 16> addr{};
    std::uint16_t port = 0;
    bool operator==(const NormalAddress&) const = default;
};

// IPv4 addresses become their v4-mapped IPv6 form.
std::optional<NormalAddress> normalise(const sockaddr_storage& s) {
    NormalAddress out;
    if (s.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(s);
        out.addr[10] = 0xff;
        out.addr[11] = 0xff;
        std::memcpy(&out.addr[12], &a.sin_addr, 4);
        out.port = ntohs(a.sin_port);
        return out;
    }
    if (s.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
        std::memcpy(out.addr.data(), &a.sin6_addr, 16);
        out.port = ntohs(a.sin6_port);
        return out;
    }
    // Other families, such as Unix sockets, have no such form; findSocketOwner then reports no
    // owner.
    return std::nullopt;
}

// At most 8 digits, so the value fits 32 bits and the shift loses nothing. Signs, blanks and an
// "0x" prefix are refused, and so is an empty string.
std::optional<std::uint32_t> parseHex(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return std::nullopt;
        v = (v << 4) | std::uint32_t(d);
    }
    return v;
}

// "0100007F:C9A6" or "00000000000000000000000001000000:C9A6": the kernel
// prints each 32-bit word of the address as a host-order integer.
std::optional<NormalAddress> parseTableAddress(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = field.substr(0, colon);
    const auto port = parseHex(field.substr(colon + 1));
    // The port is printed as a plain number and needs no byte swap: C9A6 is 51622. More than 16
    // bits is refused, not cut down.
    if (!port || *port > 0xffff) return std::nullopt;
    NormalAddress out;
    out.port = std::uint16_t(*port);
    if (hex.size() == 8) {
        const auto w = parseHex(hex);
        if (!w) return std::nullopt;
        out.addr[10] = 0xff;
        out.addr[11] = 0xff;
        std::memcpy(&out.addr[12], &*w, 4);
        return out;
    }
    if (hex.size() == 32) {
        // Each word is converted by itself, so the words keep their order and only the bytes
        // within one are affected: a last word of "01000000" gives 00 00 00 01, the end of ::1.
        for (int k = 0; k < 4; ++k) {
            const auto w = parseHex(hex.substr(std::size_t(k) * 8, 8));
            if (!w) return std::nullopt;
            std::memcpy(&out.addr[std::size_t(k) * 4], &*w, 4);
        }
        return out;
    }
    return std::nullopt;
}

// Reads up to end of file without asking for the size, because files under /proc report 0. A file
// that cannot be opened gives an empty string, in which findSocketOwner finds no row.
std::string readWholeFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// Adds to the flags already set instead of replacing them. O_NONBLOCK belongs to the open file
// description and so also affects duplicates of the descriptor; close-on-exec belongs to this
// descriptor alone.
Result<void> prepareSocket(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0)
        return Error{"cannot make socket non-blocking: " + errnoText(errno)};
    const int fdfl = ::fcntl(fd, F_GETFD);
    if (fdfl < 0 || ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) != 0)
        return Error{"cannot make socket close-on-exec: " + errnoText(errno)};
    return {};
}

// Takes the lock, clears away a stale socket file, then binds and listens. The order matters: the
// file may be unlinked only after the lock and the probe have both shown that no live server uses
// it.
Result<NamedListener> listenOnName(std::string_view name) {
    auto path = endpointPath(name, "serve");
    if (!path) return path.error();
    const std::string quoted = "\"" + std::string(name) + "\"";
    NamedListener out;
    out.path = *path;

    // The lock serialises servers that start at the same moment; the
    // connect probe below finds a live server even if it holds no lock.
    const std::string lockPath = *path + ".lock";
    // The lock file is left behind on purpose of the locking: if it were unlinked, a newcomer
    // could lock a fresh file of that name while the old one is still locked. The kernel drops the
    // lock when its holder dies, so a leftover file blocks nobody.
    out.lock = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.lock) return Error{"cannot serve " + quoted + ": cannot open " + lockPath + ": " + errnoText(errno)};
    if (::flock(out.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return Error{"cannot serve " + quoted + ": it is already served by a live process"};
        return Error{"cannot serve " + quoted + ": cannot lock " + lockPath + ": " + errnoText(errno)};
    }

    const sockaddr_un address = unixAddress(*path);
    struct stat st{};
    // lstat does not follow links, so a symbolic link at the path counts as "not a socket" and is
    // left alone.
    if (::lstat(path->c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Error{"cannot serve " + quoted + ": " + *path + " exists and is not a socket"};
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!probe) return Error{"cannot serve " + quoted + ": cannot make a socket: " + errnoText(errno)};
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            return Error{"cannot serve " + quoted + ": it is already served by a live process"};
        // ECONNREFUSED means that the file is there but nobody listens on it, which makes it
        // stale; ENOENT means that it vanished since the lstat. Any other error leaves the
        // question open, so the file is kept.
        if (errno != ECONNREFUSED && errno != ENOENT)
            return Error{"cannot serve " + quoted + ": cannot probe " + *path + ": " + errnoText(errno)};
        // bind fails on a path that exists, so the stale file has to go first.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT)
            return Error{"cannot serve " + quoted + ": cannot remove the stale socket " + *path + ": " +
                         errnoText(errno)};
        foundation::systemLog("replaced the stale socket " + *path);
    }

    out.socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!out.socket) return Error{"cannot serve " + quoted + ": cannot make a socket: " + errnoText(errno)};
    if (::bind(out.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Error{"cannot serve " + quoted + ": cannot bind " + *path + ": " + errnoText(errno)};
    // The mode is narrowed before listen, and a bound socket refuses connections until it listens,
    // so no peer gets in under the wider mode.
    if (::chmod(path->c_str(), 0600) != 0 || ::listen(out.socket.get(), 128) != 0 ||
        ::stat(path->c_str(), &st) != 0) {
        // Saved first, because the unlink may overwrite errno.
        const int err = errno;
        ::unlink(path->c_str());
        return Error{"cannot serve " + quoted + ": cannot listen on " + *path + ": " + errnoText(err)};
    }
    // Tells this server's file apart from one that another server binds at the same path later.
    out.inode = st.st_ino;
    return out;
}

void removeNamedSocket(const NamedListener& listener) { removeNamedSocket(listener.path, listener.inode); }

// Does nothing when the path is empty, the file is gone, or its inode differs from the recorded
// one, so a late clean-up leaves a successor's socket in place.
void removeNamedSocket(const std::string& path, ino_t inode) {
    struct stat st{};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
}

// The socket is created non-blocking, which lets connectWithin bound the wait; it stays
// non-blocking for the caller.
Result<UniqueFd> connectToNamedSocket(std::string_view name, foundation::Duration timeout) {
    auto path = endpointPath(name, "connect to");
    if (!path) return path.error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Error{"cannot make a socket: " + errnoText(errno)};
    const sockaddr_un address = unixAddress(*path);
    if (auto r = connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout,
                               "\"" + std::string(name) + "\" (" + *path + ")");
        !r)
        return r.error();
    return fd;
}

Result<UniqueFd> connectToLoopback(std::uint16_t port, foundation::Duration timeout) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Error{"cannot make a socket: " + errnoText(errno)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (auto r = connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a, timeout,
                               "127.0.0.1:" + std::to_string(port));
        !r)
        return r.error();
    return fd;
}

// Looks for the row whose own address is local and whose far end is remote, seen from the socket
// that is sought. Returns nothing when no row matches or an address is not IP.
std::optional<uid_t> findSocketOwner(std::string_view table, const sockaddr_storage& local,
                                     const sockaddr_storage& remote) {
    const auto wantLocal = normalise(local);
    const auto wantRemote = normalise(remote);
    if (!wantLocal || !wantRemote) return std::nullopt;
    std::size_t pos = 0;
    while (pos < table.size()) {
        std::size_t end = table.find('\n', pos);
        if (end == std::string_view::npos) end = table.size();
        const std::string_view line = table.substr(pos, end - pos);
        pos = end + 1;

        // The first eight columns are enough: 1 is the local address, 2 the remote one, 3 the
        // state and 7 the uid. Runs of blanks count as one separator.
        std::array<std::string_view, 8> f;
        std::size_t count = 0, i = 0;
        while (count < f.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i >= line.size()) break;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            f[count++] = line.substr(i, j - i);
            i = j;
        }
        // Skips the heading, which starts with "sl", and short or empty lines.
        if (count < f.size() || f[0] == "sl") continue;
        // The kernel prints uid 0 in such rows whoever owned the socket, so a match here would
        // name root by mistake.
        if (f[3] == "06") continue;  // TIME_WAIT
        const auto l = parseTableAddress(f[1]);
        const auto r = parseTableAddress(f[2]);
        if (!l || !r || !(*l == *wantLocal) || !(*r == *wantRemote)) continue;
        // A number too large for a uid is no owner (it must not wrap round).
        std::uint64_t uid = 0;
        bool ok = !f[7].empty();
        for (char c : f[7]) {
            // Tests before multiplying. With a 32-bit uid_t, 429496729 followed by 5 gives
            // 4294967295 and passes; followed by 6 the limit is 429496728, so the number is
            // refused.
            if (c < '0' || c > '9' || uid > (std::numeric_limits<uid_t>::max() - std::uint64_t(c - '0')) / 10) {
                ok = false;
                break;
            }
            uid = uid * 10 + std::uint64_t(c - '0');
        }
        if (ok) return uid_t(uid);
    }
    return std::nullopt;
}

// A Unix socket's peer is known to the kernel directly. For TCP the owner is looked up in the
// kernel's socket tables, which works only while the peer's socket is listed on this machine.
Result<uid_t> peerUid(int fd) {
    sockaddr_storage local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
        return Error{"cannot read the socket's address: " + errnoText(errno)};
    if (local.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
            return Error{"cannot read the peer's credentials: " + errnoText(errno)};
        return cred.uid;
    }
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        return Error{"socket family " + std::to_string(local.ss_family) + " is not supported"};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
        return Error{"cannot read the peer's address: " + errnoText(errno)};
    // The peer's socket has the peer's address as its local one and ours as
    // its remote one.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (auto uid = findSocketOwner(readWholeFile(table), remote, local)) return *uid;
    }
    return Error{"no socket " + describeAddress(remote, rl) + " -> " + describeAddress(local, ll) +
                 " in /proc/net/tcp or /proc/net/tcp6"};
}

// An owner that cannot be determined is an error just like a wrong one, so callers refuse the peer
// in both cases. The effective uid is what counts on our side.
Result<void> checkPeerIsUs(int fd, std::string_view peerName) {
    auto uid = peerUid(fd);
    if (!uid) return Error{"cannot tell who runs " + std::string(peerName) + ": " + uid.message()};
    if (*uid != ::geteuid())
        return Error{std::string(peerName) + " runs as uid " + std::to_string(*uid) + ", not as uid " +
                     std::to_string(::geteuid())};
    return {};
}

bool isLoopbackAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

std::string describeAddress(const sockaddr_storage& address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    if (address.ss_family == AF_UNIX) {
        const auto& a = reinterpret_cast<const sockaddr_un&>(address);
        // length covers the family field as well, so that part is taken off. An unnamed socket has
        // nothing beyond it, which makes max 0 and the text just "unix:".
        const std::size_t max = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
        // sun_path need not end in a zero byte, so the scan is bounded by both the reported length
        // and the array.
        return "unix:" + std::string(a.sun_path, strnlen(a.sun_path, std::min(max, sizeof a.sun_path)));
    }
    return "?";
}

// Gives a label for names and log lines and reports no errors: what cannot be read becomes "?" or
// "unix peer". A Unix client is usually not bound to a path, so its pid says more than its
// address.
std::string describePeer(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "?";
    if (a.ss_family == AF_UNIX) {
        ucred cred{};
        socklen_t cl = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0) return "pid " + std::to_string(cred.pid);
        return "unix peer";
    }
    return describeAddress(a, len);
}

}  // namespace ipc::detail
