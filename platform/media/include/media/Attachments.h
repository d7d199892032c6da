// Attachments: the keyed values a pixel buffer or a sample buffer carries
// besides its contents (colour description, host time, ...), and the keys
// and values this system attaches.
//
// Each attachment says whether it propagates: a format description made
// from a pixel buffer takes the propagating attachments as its extensions,
// the others stay with the buffer.
//
// Thread rules: any thread. A buffer that sits in a host's queue may get new
// attachments from its producer while the host reads the old ones, so every
// operation takes the object's own lock and reads hand out copies.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/Value.h"

namespace media {

enum class AttachmentMode {
    ShouldNotPropagate,
    ShouldPropagate,
};

// Colour description of an image (values below).
inline constexpr std::string_view kColorPrimariesKey = "ColorPrimaries";
inline constexpr std::string_view kTransferFunctionKey = "TransferFunction";
inline constexpr std::string_view kYCbCrMatrixKey = "YCbCrMatrix";
inline constexpr std::string_view kChromaSubsamplingKey = "ChromaSubsampling";
inline constexpr std::string_view kChromaLocationTopFieldKey = "ChromaLocationTopField";
inline constexpr std::string_view kChromaLocationBottomFieldKey = "ChromaLocationBottomField";
// A 32-bit integer: 1 for progressive frames.
inline constexpr std::string_view kFieldCountKey = "FieldCount";

// ITU-R BT.709-2 primaries, transfer function and matrix.
inline constexpr std::string_view kColorITU_R_709_2 = "ITU_R_709_2";
inline constexpr std::string_view kChromaSubsampling422 = "422";
// Chroma sited between the two luma samples of a pair, as the '2vuy'
// converter computes it (the mean of both pixels).
inline constexpr std::string_view kChromaLocationCenter = "Center";

// Host time (nanoseconds of the host clock, a 64-bit integer) of the moment
// a sample was taken, attached to the sample buffer. Hosts of one lineage
// read it under the first key, older ones under the second.
inline constexpr std::string_view kHostTimeAttachmentKey = "com.apple.cmio.buffer_attachment.hosttime";
inline constexpr std::string_view kLegacyHostTimeAttachmentKey = "com.apple.mediaio.buffer_attachment.hosttime";

// The attachments of a progressive Rec. 709 video-range 4:2:2 frame:
// primaries, transfer function and matrix ITU-R 709-2, subsampling 4:2:2,
// chroma location "Center" in both fields, field count 1.
foundation::Dictionary rec709Attachments();

struct Attachment {
    foundation::Value value;
    AttachmentMode mode;
};

class Attachments {
public:
    Attachments() = default;
    Attachments(const Attachments&) = delete;
    Attachments& operator=(const Attachments&) = delete;

    // Sets or replaces one attachment (a key has one mode: the last set wins).
    void set(std::string_view key, foundation::Value value, AttachmentMode mode);
    // Sets every entry of `values` with the same mode.
    void setAll(const foundation::Dictionary& values, AttachmentMode mode);
    std::optional<Attachment> get(std::string_view key) const;
    void remove(std::string_view key);
    void removeAll();
    // The attachments of one mode, as a dictionary.
    foundation::Dictionary dictionary(AttachmentMode mode) const;

private:
    mutable std::mutex mMutex;
    // Guarded by mMutex. A key lives in at most one of the two.
    foundation::Dictionary mPropagated;
    foundation::Dictionary mNotPropagated;
};

}  // namespace media
