// ACodec: the scout's record of one component.
#include "ACodec.h"

#include "ScoutText.h"

namespace camscout {

namespace {
// Turns a component's codes and raw names into a record. aCodec() settles both texts first,
// cutting, converting and filling in the default, and then has init() store them and apply the one
// rename that depends on the codes.
constexpr std::string_view kCamera = "Camera";
constexpr std::size_t kMaxSourceBytes = 255;
}  // namespace

std::unique_ptr<ACodec> ACodec::aCodec(const components::ComponentDescription& description, const std::string* name,
                                       std::string_view sourcename) {
    const std::string nameText = name && !name->empty() ? scoutText(*name) : std::string(kCamera);
    // The cut counts raw bytes and comes before the conversion. A character split at byte 255
    // therefore ends as U+FFFD, and the converted text can be longer than 255 bytes.
    sourcename = sourcename.substr(0, kMaxSourceBytes);
    const std::string sourceText = sourcename.empty() ? std::string(kCamera) : scoutText(sourcename);
    auto codec = std::make_unique<ACodec>();
    codec->init(description.type, description.subtype, description.manufacturer, nameText, sourceText);
    return codec;
}

ACodec& ACodec::init(components::FourCharCode type, components::FourCharCode sub, components::FourCharCode manu,
                     const std::string& name, const std::string& sourcename) {
    mType = type;
    mSubtype = sub;
    mManu = manu;
    mName = name;
    mSourcename = sourcename;
    dupe = 0;
    // Through aCodec() a missing name arrives here as "Camera"; the empty case serves direct
    // callers of init().
    if ((mName.empty() || mName == kCamera) && sub == components::fourCharCode("wcam") &&
        manu == components::fourCharCode("mk  "))
        mName = "Macam";
    return *this;
}

}  // namespace camscout
