// Tests of the remote-object wire codec: round trips, framing, and a table
// of malformed payloads that the decoder must refuse with a reason.
#include "ipc/Wire.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using namespace ipc::wire;

// The largest single allocation while tracking is on, to catch a decoder
// that trusts a peer's element counts.
static std::atomic<bool> gTrackAllocations{false};
// Highest byte count requested while tracking is on. It only grows until a test sets it back to 0,
// so a test has to reset it before it switches tracking on.
static std::atomic<std::size_t> gLargestAllocation{0};

// Replaces the global operator new for the whole test program, so allocations made inside the
// decoder and the standard containers pass through here too.
void* operator new(std::size_t n) {
    if (gTrackAllocations.load(std::memory_order_relaxed)) {
        std::size_t seen = gLargestAllocation.load();
        // A failed exchange reloads `seen`, so the loop ends once this size is stored or another
        // thread has stored one at least as large. The recorded maximum therefore never drops.
        while (n > seen && !gLargestAllocation.compare_exchange_weak(seen, n)) {
        }
    }
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must return a non-null pointer even for size 0.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The replacement new above allocates with malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// Compilers may call this sized form instead of the one above, so both have to release with free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Builds payload bytes by hand.
struct Bytes {
    Data d;
    Bytes& u8(std::uint8_t v) {
        d.push_back(v);
        return *this;
    }
    Bytes& u32(std::uint32_t v) {
        // Most significant byte first: u32(5) appends 00 00 00 05. The cast keeps only the low 8
        // bits of each shifted value.
        for (int s = 24; s >= 0; s -= 8) d.push_back(std::uint8_t(v >> s));
        return *this;
    }
    Bytes& u64(std::uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) d.push_back(std::uint8_t(v >> s));
        return *this;
    }
    // The prefix counts bytes, not characters, and nothing checks the text: str("k") appends 00 00
    // 00 01 6B.
    Bytes& str(std::string_view s) {
        u32(std::uint32_t(s.size()));
        d.insert(d.end(), s.begin(), s.end());
        return *this;
    }
    // Adds no length prefix, so a case can claim one length with u32 and then supply a different
    // number of bytes.
    Bytes& raw(std::initializer_list<std::uint8_t> b) {
        d.insert(d.end(), b);
        return *this;
    }
    Bytes& tag(Tag t) { return u8(std::uint8_t(t)); }
    // Start of a request with serial 1, target 0, waiting, then argc.
    static Bytes request(std::string_view selector, std::uint32_t argc) {
        Bytes b;
        // The count is only a claim; the caller appends the arguments, or fewer of them to provoke
        // an error. With selector "a:" this prefix takes 1 + 8 + 8 + 1 + 4 + 2 + 4 = 28 bytes.
        b.u8(1).u64(1).u64(0).u8(0).str(selector).u32(argc);
        return b;
    }
    // Stops after the type and serial 1, 9 bytes in all; the caller appends the result value.
    static Bytes reply() {
        Bytes b;
        b.u8(2).u64(1);
        return b;
    }
};

// The innermost integer counts as a level: depth 1 gives plain 1, depth 3 gives [[1]]. The limit
// tests rely on this way of counting.
Value nestedArrays(std::size_t depth) {
    Value v = Value(1);
    for (std::size_t k = 1; k < depth; ++k) v = Value(Array{v});
    return v;
}

// EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value. The
// explicit returns keep a failed result from being dereferenced.
Message roundTrip(const Message& m) {
    auto bytes = encode(m);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.message());
    if (!bytes.ok()) return {};
    auto back = decode(*bytes);
    EXPECT_TRUE(back.ok()) << (back.ok() ? "" : back.message());
    if (!back.ok()) return {};
    return *back;
}

}  // namespace

TEST(WireRoundTrip, RequestCarriesEveryValueTypeAndObjectReferences) {
    // A negative count, so the sign has to survive the trip as well as the magnitude.
    const foundation::Date date{std::chrono::microseconds(-1234567890123LL)};
    Request r;
    r.serial = 0xFFFFFFFFFFFFFFFFull;
    r.target = 42;
    r.oneWay = true;
    r.selector = "moveTo:x:y:";
    // Besides one of each type, the list holds the edges: both integer extremes, multi-byte UTF-8,
    // empty strings, data and containers, an empty dictionary key, and references from both
    // owners.
    r.args = {
        Value(),
        Value(true),
        Value(false),
        Value(std::int64_t(INT64_MIN)),
        Value(std::int64_t(INT64_MAX)),
        Value(-0.5),
        Value(1e300),
        Value("com.example.T\xC3\xA9st \xF0\x9F\x8E\xA5"),
        Value(std::string()),
        Value(Data{0, 1, 2, 255}),
        Value(Data{}),
        Value(date),
        Value(Array{Value(1), Value("two"), Value(Array{})}),
        Value(Dictionary{{"Name", Value("x")}, {"Flag", Value(false)}, {"", Value(Dictionary{})}}),
        ObjectRef{Owner::Sender, 7},
        ObjectRef{Owner::Receiver, 0},
    };
    const Message back = roundTrip(r);
    const auto* got = std::get_if<Request>(&back);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->serial, r.serial);
    EXPECT_EQ(got->target, 42u);
    EXPECT_TRUE(got->oneWay);
    EXPECT_EQ(got->selector, r.selector);
    // Must stop the test on a mismatch, because the loop indexes both lists by the length of the
    // sent one.
    ASSERT_EQ(got->args.size(), r.args.size());
    for (std::size_t k = 0; k < r.args.size(); ++k) {
        // Matching alternatives are required before the std::get calls below, which throw on the
        // wrong one.
        ASSERT_EQ(got->args[k].index(), r.args[k].index()) << "argument " << k;
        if (const auto* v = std::get_if<Value>(&r.args[k])) {
            const Value& g = std::get<Value>(got->args[k]);
            // Checked apart from equality, so the test does not depend on how == treats values of
            // different types.
            EXPECT_EQ(g.type(), v->type()) << "argument " << k;
            EXPECT_EQ(g, *v) << "argument " << k << ": " << g.description();
        } else {
            EXPECT_EQ(std::get<ObjectRef>(got->args[k]), std::get<ObjectRef>(r.args[k])) << "argument " << k;
        }
    }
}

TEST(WireRoundTrip, RealsKeepTheirBits) {
    for (double x : {0.0, -0.0, std::nan(""), double(INFINITY), -double(INFINITY), 5e-324}) {
        const Message back = roundTrip(Reply{3, Value(x)});
        const double got = *std::get<Value>(std::get<Reply>(back).result).getReal();
        // Comparing the doubles themselves would not do: NaN differs from itself, and 0.0 equals
        // -0.0 although their sign bits differ.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(x));
    }
}

TEST(WireRoundTrip, ReplyAndFailure) {
    const Message rep = roundTrip(Reply{9, ObjectRef{Owner::Sender, 3}});
    EXPECT_EQ(std::get<ObjectRef>(std::get<Reply>(rep).result), (ObjectRef{Owner::Sender, 3}));

    const Message fail = roundTrip(Failure{5, Fault::UnknownSelector, "\"x:\" is not declared"});
    const auto& f = std::get<Failure>(fail);
    EXPECT_EQ(f.serial, 5u);
    EXPECT_EQ(f.fault, Fault::UnknownSelector);
    EXPECT_EQ(f.message, "\"x:\" is not declared");
}

TEST(WireRoundTrip, NestingUpToTheLimitPassesAndOneMoreIsRefusedBothWays) {
    const Message ok = roundTrip(Reply{1, nestedArrays(kMaxDepth)});
    EXPECT_EQ(std::get<Value>(std::get<Reply>(ok).result), nestedArrays(kMaxDepth));

    auto tooDeep = encode(Reply{1, nestedArrays(kMaxDepth + 1)});
    ASSERT_FALSE(tooDeep.ok());
    EXPECT_NE(tooDeep.message().find("nested deeper"), std::string::npos) << tooDeep.message();

    Bytes b = Bytes::reply();
    // kMaxDepth arrays around one null make kMaxDepth + 1 levels. The bytes are built by hand
    // because encode refuses such a value, as shown just above.
    for (std::size_t k = 0; k < kMaxDepth; ++k) b.tag(Tag::Array).u32(1);
    b.tag(Tag::Null);
    auto decoded = decode(b.d);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.message().find("nested deeper"), std::string::npos) << decoded.message();
}

TEST(WireEncode, RefusesWhatTheDecoderWouldRefuse) {
    struct Case {
        const char* name;
        Message message;
        const char* error;
    };
    // The text alone fills the limit, so the 14 bytes of reply header and string prefix push the
    // payload over it.
    const std::string big(kMaxFrameBytes, 'x');
    const Case cases[] = {
        {"selector with a blank", Request{1, 0, false, "get formats:", {}}, "ill-formed selector"},
        {"empty selector", Request{1, 0, false, "", {}}, "ill-formed selector"},
        {"serial 0", Request{0, 0, false, "a:", {}}, "serial 0"},
        {"string not UTF-8", Reply{1, Value(std::string("\xFF"))}, "not valid UTF-8"},
        {"key not UTF-8", Reply{1, Value(Dictionary{{std::string("\xC0\x80"), Value()}})}, "not valid UTF-8"},
        {"over the frame limit", Reply{1, Value(big)}, "limit"},
    };
    for (const Case& c : cases) {
        auto r = encode(c.message);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.message().find(c.error), std::string::npos) << c.name << ": " << r.message();
    }
}

TEST(WireEncode, LargestPayloadFits) {
    // Reply header: type + serial + tag + length = 14 bytes.
    const std::string fill(kMaxFrameBytes - 14, 'y');
    auto r = encodeFrame(Reply{1, Value(fill)});
    ASSERT_TRUE(r.ok()) << r.message();
    // The payload sits exactly at the limit; the frame header comes on top and does not count
    // towards it.
    EXPECT_EQ(r->size(), kMaxFrameBytes + kFrameHeaderBytes);
    EXPECT_FALSE(encode(Reply{1, Value(fill + "y")}).ok());
}

TEST(WireDecode, RefusesMalformedPayloadsWithAReason) {
    struct Case {
        const char* name;
        Data bytes;
        const char* error;
    };
    // Each row is well formed up to the fault it names, so an earlier check does not answer first.
    // With "fewer arguments than counted", two arguments are claimed and 9 bytes follow, which
    // passes the count check; the integer uses all 9, and the second tag is then missing.
    const Case cases[] = {
        {"empty payload", {}, "truncated message type"},
        {"unknown message type", Bytes().u8(7).u64(1).d, "unknown message type 7"},
        {"request cut in the serial", Bytes().u8(1).raw({0, 0, 0}).d, "truncated request serial"},
        {"unknown request flag", Bytes().u8(1).u64(1).u64(0).u8(2).str("a:").u32(0).d, "unknown request flags"},
        {"selector longer than the payload", Bytes().u8(1).u64(1).u64(0).u8(0).u32(100).raw({'a'}).d,
         "selector length 100 exceeds"},
        {"selector with a slash", Bytes::request("../x:", 0).d, "ill-formed selector"},
        {"empty selector", Bytes::request("", 0).d, "ill-formed selector"},
        {"argument count beyond the payload", Bytes::request("a:", 0xFFFFFFFF).d, "cannot fit"},
        {"fewer arguments than counted", Bytes::request("a:b:", 2).tag(Tag::Integer).u64(5).d, "truncated value tag"},
        {"unknown value tag", Bytes::request("a:", 1).u8(11).d, "unknown value tag 11"},
        {"integer cut short", Bytes::reply().tag(Tag::Integer).raw({1, 2, 3}).d, "truncated integer"},
        {"real cut short", Bytes::reply().tag(Tag::Real).d, "truncated real"},
        {"date cut short", Bytes::reply().tag(Tag::Date).raw({0}).d, "truncated date"},
        {"string longer than the payload", Bytes::reply().tag(Tag::String).u32(5).raw({'a', 'b'}).d,
         "string length 5 exceeds"},
        {"data longer than the payload", Bytes::reply().tag(Tag::Data).u32(0x7FFFFFFF).d, "data length"},
        {"overlong UTF-8", Bytes::reply().tag(Tag::String).u32(2).raw({0xC0, 0x80}).d, "not valid UTF-8"},
        {"UTF-8 surrogate", Bytes::reply().tag(Tag::String).u32(3).raw({0xED, 0xA0, 0x80}).d, "not valid UTF-8"},
        {"UTF-8 cut inside a character", Bytes::reply().tag(Tag::String).u32(1).raw({0xE2}).d, "not valid UTF-8"},
        {"array count beyond the payload", Bytes::reply().tag(Tag::Array).u32(3).tag(Tag::Null).d, "cannot fit"},
        {"dictionary count beyond the payload", Bytes::reply().tag(Tag::Dictionary).u32(1000).d, "cannot fit"},
        {"duplicate dictionary key",
         Bytes::reply().tag(Tag::Dictionary).u32(2).str("k").tag(Tag::Null).str("k").tag(Tag::True).d,
         "duplicate dictionary key"},
        {"dictionary key not UTF-8", Bytes::reply().tag(Tag::Dictionary).u32(1).u32(1).raw({0x80}).tag(Tag::Null).d,
         "not valid UTF-8"},
        {"object reference inside an array",
         Bytes::reply().tag(Tag::Array).u32(1).tag(Tag::Object).u8(0).u64(1).d,
         "object reference inside a container"},
        {"object reference inside a dictionary",
         Bytes::reply().tag(Tag::Dictionary).u32(1).str("k").tag(Tag::Object).u8(0).u64(1).d,
         "object reference inside a container"},
        {"unknown object owner", Bytes::reply().tag(Tag::Object).u8(2).u64(1).d, "unknown object owner 2"},
        {"object id cut short", Bytes::reply().tag(Tag::Object).u8(0).u32(1).d, "truncated object id"},
        {"trailing bytes after a reply", Bytes::reply().tag(Tag::Null).u8(0).d, "1 trailing bytes"},
        {"trailing bytes after a request", Bytes::request("a:", 0).raw({1, 2}).d, "2 trailing bytes"},
        {"request serial 0", Bytes().u8(1).u64(0).u64(0).u8(0).str("a:").u32(0).d, "serial 0"},
        {"reply serial 0", Bytes().u8(2).u64(0).tag(Tag::Null).d, "serial 0"},
        {"fault code 0", Bytes().u8(3).u64(1).u8(0).str("x").d, "unknown fault code 0"},
        {"fault code 5", Bytes().u8(3).u64(1).u8(5).str("x").d, "unknown fault code 5"},
        {"failure text cut short", Bytes().u8(3).u64(1).u8(4).u32(10).d, "failure message length 10 exceeds"},
    };
    for (const Case& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        // Matching part of the message shows that the payload was refused for the intended reason,
        // not merely refused.
        EXPECT_NE(r.message().find(c.error), std::string::npos) << c.name << ": " << r.message();
    }
}

TEST(WireDecode, ElementCountsFromThePeerDoNotDriveAllocations) {
    // Nested arrays that each claim as many elements as there are bytes
    // left, around one big data item; the outer arrays then come up short.
    const std::size_t dataBytes = kMaxFrameBytes - 1024;
    Bytes b = Bytes::reply();
    // One level is left for the data item, so the nesting reaches kMaxDepth exactly and is not
    // what gets refused.
    const std::size_t levels = kMaxDepth - 1;
    for (std::size_t k = 0; k < levels; ++k) {
        // Bytes after this array's 5-byte header: 5 for each array further in, 5 for the data
        // item's header, then its contents. The innermost array has dataBytes + 5 left and claims
        // dataBytes elements, so the claim passes the "cannot fit" check.
        const std::size_t left = 5 * (levels - k - 1) + 5 + dataBytes;
        b.tag(Tag::Array).u32(std::uint32_t(left - 5));
    }
    // This item uses up the rest of the payload, so the innermost array finds its first element
    // and then no tag for the second.
    b.tag(Tag::Data).u32(std::uint32_t(dataBytes));
    b.d.resize(b.d.size() + dataBytes, 0xAB);
    // The 1024 bytes held back cover the headers, 9 + 5 * levels + 5, for a kMaxDepth of up to
    // 203. A larger payload would be refused for its size before any array was read.
    ASSERT_LE(b.d.size(), kMaxFrameBytes);

    gLargestAllocation = 0;
    gTrackAllocations = true;
    auto r = decode(b.d);
    // Switched off before the checks, whose own messages may allocate.
    gTrackAllocations = false;
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("truncated"), std::string::npos) << r.message();
    // Leaves room for copying the big data item, while reserving several bytes for each claimed
    // element would go over.
    EXPECT_LE(gLargestAllocation.load(), 2 * b.d.size());
}

TEST(WireDecode, RefusesAPayloadOverTheLimit) {
    Data big(kMaxFrameBytes + 1, 0);
    auto r = decode(big);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("exceeds the frame limit"), std::string::npos) << r.message();
}

TEST(WireFrames, PayloadsComeOutWholeHoweverTheStreamIsCut) {
    Data stream;
    std::vector<Data> payloads;
    for (int k = 1; k <= 3; ++k) {
        Request r{std::uint64_t(k), 0, false, "sizesFor:", {Value("host" + std::to_string(k))}};
        auto frame = encodeFrame(r);
        ASSERT_TRUE(frame.ok());
        stream.insert(stream.end(), frame->begin(), frame->end());
        payloads.push_back(*encode(r));
    }
    // Chunks of 1 split even the length header, 3 and 7 cut across frame borders, and the full
    // size delivers all three frames in one append.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(7), stream.size()}) {
        FrameReader reader;
        std::vector<Data> got;
        for (std::size_t off = 0; off < stream.size(); off += chunk) {
            reader.append(std::span(stream).subspan(off, std::min(chunk, stream.size() - off)));
            // One append can complete several frames or none, so next is called until it returns
            // an empty optional.
            for (;;) {
                auto next = reader.next();
                ASSERT_TRUE(next.ok()) << next.message();
                if (!next->has_value()) break;
                got.push_back(**next);
            }
        }
        EXPECT_EQ(got, payloads) << "chunks of " << chunk;
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(WireFrames, BadLengthsFailAsSoonAsTheHeaderIsInAndStayFailed) {
    struct Case {
        const char* name;
        std::uint32_t length;
    };
    for (const Case c : {Case{"zero", 0}, Case{"one past the limit", std::uint32_t(kMaxFrameBytes + 1)},
                         Case{"largest", 0xFFFFFFFF}}) {
        FrameReader reader;
        // Only the four length bytes are supplied, so the refusal cannot depend on any payload
        // arriving.
        reader.append(Bytes().u32(c.length).d);
        auto r = reader.next();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.message().find("frame length"), std::string::npos) << r.message();
        // A well-formed one-byte frame follows, and the reader must still fail: after a bad length
        // it cannot tell where the next frame starts.
        reader.append(Bytes().u32(1).u8(0).d);
        EXPECT_FALSE(reader.next().ok()) << c.name;
    }
}

TEST(WireFrames, AnIncompleteFrameWaitsForMore) {
    FrameReader reader;
    reader.append(Bytes().u32(5).raw({1, 2}).d);
    auto r = reader.next();
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    // The 4 header bytes and 2 of the 5 payload bytes: the header still counts as buffered until
    // the frame is complete.
    EXPECT_EQ(reader.buffered(), 6u);
    reader.append(Bytes().raw({3, 4, 5}).d);
    auto full = reader.next();
    ASSERT_TRUE(full.ok() && full->has_value());
    EXPECT_EQ(**full, (Data{1, 2, 3, 4, 5}));
}
