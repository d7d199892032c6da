// What a stream's buffer queue holds, as the media library shares it
// between a camera plug-in and its host: a bounded queue of sample buffers.
// The opaque DalBufferQueueRef that a stream hands out points at one.
// Thread rules: see media::SimpleQueue (any thread).
#pragma once

#include <memory>

#include "dal/PlugInInterface.h"
#include "media/SampleBuffer.h"
#include "media/SimpleQueue.h"

namespace hosttool {

using SampleBufferQueue = media::SimpleQueue<std::unique_ptr<media::SampleBuffer>>;

inline SampleBufferQueue* sampleBufferQueue(DalBufferQueueRef queue) {
    return static_cast<SampleBufferQueue*>(queue);
}

}  // namespace hosttool
