/*
 * Presets llvmpipe's thread count in the environment, where a value already set wins.
 */
#include "engine/RasterizerThreads.h"

#include <stdlib.h>

#include <string>

void chooseSoftwareRasterizerThreads() {
    ::setenv("LP_NUM_THREADS", std::to_string(kAgentRasterizerThreads).c_str(), /*overwrite=*/0);
}
