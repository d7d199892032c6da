// Picture files read into bitmaps: PNG (with its alpha premultiplied) and
// JPEG told apart by their bytes, and the files that must be refused with a
// reason: damaged, truncated, too large for their header, of another kind.
#include "graph/ImageFile.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "foundation/testing/TempDir.h"

namespace {

// Encodes small pictures in memory, stores them in a temporary folder and checks what
// graph::readImageFile makes of them. The PNG and JPEG encoders return whole file contents, and
// the fixture's write() puts them under a name the test picks, so a name can contradict its
// contents. One test compares size and pixels of good files; the other cuts good files short and
// runs a table of path, limits and expected message text. Pixels go in as RGBA or RGB and are
// compared as premultiplied BGRA.
std::vector<std::uint8_t> pngBytes(int width, int height, const std::vector<std::uint8_t>& rgba) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // With no buffer this call only reports the size needed, and the second call fills a buffer of
    // that size. A row stride of 0 means tightly packed rows.
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
    std::vector<std::uint8_t> out(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
    // The second call sets size to the bytes really written, so anything beyond them is cut off.
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> jpegBytes(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    tjhandle handle = tjInitCompress();
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // With data null and size 0 the library allocates the output itself, so it must be copied
    // before tjFree releases it. Full chroma resolution and quality 95 keep the decoded colour
    // close to the one given.
    EXPECT_EQ(tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &data, &size, TJSAMP_444, 95, 0), 0);
    std::vector<std::uint8_t> out(data, data + size);
    tjFree(data);
    tjDestroy(handle);
    return out;
}

class ImageFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::string path = mDir.path() + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     std::streamsize(bytes.size()));
        return path;
    }
    foundation::test::TempDir mDir;
};

TEST_F(ImageFileTest, PngAndJpegAreReadAsBgraWhateverTheirName) {
    // Two pixels: opaque orange, and white at half alpha.
    const std::string png = write("picture.jpg", pngBytes(2, 1, {255, 128, 0, 255, 255, 255, 255, 128}));
    auto read = graph::readImageFile(png);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read->width, 2);
    EXPECT_EQ(read->height, 1);
    // The orange pixel only changes byte order, to 0, 128, 255, 255. The white one is scaled by
    // its alpha, 255 * 128 / 255 = 128, in each colour.
    EXPECT_EQ(read->bytes, (std::vector<std::uint8_t>{0, 128, 255, 255, 128, 128, 128, 128}));

    const std::string jpeg = write("picture.png", jpegBytes(16, 8, 20, 200, 60));
    read = graph::readImageFile(jpeg);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(read->width, 16);
    EXPECT_EQ(read->height, 8);
    // JPEG is lossy, so the colours may be off by 3; alpha is exact because the format stores
    // none.
    EXPECT_NEAR(read->bytes[0], 60, 3);
    EXPECT_NEAR(read->bytes[1], 200, 3);
    EXPECT_NEAR(read->bytes[2], 20, 3);
    EXPECT_EQ(read->bytes[3], 255);
}

TEST_F(ImageFileTest, BadFilesAreRefusedWithTheirReason) {
    std::vector<std::uint8_t> png = pngBytes(64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 90));
    // The first half keeps the PNG signature, so the file is still recognised and fails as
    // damaged, not as another kind.
    std::vector<std::uint8_t> truncated(png.begin(), png.begin() + std::ptrdiff_t(png.size() / 2));
    std::vector<std::uint8_t> jpeg = jpegBytes(64, 64, 1, 2, 3);
    std::vector<std::uint8_t> cutJpeg(jpeg.begin(), jpeg.begin() + 40);
    std::vector<std::uint8_t> truncatedJpeg(jpeg.begin(), jpeg.end() - std::ptrdiff_t(jpeg.size() / 3));
    struct Case {
        const char* what;
        std::string path;
        // The 64x64 picture has 4096 pixels: {32, 1'000'000} refuses it for its width alone,
        // {1000, 4000} for its pixel count alone.
        graph::ImageFileLimits limits;
        const char* inMessage;
    };
    const Case cases[] = {
        {"a missing file", mDir.path() + "/none.png", {}, "cannot open"},
        {"text", write("a.png", {'h', 'e', 'l', 'l', 'o'}), {}, "neither a PNG nor a JPEG"},
        {"a truncated PNG", write("b.png", truncated), {}, "damaged PNG"},
        {"a JPEG cut in its header", write("c.jpg", cutJpeg), {}, "c.jpg: "},
        {"a truncated JPEG", write("f.jpg", truncatedJpeg), {}, "JPEG file ("},
        {"a PNG wider than allowed", write("d.png", png), {32, 1'000'000}, "too large (64x64)"},
        {"a JPEG with more pixels than allowed", write("e.jpg", jpeg), {1000, 4000}, "too large (64x64)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = graph::readImageFile(c.path, c.limits);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.message().find(c.inMessage), std::string::npos) << read.message();
        EXPECT_NE(read.message().find(c.path), std::string::npos) << read.message();
    }
}

}  // namespace
