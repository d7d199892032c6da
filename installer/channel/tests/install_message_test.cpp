// The installer-to-tool framing: what a reader accepts and refuses, and what
// a writer puts on the stream.
#include "installer/InstallMessage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Plist.h"
#include "foundation/UniqueFd.h"

namespace installer {
namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::UniqueFd;
using foundation::Value;

// The two ends of one connected stream socket pair. A test closes an end with reset(), or takes
// the raw descriptor with release() when a thread is to close it instead.
struct Channel {
    UniqueFd reader;
    UniqueFd writer;
};

Channel makeChannel() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Eight bytes in the machine's own byte order, copied straight from the integer. The length is a
// free parameter, so a test can announce a body that does not match what it sends.
std::string header(std::uint64_t length) {
    std::string bytes(sizeof length, '\0');
    std::memcpy(bytes.data(), &length, sizeof length);
    return bytes;
}

// Sends raw bytes from a thread of their own (a megabyte does not fit in a
// socket buffer), then closes the writing end.
std::thread sendRaw(Channel& channel, std::string bytes) {
    // The descriptor leaves the Channel so that only the thread closes it. That close is how the
    // reader learns the stream has ended; without it a short body would keep the reader waiting.
    int fd = channel.writer.release();
    return std::thread([fd, bytes = std::move(bytes)] {
        size_t done = 0;
        while (done < bytes.size()) {
            // The reader may stop early; that must not end the test by SIGPIPE.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::close(fd);
    });
}

int readRaw(const std::string& bytes, Value* out = nullptr) {
    Channel channel = makeChannel();
    std::thread sender = sendRaw(channel, bytes);
    Value ignored;
    int status = readInstallMessage(channel.reader.get(), out ? out : &ignored);
    // The reading end closes before the join. A reader that refuses on the header leaves the rest
    // of a large body unsent, and the sender would stay blocked in send(); with the peer closed,
    // send() fails and the thread finishes.
    channel.reader.reset();
    sender.join();
    return status;
}

std::string xmlOf(const Value& value) {
    auto xml = foundation::plist::encode(value, foundation::plist::Format::Xml);
    EXPECT_TRUE(xml.ok());
    return std::string(xml->begin(), xml->end());
}

// An XML property list of exactly size bytes: a dictionary whose one string
// is padded to fit.
std::string xmlBodyOfSize(size_t size) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
        "<dict><key>Pad</key><string>";
    const std::string tail = "</string></dict>\n</plist>\n";
    // The size must be at least that of head and tail together, or the unsigned subtraction wraps
    // to a huge count.
    return head + std::string(size - head.size() - tail.size(), 'z') + tail;
}

Value nested(int depth) {
    // depth 1 is a flat dictionary; each further level wraps it once more,
    // in arrays and dictionaries by turns, the outermost a dictionary.
    Value value = Dictionary{{"Leaf", 1}};
    // For depth 3, level 2 gives (3 - 2) % 2 = 1, an array, and level 3 gives 0, a dictionary:
    // {In: [{Leaf: 1}]}. The outermost has to be a dictionary because the reader answers an array
    // body with -50, which would hide the depth check.
    for (int level = 2; level <= depth; ++level)
        value = (depth - level) % 2 == 0 ? Value(Dictionary{{"In", value}}) : Value(Array{value});
    return value;
}

// Quotes, a backtick, spaces and a non-ASCII letter are in the values on purpose: the round trip
// has to bring back XML escaping and UTF-8 unchanged.
Value request() {
    return Dictionary{{"CommandName", "DoInstall"},
                      {"PathToStuff", "/media/disk/Install `x` \"y\" 'z'.app/Contents/Resources/"},
                      {"UserDir", "/home/zoë"},
                      {"UninstallForInstall", false},
                      {"User", "zoe"}};
}

TEST(InstallMessage, RequestTravelsWholeAndFramedAsLengthThenXml) {
    Channel channel = makeChannel();
    ASSERT_EQ(writeInstallMessage(request(), channel.writer.get()), 0);
    // The read loop below ends when read() returns 0, which happens only once the writing end is
    // closed.
    channel.writer.reset();

    std::string raw;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel.reader.get(), buffer, sizeof buffer)) > 0;) raw.append(buffer, size_t(n));
    ASSERT_GT(raw.size(), 8u);
    std::uint64_t length = 0;
    std::memcpy(&length, raw.data(), 8);
    // The announced length counts the body alone, not the eight bytes of the header.
    EXPECT_EQ(length, raw.size() - 8);
    // Little-endian on the machines we ship for: the low byte comes first.
    EXPECT_EQ(std::uint8_t(raw[0]), std::uint8_t(length & 0xff));
    EXPECT_EQ(raw.compare(8, 5, "<?xml"), 0);

    Value back;
    ASSERT_EQ(readRaw(raw, &back), 0);
    EXPECT_EQ(back, request());
}

TEST(InstallMessage, ReaderTakesAMessageThatArrivesAByteAtATime) {
    std::string raw = xmlOf(request());
    raw = header(raw.size()) + raw;
    Channel channel = makeChannel();
    int fd = channel.writer.release();
    std::thread trickle([fd, raw] {
        // One send() per byte makes short reads likely in the header as well as in the body, so
        // the reader has to gather both piece by piece.
        for (char c : raw) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::yield();
        }
        ::close(fd);
    });
    Value back;
    EXPECT_EQ(readInstallMessage(channel.reader.get(), &back), 0);
    trickle.join();
    EXPECT_EQ(back, request());
}

TEST(InstallMessage, BodyOfExactlyTheCapIsReadOneMoreIsRefused) {
    std::string atCap = xmlBodyOfSize(kMaxInstallMessageBody);
    ASSERT_EQ(atCap.size(), kMaxInstallMessageBody);
    Value back;
    ASSERT_EQ(readRaw(header(atCap.size()) + atCap, &back), 0);
    // The letter z occurs nowhere in the fixed head and tail, so counting it in the whole body
    // gives the length of the padding.
    EXPECT_EQ(back["Pad"].getString()->size(), size_t(std::count(atCap.begin(), atCap.end(), 'z')));

    std::string over = xmlBodyOfSize(kMaxInstallMessageBody + 1);
    // One byte over the cap is refused although the whole body is sent. The case after it
    // announces 2^64 - 1 and sends nothing more, so a reader that went on to the body would report
    // 32 for the ended stream rather than -108.
    EXPECT_EQ(readRaw(header(over.size()) + over), -108);
    // The length alone decides: no body need follow a hostile length.
    EXPECT_EQ(readRaw(header(~std::uint64_t(0))), -108);
}

TEST(InstallMessage, ReaderRefusalsAndTheirCodes) {
    const std::string dict = xmlOf(request());
    const std::string array = xmlOf(Array{"DoInstall"});
    const std::string text = xmlOf(Value("DoInstall"));
    // The codes tell apart where a message fails: 32 (EPIPE on Linux) when the stream ends before
    // the frame is complete, -50 for a zero length or a root that is not a dictionary, -4960 for a
    // complete frame that does not parse. "body cut short" announces one byte more than it sends,
    // while "truncated xml" announces exactly the 20 bytes it sends.
    struct Case {
        const char* name;
        std::string bytes;
        int expected;
    } cases[] = {
        {"empty stream", "", 32},
        {"header cut short", header(40).substr(0, 5), 32},
        {"length zero", header(0) + dict, -50},
        {"body cut short", header(dict.size()) + dict.substr(0, dict.size() - 1), 32},
        {"array body", header(array.size()) + array, -50},
        {"string body", header(text.size()) + text, -50},
        {"not a property list", header(9) + "DoInstall", -4960},
        {"truncated xml", header(20) + dict.substr(0, 20), -4960},
    };
    for (const auto& c : cases) {
        // The output starts with a known value, so the second check shows that a refusal leaves
        // the caller's value as it was.
        Value out = Dictionary{{"Untouched", true}};
        EXPECT_EQ(readRaw(c.bytes, &out), c.expected) << c.name;
        EXPECT_EQ(out, Value(Dictionary{{"Untouched", true}})) << c.name;
    }
}

TEST(InstallMessage, ReaderRefusesNestingDeeperThanEight) {
    // 7, 8 and 9 sit around the limit, and 40 is far past it. xmlOf() must encode each of them, so
    // the refusal is the reader's and not the encoder's.
    for (int depth : {1, 7, 8, 9, 10, 40}) {
        Value deep = nested(depth);
        std::string xml = xmlOf(deep);
        Value back;
        int status = readRaw(header(xml.size()) + xml, &back);
        if (depth <= kMaxInstallMessageDepth) {
            EXPECT_EQ(status, 0) << "depth " << depth;
            EXPECT_EQ(back, deep) << "depth " << depth;
        } else {
            EXPECT_EQ(status, -4960) << "depth " << depth;
        }
    }
}

TEST(InstallMessage, ReaderPassesOnTheErrnoOfAFailedRead) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    Value out;
    // Reading from the write end of a pipe fails with EBADF.
    EXPECT_EQ(readInstallMessage(writeEnd.get(), &out), EBADF);
}

TEST(InstallMessage, WriterRefusals) {
    Channel channel = makeChannel();
    EXPECT_EQ(writeInstallMessage(Array{"DoInstall"}, channel.writer.get()), -50);
    EXPECT_EQ(writeInstallMessage(Value(), channel.writer.get()), -50);
    // A null has no property-list form.
    EXPECT_EQ(writeInstallMessage(Dictionary{{"User", Value()}}, channel.writer.get()), -4960);
    // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
    // would end after "a".
    EXPECT_EQ(writeInstallMessage(Dictionary{{"User", std::string("a\0b", 3)}}, channel.writer.get()), -4960);
    // Nothing went out for any of them.
    channel.writer.reset();
    char byte;
    // With the writer closed, 0 means end of stream. Had even one header byte gone out before a
    // refusal, read() would return 1.
    EXPECT_EQ(::read(channel.reader.get(), &byte, 1), 0);
}

TEST(InstallMessage, WritingToAPeerThatHasGoneIsEpipeNotDeath) {
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    // Writing to a closed peer can raise SIGPIPE, whose default action ends the process. The
    // disposition belongs to the whole process, so the old one is put back at the end for the
    // tests that follow.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    Channel channel = makeChannel();
    channel.reader.reset();
    EXPECT_EQ(writeInstallMessage(request(), channel.writer.get()), EPIPE);
    EXPECT_EQ(writeInstallMessage(request(), -1), EBADF);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(InstallMessage, ReplyOfABigDictionaryCrossesInPieces) {
    // Larger than a socket buffer: the writer must continue partial writes.
    Dictionary big;
    for (int i = 0; i < 20000; ++i) big["Key" + std::to_string(i)] = i;
    big[kErrorNumberKey] = -333000;
    Channel channel = makeChannel();
    int fd = channel.writer.release();
    // Starts as a failure value, and is read only after join(), which orders the thread's
    // assignment before the check.
    int written = -1;
    std::thread writer([&written, fd, big] {
        written = writeInstallMessage(big, fd);
        ::close(fd);
    });
    Value back;
    EXPECT_EQ(readInstallMessage(channel.reader.get(), &back), 0);
    writer.join();
    EXPECT_EQ(written, 0);
    EXPECT_EQ(back[kErrorNumberKey].getInteger(), -333000);
    EXPECT_EQ(back.size(), big.size());
}

}  // namespace
}  // namespace installer
