// PNG output through libpng's simplified writing interface, which reports
// errors in the image structure instead of jumping out of our frames.
#include "PngFile.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace hosttool {
namespace {

// Writes tightly packed 8-bit RGB rows to a sibling ".partial" file and renames it to the
// requested path only after the write, the flush and the close have all succeeded. A failure on
// the way removes the partial file and returns an error, so an earlier picture at that path stays
// as it was.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// png_image_free releases what libpng holds for the structure.
struct PngImage {
    png_image image;
    PngImage() {
        // Zeroing leaves libpng's internal pointer null, so the destructor's png_image_free does
        // nothing if no write took place.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
    }
    ~PngImage() { png_image_free(&image); }
    // A copy would share that internal pointer, and both destructors would free it.
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

}  // namespace

foundation::Result<void> writeRgbPng(const std::string& path, std::uint32_t width, std::uint32_t height,
                                     const std::vector<std::uint8_t>& rgb) {
    // Widening to size_t first keeps the product from wrapping at 32 bits; 1920x1080 needs exactly
    // 6220800 bytes.
    if (width == 0 || height == 0 || rgb.size() != std::size_t(width) * height * 3)
        return foundation::Error{"cannot write " + path + ": the picture is " + std::to_string(width) + "x" +
                                 std::to_string(height) + " but has " + std::to_string(rgb.size()) + " bytes"};
    const std::string temporary = path + ".partial";
    {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(temporary.c_str(), "wbe"));
        if (!file) return foundation::Error{"cannot create " + temporary + ": " + std::strerror(errno)};
        PngImage png;
        png.image.width = width;
        png.image.height = height;
        png.image.format = PNG_FORMAT_RGB;
        // The stride counts components, 5760 for a width of 1920; being positive, it means top row
        // first.
        if (!png_image_write_to_stdio(&png.image, file.get(), 0, rgb.data(), png_int_32(width * 3), nullptr)) {
            const std::string why = png.image.message;
            file.reset();
            std::remove(temporary.c_str());
            return foundation::Error{"cannot write " + temporary + ": " + why};
        }
        if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
            // Saved first, because closing and removing the file may overwrite errno.
            const int error = errno;
            file.reset();
            std::remove(temporary.c_str());
            return foundation::Error{"cannot write " + temporary + ": " + std::strerror(error)};
        }
        // release() gives up ownership so the deleter cannot close the stream again; the explicit
        // close is checked because a delayed write error may surface only here.
        if (std::fclose(file.release()) != 0) {
            const int error = errno;
            std::remove(temporary.c_str());
            return foundation::Error{"cannot write " + temporary + ": " + std::strerror(error)};
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        std::remove(temporary.c_str());
        return foundation::Error{"cannot rename " + temporary + " to " + path + ": " + std::strerror(error)};
    }
    return {};
}

}  // namespace hosttool
