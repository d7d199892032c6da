// Writing an RGB picture as an 8-bit PNG file (libpng).
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Result.h"

namespace hosttool {

// rgb holds width * height * 3 bytes, rows top first. The file is written
// to a temporary name beside path and renamed into place, so a reader never
// sees half a picture; the error names the file and why it failed.
foundation::Result<void> writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                                     const std::vector<std::uint8_t>& rgb);

}  // namespace hosttool
