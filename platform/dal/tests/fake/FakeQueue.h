// The fake plug-in's sample queue and samples, shared by the fake (which
// fills the queue) and the tests (which drain it as a host drains a real
// stream's queue). Stands in for the media library's queue and buffers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "dal/PlugInInterface.h"

namespace dal::fake {

struct FakeSample {
    std::uint32_t sequence = 0;
    DalVideoFormat format{};
};

// Bounded: enqueue refuses when full. Owns the samples it holds.
class FakeQueue {
public:
    explicit FakeQueue(std::size_t capacity) : mCapacity(capacity) {}
    ~FakeQueue() {
        for (FakeSample* sample : mSamples) delete sample;
    }
    FakeQueue(const FakeQueue&) = delete;
    FakeQueue& operator=(const FakeQueue&) = delete;

    bool enqueue(std::unique_ptr<FakeSample> sample) {
        std::lock_guard lock(mMutex);
        if (mSamples.size() >= mCapacity) return false;
        mSamples.push_back(sample.release());
        return true;
    }
    std::unique_ptr<FakeSample> dequeue() {
        std::lock_guard lock(mMutex);
        if (mSamples.empty()) return nullptr;
        std::unique_ptr<FakeSample> sample(mSamples.front());
        mSamples.pop_front();
        return sample;
    }
    std::size_t count() const {
        std::lock_guard lock(mMutex);
        return mSamples.size();
    }

private:
    const std::size_t mCapacity;
    mutable std::mutex mMutex;
    std::deque<FakeSample*> mSamples;  // guarded by mMutex
};

// Codes the fake answers besides the ABI's.
// 'grow' (device, text): longer on the first read than its size promised.
constexpr DalPropertySelector kFakeGrowingText = DAL_FOURCC('g', 'r', 'o', 'w');
// 'tpst' (plug-in, uint64): pthread id of the thread its last post ran on, 0 before.
constexpr DalPropertySelector kFakePostThread = DAL_FOURCC('t', 'p', 's', 't');
// 'fsfr' (stream): announced from the stream thread when it made its first frame.
constexpr DalPropertySelector kFakeFirstFrame = DAL_FOURCC('f', 's', 'f', 'r');

// Host identifiers that change how the fake behaves.
constexpr const char* kRefusedHost = "com.example.RefusedHost";
constexpr const char* kFailingInitHost = "com.example.FailingInitHost";

}  // namespace dal::fake
