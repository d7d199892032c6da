/*
 * Decodes PNG and JPEG files into Bitmaps of premultiplied, 8-bit BGRA pixels whose rows have no
 * padding. The whole file is loaded into memory first, and its leading bytes, not its extension,
 * choose the decoder. Each decoder reads the header, has the size checked against the limits
 * before it allocates the pixels, and only then decodes. Errors travel back as Results, and the
 * path is put in front of a decoder's message at the end.
 */
#include "graph/ImageFile.h"

#include <png.h>
#include <turbojpeg.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "foundation/Format.h"

namespace graph {

namespace {

using foundation::Result;

foundation::Error fail(std::string message) { return {std::move(message)}; }

// Runs before the pixel buffer is allocated, so a header that claims a huge size costs no memory.
Result<void> checkSize(std::int64_t width, std::int64_t height, const ImageFileLimits& limits) {
    if (width <= 0 || height <= 0) return fail("the picture has no pixels");
    // The sides are tested first and || stops there, so the product is only formed from sides
    // within maxSide.
    if (width > limits.maxSide || height > limits.maxSide || width * height > limits.maxPixels) {
        return fail(foundation::format("the picture is too large (%lldx%lld)",
                                                        static_cast<long long>(width),
                                                        static_cast<long long>(height)));
    }
    return {};
}

// libpng's alpha is straight; a Bitmap's is premultiplied.
void premultiply(Bitmap& bitmap) {
    for (int y = 0; y < bitmap.height; ++y) {
        std::uint8_t* p = bitmap.bytes.data() + std::size_t(y) * bitmap.bytesPerRow;
        for (int x = 0; x < bitmap.width; ++x, p += 4) {
            const unsigned a = p[3];
            // Opaque pixels would come out unchanged, so they skip the arithmetic.
            if (a == 255) continue;
            // Adding 127 rounds to nearest: 201 at alpha 128 gives (25728 + 127) / 255 = 101,
            // where plain division would give 100. Alpha 0 turns the colour to 0.
            for (int c = 0; c < 3; ++c) p[c] = std::uint8_t((p[c] * a + 127) / 255);
        }
    }
}

Result<Bitmap> readPng(const std::vector<std::uint8_t>& file, const ImageFileLimits& limits) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        return fail(foundation::format("not a readable PNG file (%s)", image.message));
    }
    // Frees libpng's read state on the early returns below. A failed begin has already released
    // its own, so the guard starts only here.
    std::unique_ptr<png_image, void (*)(png_image*)> guard(&image, png_image_free);
    if (auto ok = checkSize(image.width, image.height, limits); !ok) return fail(ok.message());
    // Must be set between begin and finish: it makes libpng convert palette, grey or 16-bit files
    // to 8-bit BGRA.
    image.format = PNG_FORMAT_BGRA;
    Bitmap bitmap;
    bitmap.width = int(image.width);
    bitmap.height = int(image.height);
    bitmap.bytesPerRow = std::size_t(bitmap.width) * 4;
    bitmap.bytes.resize(bitmap.bytesPerRow * std::size_t(bitmap.height));
    // The positive row stride asks for the top row first, the order a Bitmap has.
    if (!png_image_finish_read(&image, nullptr, bitmap.bytes.data(), png_int_32(bitmap.bytesPerRow), nullptr)) {
        return fail(foundation::format("a damaged PNG file (%s)", image.message));
    }
    premultiply(bitmap);
    return bitmap;
}

Result<Bitmap> readJpeg(const std::vector<std::uint8_t>& file, const ImageFileLimits& limits) {
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    if (!handle) return fail("the JPEG decoder could not be made");
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), file.data(), static_cast<unsigned long>(file.size()), &width, &height,
                            &subsampling, &colorspace) != 0) {
        return fail(
            foundation::format("not a readable JPEG file (%s)", tjGetErrorStr2(handle.get())));
    }
    if (auto ok = checkSize(width, height, limits); !ok) return fail(ok.message());
    Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bytesPerRow = std::size_t(width) * 4;
    bitmap.bytes.resize(bitmap.bytesPerRow * std::size_t(height));
    // With STOPONWARNING, truncated or corrupt data is an error instead of a partly filled
    // picture. TJPF_BGRA sets alpha to 255, so no premultiply is needed.
    if (tjDecompress2(handle.get(), file.data(), static_cast<unsigned long>(file.size()), bitmap.bytes.data(), width,
                      int(bitmap.bytesPerRow), height, TJPF_BGRA, TJFLAG_STOPONWARNING) != 0) {
        return fail(
            foundation::format("a damaged JPEG file (%s)", tjGetErrorStr2(handle.get())));
    }
    return bitmap;
}

}  // namespace

Result<Bitmap> readImageFile(const std::string& path, ImageFileLimits limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(foundation::format("cannot open %s: %s", path, std::strerror(errno)));
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(foundation::format("cannot read %s", path));
    static constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A placeholder, since a Result must hold something; both decoding branches overwrite it.
    Result<Bitmap> read = fail("");
    // The size test must come first, because std::equal reads eight bytes of the file unchecked.
    if (file.size() >= kPngSignature.size() && std::equal(kPngSignature.begin(), kPngSignature.end(), file.begin())) {
        read = readPng(file, limits);
    } else if (file.size() >= 3 && file[0] == 0xFF && file[1] == 0xD8 && file[2] == 0xFF) {
        read = readJpeg(file, limits);
    } else {
        return fail(foundation::format("%s is neither a PNG nor a JPEG file", path));
    }
    if (!read) return fail(foundation::format("%s: %s", path, read.message()));
    return read;
}

}  // namespace graph
