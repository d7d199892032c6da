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

// Decodes an XML or binary property list (the format is detected). Malformed
// or truncated input is an Error naming what is wrong; it never crashes.
Result<Value> decode(std::span<const std::uint8_t> bytes);
Result<Value> decode(std::string_view bytes);

// Encodes a Value. A null anywhere inside is an Error (property lists have no null).
Result<Data> encode(const Value& value, Format format);

// Reads and decodes a whole file; the error names the file.
Result<Value> readFile(const std::string& path);

}  // namespace foundation::plist
