// Lumivo32BitInfoPanel: applications here have no 32-bit mode to leave.
#include "installer/Lumivo32BitInfoPanel.h"

namespace installer {

// The last step of an install before its result sheet. It passes four applications to
// unset32BitForBundleID, whose body is empty, so the call changes nothing.
void Lumivo32BitInfoPanel::unset32Bit() {
    for (const char* bundleID : {"com.apple.iChat", "com.apple.PhotoBooth", "com.apple.Safari", "com.apple.QuickTimePlayerX"})
        unset32BitForBundleID(bundleID);
}

void Lumivo32BitInfoPanel::unset32BitForBundleID(const std::string&) {}

void Lumivo32BitInfoPanel::set32BitForBundleID(const std::string&) {}

// Answers false for every application and architecture, so iChatIsIn32BitMode is false as well.
bool Lumivo32BitInfoPanel::hasPreferenceForBundleID(const std::string&, const std::string&) { return false; }

bool Lumivo32BitInfoPanel::iChatIsIn32BitMode() { return hasPreferenceForBundleID("com.apple.iChat", "i386"); }

}  // namespace installer
