// Four-character codes and status codes of the plug-in ABI, for C++ code:
// a compile-time maker and the texts that errors and logs print.
// Thread rules: any thread.
#pragma once

#include <string>

#include "dal/PlugInInterface.h"

namespace dal {

// fourCC("who?") == 'w' << 24 | 'h' << 16 | 'o' << 8 | '?'.
constexpr DalFourCC fourCC(const char (&code)[5]) {
    return DAL_FOURCC(code[0], code[1], code[2], code[3]);
}

// The code's four characters ("pft ") when all are printable ASCII, else
// "0x" and eight hex digits.
std::string fourCCText(DalFourCC code);

// "no error" for 0; "'who?' (unknown property)" for the ABI's codes; a code
// of four printable characters quoted; anything else in decimal.
std::string statusText(DalStatus status);

}  // namespace dal
