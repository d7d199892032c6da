// Wire: the byte format of remote-object messages.
//
// A stream carries frames: a 4-byte big-endian payload length, then the
// payload. A payload is one message: a request (a selector and its arguments
// for one object), a reply (one result) or a failure (why a request was not
// answered). Arguments and results are typed items: every foundation::Value
// type, or a reference to an object that the sender or the receiver exports.
//
// Every length read from a peer is checked against what is left before use;
// the decoder is strict: unknown tags, oversize or truncated lengths,
// trailing bytes, invalid UTF-8, duplicate dictionary keys, nesting deeper
// than kMaxDepth and object references inside containers are errors, never
// crashes.
//
// Thread rules: free functions and value types; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Result.h"
#include "foundation/Value.h"

namespace ipc::wire {

inline constexpr std::size_t kFrameHeaderBytes = 4;
// Largest payload either side sends or accepts.
inline constexpr std::size_t kMaxFrameBytes = 1024 * 1024;
// Deepest nesting of arrays and dictionaries (a plain value is depth 1).
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxSelectorBytes = 256;

// Whose export table an object reference points into, seen from the sender
// of the message: its own objects, or objects of the receiver coming back.
enum class Owner : std::uint8_t { Sender = 0, Receiver = 1 };

struct ObjectRef {
    Owner owner = Owner::Sender;
    std::uint64_t id = 0;
    friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// One argument or result.
using Item = std::variant<foundation::Value, ObjectRef>;

// Item tags on the wire.
enum class Tag : std::uint8_t {
    Null = 0,
    False = 1,
    True = 2,
    Integer = 3,  // int64, big-endian
    Real = 4,     // IEEE 754 binary64, big-endian
    String = 5,   // u32 length + UTF-8 bytes
    Data = 6,     // u32 length + bytes
    Date = 7,     // int64 microseconds since 1970-01-01 UTC, big-endian
    Array = 8,    // u32 count + items
    Dictionary = 9,  // u32 count + (u32 length + UTF-8 key, item) pairs
    Object = 10,  // u8 owner + u64 id; only as a whole argument or result
};

enum class MessageType : std::uint8_t { Request = 1, Reply = 2, Failure = 3 };

// Serials are chosen by the side that sends the request, from 1 upwards;
// the reply or failure repeats it.
struct Request {
    std::uint64_t serial = 0;
    std::uint64_t target = 0;  // object id in the receiver's export table; 0 is its root
    bool oneWay = false;       // no reply is sent
    std::string selector;      // "a:b:c:" text, [A-Za-z0-9_:], 1..kMaxSelectorBytes
    std::vector<Item> args;
};

struct Reply {
    std::uint64_t serial = 0;
    Item result;
};

// Why a request got no reply.
enum class Fault : std::uint8_t {
    UnknownSelector = 1,  // not declared by the target's protocol
    BadArguments = 2,     // wrong count, call mode or object reference
    NoSuchObject = 3,     // no object under the target id
    Raised = 4,           // the object raised an error while answering
};

struct Failure {
    std::uint64_t serial = 0;
    Fault fault = Fault::Raised;
    std::string message;
};

using Message = std::variant<Request, Reply, Failure>;

bool isValidSelector(std::string_view selector);

// The payload of a message, without the frame header. Fails on a payload
// over kMaxFrameBytes, an ill-formed selector, a serial of 0, nesting deeper
// than kMaxDepth, a string that is not UTF-8 or an object reference that is
// not a whole argument. Errors about size, and only those, say "limit".
foundation::Result<foundation::Data> encode(const Message& message);
// The same with the frame header in front: ready to write to a stream.
foundation::Result<foundation::Data> encodeFrame(const Message& message);

// Parses one payload. Every error names what was wrong and at which offset.
foundation::Result<Message> decode(std::span<const std::uint8_t> payload);

// Cuts a byte stream into frame payloads. A frame header announcing 0 bytes
// or more than kMaxFrameBytes is an error, found as soon as the header is
// in; after an error the stream cannot be resynchronised.
// Thread rules: thread-bound (the reading thread).
class FrameReader {
public:
    void append(std::span<const std::uint8_t> bytes);
    // The next whole payload, nothing while more bytes are needed, or an error.
    foundation::Result<std::optional<foundation::Data>> next();
    // Bytes received but not yet returned as a payload.
    std::size_t buffered() const { return mBuffer.size() - mStart; }

private:
    foundation::Data mBuffer;
    std::size_t mStart = 0;
    bool mFailed = false;
};

}  // namespace ipc::wire
