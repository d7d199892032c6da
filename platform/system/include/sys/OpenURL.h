// Opening a web address or a local file with the desktop's handler
// (xdg-open), for help pages and links.
//
// Only what is safe to hand to a handler is opened: an "http://" or
// "https://" address without blanks or control characters, or an absolute
// path of an existing regular file (handed on as a file:// URL). The handler
// is started with an argument vector (no shell sees the address) and not
// waited for; it is reaped in the background so no zombie is left.
//
// Thread rules: any thread.
#pragma once

#include <string>

#include "foundation/Result.h"

namespace sys {

// Starts the handler for address; the reason when the address is refused or
// the handler cannot start. Success means started, not shown.
foundation::Result<void> openURL(const std::string& address);

}  // namespace sys
