// Property-list codecs (XML and binary) for Value.
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "foundation/Result.h"
#include "foundation/Value.h"

namespace foundation::plist {

enum class Format { Xml, Binary };

// Decodes an XML or binary property list (the format is detected; XML may
// start with a byte-order mark). Malformed or truncated input is an Error
// naming what is wrong; it never crashes. Also refused: nesting deeper than
// 512 levels, binary lists whose shared references expand to more than 2^20
// values, integers above the signed 64-bit range. UIDs (keyed archives)
// decode as {"CF$UID": n}. Each decode runs on a short-lived thread of its
// own, with a stack sized for the input.
Result<Value> decode(std::span<const std::uint8_t> bytes);
Result<Value> decode(std::string_view bytes);

// Encodes a Value. An Error, naming where in the value: a null anywhere
// (property lists have no null), a string or key with a NUL character or
// invalid UTF-8, a date outside 1932-12-13 .. 2069-01-19 (libplist holds
// dates as 32-bit seconds from 2001), nesting deeper than 512 levels.
// XML dates carry whole seconds (rounded down); binary ones microseconds.
Result<Data> encode(const Value& value, Format format);

// Reads and decodes a whole file; the error names the file.
Result<Value> readFile(const std::string& path);

}  // namespace foundation::plist
