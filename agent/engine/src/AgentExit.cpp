/*
 * Ends the process without static destructors or atexit handlers, once the cleanups, log, settings
 * and stdio buffers are written out.
 */
#include "engine/AgentExit.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/ExitCleanup.h"
#include "foundation/UserDefaults.h"
#include "shared/KestromLogger.h"

void endAgentProcess(int status, foundation::UserDefaults* defaults) {
    foundation::runExitCleanups();
    flushKestromLog();
    if (defaults) defaults->synchronize();
    std::fflush(nullptr);
    std::_Exit(status);
}
