// What a stream's buffer queue holds, as the media library shares it
// between a camera plug-in and its host: a bounded queue of sample buffers.
// The opaque DalBufferQueueRef that a stream hands out points at one.
// Thread rules: see media::SimpleQueue (any thread).
#pragma once

#include "dal/PlugInInterface.h"
#include "media/SampleBufferQueue.h"

namespace hosttool {

using media::SampleBufferQueue;

inline SampleBufferQueue* sampleBufferQueue(DalBufferQueueRef queue) {
    return static_cast<SampleBufferQueue*>(queue);
}

}  // namespace hosttool
