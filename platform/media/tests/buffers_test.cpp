// Pixel buffers, their attachments, format descriptions and sample buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/Attachments.h"
#include "media/FormatDescription.h"
#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"
#include "media/SampleBuffer.h"

namespace media {
namespace {

using foundation::Value;

// The first character sits in the top byte: '2', 'v', 'u', 'y' are 0x32, 0x76, 0x75, 0x79.
TEST(PixelFormatTest, CodesReadMostSignificantCharacterFirst) {
    EXPECT_EQ(kPixelFormat2vuy, 0x32767579u);
    EXPECT_EQ(kPixelFormatBGRA, 0x42475241u);
    EXPECT_EQ(kMediaTypeVideo, 0x76696465u);
    // The text form undoes the packing. In the second code the bytes 0x00 and 0x0A are not
    // printable, so each shows as a question mark and the text stays four characters long.
    EXPECT_EQ(fourCharCodeText(kPixelFormat2vuy), "2vuy");
    EXPECT_EQ(fourCharCodeText(0x41000A42u), "A??B");
}

// Checks the memory the class allocates for itself: row length, start address, writability and
// first contents, for both ways of asking for it.
TEST(PixelBufferTest, OwnedBuffersHaveAlignedZeroedRows) {
    struct Case {
        std::uint32_t format, width, height;
        std::size_t bytesPerRow;
    };
    // Row lengths are rounded up to a multiple of 64. BGRA takes 4 bytes a pixel, so 16 pixels
    // fill 64 bytes exactly, while 17 need 68 and get 128. 2vuy stores two pixels in 4 bytes, so
    // an odd width counts as one pixel more. The 1280 wide rows, 5120 and 2560 bytes, are
    // multiples already and get no padding.
    const Case cases[] = {
        {kPixelFormatBGRA, 1, 1, 64},    {kPixelFormatBGRA, 16, 2, 64},   {kPixelFormatBGRA, 17, 2, 128},
        {kPixelFormat2vuy, 32, 3, 64},   {kPixelFormat2vuy, 33, 3, 128},  // 17 pairs = 68 bytes
        {kPixelFormatBGRA, 1280, 720, 5120}, {kPixelFormat2vuy, 1280, 720, 2560},
    };
    for (const Case& c : cases) {
        // A buffer about to be overwritten differs from the default in its
        // bytes only: same geometry, writable, no attachments yet.
        for (InitialBytes initial : {InitialBytes::Zeroed, InitialBytes::Uninitialized}) {
            const bool zeroed = initial == InitialBytes::Zeroed;
            SCOPED_TRACE(fourCharCodeText(c.format) + " " + std::to_string(c.width) + (zeroed ? "" : " uninitialized"));
            auto made = PixelBuffer::create(c.width, c.height, c.format, initial);
            // Stops this test before the dereference below when creation failed, and prints the
            // reason.
            ASSERT_TRUE(made) << made.message();
            PixelBuffer& buffer = **made;
            EXPECT_EQ(buffer.width(), c.width);
            EXPECT_EQ(buffer.height(), c.height);
            EXPECT_EQ(buffer.pixelFormat(), c.format);
            EXPECT_EQ(buffer.bytesPerRow(), c.bytesPerRow);
            // The size counts the padding at the end of each row, the last row included.
            EXPECT_EQ(buffer.dataSize(), c.bytesPerRow * c.height);
            // Rows are multiples of 64 bytes, so an aligned start makes each row start aligned as
            // well.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.baseAddress()) % 64, 0u);
            EXPECT_FALSE(buffer.isReadOnly());
            EXPECT_EQ(buffer.writableBaseAddress(), buffer.baseAddress());
            EXPECT_TRUE(buffer.attachments().dictionary(AttachmentMode::ShouldPropagate).empty());
            EXPECT_TRUE(buffer.attachments().dictionary(AttachmentMode::ShouldNotPropagate).empty());
            buffer.attachments().setAll(rec709Attachments(), AttachmentMode::ShouldPropagate);
            EXPECT_EQ(buffer.attachments().dictionary(AttachmentMode::ShouldPropagate), rec709Attachments());
            // Uninitialized bytes may hold anything, zeros included, so nothing is expected of
            // them and they are not read.
            if (zeroed) {
                for (std::size_t i = 0; i < buffer.dataSize(); ++i) ASSERT_EQ(buffer.baseAddress()[i], 0) << i;
            }
            // Every byte is the caller's to write, the last one included.
            buffer.writableBaseAddress()[buffer.dataSize() - 1] = 0x5a;
        }
    }
}

TEST(PixelBufferTest, TheDefaultZeroesMemoryThatHeldAnotherPicture) {
    // Memory given back is handed out again for a buffer of the same size;
    // the default must not pass on what the previous buffer held.
    for (std::uint32_t format : {kPixelFormatBGRA, kPixelFormat2vuy}) {
        SCOPED_TRACE(fourCharCodeText(format));
        // Whether the freed block comes back is up to the allocator, so a single round might get
        // fresh memory and prove nothing. A pass shows that no old bytes were seen, not that
        // memory was reused.
        for (int round = 0; round < 4; ++round) {
            auto made = PixelBuffer::create(64, 48, format, InitialBytes::Uninitialized);
            ASSERT_TRUE(made) << made.message();
            // Moved out of the result so that the reset below really frees the memory; the result
            // itself lives to the end of the round.
            std::unique_ptr<PixelBuffer> used = std::move(*made);
            std::memset(used->writableBaseAddress(), 0xa5, used->dataSize());
            used.reset();
            // Called without the last argument on purpose: the default is what this test is about.
            auto again = PixelBuffer::create(64, 48, format);
            ASSERT_TRUE(again) << again.message();
            const PixelBuffer& buffer = **again;
            for (std::size_t i = 0; i < buffer.dataSize(); ++i) ASSERT_EQ(buffer.baseAddress()[i], 0) << i;
        }
    }
}

TEST(PixelBufferTest, RefusesBadGeometryAndSaysWhy) {
    std::vector<std::uint8_t> bytes(64 * 64);
    struct Case {
        const char* name;
        std::uint32_t width, height, format;
        const std::uint8_t* bytes;
        std::size_t bytesPerRow;
        const char* because;
    };
    // The short rows sit just under the minimum. Four BGRA pixels need 16 bytes and get 15. Five
    // 2vuy pixels round up to three pairs, 12 bytes, so the 10 that 5 * 2 would suggest are
    // refused. 16385 is one more than the largest side. The text checked is a part of the message,
    // so the words around it may change.
    const Case cases[] = {
        {"zero width", 0, 4, kPixelFormatBGRA, bytes.data(), 64, "'BGRA' 0x4: each side must be 1 to 16384 pixels"},
        {"too tall", 4, 16385, kPixelFormatBGRA, bytes.data(), 64, "each side must be 1 to 16384"},
        {"format", 4, 4, fourCharCode("yuvs"), bytes.data(), 64, "'yuvs' 4x4: unsupported pixel format"},
        {"no bytes", 4, 4, kPixelFormatBGRA, nullptr, 64, "no bytes given"},
        {"short BGRA row", 4, 4, kPixelFormatBGRA, bytes.data(), 15, "15 bytes per row, at least 16 needed"},
        {"short odd 2vuy row", 5, 4, kPixelFormat2vuy, bytes.data(), 10, "10 bytes per row, at least 12 needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the buffer whose callback refers to it, so it would still exist if a
        // buffer were made and destroyed here.
        bool released = false;
        auto made = PixelBuffer::createWithReadOnlyBytes(c.width, c.height, c.format, c.bytes, c.bytesPerRow,
                                                         [&] { released = true; });
        ASSERT_FALSE(made);
        EXPECT_NE(made.message().find(c.because), std::string::npos) << made.message();
        // The release callback goes with ownership, and ownership passes on success alone. Running
        // it on a refusal would make a caller that frees its own bytes free them twice.
        EXPECT_FALSE(released) << "a refused buffer leaves its bytes with the caller";
    }
    // Buffers that allocate their own memory refuse a zero side and an unknown format too.
    EXPECT_FALSE(PixelBuffer::create(0, 1, kPixelFormat2vuy));
    EXPECT_FALSE(PixelBuffer::create(1, 1, fourCharCode("yuvs")));
}

TEST(PixelBufferTest, ABufferOverBytesReleasesThemOnceWhenItsLastHolderGoes) {
    // The producer keeps a blank frame; a sample buffer in a host's queue
    // holds it too; the bytes go back only when both have let go.
    auto block = std::make_unique<std::uint8_t[]>(8 * 2 * 2);
    // Kept for the comparisons below, as block is empty once release() has been called.
    std::uint8_t* raw = block.get();
    int releases = 0;
    // From here the callback is what frees the bytes, and delete[] matches the array made by
    // make_unique. A row of 8 pixels at 2 bytes each is 16 bytes, and two rows make the 32
    // allocated.
    auto made = PixelBuffer::createWithBytes(8, 2, kPixelFormat2vuy, raw, 16, [&, b = block.release()] {
        ++releases;
        delete[] b;
    });
    ASSERT_TRUE(made) << made.message();
    // The buffer is made with a single owner; turning that into a shared one lets the sample
    // buffer hold it alongside this variable.
    std::shared_ptr<PixelBuffer> frame = std::move(*made);
    EXPECT_EQ(frame->baseAddress(), raw);
    EXPECT_EQ(frame->writableBaseAddress(), raw);
    EXPECT_EQ(frame->bytesPerRow(), 16u);

    auto description = FormatDescription::createForImageBuffer(*frame);
    ASSERT_TRUE(description);
    auto sample = SampleBuffer::createForImageBuffer(frame, *description, {});
    ASSERT_TRUE(sample) << sample.message();

    frame.reset();
    // The sample still holds the buffer, so its memory must remain valid; the next line reads the
    // address through the sample.
    EXPECT_EQ(releases, 0);
    EXPECT_EQ((*sample)->imageBuffer()->baseAddress(), raw);
    // Resets the pointer inside the result, which destroys the sample and with it the last hold on
    // the buffer. The format description is still alive here, so the count of 1 also shows that it
    // does not keep the buffer.
    sample->reset();
    EXPECT_EQ(releases, 1);
}

TEST(PixelBufferTest, ReadOnlyBytesCannotBeWrittenThroughTheBuffer) {
    const std::vector<std::uint8_t> bytes(4 * 4 * 4, 9);
    // The vector keeps ownership and outlives the buffer, so the release callback is left empty.
    auto made = PixelBuffer::createWithReadOnlyBytes(4, 4, kPixelFormatBGRA, bytes.data(), 16, {});
    ASSERT_TRUE(made);
    EXPECT_TRUE((*made)->isReadOnly());
    // Null is how a read-only buffer refuses writers, so code that wants to write has to check for
    // it. The equal base address below shows that the bytes were not copied.
    EXPECT_EQ((*made)->writableBaseAddress(), nullptr);
    EXPECT_EQ((*made)->baseAddress(), bytes.data());
}

TEST(AttachmentsTest, EachKeyHasOneValueAndOneMode) {
    Attachments attachments;
    attachments.set("a", Value(1), AttachmentMode::ShouldPropagate);
    attachments.set("b", Value("two"), AttachmentMode::ShouldNotPropagate);
    // Setting a key again replaces its value and its mode.
    attachments.set("a", Value(3), AttachmentMode::ShouldNotPropagate);

    // Key "a" was set twice, first as propagating. It must be gone from that mode's dictionary,
    // not listed in both.
    auto a = attachments.get("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, Value(3));
    EXPECT_EQ(a->mode, AttachmentMode::ShouldNotPropagate);
    EXPECT_TRUE(attachments.dictionary(AttachmentMode::ShouldPropagate).empty());
    EXPECT_EQ(attachments.dictionary(AttachmentMode::ShouldNotPropagate),
              (foundation::Dictionary{{"a", Value(3)}, {"b", Value("two")}}));

    // setAll merges into what is there: "b" changes its value and moves to the other mode, "c" is
    // new, and "a", which is not named, stays as it was.
    attachments.setAll({{"b", Value(5)}, {"c", Value(6)}}, AttachmentMode::ShouldPropagate);
    EXPECT_EQ(attachments.dictionary(AttachmentMode::ShouldPropagate),
              (foundation::Dictionary{{"b", Value(5)}, {"c", Value(6)}}));
    EXPECT_EQ(attachments.dictionary(AttachmentMode::ShouldNotPropagate), (foundation::Dictionary{{"a", Value(3)}}));

    attachments.remove("b");
    EXPECT_FALSE(attachments.get("b"));
    attachments.removeAll();
    EXPECT_FALSE(attachments.get("a"));
    EXPECT_FALSE(attachments.get("c"));
}

TEST(AttachmentsTest, Rec709AttachmentsDescribeProgressive422VideoRange) {
    // The values are written out here instead of taken from the code under test, so a change to
    // one of them fails the test. One field a frame means progressive video.
    const foundation::Dictionary expected{
        {"ColorPrimaries", Value("ITU_R_709_2")},     {"TransferFunction", Value("ITU_R_709_2")},
        {"YCbCrMatrix", Value("ITU_R_709_2")},        {"ChromaSubsampling", Value("422")},
        {"ChromaLocationTopField", Value("Center")}, {"ChromaLocationBottomField", Value("Center")},
        {"FieldCount", Value(1)},
    };
    EXPECT_EQ(rec709Attachments(), expected);
    // The two keys differ in one part, cmio against mediaio. Attachments are looked up by the
    // exact text, so the spelling matters.
    EXPECT_EQ(kHostTimeAttachmentKey, "com.apple.cmio.buffer_attachment.hosttime");
    EXPECT_EQ(kLegacyHostTimeAttachmentKey, "com.apple.mediaio.buffer_attachment.hosttime");
}

// A producer re-attaches to a frame that a host is reading at the same time.
TEST(AttachmentsTest, SettingWhileAnotherThreadReadsIsSafe) {
    Attachments attachments;
    // Atomic because one thread writes it while the other reads it; with a plain bool that would
    // be a data race.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            auto got = attachments.get("n");
            // The reader may run before the first set, so finding no value is not a failure.
            if (got) {
                EXPECT_TRUE(got->value.isInteger());
            }
            (void)attachments.dictionary(AttachmentMode::ShouldPropagate);
        }
    });
    for (int i = 0; i < 20000; ++i) attachments.set("n", Value(i), AttachmentMode::ShouldPropagate);
    // Must come before the join, since the reader loops until it sees the flag.
    stop = true;
    reader.join();
    // The reader changes nothing, so the last of the 20000 values, 19999, has to stand.
    EXPECT_EQ(attachments.get("n")->value, Value(19999));
}

TEST(FormatDescriptionTest, MadeFromABufferTakesItsPropagatingAttachments) {
    auto buffer = PixelBuffer::create(640, 480, kPixelFormat2vuy);
    ASSERT_TRUE(buffer);
    (*buffer)->attachments().setAll(rec709Attachments(), AttachmentMode::ShouldPropagate);
    (*buffer)->attachments().set("private", Value(true), AttachmentMode::ShouldNotPropagate);

    // The description is made after both kinds of attachment are set, so the checks below can tell
    // that the propagating ones were taken and "private" was left out.
    auto made = FormatDescription::createForImageBuffer(**buffer);
    ASSERT_TRUE(made) << made.message();
    const FormatDescription& description = **made;
    EXPECT_EQ(description.mediaType(), kMediaTypeVideo);
    EXPECT_EQ(description.codecType(), kPixelFormat2vuy);
    EXPECT_EQ(description.dimensions(), (VideoDimensions{640, 480}));
    EXPECT_EQ(description.extensions(), rec709Attachments());
    EXPECT_EQ(description.extension("YCbCrMatrix"), Value("ITU_R_709_2"));
    // Asking for an extension that is not there gives a null value, not an error.
    EXPECT_TRUE(description.extension("private").isNull());

    // Later attachments do not change a description already made.
    (*buffer)->attachments().set("late", Value(1), AttachmentMode::ShouldPropagate);
    EXPECT_TRUE(description.extension("late").isNull());
}

TEST(FormatDescriptionTest, MatchesBuffersOfItsFormatAndSizeOnly) {
    auto description = FormatDescription::createVideo(kPixelFormat2vuy, 640, 480);
    ASSERT_TRUE(description);
    struct Case {
        std::uint32_t format, width, height;
        bool matches;
    };
    // The first buffer fits. Of the others, one differs in format alone, one in both sides, and
    // one by a single row, so a near miss in size must be refused as well.
    const Case cases[] = {{kPixelFormat2vuy, 640, 480, true},
                          {kPixelFormatBGRA, 640, 480, false},
                          {kPixelFormat2vuy, 320, 240, false},
                          {kPixelFormat2vuy, 640, 481, false}};
    for (const Case& c : cases) {
        auto buffer = PixelBuffer::create(c.width, c.height, c.format);
        ASSERT_TRUE(buffer);
        EXPECT_EQ((*description)->matchesImageBuffer(**buffer), c.matches)
            << fourCharCodeText(c.format) << " " << c.width << "x" << c.height;
    }
    // A zero width is refused when the description is made, before there is a buffer to compare it
    // with.
    auto refused = FormatDescription::createVideo(kPixelFormat2vuy, 0, 480);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.message().find("'2vuy' 0x480: width and height must be positive"), std::string::npos);
}

TEST(FormatDescriptionTest, EqualWhenEveryFieldIsEqual) {
    auto a = FormatDescription::createVideo(kPixelFormat2vuy, 640, 480, rec709Attachments());
    auto b = FormatDescription::createVideo(kPixelFormat2vuy, 640, 480, rec709Attachments());
    auto c = FormatDescription::createVideo(kPixelFormat2vuy, 640, 480);
    auto d = FormatDescription::createVideo(kPixelFormatBGRA, 640, 480, rec709Attachments());
    // Checks the four results before they are dereferenced twice below, through the result and
    // then the pointer. The comparisons are thus between contents, not addresses: a and b are
    // separate objects.
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(**a, **b);
    // c lacks the extensions and d has another pixel format; one difference is enough to make them
    // unequal.
    EXPECT_FALSE(**a == **c);
    EXPECT_FALSE(**a == **d);
}

TEST(SampleBufferTest, CarriesItsBufferDescriptionTimingAndSequence) {
    std::shared_ptr<PixelBuffer> buffer = PixelBuffer::create(1280, 720, kPixelFormat2vuy).value();
    auto description = FormatDescription::createForImageBuffer(*buffer);
    ASSERT_TRUE(description);
    // At 30000 ticks a second, 1000 ticks are one frame of 1/30 s and 28000 the start of frame 28,
    // counted from 0. The decode time is left invalid and must come back that way.
    const SampleTiming timing{Time::make(1000, 30000), Time::make(28000, 30000), Time::invalid()};

    auto made = SampleBuffer::createForImageBuffer(buffer, *description, timing, 41);
    ASSERT_TRUE(made) << made.message();
    SampleBuffer& sample = **made;
    // Compares pointers: the sample shares the buffer it was given and does not copy the picture.
    // The same goes for the description on the next line.
    EXPECT_EQ(sample.imageBuffer(), buffer);
    EXPECT_EQ(sample.formatDescription(), *description);
    EXPECT_EQ(sample.timing(), timing);
    EXPECT_EQ(sample.duration(), Time::make(1000, 30000));
    EXPECT_EQ(sample.presentationTimeStamp(), Time::make(28000, 30000));
    EXPECT_FALSE(sample.decodeTimeStamp().isValid());
    EXPECT_EQ(sample.sequenceNumber(), 41u);
    EXPECT_EQ(sample.discontinuityFlags(), kNoDiscontinuities);

    // The sample's own attachments are not the buffer's.
    sample.attachments().set(kHostTimeAttachmentKey, Value(std::int64_t(1'000'000'000)),
                             AttachmentMode::ShouldPropagate);
    EXPECT_EQ(sample.attachments().get(kHostTimeAttachmentKey)->value, Value(1'000'000'000));
    // One buffer can be held by several samples, so a host time set on one sample must not show up
    // on the picture they share.
    EXPECT_FALSE(buffer->attachments().get(kHostTimeAttachmentKey));
}

TEST(SampleBufferTest, RefusesADescriptionThatDoesNotFitItsBuffer) {
    std::shared_ptr<PixelBuffer> buffer = PixelBuffer::create(1280, 720, kPixelFormat2vuy).value();
    auto vga = FormatDescription::createVideo(kPixelFormat2vuy, 640, 480);
    ASSERT_TRUE(vga);

    struct Case {
        const char* name;
        std::shared_ptr<PixelBuffer> buffer;
        std::shared_ptr<const FormatDescription> description;
        const char* because;
    };
    // In the mismatch both sides are 2vuy and the size alone differs. Null pointers are turned
    // into errors with a reason, so a caller can pass on what it has and read the message.
    const Case cases[] = {
        {"mismatch", buffer, *vga, "format description '2vuy' 640x480 does not match image buffer '2vuy' 1280x720"},
        {"no buffer", nullptr, *vga, "no image buffer"},
        {"no description", buffer, nullptr, "no format description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = SampleBuffer::createForImageBuffer(c.buffer, c.description, {});
        ASSERT_FALSE(made);
        EXPECT_NE(made.message().find(c.because), std::string::npos) << made.message();
    }
}

}  // namespace
}  // namespace media
