// MJPEG frames for tests, made with libjpeg-turbo's own encoder.
//
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace capture::testing {

// bgra: width x height pixels, B, G, R, A in memory, rows width * 4 bytes
// apart; subsampling a TJSAMP_* of turbojpeg.h; quality 95. Throws when the
// encoder fails.
std::vector<std::uint8_t> encodeJpeg(const std::vector<std::uint8_t>& bgra, int width, int height, int subsampling);

}  // namespace capture::testing
