// Test helper: a PNG file read back as 8-bit RGB (libpng), to check what
// lumivo-host wrote.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hosttest {

struct RgbPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
    std::string error;              // libpng's message when it could not be read
};

inline RgbPng readRgbPng(const std::string& path) {
    RgbPng out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        out.error = image.message;
        return out;
    }
    out.width = image.width;
    out.height = image.height;
    image.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) out.error = image.message;
    return out;
}

}  // namespace hosttest
