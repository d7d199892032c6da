// lumivo-camera's exit statuses: 0 after SIGTERM or SIGINT; 1 a failure the
// message explains (no module, no permission, busy node, no plug-in); 2 a
// usage error.
#pragma once

namespace cameratool {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

}  // namespace cameratool
