// The stream's format list.
#include "FormatList.h"

#include <algorithm>

#include "PlugInGlobals.h"
#include "ReceiverBridge.h"
#include "media/Attachments.h"
#include "media/PixelBuffer.h"
#include "media/PixelFormat.h"

namespace {

struct Size {
    std::int32_t width, height;
};
constexpr Size kSD{640, 480};
constexpr Size kSmallSD{320, 240};
constexpr Size kHD{1280, 720};

bool holds(const std::vector<int>& codes, int code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); }

}  // namespace

FormatList::FormatList(bool sends2vuy)
    : mPixelFormat(sends2vuy ? media::kPixelFormat2vuy : media::kPixelFormatBGRA) {
    rebuild(false);
    // Must follow rebuild, which makes mDefault. In the other order setCurrent would get null,
    // return at once and leave the current size at 0 x 0.
    setCurrent(mDefault);
}

FormatList::Description FormatList::makeDescription(std::int32_t width, std::int32_t height) const {
    // The sign tests come first, so the casts to unsigned see only positive values and cannot
    // change them.
    if (width <= 0 || height <= 0 || std::uint32_t(width) > media::kMaxPixelBufferSide ||
        std::uint32_t(height) > media::kMaxPixelBufferSide)
        return nullptr;
    auto made = media::FormatDescription::createVideo(mPixelFormat, width, height, media::rec709Attachments());
    return made ? std::move(made.value()) : nullptr;
}

void FormatList::rebuild(bool wait) { rebuildFor(ReceiverGetAvailableFormats(wait)); }

// Codes {13, 17} give 640x480, 320x240 and 1280x720, in that order; {17} alone gives just
// 1280x720. An answer with neither code, an empty one included, leaves the list empty, unlike no
// answer at all. The default is made in every case.
void FormatList::rebuildFor(const std::optional<std::vector<int>>& aspectCodes) {
    std::vector<Size> sizes;
    if (!aspectCodes) {
        sizes = {kSD, kSmallSD};
    } else if (holds(*aspectCodes, 13)) {
        sizes = {kSD, kSmallSD};
        if (holds(*aspectCodes, 17)) sizes.push_back(kHD);
    } else if (holds(*aspectCodes, 17)) {
        sizes = {kHD};
    }
    std::vector<Description> descriptions;
    for (const Size& size : sizes)
        if (auto d = makeDescription(size.width, size.height)) descriptions.push_back(std::move(d));
    // Replaces list and default with new objects. The current description may be one of the old
    // ones; its shared pointer keeps it alive.
    mDescriptions = std::move(descriptions);
    mDefault = makeDescription(kSD.width, kSD.height);
}

// Null is ignored, so a failed makeDescription passed in here keeps the format already running.
void FormatList::setCurrent(Description description) {
    if (!description) return;
    mCurrent = std::move(description);
    mCurrentWidth = mCurrent->dimensions().width;
    mCurrentheight = mCurrent->dimensions().height;
    gFormatWidth.store(mCurrentWidth);
    gFormatHeight.store(mCurrentheight);
}

// Looks through the list, the default and the current description before making one, so a known
// size gets the existing object.
FormatList::Description FormatList::descriptionForSize(std::int32_t width, std::int32_t height) {
    const media::VideoDimensions wanted{width, height};
    for (const Description& d : mDescriptions)
        if (d->dimensions() == wanted) return d;
    if (mDefault && mDefault->dimensions() == wanted) return mDefault;
    if (mCurrent && mCurrent->dimensions() == wanted) return mCurrent;
    // One slot is kept: repeated calls for 800x600 share a description until another unlisted size
    // replaces it. A size that cannot be made leaves the slot null and is tried again next time.
    if (!mUnlisted || mUnlisted->dimensions() != wanted) mUnlisted = makeDescription(width, height);
    return mUnlisted;
}
