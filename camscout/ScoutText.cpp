// The scout's text conversion.
#include "ScoutText.h"

#include <cstdint>

namespace camscout {

namespace {

// Decodes the bytes one sequence at a time and encodes them anew. In scoutText() the lead byte
// fixes the length and the range of the second byte, the loop gathers the remaining bits, and
// append() writes the finished code point or a blank. Ill-formed input bypasses append() and adds
// this constant instead. Every pass moves forward by at least one byte, so any input comes to an
// end.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append(std::string& out, char32_t c) {
    // Tests the decoded code point, not bytes, so a control spelled with several bytes is caught
    // too: C2 85 arrives here as U+0085.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
        out += ' ';
    } else if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC, for example, splits into 2, 02 and 2C and is written as E2 82 AC.
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string scoutText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = [&](std::size_t at) { return std::uint8_t(bytes[at]); };
        const std::uint8_t lead = byte(i);
        if (lead < 0x80) {
            append(out, lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t c = 0;
        // The range of the second byte narrows to refuse overlong forms,
        // surrogates and values past U+10FFFF.
        std::uint8_t low = 0x80, high = 0xBF;
        // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the
        // single-byte replacement.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            // E0 A0 starts at U+0800, the first value that needs three bytes, and ED 9F ends at
            // U+D7FF, just below the surrogates.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool valid = true;
        for (; taken < length; ++taken) {
            if (i + taken >= bytes.size()) {
                valid = false;
                break;
            }
            const std::uint8_t next = byte(i + taken);
            const std::uint8_t min = taken == 1 ? low : 0x80;
            const std::uint8_t max = taken == 1 ? high : 0xBF;
            if (next < min || next > max) {
                valid = false;
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid) {
            // The valid start of the sequence is one replacement.
            out += kReplacement;
            // Skips the lead and the continuation bytes accepted so far, but not the byte that
            // broke the sequence. In C3 28 only C3 is replaced, and 28 is read next as "(".
            i += taken;
            continue;
        }
        append(out, c);
        i += length;
    }
    return out;
}

}  // namespace camscout
