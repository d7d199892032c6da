// libFuzzer target for the owner lookup in the kernel's TCP socket tables.
// The first 38 bytes pick the two addresses looked for (each: a family
// byte, 16 address bytes, a 16-bit port; an even family byte is IPv4 and
// uses the first 4 address bytes); the rest is the table's text. An owner
// found must be written in the table as that very number.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "RemoteSocket.h"

namespace {

constexpr std::size_t kAddressBytes = 19;

void check(bool ok) {
    if (!ok) std::abort();
}

sockaddr_storage addressFrom(const std::uint8_t* bytes) {
    sockaddr_storage s{};
    std::uint16_t port = std::uint16_t(bytes[17] << 8 | bytes[18]);
    if (bytes[0] % 2 == 0) {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        std::memcpy(&a.sin_addr, bytes + 1, 4);
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        std::memcpy(&a.sin6_addr, bytes + 1, 16);
    }
    return s;
}

// Whether some whitespace-separated field of the table is uid written in
// decimal (leading zeros allowed), so no owner is made up or wrapped around.
bool tableHasField(std::string_view table, const std::string& uid) {
    std::size_t i = 0;
    while (i < table.size()) {
        while (i < table.size() && (table[i] == ' ' || table[i] == '\t' || table[i] == '\n')) ++i;
        std::size_t j = i;
        while (j < table.size() && table[j] != ' ' && table[j] != '\t' && table[j] != '\n') ++j;
        std::string_view field = table.substr(i, j - i);
        i = j;
        while (field.size() > 1 && field.front() == '0') field.remove_prefix(1);
        if (field == uid) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 * kAddressBytes) return 0;
    const sockaddr_storage local = addressFrom(data);
    const sockaddr_storage remote = addressFrom(data + kAddressBytes);
    const std::string_view table(reinterpret_cast<const char*>(data) + 2 * kAddressBytes, size - 2 * kAddressBytes);
    if (auto uid = ipc::detail::findSocketOwner(table, local, remote)) check(tableHasField(table, std::to_string(*uid)));
    return 0;
}
