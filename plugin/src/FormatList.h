// FormatList: the video formats the stream offers, and the one it runs in.
//
// The list follows the agent's aspect codes: 640x480 and 320x240 for 4:3
// (code 13), 1280x720 for 16:9 (code 17), and 640x480 with 320x240 when the
// agent gives no answer. A default 640x480 description is always at hand.
// The current description, at first the default, sets mCurrentWidth and
// mCurrentheight and, for the receiver's pings, gFormatWidth and
// gFormatHeight.
//
// Owner: its stream. Thread rules: under the device's state mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/FormatDescription.h"

class FormatList {
public:
    using Description = std::shared_ptr<const media::FormatDescription>;

    // The list for no answer unless the agent answers without waiting;
    // current: the default.
    explicit FormatList(bool sends2vuy);

    // Asks the agent (waiting or not) and rebuilds the list; the current
    // description stays.
    void rebuild(bool wait);
    // The list for an answer of the agent's (none: it gave none).
    void rebuildFor(const std::optional<std::vector<int>>& aspectCodes);

    void setCurrent(Description description);
    const Description& current() const { return mCurrent; }
    const std::vector<Description>& descriptions() const { return mDescriptions; }
    const Description& defaultDescription() const { return mDefault; }

    // The first listed description of that size; for a size the list does
    // not hold, one of that size of its own (never another size's).
    Description descriptionForSize(std::int32_t width, std::int32_t height);

    std::uint32_t pixelFormat() const { return mPixelFormat; }
    // A description of that size in the list's pixel format with the
    // frames' colour extensions, or null for a size no buffer can have.
    Description makeDescription(std::int32_t width, std::int32_t height) const;

    std::int32_t mCurrentWidth = 0;
    std::int32_t mCurrentheight = 0;

private:
    const std::uint32_t mPixelFormat;
    std::vector<Description> mDescriptions;
    Description mDefault;
    Description mCurrent;
    // The last description made for a size outside the list.
    Description mUnlisted;
};
