// Paths: the one table of well-known locations. Each entry is keyed by the
// location the system was first written for ("~/Library/Preferences") and
// maps it to its Linux home (XDG folders). A root prefix, for tests, moves
// every system-wide location under a folder of the test's own.
// Thread rules: any thread; setRootPrefix before other threads start.
#pragma once

#include <string>
#include <string_view>

#include "foundation/Result.h"

namespace foundation::paths {

// Maps a path that starts with a known location to its Linux path; the rest
// of the path is appended. "~" alone or "~/x" (not a table entry) expand to
// $HOME. A path that matches nothing comes back unchanged. Entries match
// whole path components; XDG variables count only when absolute.
//
// Entries (FOLDER is the product folder the build configures):
//   "~/Library/Preferences"            -> ${XDG_CONFIG_HOME:-~/.config}/FOLDER/Preferences
//   "~/Library/Logs/FOLDER"            -> ${XDG_STATE_HOME:-~/.local/state}/FOLDER/Logs
//   "~/Library/Application Support"    -> ${XDG_DATA_HOME:-~/.local/share}
//   "/Library/Application Support"     -> ROOT/usr/local/share
//   "/Library/CoreMediaIO/Plug-Ins/DAL"-> ROOT/usr/local/lib/FOLDER/Plug-Ins/DAL
//   "~/Library/Components"             -> ${XDG_DATA_HOME:-~/.local/share}/FOLDER/Components
//   "/Library/Components"              -> ROOT/usr/local/lib/FOLDER/Components
//   "/Library/CoreMediaIO"             -> ROOT/usr/local/lib/FOLDER (so its Plug-Ins/FCP-DAL sits beside DAL)
//   "/Library/Tundra"                  -> ROOT/usr/local/lib/FOLDER/Tundra
//   "/Applications"                    -> ROOT/usr/local/lib/FOLDER/Applications
//   "/Library/LaunchAgents"            -> ROOT/usr/local/lib/systemd/user (the system-wide user units)
//   "/Library/InputManagers"           -> ROOT/usr/local/lib/FOLDER/InputManagers
//   "~/Library/InputManagers"          -> ${XDG_DATA_HOME:-~/.local/share}/FOLDER/InputManagers
//   "/Library/QuickTime"               -> ROOT/usr/local/lib/FOLDER/QuickTime
//   "~/Library/QuickTime"              -> ${XDG_DATA_HOME:-~/.local/share}/FOLDER/QuickTime
//   "~/Library/LaunchAgents"           -> ${XDG_CONFIG_HOME:-~/.config}/systemd/user (the user's own units)
// (later entries are added here, one line each, by the code that needs them).
std::string resolve(std::string_view original);

// The per-user runtime folder for sockets: $XDG_RUNTIME_DIR/RUNTIME (when
// that variable holds an absolute path; fallback ROOT/tmp/RUNTIME-<uid>),
// created mode 0700 when missing. Refuses (empty result, with the reason in
// *why) a folder that another user owns, that group or others may enter, a
// link or file standing in its place, and a parent that everyone may write
// without the sticky bit (they could swap the folder after the check).
std::string runtimeDirectory(std::string* why = nullptr);

// Creates every missing folder of path (like mkdir -p), each one owner-only:
// exactly mode 0700 whatever the umask. Folders that exist keep their mode.
// Fails when a folder cannot be made or path is not a folder afterwards.
Result<void> makePrivateFolders(const std::string& path);

std::string homeDirectory();
// The product folder name the build configured (PLATFORM_PRODUCT_FOLDER).
std::string_view productFolder();

void setRootPrefix(std::string prefix);
const std::string& rootPrefix();

}  // namespace foundation::paths
