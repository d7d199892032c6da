// The systemd user unit that runs lumivo-camera in the user's graphical
// session, as the agent runs in its own: "com.kestrom.lumivocamera.service".
// Thread rules: pure function; any thread.
#pragma once

#include <string>

namespace cameratool {

inline constexpr char kCameraUnitName[] = "com.kestrom.lumivocamera.service";

// The unit's text for the program at executable (an absolute path; a path
// with characters that systemd would read as specifiers or quoting is
// written escaped).
std::string cameraUnitText(const std::string& executable);

}  // namespace cameratool
