// Lumivo32BitInfoPanel: the panel about 32-bit mode of the older system.
#pragma once

#include <string>

namespace installer {

// The 32-bit mode panel of the older system, kept for its class operation
// that the install calls: nothing is ever in 32-bit mode here, so every
// operation does nothing.
class Lumivo32BitInfoPanel {
public:
    static void unset32Bit();
    static void unset32BitForBundleID(const std::string& bundleID);
    static void set32BitForBundleID(const std::string& bundleID);
    static bool hasPreferenceForBundleID(const std::string& bundleID, const std::string& preference);
    static bool iChatIsIn32BitMode();
};

}  // namespace installer
