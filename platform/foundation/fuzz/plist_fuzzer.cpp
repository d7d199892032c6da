// libFuzzer target for the property-list decoder (XML and binary), the
// reader of every defaults file, Info.plist and notification user info.
// Whatever decodes must encode in both formats unless it holds something a
// property list cannot carry (the encoder says why), and what was encoded
// must read back as the value encoded: the same, except that a binary date
// may come back a microsecond off (libplist cuts the seconds it reads to
// whole microseconds, towards zero), and a NaN reads back as a NaN.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "foundation/Plist.h"

namespace {

using foundation::plist::Format;

void check(bool ok) {
    if (!ok) std::abort();
}

// Whether b is what a value read back from a's encoding may be.
bool readsBackAs(const foundation::Value& a, const foundation::Value& b, Format format) {
    using Type = foundation::Value::Type;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Type::Real:
            return *a.getReal() == *b.getReal() || (std::isnan(*a.getReal()) && std::isnan(*b.getReal()));
        case Type::Date: {
            if (format == Format::Xml) {
                // Whole seconds, rounded down.
                const auto wanted = std::chrono::floor<std::chrono::seconds>(*a.getDate());
                return *b.getDate() == wanted;
            }
            const auto moved = *a.getDate() - *b.getDate();
            return moved >= std::chrono::microseconds(-1) && moved <= std::chrono::microseconds(1);
        }
        case Type::Array: {
            const auto& x = *a.getArray();
            const auto& y = *b.getArray();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!readsBackAs(x[i], y[i], format)) return false;
            return true;
        }
        case Type::Dictionary: {
            const auto& x = *a.getDictionary();
            const auto& y = *b.getDictionary();
            if (x.size() != y.size()) return false;
            for (const auto& [key, item] : x) {
                auto found = y.find(key);
                if (found == y.end() || !readsBackAs(item, found->second, format)) return false;
            }
            return true;
        }
        default:
            return a == b;
    }
}

void checkRoundTrip(const foundation::Value& value, Format format) {
    auto encoded = foundation::plist::encode(value, format);
    if (!encoded) {
        check(!encoded.message().empty());
        return;
    }
    auto back = foundation::plist::decode(std::span<const std::uint8_t>(*encoded));
    check(bool(back));  // what the encoder wrote, the decoder reads
    check(readsBackAs(value, *back, format));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = foundation::plist::decode(std::span<const std::uint8_t>(data, size));
    if (!value) {
        check(!value.message().empty());
        return 0;
    }
    checkRoundTrip(*value, Format::Binary);
    checkRoundTrip(*value, Format::Xml);
    return 0;
}
