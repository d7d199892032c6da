// Tests of the loopback-only service sockets: reachable on 127.0.0.1 and on
// no other address of this machine, whatever its network setup.
#include "shared/LocalOnly.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/testing/SystemLogCapture.h"

namespace {

using foundation::UniqueFd;

using foundation::test::SystemLogCapture;

sockaddr_in boundAddress(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
}

std::uint16_t boundPort(int fd) { return ntohs(boundAddress(fd).sin_port); }

// A service socket on a port the system picks, so parallel tests never collide.
UniqueFd anyPortService() { return LocalOnly::serviceSocketWithPort(0); }

// Sends a byte from client to the accepted peer and back: the two really
// are the ends of one connection.
void expectConnected(int listener, int client) {
    UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted) << std::strerror(errno);
    char c = 'x';
    ASSERT_EQ(::write(client, &c, 1), 1);
    ASSERT_EQ(::read(accepted.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    c = 'y';
    ASSERT_EQ(::write(accepted.get(), &c, 1), 1);
    ASSERT_EQ(::read(client, &c, 1), 1);
    EXPECT_EQ(c, 'y');
}

TEST(LocalOnly, ClientAddressIsLoopbackWithTheUnsignedPort) {
    for (unsigned port : {0u, 1u, 32767u, 32768u, 51622u, 54823u, 65535u}) {
        SCOPED_TRACE(port);
        const sockaddr_in a = LocalOnly::clientSocketWithPort(std::uint16_t(port));
        EXPECT_EQ(sizeof a, 16u);
        EXPECT_EQ(a.sin_family, AF_INET);
        EXPECT_EQ(unsigned(ntohs(a.sin_port)), port);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
        for (unsigned char z : a.sin_zero) EXPECT_EQ(z, 0);
    }
}

TEST(LocalOnly, ServiceIsReachableOnLoopback) {
    UniqueFd service = anyPortService();
    ASSERT_TRUE(service);
    const sockaddr_in bound = boundAddress(service.get());
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_NE(bound.sin_port, 0);

    auto client = LocalOnly::connectToPort(boundPort(service.get()));
    ASSERT_TRUE(client.ok()) << client.message();
    expectConnected(service.get(), client->get());
}

struct Probe {
    std::string label;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// Every address of this machine that is not loopback, with port unset.
std::vector<Probe> otherAddresses() {
    std::vector<Probe> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK)) continue;
        Probe p;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            std::memcpy(&p.address, in, sizeof *in);
            p.length = sizeof(sockaddr_in);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
            std::memcpy(&p.address, in6, sizeof *in6);  // keeps the scope of a link-local address
            p.length = sizeof(sockaddr_in6);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        p.label = std::string(i->ifa_name) + " " + text;
        out.push_back(p);
    }
    ::freeifaddrs(list);
    return out;
}

// Tries to connect to probe's address on port; answers 0 when connected,
// else the error (a time-out counts as ETIMEDOUT).
int tryConnect(const Probe& probe, std::uint16_t port) {
    sockaddr_storage address = probe.address;
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return errno;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), probe.length) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, 5000) != 1) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error;
}

// A listener on every address of the family, to show that the probe does
// reach this machine's addresses.
UniqueFd wildcardListener(int family) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_ANY);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        length = sizeof *in6;
        const int yes = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 8) != 0)
        return {};
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

TEST(LocalOnly, ServiceIsUnreachableOnEveryOtherAddress) {
    UniqueFd service = anyPortService();
    ASSERT_TRUE(service);
    EXPECT_EQ(ntohl(boundAddress(service.get()).sin_addr.s_addr), INADDR_LOOPBACK);
    const std::uint16_t port = boundPort(service.get());

    const auto probes = otherAddresses();
    if (probes.empty()) GTEST_SKIP() << "this machine has no address but loopback; only the bound address was checked";

    UniqueFd any4 = wildcardListener(AF_INET);
    UniqueFd any6 = wildcardListener(AF_INET6);
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.label);
        const int error = tryConnect(probe, port);
        EXPECT_NE(error, 0) << "the loopback-only service answered on " << probe.label;
        // Control: the same probe reaches a listener on every address, so a
        // refusal above is the service's doing, not the probe's.
        const UniqueFd& control = probe.address.ss_family == AF_INET ? any4 : any6;
        if (control) {
            EXPECT_EQ(tryConnect(probe, portOf(control.get())), 0)
                << "the probe cannot reach a wildcard listener on " << probe.label;
        }
    }
}

TEST(LocalOnly, SecondServiceOnAListeningPortFailsAtBind) {
    UniqueFd first = anyPortService();
    ASSERT_TRUE(first);
    SystemLogCapture log;
    UniqueFd second = LocalOnly::serviceSocketWithPort(boundPort(first.get()));
    EXPECT_FALSE(second);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"There was a problem binding to the socket. Address already in use"});

    // The first one is untouched.
    auto client = LocalOnly::connectToPort(boundPort(first.get()));
    ASSERT_TRUE(client.ok()) << client.message();
    expectConnected(first.get(), client->get());
}

// The service side closes first, so its end of the connection lingers in
// TIME_WAIT; a restarted service must still get its port.
TEST(LocalOnly, RestartedServiceGetsItsPortBackWhileOldConnectionsLinger) {
    UniqueFd service = anyPortService();
    ASSERT_TRUE(service);
    const std::uint16_t port = boundPort(service.get());
    {
        auto client = LocalOnly::connectToPort(port);
        ASSERT_TRUE(client.ok()) << client.message();
        UniqueFd accepted(::accept4(service.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        accepted.reset();
        char c;
        EXPECT_EQ(::read(client->get(), &c, 1), 0);  // saw the service's close
    }
    service.reset();

    SystemLogCapture log;
    UniqueFd again = LocalOnly::serviceSocketWithPort(port);
    ASSERT_TRUE(again) << (log.lines().empty() ? "" : log.lines()[0]);
    EXPECT_EQ(boundPort(again.get()), port);
}

TEST(LocalOnly, PortAbove32767KeepsItsValue) {
    // Above the usual ephemeral range, so nothing else is likely to hold it.
    SystemLogCapture log;  // ports found in use log their line here
    UniqueFd service;
    unsigned port = 65535;
    for (; port > 61000 && !service; --port) service = LocalOnly::serviceSocketWithPort(std::uint16_t(port));
    ASSERT_TRUE(service) << "no free port above 61000";
    ++port;
    EXPECT_EQ(boundPort(service.get()), port);

    auto client = LocalOnly::connectToPort(std::uint16_t(port));
    ASSERT_TRUE(client.ok()) << client.message();
    expectConnected(service.get(), client->get());
}

TEST(LocalOnly, ConnectingToAnUnservedPortIsRefusedWithoutLogging) {
    UniqueFd service = anyPortService();
    ASSERT_TRUE(service);
    const std::uint16_t port = boundPort(service.get());
    service.reset();

    SystemLogCapture log;
    auto client = LocalOnly::connectToPort(port);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.message(), "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    EXPECT_TRUE(log.lines().empty());
}

TEST(LocalOnly, SocketsAreCloseOnExec) {
    UniqueFd service = anyPortService();
    ASSERT_TRUE(service);
    auto client = LocalOnly::connectToPort(boundPort(service.get()));
    ASSERT_TRUE(client.ok()) << client.message();
    for (int fd : {service.get(), client->get()}) {
        SCOPED_TRACE(fd);
        const int flags = ::fcntl(fd, F_GETFD);
        ASSERT_GE(flags, 0);
        EXPECT_TRUE(flags & FD_CLOEXEC);
    }
}

}  // namespace
