// Attachments of buffers, under their own lock.
#include "media/Attachments.h"

#include <string>

namespace media {

// Matches what PixelTransfer writes when it converts to '2vuy': the BT.709 matrix and one chroma
// pair for two pixels, sited between them. That transfer copies no attachments, so the destination
// gets these only if they are set on it separately.
foundation::Dictionary rec709Attachments() {
    return foundation::Dictionary{
        {std::string(kColorPrimariesKey), foundation::Value(kColorITU_R_709_2)},
        {std::string(kTransferFunctionKey), foundation::Value(kColorITU_R_709_2)},
        {std::string(kYCbCrMatrixKey), foundation::Value(kColorITU_R_709_2)},
        {std::string(kChromaSubsamplingKey), foundation::Value(kChromaSubsampling422)},
        {std::string(kChromaLocationTopFieldKey), foundation::Value(kChromaLocationCenter)},
        {std::string(kChromaLocationBottomFieldKey), foundation::Value(kChromaLocationCenter)},
        {std::string(kFieldCountKey), foundation::Value(std::int32_t(1))},
    };
}

// A key lives in at most one of the two maps, and setting it again under the other mode moves it
// there.
void Attachments::set(std::string_view key, foundation::Value value, AttachmentMode mode) {
    std::lock_guard lock(mMutex);
    auto& into = mode == AttachmentMode::ShouldPropagate ? mPropagated : mNotPropagated;
    auto& other = mode == AttachmentMode::ShouldPropagate ? mNotPropagated : mPropagated;
    // Without this erase, a key first set as ShouldPropagate and then as ShouldNotPropagate would
    // stay in both maps, and get() would still return the old propagated value.
    if (auto it = other.find(key); it != other.end()) other.erase(it);
    into.insert_or_assign(std::string(key), std::move(value));
}

// Merges: keys absent from values keep their entry and mode. One lock spans the loop, so no other
// caller sees half the batch.
void Attachments::setAll(const foundation::Dictionary& values, AttachmentMode mode) {
    std::lock_guard lock(mMutex);
    auto& into = mode == AttachmentMode::ShouldPropagate ? mPropagated : mNotPropagated;
    auto& other = mode == AttachmentMode::ShouldPropagate ? mNotPropagated : mPropagated;
    for (const auto& [key, value] : values) {
        if (auto it = other.find(key); it != other.end()) other.erase(it);
        into.insert_or_assign(key, value);
    }
}

std::optional<Attachment> Attachments::get(std::string_view key) const {
    std::lock_guard lock(mMutex);
    if (auto it = mPropagated.find(key); it != mPropagated.end())
        return Attachment{it->second, AttachmentMode::ShouldPropagate};
    if (auto it = mNotPropagated.find(key); it != mNotPropagated.end())
        return Attachment{it->second, AttachmentMode::ShouldNotPropagate};
    return std::nullopt;
}

void Attachments::remove(std::string_view key) {
    std::lock_guard lock(mMutex);
    if (auto it = mPropagated.find(key); it != mPropagated.end()) mPropagated.erase(it);
    if (auto it = mNotPropagated.find(key); it != mNotPropagated.end()) mNotPropagated.erase(it);
}

void Attachments::removeAll() {
    std::lock_guard lock(mMutex);
    mPropagated.clear();
    mNotPropagated.clear();
}

// The returned dictionary is built before the lock is released, so callers can iterate it without
// holding the lock.
foundation::Dictionary Attachments::dictionary(AttachmentMode mode) const {
    std::lock_guard lock(mMutex);
    return mode == AttachmentMode::ShouldPropagate ? mPropagated : mNotPropagated;
}

}  // namespace media
