// The window list of an X11 display.
//
// Front-to-back order comes from the window manager's
// _NET_CLIENT_LIST_STACKING when it keeps one, else from the root window's
// children (the client window one level down when a window manager has put
// it in a frame). Owners come from _NET_WM_PID and WM_CLASS (else the
// process's name); layers from _NET_WM_WINDOW_TYPE, _NET_WM_STATE and
// override-redirect; workspaces from _NET_WM_DESKTOP and the root's
// _NET_CURRENT_DESKTOP, whose changes are watched on the given loop.
//
// Each onScreenWindows() call costs a few round trips, not one per window:
// the property requests are batched.
//
// When the connection to the display is lost, the list says so once in the
// system log and answers empty from then on.
//
// Thread rules: made, used and destroyed on the loop's thread.
#pragma once

#include <memory>
#include <string>

#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "sys/WindowList.h"

namespace sys {

// A window list of the display named (":1"; empty for $DISPLAY), or the
// reason it cannot be opened.
foundation::Result<std::unique_ptr<WindowList>> makeX11WindowList(foundation::RunLoop& loop,
                                                                  const std::string& display);

}  // namespace sys
