// Wire: encoder and strict decoder of remote-object messages.
#include "ipc/Wire.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ipc::wire {

using foundation::Data;
using foundation::Error;
using foundation::Result;
using foundation::Value;

namespace {

// Counts come from the peer: reserve no more than this up front, so that
// nested containers that each claim the rest of the payload cannot make us
// allocate far more than the payload's size before they fail.
constexpr std::size_t kReserveLimit = 64;

// The lead byte gives the sequence length and the top bits of the code point; each following byte
// adds six more. E2 82 AC starts with cp = 2, goes to 130 and ends at 8364, which is U+20AC.
// Writer::text() and Reader::text() both call this, so strings meet the same rule on both sides.
// An empty string is valid.
bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i < n holds here, so the subtraction cannot wrap. A sequence cut off by the end of the
        // text is refused before s[i + k] could read past it.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

// ---------------------------------------------------------------- encoder

class Writer {
public:
    void u8(std::uint8_t v) { mOut.push_back(v); }
    // Big-endian, the order in which Reader::u32() shifts the bytes back in: 258 goes out as 00 00
    // 01 02.
    void u32(std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) mOut.push_back(std::uint8_t(v >> shift));
    }
    void u64(std::uint64_t v) {
        for (int shift = 56; shift >= 0; shift -= 8) mOut.push_back(std::uint8_t(v >> shift));
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        mOut.insert(mOut.end(), b, b + n);
    }

    // Returns an error text, empty on success.
    std::string text(std::string_view s, const char* what) {
        if (s.size() > kMaxFrameBytes) return std::string(what) + " longer than the frame limit";
        if (!isValidUtf8(s)) return std::string(what) + " is not valid UTF-8";
        u32(std::uint32_t(s.size()));
        bytes(s.data(), s.size());
        return {};
    }

    // depth is 1 for an argument or a result and grows by one per container, so the recursion ends
    // at kMaxDepth. An error leaves the bytes written so far in mOut; encode() then drops the
    // whole writer, so nothing half-written gets out.
    std::string value(const Value& v, std::size_t depth) {
        if (depth > kMaxDepth) return "values nested deeper than " + std::to_string(kMaxDepth);
        switch (v.type()) {
        case Value::Type::Null: u8(std::uint8_t(Tag::Null)); return {};
        case Value::Type::Bool: u8(std::uint8_t(*v.getBool() ? Tag::True : Tag::False)); return {};
        case Value::Type::Integer:
            u8(std::uint8_t(Tag::Integer));
            // The cast keeps the two's-complement bits, so -1 becomes eight FF bytes and
            // Reader::value() casts them back.
            u64(std::uint64_t(*v.getInteger()));
            return {};
        case Value::Type::Real:
            u8(std::uint8_t(Tag::Real));
            // The bit pattern is sent, not a converted number: 1.0 is 3FF0000000000000, and -0.0
            // stays distinct from 0.0.
            u64(std::bit_cast<std::uint64_t>(*v.getReal()));
            return {};
        case Value::Type::String: u8(std::uint8_t(Tag::String)); return text(*v.getString(), "string");
        case Value::Type::Data: {
            const Data& d = *v.getData();
            if (d.size() > kMaxFrameBytes) return "data longer than the frame limit";
            u8(std::uint8_t(Tag::Data));
            u32(std::uint32_t(d.size()));
            bytes(d.data(), d.size());
            return {};
        }
        case Value::Type::Date:
            u8(std::uint8_t(Tag::Date));
            // Only the tick count is sent, without a unit. Reader::value() takes it for
            // microseconds, so dates survive the trip only as long as foundation::Date ticks in
            // microseconds.
            u64(std::uint64_t(v.getDate()->time_since_epoch().count()));
            return {};
        case Value::Type::Array: {
            const auto& a = *v.getArray();
            if (a.size() > kMaxFrameBytes) return "array longer than the frame limit";
            u8(std::uint8_t(Tag::Array));
            u32(std::uint32_t(a.size()));
            for (const Value& e : a)
                if (auto err = value(e, depth + 1); !err.empty()) return err;
            return {};
        }
        case Value::Type::Dictionary: {
            const auto& d = *v.getDictionary();
            if (d.size() > kMaxFrameBytes) return "dictionary longer than the frame limit";
            u8(std::uint8_t(Tag::Dictionary));
            u32(std::uint32_t(d.size()));
            // Keys go out without a tag, since they can only be strings; values carry theirs.
            // {"a": true} takes 11 bytes: the tag, four of count, four of key length, the letter,
            // and the tag True.
            for (const auto& [key, e] : d) {
                if (auto err = text(key, "dictionary key"); !err.empty()) return err;
                if (auto err = value(e, depth + 1); !err.empty()) return err;
            }
            return {};
        }
        }
        return "value of unknown type";
    }

    // An object reference can be an argument or a result but not an element of a container,
    // because value() has no case for it. It takes 10 bytes: tag, owner and eight of id.
    std::string item(const Item& it) {
        if (const auto* ref = std::get_if<ObjectRef>(&it)) {
            u8(std::uint8_t(Tag::Object));
            u8(std::uint8_t(ref->owner));
            u64(ref->id);
            return {};
        }
        return value(std::get<Value>(it), 1);
    }

    Data take() { return std::move(mOut); }
    std::size_t size() const { return mOut.size(); }

private:
    Data mOut;
};

// Refuses serial 0, ill-formed selectors and unknown fault codes, as decode() does, so that such a
// mistake shows up at the sender and not at the peer.
std::string encodeInto(Writer& w, const Message& message) {
    if (const auto* req = std::get_if<Request>(&message)) {
        if (req->serial == 0) return "request serial 0";
        if (!isValidSelector(req->selector))
            return "ill-formed selector \"" + req->selector.substr(0, 64) + "\"";
        w.u8(std::uint8_t(MessageType::Request));
        w.u64(req->serial);
        w.u64(req->target);
        w.u8(req->oneWay ? 1 : 0);
        // text() is not needed here: isValidSelector() has already bounded the length and lets
        // only ASCII characters through, which are valid UTF-8.
        w.u32(std::uint32_t(req->selector.size()));
        w.bytes(req->selector.data(), req->selector.size());
        if (req->args.size() > kMaxFrameBytes) return "more arguments than the frame limit allows";
        w.u32(std::uint32_t(req->args.size()));
        for (const Item& a : req->args)
            if (auto err = w.item(a); !err.empty()) return err;
        return {};
    }
    if (const auto* rep = std::get_if<Reply>(&message)) {
        if (rep->serial == 0) return "reply serial 0";
        w.u8(std::uint8_t(MessageType::Reply));
        w.u64(rep->serial);
        return w.item(rep->result);
    }
    const auto& fail = std::get<Failure>(message);
    if (fail.serial == 0) return "failure serial 0";
    // The range test relies on UnknownSelector being the lowest code and Raised the highest. A
    // fault added outside that range needs this test and the one in decode() changed together.
    if (fail.fault < Fault::UnknownSelector || fail.fault > Fault::Raised) return "unknown fault code";
    w.u8(std::uint8_t(MessageType::Failure));
    w.u64(fail.serial);
    w.u8(std::uint8_t(fail.fault));
    return w.text(fail.message, "failure message");
}

// ---------------------------------------------------------------- decoder

// Reads a payload front to back; the first error sticks and every later
// read yields zeros, so callers check ok() at the points where it matters.
class Reader {
public:
    // Keeps a view and no copy, so the payload must outlive the reader and the spans that
    // counted() returns.
    explicit Reader(std::span<const std::uint8_t> in) : mIn(in) {}

    bool ok() const { return mError.empty(); }
    const std::string& error() const { return mError; }
    std::size_t offset() const { return mPos; }
    std::size_t left() const { return mIn.size() - mPos; }

    // The offset is always appended, so mError is never empty after a failure, whatever why holds.
    // Callers that want to name an earlier byte set mPos back first.
    void fail(std::string why) {
        if (mError.empty()) mError = std::move(why) + " at offset " + std::to_string(mPos);
    }

    bool need(std::size_t n, const char* what) {
        if (!ok()) return false;
        if (left() < n) {
            fail(std::string("truncated ") + what + ": " + std::to_string(n) + " bytes needed, " +
                 std::to_string(left()) + " left");
            return false;
        }
        return true;
    }
    std::uint8_t u8(const char* what) {
        if (!need(1, what)) return 0;
        return mIn[mPos++];
    }
    std::uint32_t u32(const char* what) {
        if (!need(4, what)) return 0;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = (v << 8) | mIn[mPos++];
        return v;
    }
    std::uint64_t u64(const char* what) {
        if (!need(8, what)) return 0;
        std::uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v = (v << 8) | mIn[mPos++];
        return v;
    }
    // A u32 length followed by that many bytes.
    std::span<const std::uint8_t> counted(const char* what) {
        const std::uint32_t n = u32(what);
        if (!ok()) return {};
        if (n > left()) {
            fail(std::string(what) + " length " + std::to_string(n) + " exceeds the " +
                 std::to_string(left()) + " bytes left");
            return {};
        }
        auto out = mIn.subspan(mPos, n);
        mPos += n;
        return out;
    }
    std::string text(const char* what) {
        auto b = counted(what);
        if (!ok()) return {};
        std::string s(reinterpret_cast<const char*>(b.data()), b.size());
        if (!isValidUtf8(s)) {
            fail(std::string(what) + " is not valid UTF-8");
            return {};
        }
        return s;
    }
    // An element count, each element taking at least minBytes.
    std::uint32_t count(const char* what, std::size_t minBytes) {
        const std::uint32_t n = u32(what);
        if (!ok()) return 0;
        // Refuses impossible counts before any element is read. The product is taken in 64 bits:
        // 0x33333334 times 5 would wrap to 4 in 32 bits and pass.
        if (std::uint64_t(n) * minBytes > left()) {
            fail(std::string(what) + " " + std::to_string(n) + " cannot fit in the " +
                 std::to_string(left()) + " bytes left");
            return 0;
        }
        return n;
    }

    // Expects a tag that item() or nested() has already read and checked. After a failed read the
    // result is only a filler of zeros or empty parts, and ok() tells whether it counts.
    Value value(std::uint8_t tag, std::size_t depth) {
        switch (Tag(tag)) {
        case Tag::Null: return Value();
        case Tag::False: return Value(false);
        case Tag::True: return Value(true);
        case Tag::Integer: return Value(static_cast<long long>(u64("integer")));
        case Tag::Real: return Value(std::bit_cast<double>(u64("real")));
        case Tag::String: return Value(text("string"));
        case Tag::Data: {
            auto b = counted("data");
            return Value(Data(b.begin(), b.end()));
        }
        case Tag::Date: {
            const auto us = static_cast<std::int64_t>(u64("date"));
            return Value(foundation::Date(std::chrono::microseconds(us)));
        }
        case Tag::Array: {
            // Tested before the count is read and before recursing, so a payload cannot drive the
            // stack deeper than the limit. Scalars at depth kMaxDepth are still accepted; only
            // containers stop here.
            if (depth >= kMaxDepth) {
                fail("values nested deeper than " + std::to_string(kMaxDepth));
                return {};
            }
            const std::uint32_t n = count("array count", 1);
            foundation::Array a;
            a.reserve(std::min<std::size_t>(n, kReserveLimit));
            for (std::uint32_t k = 0; k < n && ok(); ++k) a.push_back(nested(depth + 1));
            return Value(std::move(a));
        }
        case Tag::Dictionary: {
            if (depth >= kMaxDepth) {
                fail("values nested deeper than " + std::to_string(kMaxDepth));
                return {};
            }
            // An entry takes at least five bytes: four of key length, for an empty key, and one
            // for the value's tag. With 12 bytes left a count of 3 is refused, as it needs 15.
            const std::uint32_t n = count("dictionary count", 5);
            foundation::Dictionary d;
            for (std::uint32_t k = 0; k < n && ok(); ++k) {
                std::string key = text("dictionary key");
                if (!ok()) break;
                Value v = nested(depth + 1);
                if (!ok()) break;
                // emplace() keeps the first entry and reports false for a repeated key. Failing
                // here keeps the second value from being dropped in silence.
                if (!d.emplace(std::move(key), std::move(v)).second) {
                    fail("duplicate dictionary key");
                    break;
                }
            }
            return Value(std::move(d));
        }
        case Tag::Object:
            break;
        }
        return {};
    }

    // An element of an array or dictionary: any value, no object reference.
    Value nested(std::size_t depth) {
        const std::size_t at = mPos;
        const std::uint8_t tag = u8("value tag");
        if (!ok()) return {};
        if (tag == std::uint8_t(Tag::Object)) {
            // Back to the tag, so that the error names its offset and not that of the byte after
            // it.
            mPos = at;
            fail("object reference inside a container");
            return {};
        }
        // Relies on Object being the highest tag: a new one with a greater number would be refused
        // here and in item() until both tests change.
        if (tag > std::uint8_t(Tag::Object)) {
            mPos = at;
            fail("unknown value tag " + std::to_string(tag));
            return {};
        }
        return value(tag, depth);
    }

    Item item() {
        const std::size_t at = mPos;
        const std::uint8_t tag = u8("value tag");
        if (!ok()) return Value();
        if (tag == std::uint8_t(Tag::Object)) {
            const std::uint8_t owner = u8("object owner");
            const std::uint64_t id = u64("object id");
            if (!ok()) return Value();
            if (owner > std::uint8_t(Owner::Receiver)) {
                // at is the tag's position, so at + 1 is the owner byte. With the tag at offset 30
                // the error says 31, although mPos had reached 40 behind the id.
                mPos = at + 1;
                fail("unknown object owner " + std::to_string(owner));
                return Value();
            }
            return ObjectRef{Owner(owner), id};
        }
        if (tag > std::uint8_t(Tag::Object)) {
            mPos = at;
            fail("unknown value tag " + std::to_string(tag));
            return Value();
        }
        return value(tag, 1);
    }

private:
    std::span<const std::uint8_t> mIn;
    std::size_t mPos = 0;
    std::string mError;
};

}  // namespace

// Checks length and characters only. There is no rule on where colons stand, so "a::b" passes.
bool isValidSelector(std::string_view selector) {
    if (selector.empty() || selector.size() > kMaxSelectorBytes) return false;
    for (char c : selector) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

Result<Data> encode(const Message& message) {
    Writer w;
    if (auto err = encodeInto(w, message); !err.empty()) return Error{"cannot encode message: " + err};
    // Each part was held to the limit on its own, but their sum may still exceed it.
    if (w.size() > kMaxFrameBytes)
        return Error{"cannot encode message: " + std::to_string(w.size()) + " bytes exceed the " +
                     std::to_string(kMaxFrameBytes) + "-byte limit"};
    return w.take();
}

Result<Data> encodeFrame(const Message& message) {
    auto payload = encode(message);
    if (!payload) return payload.error();
    Data out;
    out.reserve(kFrameHeaderBytes + payload->size());
    // The header counts the payload only, not its own bytes: 300 bytes of payload get 00 00 01 2C.
    const auto n = std::uint32_t(payload->size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(n >> shift));
    out.insert(out.end(), payload->begin(), payload->end());
    return out;
}

// Reads the fields in the order encodeInto() writes them. A case may run on with zeros after an
// error, since the checks at the end return that error before out is used.
Result<Message> decode(std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxFrameBytes)
        return Error{"message of " + std::to_string(payload.size()) + " bytes exceeds the frame limit"};
    Reader r(payload);
    const std::uint8_t type = r.u8("message type");
    Message out;
    switch (MessageType(type)) {
    case MessageType::Request: {
        Request req;
        req.serial = r.u64("request serial");
        req.target = r.u64("request target");
        const std::uint8_t flags = r.u8("request flags");
        // The mask leaves out bit 0: flags of 3 give 2 and are refused, so a bit this side does
        // not know is never ignored.
        if (r.ok() && (flags & ~1u) != 0) r.fail("unknown request flags " + std::to_string(flags));
        req.oneWay = (flags & 1u) != 0;
        auto sel = r.counted("selector");
        if (r.ok()) {
            req.selector.assign(reinterpret_cast<const char*>(sel.data()), sel.size());
            if (!isValidSelector(req.selector)) r.fail("ill-formed selector");
        }
        // After an earlier error count() gives 0, so the loop below does not run.
        const std::uint32_t argc = r.count("argument count", 1);
        req.args.reserve(std::min<std::size_t>(argc, kReserveLimit));
        for (std::uint32_t k = 0; k < argc && r.ok(); ++k) req.args.push_back(r.item());
        if (r.ok() && req.serial == 0) r.fail("request serial 0");
        out = std::move(req);
        break;
    }
    case MessageType::Reply: {
        Reply rep;
        rep.serial = r.u64("reply serial");
        rep.result = r.item();
        if (r.ok() && rep.serial == 0) r.fail("reply serial 0");
        out = std::move(rep);
        break;
    }
    case MessageType::Failure: {
        Failure f;
        f.serial = r.u64("failure serial");
        const std::uint8_t code = r.u8("fault code");
        if (r.ok() && (code < std::uint8_t(Fault::UnknownSelector) || code > std::uint8_t(Fault::Raised)))
            r.fail("unknown fault code " + std::to_string(code));
        f.fault = Fault(code);
        f.message = r.text("failure message");
        if (r.ok() && f.serial == 0) r.fail("failure serial 0");
        out = std::move(f);
        break;
    }
    default:
        if (r.ok()) return Error{"malformed message: unknown message type " + std::to_string(type) + " at offset 0"};
    }
    if (!r.ok()) return Error{"malformed message: " + r.error()};
    // Leftover bytes mean that the two sides disagree about the layout, so the message is refused
    // although each field was read.
    if (r.left() != 0)
        return Error{"malformed message: " + std::to_string(r.left()) + " trailing bytes at offset " +
                     std::to_string(r.offset())};
    return out;
}

// Takes the bytes however the stream was cut, be it part of a header or several frames at once;
// next() finds the borders.
void FrameReader::append(std::span<const std::uint8_t> bytes) {
    if (mStart > 0 && mStart == mBuffer.size()) {
        mBuffer.clear();
        mStart = 0;
    }
    mBuffer.insert(mBuffer.end(), bytes.begin(), bytes.end());
}

// Hands out one frame per call and an empty optional when more bytes are needed. One append() may
// complete several frames, so callers repeat the call until the empty optional comes back.
Result<std::optional<Data>> FrameReader::next() {
    if (mFailed) return Error{"frame stream already failed"};
    if (buffered() < kFrameHeaderBytes) return std::optional<Data>();
    const std::uint8_t* h = mBuffer.data() + mStart;
    const std::uint32_t n = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) |
                            (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
    if (n == 0 || n > kMaxFrameBytes) {
        // Without a usable length the start of the next frame is unknown, so the failure is
        // permanent for this reader.
        mFailed = true;
        return Error{"frame length " + std::to_string(n) + " outside 1.." + std::to_string(kMaxFrameBytes)};
    }
    // mStart has not moved, so the next call reads the same header again. The subtraction cannot
    // wrap, as a full header is buffered.
    if (buffered() - kFrameHeaderBytes < n) return std::optional<Data>();
    const auto begin = mBuffer.begin() + std::ptrdiff_t(mStart + kFrameHeaderBytes);
    // Copied out before the buffer is cleared or shifted below, which would invalidate begin.
    Data payload(begin, begin + n);
    mStart += kFrameHeaderBytes + n;
    // Keep the buffer from growing without bound: drop consumed bytes once
    // they outweigh what is left.
    if (mStart == mBuffer.size()) {
        mBuffer.clear();
        mStart = 0;
    } else if (mStart > mBuffer.size() / 2) {
        // With 100 bytes buffered and a frame of 60 taken, the remaining 40 move to the front.
        // Waiting until more than half is consumed keeps the bytes moved below the bytes consumed,
        // so many small frames in a large buffer stay cheap.
        mBuffer.erase(mBuffer.begin(), mBuffer.begin() + std::ptrdiff_t(mStart));
        mStart = 0;
    }
    return std::optional<Data>(std::move(payload));
}

}  // namespace ipc::wire
