// InstallMessage: one dictionary on the installer-to-tool channel, framed as
// an 8-byte body length (unsigned, host byte order) and an XML property list.
// The installer writes one request and reads one reply; the tool does the
// reverse. Both sides use these two calls.
// Thread rules: any thread; one call per descriptor at a time.
#pragma once

#include <cstddef>

#include "foundation/Value.h"

namespace installer {

// The largest body a reader accepts (included).
inline constexpr size_t kMaxInstallMessageBody = 1048576;
// A reader refuses a body whose collections nest deeper than this (the
// top-level dictionary is level 1): the request has no nested values at all.
inline constexpr int kMaxInstallMessageDepth = 8;
// The reply's one key: the tool's result as a 32-bit signed number.
inline constexpr char kErrorNumberKey[] = "com.apple.dts.MoreIsBetter.MoreSec.ErrorNumber";

// Failure codes of the reader and writer (besides a system error number).
inline constexpr int kInstallMessageParamErr = -50;         // empty body, not a dictionary
inline constexpr int kInstallMessageMemFullErr = -108;       // body over the cap, no memory
inline constexpr int kInstallMessageFormatErr = -4960;       // cannot serialise or parse
inline constexpr int kInstallMessageEndOfStream = 32;        // EPIPE: stream ended, write moved nothing

// Writes one message: 0, or a failure code (-50 when dictionary is not a
// dictionary, -4960 when it cannot be serialised, -108, 32, an errno).
// Partial writes are continued and interrupted ones repeated.
int writeInstallMessage(const foundation::Value& dictionary, int fd);

// Reads one message into *dictionary (left untouched on failure): 0, or
// -50 (length 0, not a dictionary), -108 (length over the cap), -4960 (not a
// property list, or nested deeper than kMaxInstallMessageDepth), 32 (the
// stream ended early), or the errno of a failed read.
int readInstallMessage(int fd, foundation::Value* dictionary);

}  // namespace installer
