// Four-character codes of pixel formats and media types, and the row sizes
// of the pixel formats this library knows.
// Thread rules: constants and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace media {

// A four-character code as an unsigned 32-bit number, most significant
// character first: fourCharCode("2vuy") == 0x32767579.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// The four characters of a code, most significant first; bytes outside
// printable ASCII show as '?', so the text is always safe to log.
std::string fourCharCodeText(std::uint32_t code);

// Bytes B, G, R, A in memory, one pixel after the other.
inline constexpr std::uint32_t kPixelFormatBGRA = fourCharCode("BGRA");
// Y'CbCr 4:2:2, bytes Cb Y0 Cr Y1 for each pair of pixels.
inline constexpr std::uint32_t kPixelFormat2vuy = fourCharCode("2vuy");

// Media type of video format descriptions.
inline constexpr std::uint32_t kMediaTypeVideo = fourCharCode("vide");

// Fewest bytes one row of `width` pixels takes in `pixelFormat`, or nothing
// for a format this library does not know. A '2vuy' row always holds whole
// pairs: an odd width rounds up to the next pair.
std::optional<std::size_t> minimumBytesPerRow(std::uint32_t pixelFormat, std::uint32_t width);

}  // namespace media
