// InstallMessage: framing of the installer-to-tool channel.
#include "installer/InstallMessage.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/Plist.h"

namespace installer {
namespace {

// Writes all of bytes, continuing partial writes.
int writeAll(int fd, const std::uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return kInstallMessageEndOfStream;
        // After 4096 of 10000 bytes, for example, the next call starts at byte 4096 with 5904
        // left.
        bytes += n;
        length -= size_t(n);
    }
    return 0;
}

// Reads exactly length bytes; the stream ending first is EPIPE.
int readExactly(int fd, std::uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::read(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A stream that ends before the first byte and one that ends midway give the same code, so
        // callers cannot tell them apart.
        if (n == 0) return kInstallMessageEndOfStream;
        bytes += n;
        length -= size_t(n);
    }
    return 0;
}

// How deep collections nest in value: 0 for a scalar, 1 for a flat
// collection. Stops counting once past limit, so a hostile body costs no
// more than the walk the decoder already made.
int nestingDepth(const foundation::Value& value, int limit) {
    // With limit 8 the ninth nested collection is entered at limit 0 and its elements arrive here
    // at -1, counting 0. A chain of nine or of ninety therefore comes back as 9, which is enough
    // for the caller to refuse it.
    if (limit < 0) return 0;
    int deepest = 0;
    if (const auto* dict = value.getDictionary()) {
        for (const auto& [key, element] : *dict) {
            deepest = std::max(deepest, nestingDepth(element, limit - 1));
            if (deepest > limit) break;
        }
    } else if (const auto* array = value.getArray()) {
        for (const auto& element : *array) {
            deepest = std::max(deepest, nestingDepth(element, limit - 1));
            if (deepest > limit) break;
        }
    } else {
        return 0;
    }
    // The collection itself is one level, so an empty dictionary has depth 1.
    return deepest + 1;
}

}  // namespace

int writeInstallMessage(const foundation::Value& dictionary, int fd) {
    if (!dictionary.isDictionary()) return kInstallMessageParamErr;
    auto xml = foundation::plist::encode(dictionary, foundation::plist::Format::Xml);
    if (!xml) return kInstallMessageFormatErr;
    std::vector<std::uint8_t> message;
    try {
        // Length and body share one buffer, so a failed allocation is reported before a single
        // byte has reached the channel.
        message.resize(sizeof(std::uint64_t) + xml->size());
    } catch (const std::bad_alloc&) {
        return kInstallMessageMemFullErr;
    }
    std::uint64_t length = xml->size();
    std::memcpy(message.data(), &length, sizeof length);
    std::memcpy(message.data() + sizeof length, xml->data(), xml->size());
    return writeAll(fd, message.data(), message.size());
}

int readInstallMessage(int fd, foundation::Value* dictionary) {
    std::uint64_t length = 0;
    // The bytes land directly in the integer, which is right because both ends run on the same
    // machine and use its byte order.
    if (int status = readExactly(fd, reinterpret_cast<std::uint8_t*>(&length), sizeof length))
        return status;
    if (length == 0) return kInstallMessageParamErr;
    // Checked before the allocation, as the length comes from the other process: 1048576 passes,
    // 1048577 is refused with its body left unread.
    if (length > kMaxInstallMessageBody) return kInstallMessageMemFullErr;
    std::vector<std::uint8_t> body;
    try {
        body.resize(size_t(length));
    } catch (const std::bad_alloc&) {
        return kInstallMessageMemFullErr;
    }
    if (int status = readExactly(fd, body.data(), body.size())) return status;
    auto decoded = foundation::plist::decode(body);
    if (!decoded) return kInstallMessageFormatErr;
    if (!decoded->isDictionary()) return kInstallMessageParamErr;
    if (nestingDepth(*decoded, kMaxInstallMessageDepth) > kMaxInstallMessageDepth)
        return kInstallMessageFormatErr;
    // The one place the caller's value is changed, after all the checks. With a null pointer the
    // message is still read and checked, then dropped.
    if (dictionary) *dictionary = std::move(decoded).value();
    return 0;
}

}  // namespace installer
