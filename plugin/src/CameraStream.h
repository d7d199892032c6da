// CameraStream: the device's one input stream. It offers its formats
// (FormatList), its frame rate and its clock, hands the host a queue of
// sample buffers and, while the host has it started, makes one frame per
// tick of a timer on a thread of its own: the agent's newest frame through
// the receiver, or a blank one, stamped with the host clock.
//
// Stream thread: not started -> running (start) -> stopped (stopThread).
// The thread runs a run loop of its own with the frame timer; each tick
// takes the device's state mutex for the whole frame. stopThread stops that
// loop and joins the thread, so a stream is never freed under a running
// thread, and a thread clears only its own state. While it runs, the
// stream is the receiver's frame listener and the timer's phase follows the
// agent's frames (FramePhaseLock.h) at the stream's own rate.
//
// Owner: its device. Thread rules: start, stop, the property operations and
// copyBufferQueue under the device's state mutex (the interface entries take
// it); stopThread without it (ticks wait for it), on any thread but the
// stream thread itself; produceFrame on the stream thread under that mutex.
// Lock order: the device's state mutex, then the stream-thread mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "FormatList.h"
#include "FramePhaseLock.h"
#include "OwnerMutex.h"
#include "PlugInObject.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "media/HostClock.h"
#include "media/PixelBuffer.h"
#include "media/SampleBuffer.h"
#include "media/SampleBufferQueue.h"

class CameraDevice;

// Frame rates by index, and the index every host runs at (30.0).
inline constexpr double kFrameRates[2] = {15.0, 30.0};
extern std::atomic<std::uint8_t> gFrameRateIndex;
// The run loop of the running stream thread, or null.
extern std::atomic<foundation::RunLoop*> gStreamRunLoop;

class CameraStream final : public PlugInObject {
public:
    // What the host takes samples out of (the queue stays the stream's; the
    // host owns the samples it takes).
    using SampleQueue = media::SampleBufferQueue;
    static constexpr std::size_t kQueueCapacity = 30;
    // Presentation times for hosts that need them earlier go back by this.
    static constexpr std::uint64_t kEarlierTimestampShiftNs = 66'666'668;
    static constexpr std::int32_t kTimescale = 30000;
    // Nanoseconds per presentation-time unit, as the hosts expect them
    // (slightly more than 1 / 30000 s).
    static constexpr double kNanosecondsPerUnit = 33333.33;

    CameraStream(DalObjectID objectId, CameraPlugIn& plugIn, CameraDevice& device);
    // Stops the thread, reports the stop, frees the blank frame.
    ~CameraStream() override;

    // Makes the format list (without waiting for the agent).
    void initialize() override;
    // Drops the format list, under the device's state mutex.
    void teardown() override;

    // Stores the host's callback and value (null: no frames) and answers the
    // queue.
    SampleQueue* copyBufferQueue(DalQueueAlteredProc queueAltered, void* refCon);
    // Starts the stream thread; a stream already running stays as it is.
    void start();
    // Stops the stream thread's loop and waits for the thread to end (a tick
    // under way finishes first). Nothing when no thread runs.
    void stopThread();
    // Tells the agent this host stopped (failures are swallowed).
    void stop();
    // One tick's frame (the device's state mutex held).
    void produceFrame();

    bool isRunning() const { return mRunning.load(); }
    double currentFrameRate() const { return mCurrentFrameRate; }
    FormatList* formatList() const { return mFormatList.get(); }
    const FramePhaseLock& phaseLock() const { return mPhaseLock; }
    std::uint32_t sequenceNumber() const { return mSequenceNumber; }

    bool hasProperty(const DalPropertyAddress& address) const override;
    bool isPropertySettable(const DalPropertyAddress& address) const override;
    std::uint32_t propertyDataSize(const DalPropertyAddress& address, Qualifier qualifier) const override;
    PropertyBytes propertyData(const DalPropertyAddress& address, Qualifier qualifier, std::uint32_t dataSize) override;
    void setPropertyData(const DalPropertyAddress& address, Qualifier qualifier,
                         std::span<const std::uint8_t> data) override;

private:
    void threadMain(std::shared_ptr<std::promise<void>> ready);
    // Replaces the frame timer by one at rate frames a second, first firing
    // now; only while the thread runs. Under mStreamThreadMutex.
    void makeFrameTimerLocked(int rate);
    void tick(foundation::Timer& timer);
    std::shared_ptr<media::PixelBuffer> makeBlankFrame() const;

    CameraDevice& mDevice;
    const bool mSends2vuy;
    const std::string mHostTimeKey;
    foundation::Clock& mClock;
    media::HostClock& mHostClock;
    std::unique_ptr<FormatList> mFormatList;
    SampleQueue mQueue{kQueueCapacity};
    DalQueueAlteredProc mQueueAltered = nullptr;
    void* mQueueAlteredRefCon = nullptr;
    std::uint32_t mSequenceNumber = 0;
    double mCurrentFrameRate;
    std::shared_ptr<media::PixelBuffer> mBlankFrame;

    OwnerMutex mStreamThreadMutex{"Stream Thread Runloop Mutex"};
    std::thread mThread;                              // guarded by mStreamThreadMutex
    foundation::RunLoop* mThreadLoop = nullptr;       // guarded by mStreamThreadMutex
    foundation::TimerRef mFrameTimer;                 // guarded by mStreamThreadMutex
    std::atomic<bool> mRunning{false};
    FramePhaseLock mPhaseLock;
};
