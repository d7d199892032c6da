// The queue a capture stream hands its host: bounded, of sample buffers it
// owns until taken. A stream and its host in another library meet on this
// one type (the device layer passes it as an opaque pointer), so it has a
// single definition.
// Thread rules: see SimpleQueue (any thread).
#pragma once

#include <memory>

#include "media/SampleBuffer.h"
#include "media/SimpleQueue.h"

namespace media {

using SampleBufferQueue = SimpleQueue<std::unique_ptr<SampleBuffer>>;

}  // namespace media
