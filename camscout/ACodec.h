// ACodec: the record of one component that the scout reports on.
// Thread rules: thread-bound; the scout has one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "components/ComponentManager.h"

namespace camscout {

class ACodec {
public:
    // name: the component's name as the component manager gives it (null:
    // no name at all); sourcename: its first input's name, at most 255 bytes
    // used. Both are converted to text (ScoutText.h); an empty one becomes
    // "Camera".
    static std::unique_ptr<ACodec> aCodec(const components::ComponentDescription& description,
                                          const std::string* name, std::string_view sourcename);

    // Stores both texts; a nameless ("" or "Camera") 'wcam' component of
    // maker 'mk  ' is the one the old open-source driver provides, and is
    // called by that driver's name.
    ACodec& init(components::FourCharCode type, components::FourCharCode sub, components::FourCharCode manu,
                 const std::string& name, const std::string& sourcename);

    components::FourCharCode type() const { return mType; }
    components::FourCharCode subtype() const { return mSubtype; }
    components::FourCharCode manu() const { return mManu; }
    std::string name() const { return mName; }
    std::string sourcename() const { return mSourcename; }

private:
    components::FourCharCode mType = 0;
    components::FourCharCode mSubtype = 0;
    components::FourCharCode mManu = 0;
    std::string mName;
    std::string mSourcename;
    [[maybe_unused]] int dupe = 0;  // a duplicate counter; no one counts with it yet
};

}  // namespace camscout
