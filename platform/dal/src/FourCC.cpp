// Texts for four-character codes and status codes.
#include "dal/FourCC.h"

#include <cstdio>

namespace dal {
namespace {

// Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7e).
bool printable(char c) { return c >= 0x20 && c < 0x7f; }

// Null for an unlisted code, so that statusText prints the code alone.
const char* statusMeaning(DalStatus status) {
    switch (status) {
    case kDalStatusBadPropertySize: return "wrong property data size";
    case kDalStatusUnknownProperty: return "unknown property";
    case kDalStatusIllegalOperation: return "illegal operation";
    case kDalStatusBadObject: return "no such object";
    case kDalStatusBadStream: return "no such stream";
    case kDalStatusPermissions: return "the device refuses the change";
    case kDalStatusUnspecified: return "unspecified failure";
    default: return nullptr;
    }
}

}  // namespace

// The top byte comes first: 0x6e6f7065 gives "nope". One unprintable byte turns the whole code
// into hex, so 5 gives "0x00000005".
std::string fourCCText(DalFourCC code) {
    const char text[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
    if (printable(text[0]) && printable(text[1]) && printable(text[2]) && printable(text[3]))
        return std::string(text, 4);
    // "0x", eight digits and the NUL make 11.
    char hex[11];
    std::snprintf(hex, sizeof hex, "0x%08x", unsigned(code));
    return hex;
}

std::string statusText(DalStatus status) {
    if (status == kDalStatusNoError) return "no error";
    const std::string code = fourCCText(status);
    // Only a printable code is four characters long, the hex form being ten; other statuses read
    // better in decimal, so 5 gives "5".
    if (code.size() != 4) return std::to_string(status);
    std::string text = "'" + code + "'";
    if (const char* meaning = statusMeaning(status)) text += std::string(" (") + meaning + ")";
    return text;
}

}  // namespace dal
