// LaunchFile: the agent's launch file. The launch dictionary the installer
// has always written is rendered as a systemd user unit in the system-wide
// user-unit folder, with its wants link, so every user's graphical session
// starts the agent and restarts it when it ends.
// Thread rules: any thread; the writes are the tool's (root's) alone.
#pragma once

#include <string>

#include "foundation/Value.h"

namespace installer {

inline constexpr char kLaunchLabel[] = "com.kestrom.lumivo3agent";
// The installed agent, as the paths table knows it.
inline constexpr char kInstalledAgentProgram[] =
    "/Library/Application Support/Lumivo3/Lumivo.app/Contents/MacOS/LumivoAgent";
// UpdateLaunchFile's failure.
inline constexpr char kInstalledCameraProgram[] =
    "/Library/Application Support/Lumivo3/Lumivo.app/Contents/MacOS/lumivo-camera";
inline constexpr int kInstallErrLaunchFile = -87;
// How long the service manager waits before it restarts an agent that ended.
inline constexpr int kLaunchRestartPauseSeconds = 10;

// The seven entries: Label, Program, KeepAlive, RunAtLoad,
// LimitLoadToSessionType, Nice, ProcessType.
foundation::Value launchFileContents();

// The unit text for a launch dictionary: the program (resolved through the
// paths table), restarted always after kLaunchRestartPauseSeconds when
// KeepAlive, wanted by the graphical session when RunAtLoad and limited to
// it for the session type "Aqua", and its Nice value.
std::string renderLaunchUnit(const foundation::Value& contents);

// ".../systemd/user/com.kestrom.lumivo3agent.service" and its wants link
// ".../systemd/user/graphical-session.target.wants/com.kestrom.lumivo3agent.service".
std::string launchFilePath();
std::string launchFileWantsLinkPath();

// Writes the unit and its link unless an equal unit (same text) and the
// link are there; false, with a line to the system log, on failure.
bool writeLaunchFile();
// Deletes and rewrites: 0, or kInstallErrLaunchFile (and "Error: Couldn't
// update launch file" on standard error).
int updateLaunchFile();
// Deletes the unit and its link; missing ones are no error.
void removeLaunchFile();

// The V4L2 camera's unit beside the agent's, for the installed program. It
// is not enabled: the camera needs the loopback module, which the user
// loads, so the user starts it ("systemctl --user enable --now ...").
std::string cameraUnitPath();
bool writeCameraUnit();

}  // namespace installer
