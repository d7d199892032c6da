// Named message ports between the processes of one user: a receiver listens
// under a name, senders connect to that name and send messages, each a
// 32-bit type and an optional payload value.
//
// A port is a Unix seqpacket socket "<name>.msgport" in the runtime folder
// (foundation::paths::runtimeDirectory()); one message is one packet:
// a MessageHeader followed by the payload as a binary property list (no
// bytes for no payload). Names are [A-Za-z0-9._-], 1 to 64 characters, not
// "." or "..". Both ends check that the peer runs under our own uid
// (SO_PEERCRED); others are refused and logged. Packets that are too large,
// short or malformed are dropped and logged; they never reach a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "foundation/UniqueFd.h"
#include "foundation/Value.h"

namespace sharing {

inline constexpr std::uint32_t kMessageMagic = 0x4d505431;  // "MPT1"
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// The start of every packet, in the host's byte order (both ends run on the
// same machine).
struct MessageHeader {
    std::uint32_t magic;  // kMessageMagic
    std::uint32_t type;
};

bool isValidPortName(std::string_view name);
// The socket path of a port name in the runtime folder, or the reason there
// is none (bad name, no usable runtime folder, path too long).
foundation::Result<std::string> portPath(std::string_view name);

// Listens under a name and hands every message to its handler on its run
// loop, in the order each sender sent them.
// Thread rules: create, and destroy, on the loop's thread (or while that
// loop is not running). name: any thread.
class MessageReceiver {
public:
    using Handler = std::function<void(const foundation::Value& payload, std::uint32_t type)>;

    // Fails when the name is bad, another live process already listens under
    // it, or the socket cannot be made. A socket file left by a process that
    // died is replaced.
    static foundation::Result<std::unique_ptr<MessageReceiver>> create(std::string name, foundation::RunLoop& loop,
                                                                       Handler handler);
    // Stops listening, closes every accepted connection and removes the
    // socket file.
    ~MessageReceiver();
    MessageReceiver(const MessageReceiver&) = delete;
    MessageReceiver& operator=(const MessageReceiver&) = delete;

    const std::string& name() const { return mName; }

private:
    struct Impl;
    MessageReceiver(std::string name, std::unique_ptr<Impl> impl);
    std::string mName;
    std::unique_ptr<Impl> mImpl;
};

// What became of one message handed to MessageSender::send.
enum class SendStatus {
    Sent,
    // The receiver is there but not reading, and its queue is full: this
    // message is lost, and later ones get through once it reads again.
    QueueFull,
    // The receiver has gone: nothing more sent on this connection arrives.
    ReceiverGone,
    // This message cannot be sent (too large, a payload that cannot be
    // encoded, no connection); it says nothing of the receiver.
    Failed,
};

class [[nodiscard]] SendResult {
public:
    SendResult() = default;
    SendResult(SendStatus status, std::string message) : mStatus(status), mMessage(std::move(message)) {}
    bool ok() const { return mStatus == SendStatus::Sent; }
    explicit operator bool() const { return ok(); }
    SendStatus status() const { return mStatus; }
    // Why it was not sent; empty when it was.
    const std::string& message() const { return mMessage; }

private:
    SendStatus mStatus = SendStatus::Sent;
    std::string mMessage;
};

// One connection to a named receiver.
// Thread rules: any thread, one call at a time.
class MessageSender {
public:
    // Connects to the receiver listening under name.
    static foundation::Result<std::unique_ptr<MessageSender>> connect(std::string name);
    ~MessageSender();
    MessageSender(const MessageSender&) = delete;
    MessageSender& operator=(const MessageSender&) = delete;

    // Sends one message without blocking. payload: null, or a value a
    // property list can hold. Fails when the receiver is not reading (its
    // queue is full), when it is gone, or when the payload is too large; the
    // status tells which.
    SendResult send(std::uint32_t type, const foundation::Value& payload = {});

    const std::string& name() const { return mName; }
    // The socket, for watching it: it turns readable with end-of-file (or
    // hangs up) when the receiver goes away.
    int fd() const { return mFd.get(); }

private:
    MessageSender(std::string name, foundation::UniqueFd fd) : mName(std::move(name)), mFd(std::move(fd)) {}
    std::string mName;
    foundation::UniqueFd mFd;
};

}  // namespace sharing
