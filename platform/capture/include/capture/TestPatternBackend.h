// The test-pattern camera's backend.
#pragma once

#include <memory>

#include "capture/Backend.h"

namespace capture {

std::unique_ptr<Backend> makeTestPatternBackend();

}  // namespace capture
