/*
 * Compresses a BGRA picture, its rows packed without padding, to JPEG at quality 95 through
 * TurboJPEG and returns the bytes; a failing library call throws.
 */
#include "capture/testing/JpegEncode.h"

#include <turbojpeg.h>

#include <stdexcept>

namespace capture::testing {

std::vector<std::uint8_t> encodeJpeg(const std::vector<std::uint8_t>& bgra, int width, int height, int subsampling) {
    tjhandle encoder = tjInitCompress();
    if (!encoder) throw std::runtime_error("tjInitCompress failed");
    // Left null, it makes the library allocate the output, hence the copy and tjFree below.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int status =
        tjCompress2(encoder, bgra.data(), width, width * 4, height, TJPF_BGRA, &jpeg, &size, subsampling, 95, 0);
    tjDestroy(encoder);
    if (status != 0) throw std::runtime_error("tjCompress2 failed");
    std::vector<std::uint8_t> bytes(jpeg, jpeg + size);
    tjFree(jpeg);
    return bytes;
}

}  // namespace capture::testing
