// A fake camera plug-in for the host tests: one device "Fake Camera" with one
// input stream that, while started, queues a FakeSample about every
// millisecond and calls the host's queue-altered callback. Built as a
// module in its own bundle, loaded through the real loader.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dal/PlugInInterface.h"
#include "dal/testing/FakePlugInTable.h"
#include "fake/FakeQueue.h"

namespace dal::fake {
namespace {

// Serves one device and its stream to a host through a table of C functions, which find the
// FakePlugIn behind the reference they get and turn what it throws into a status. The factory
// makes the object, initialize() creates and publishes the device and stream, copyQueue() stores
// the host's callback, and start() begins the thread that fills the queue and calls it. Property
// calls and that thread share their state under mMutex. The thread is joined outside that lock,
// since its turns need the lock to finish.
constexpr DalVideoFormat kFormats[] = {{DAL_FOURCC('2', 'v', 'u', 'y'), 640, 480},
                                       {DAL_FOURCC('2', 'v', 'u', 'y'), 320, 240}};

std::atomic<std::uint64_t> gPostThread{0};

class FakePlugIn;

// What a plug-in reference points at.
struct Ref {
    // Has to stay the first field: ref() hands out its address and from() casts that address back
    // to the whole Ref.
    DalPlugInInterface* table;
    FakePlugIn* self;
};

using daltest::guarded;
using daltest::Status;

class FakePlugIn {
public:
    FakePlugIn(const DalHostInterface* host, std::string hostId);
    // Destroying a std::thread that is still joinable ends the process, and run() uses the
    // members, so the thread is joined first.
    ~FakePlugIn() { stopThread(); }

    DalPlugInRef ref() { return &mRef.table; }
    static FakePlugIn& from(DalPlugInRef ref) {
        if (!ref) throw Status{kDalStatusIllegalOperation};
        return *reinterpret_cast<Ref*>(ref)->self;
    }

    std::atomic<std::uint32_t> refs{1};

    void initialize(DalObjectID id);
    void teardown();
    bool has(DalObjectID object, const DalPropertyAddress& address);
    bool settable(DalObjectID object, const DalPropertyAddress& address);
    std::vector<std::uint8_t> get(DalObjectID object, const DalPropertyAddress& address, bool forSize);
    void set(DalObjectID object, const DalPropertyAddress& address, const void* data, std::uint32_t size);
    DalBufferQueueRef copyQueue(DalObjectID stream, DalQueueAlteredProc proc, void* refCon);
    void start(DalObjectID stream);
    void stop(DalObjectID stream);

private:
    static void recordPost(void*) { gPostThread = std::uint64_t(::pthread_self()); }
    void run();
    void stopThread();
    // Turns a failed host call into an exception that guarded() brings back to the host as the
    // status. Not for run(): an exception that leaves a thread's function ends the process.
    void check(DalStatus status) {
        if (status) throw Status{status};
    }

    Ref mRef;
    const DalHostInterface* const mHost;
    const std::string mHostId;
    std::mutex mMutex;  // the device's state: every property call and every frame
    // Zero means not created yet or already torn down, so lookups test for a nonzero id first;
    // otherwise object 0 would match an unset field.
    DalObjectID mSelf = 0, mDevice = 0, mStream = 0;
    std::int32_t mDeviceMaster = -1;
    DalVideoFormat mCurrent = kFormats[0];
    double mRate = 30.0;
    bool mGrown = false;
    DalQueueAlteredProc mProc = nullptr;
    void* mRefCon = nullptr;
    // At about one sample per millisecond an undrained queue is full after some 30 ms; from then
    // on run() makes no callbacks until a sample is taken out.
    FakeQueue mQueue{30};
    std::uint32_t mSequence = 0;
    std::atomic<bool> mRunning{false};
    std::thread mThread;  // touched by start, stop and teardown only (host threads, one at a time)
};

DalPlugInInterface gTable;

FakePlugIn::FakePlugIn(const DalHostInterface* host, std::string hostId)
    : mRef{&gTable, this}, mHost(host), mHostId(std::move(hostId)) {}

// The device comes first because its new id is the stream's owner. A host call that fails throws
// at once and leaves the ids made so far in place, where teardown() finds them.
void FakePlugIn::initialize(DalObjectID id) {
    std::lock_guard lock(mMutex);
    mSelf = id;
    check(mHost->ObjectCreate(mHost, ref(), kDalObjectSystem, kDalClassDevice, &mDevice));
    check(mHost->ObjectCreate(mHost, ref(), mDevice, kDalClassStream, &mStream));
    // The stream first, so a host that sees the device finds its stream.
    check(mHost->ObjectsPublishedAndDied(mHost, ref(), mDevice, 1, &mStream, 0, nullptr));
    check(mHost->ObjectsPublishedAndDied(mHost, ref(), kDalObjectSystem, 1, &mDevice, 0, nullptr));
    if (mHostId == kFailingInitHost) throw Status{kDalStatusUnspecified};
}

// Joins before locking: run() takes mMutex on each turn, so a join under the lock could wait
// forever.
void FakePlugIn::teardown() {
    stopThread();
    std::lock_guard lock(mMutex);
    if (mDevice) check(mHost->ObjectsPublishedAndDied(mHost, ref(), kDalObjectSystem, 0, nullptr, 1, &mDevice));
    mDevice = mStream = 0;
}

std::vector<std::uint8_t> bytesOf(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(p, p + size);
}
std::vector<std::uint8_t> textOf(const std::string& text) { return bytesOf(text.c_str(), text.size() + 1); }

// Asks get() as for a size, which leaves mGrown alone, and takes an unknown property as a no.
// Other failures, such as an unknown object, still reach the caller.
bool FakePlugIn::has(DalObjectID object, const DalPropertyAddress& address) {
    try {
        get(object, address, true);
        return true;
    } catch (const Status& status) {
        if (status.code == kDalStatusUnknownProperty) return false;
        throw;
    }
}

// Throws for an unknown object or selector, so false means a known property that is read-only.
// Takes mMutex through has(), so the caller must not hold it.
bool FakePlugIn::settable(DalObjectID object, const DalPropertyAddress& address) {
    if (!has(object, address)) throw Status{kDalStatusUnknownProperty};
    const DalPropertySelector s = address.selector;
    if (object == mDevice) return s == kDalDevicePropertyDeviceMaster;
    if (object == mStream) return s == kDalStreamPropertyFormatDescription || s == kDalStreamPropertyFrameRate;
    return false;
}

// Builds the whole answer even when just its size is wanted. A known object with an unknown
// selector gives kDalStatusUnknownProperty, an id that matches nothing gives kDalStatusBadObject.
std::vector<std::uint8_t> FakePlugIn::get(DalObjectID object, const DalPropertyAddress& address, bool forSize) {
    std::lock_guard lock(mMutex);
    const DalPropertySelector s = address.selector;
    if (object != 0 && object == mSelf) {
        if (s == kDalObjectPropertyName) return textOf("Fake PlugIn");
        if (s == kFakePostThread) {
            const std::uint64_t id = gPostThread;
            return bytesOf(&id, sizeof id);
        }
    } else if (object != 0 && object == mDevice) {
        if (s == kDalObjectPropertyName) return textOf("Fake Camera");
        if (s == kDalObjectPropertyManufacturer) return textOf("Example Maker");
        if (s == kDalDevicePropertyDeviceUID) return textOf("fake-camera-0001");
        if (s == kDalDevicePropertyModelUID) return textOf("Fake Model");
        if (s == kDalDevicePropertyDeviceMaster) return bytesOf(&mDeviceMaster, sizeof mDeviceMaster);
        if (s == kDalDevicePropertyStreams) {
            if (address.scope == kDalScopeInput) return bytesOf(&mStream, sizeof mStream);
            // Outside the input scope the answer is an empty list of 0 bytes, not an error.
            return {};
        }
        // A first size call promises 6 bytes for "short". The data call then sets mGrown and makes
        // 35 bytes, too many for a 6-byte buffer, so the table entry refuses it; mGrown stays set,
        // and the next size call says 35.
        if (s == kFakeGrowingText) {
            if (!forSize) mGrown = true;
            return textOf(mGrown ? "a text that grew on its first read" : "short");
        }
    } else if (object != 0 && object == mStream) {
        if (s == kDalStreamPropertyFormatDescriptions) return bytesOf(kFormats, sizeof kFormats);
        if (s == kDalStreamPropertyFormatDescription) return bytesOf(&mCurrent, sizeof mCurrent);
        if (s == kDalStreamPropertyFrameRate) return bytesOf(&mRate, sizeof mRate);
    } else {
        throw Status{kDalStatusBadObject};
    }
    throw Status{kDalStatusUnknownProperty};
}

// Runs settable() before locking because that takes mMutex itself. A read-only property thus fails
// with kDalStatusIllegalOperation whatever size is passed.
void FakePlugIn::set(DalObjectID object, const DalPropertyAddress& address, const void* data, std::uint32_t size) {
    if (!settable(object, address)) throw Status{kDalStatusIllegalOperation};
    std::unique_lock lock(mMutex);
    const DalPropertySelector s = address.selector;
    if (s == kDalDevicePropertyDeviceMaster) {
        if (size != sizeof mDeviceMaster) throw Status{kDalStatusBadPropertySize};
        std::memcpy(&mDeviceMaster, data, size);
    } else if (s == kDalStreamPropertyFrameRate) {
        // Copied to a local first, so a refused rate leaves mRate as it was.
        double rate = 0;
        if (size != sizeof rate) throw Status{kDalStatusBadPropertySize};
        std::memcpy(&rate, data, size);
        if (!std::isfinite(rate) || rate <= 0) throw Status{kDalStatusBadPropertySize};
        mRate = rate;
    } else if (s == kDalStreamPropertyFormatDescription) {
        if (size != sizeof mCurrent) throw Status{kDalStatusBadPropertySize};
        std::memcpy(&mCurrent, data, size);
    }
    const DalObjectID changed = object;
    // Unlocks before telling the host: if it reads the property back from inside the call, get()
    // needs mMutex.
    lock.unlock();
    check(mHost->ObjectPropertiesChanged(mHost, ref(), changed, 1, &address));
}

// A later call replaces the earlier callback. Because run() makes its callback under mMutex, the
// old one is neither running nor called again once this returns. The queue stays a member of the
// plug-in, so the caller does not own it.
DalBufferQueueRef FakePlugIn::copyQueue(DalObjectID stream, DalQueueAlteredProc proc, void* refCon) {
    std::lock_guard lock(mMutex);
    if (stream == 0 || stream != mStream) throw Status{kDalStatusBadObject};
    mProc = proc;
    mRefCon = refCon;
    return &mQueue;
}

void FakePlugIn::start(DalObjectID stream) {
    {
        std::lock_guard lock(mMutex);
        if (stream == 0 || stream != mStream) throw Status{kDalStatusBadStream};
    }
    // The thread stays joinable until stopThread() joins it, so a second start succeeds without a
    // new post or thread.
    if (mThread.joinable()) return;
    check(mHost->PostToMainRunLoop(mHost, ref(), &FakePlugIn::recordPost, nullptr));
    // Set before the thread exists, or run() could see false and return at once.
    mRunning = true;
    mThread = std::thread([this] { run(); });
}

void FakePlugIn::stop(DalObjectID stream) {
    {
        std::lock_guard lock(mMutex);
        if (stream == 0 || stream != mStream) throw Status{kDalStatusBadStream};
    }
    stopThread();
}

// Returns once run() has ended, so no callback follows it. Call it without mMutex and from another
// thread than run()'s own, which cannot join itself.
void FakePlugIn::stopThread() {
    mRunning = false;
    if (mThread.joinable()) mThread.join();
}

// Holds mMutex from making a sample to the end of the callback, so a format change falls between
// samples and a callback must not ask this plug-in for properties.
void FakePlugIn::run() {
    bool first = true;
    while (mRunning) {
        {
            std::lock_guard lock(mMutex);
            if (mProc) {
                auto sample = std::make_unique<FakeSample>(FakeSample{mSequence, mCurrent});
                // Kept before the move empties the pointer. After enqueue() a consumer may already
                // have freed the sample, so the token is passed on but not read through.
                FakeSample* token = sample.get();
                // Queued before the callback, so the host can find the sample there. A full queue
                // frees the sample and keeps the number: with 0 to 29 queued, 30 is tried again on
                // each turn.
                if (mQueue.enqueue(std::move(sample))) {
                    mProc(mStream, token, mRefCon);
                    ++mSequence;
                }
            }
        }
        if (first) {
            first = false;
            const DalPropertyAddress address{kFakeFirstFrame, kDalScopeGlobal, kDalElementMain};
            mHost->ObjectPropertiesChanged(mHost, ref(), mStream, 1, &address);
        }
        // Paces the loop whatever mRate says; that value is stored and read back, no more.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// ---- the table: every entry catches everything ----

DalPlugInInterface makeTable() {
    DalPlugInInterface t = daltest::referenceCountedTable<FakePlugIn>();
    t.Initialize = [](DalPlugInRef self) { return guarded([&] { FakePlugIn::from(self); }); };
    t.InitializeWithObjectID = [](DalPlugInRef self, DalObjectID id) {
        return guarded([&] { FakePlugIn::from(self).initialize(id); });
    };
    t.Teardown = [](DalPlugInRef self) { return guarded([&] { FakePlugIn::from(self).teardown(); }); };
    t.ObjectShow = [](DalPlugInRef self, DalObjectID) { return guarded([&] { FakePlugIn::from(self); }); };
    t.ObjectHasProperty = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                             DalBoolean* out) {
        return guarded([&] { *out = FakePlugIn::from(self).has(object, *address); });
    };
    t.ObjectIsPropertySettable = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                    DalBoolean* out) {
        return guarded([&] { *out = FakePlugIn::from(self).settable(object, *address); });
    };
    t.ObjectGetPropertyDataSize = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                     std::uint32_t, const void*, std::uint32_t* out) {
        return guarded([&] { *out = std::uint32_t(FakePlugIn::from(self).get(object, *address, true).size()); });
    };
    t.ObjectGetPropertyData = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                 std::uint32_t, const void*, std::uint32_t size, std::uint32_t* used, void* data) {
        return guarded([&] {
            const auto bytes = FakePlugIn::from(self).get(object, *address, false);
            // Refuses instead of cutting the answer short; data and *used are then untouched.
            if (bytes.size() > size) throw Status{kDalStatusBadPropertySize};
            if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
            *used = std::uint32_t(bytes.size());
        });
    };
    t.ObjectSetPropertyData = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                 std::uint32_t, const void*, std::uint32_t size, const void* data) {
        return guarded([&] { FakePlugIn::from(self).set(object, *address, data, size); });
    };
    t.DeviceSuspend = [](DalPlugInRef self, DalObjectID) { return guarded([&] { FakePlugIn::from(self); }); };
    t.DeviceResume = [](DalPlugInRef self, DalObjectID) { return guarded([&] { FakePlugIn::from(self); }); };
    t.DeviceStartStream = [](DalPlugInRef self, DalObjectID, DalObjectID stream) {
        return guarded([&] { FakePlugIn::from(self).start(stream); });
    };
    t.DeviceStopStream = [](DalPlugInRef self, DalObjectID, DalObjectID stream) {
        return guarded([&] { FakePlugIn::from(self).stop(stream); });
    };
    t.DeviceProcessAVCCommand = [](DalPlugInRef self, DalObjectID, DalDeviceCommand*) {
        return guarded([&] { FakePlugIn::from(self); });
    };
    t.DeviceProcessRS422Command = [](DalPlugInRef self, DalObjectID, DalDeviceCommand*) {
        return guarded([&] { FakePlugIn::from(self); });
    };
    t.StreamCopyBufferQueue = [](DalPlugInRef self, DalObjectID stream, DalQueueAlteredProc proc, void* refCon,
                                 DalBufferQueueRef* out) {
        return guarded([&] { *out = FakePlugIn::from(self).copyQueue(stream, proc, refCon); });
    };
    t.StreamDeckPlay = [](DalPlugInRef self, DalObjectID) { return guarded([&] { FakePlugIn::from(self); }); };
    t.StreamDeckStop = [](DalPlugInRef self, DalObjectID) { return guarded([&] { FakePlugIn::from(self); }); };
    t.StreamDeckJog = [](DalPlugInRef self, DalObjectID, std::int32_t) {
        return guarded([&] { FakePlugIn::from(self); });
    };
    t.StreamDeckCueTo = [](DalPlugInRef self, DalObjectID, double, DalBoolean) {
        return guarded([&] { FakePlugIn::from(self); });
    };
    return t;
}

// Asks twice: the first call has no buffer and is made for the size, which counts the NUL, so its
// status is ignored. For "com.example.Named" the size is 18, and the last resize leaves 17
// characters.
std::string hostIdentifier(const DalHostInterface* host) {
    std::uint32_t size = 0;
    host->CopyMainBundleIdentifier(host, nullptr, 0, &size);
    std::string id(size, '\0');
    if (size == 0 || host->CopyMainBundleIdentifier(host, id.data(), size, &size) != kDalStatusNoError) return {};
    id.resize(size - 1);
    return id;
}

// A table that no host of version 1 may use.
DalPlugInInterface gOldTable = [] {
    // Zero-filled, so its function pointers are null; a host has to refuse it by size and version
    // before calling through it.
    DalPlugInInterface t{};
    t.size = 16;
    t.version = 0;
    return t;
}();
Ref gOldRef{&gOldTable, nullptr};

}  // namespace
}  // namespace dal::fake

// The bundle's information names this function, so it has C linkage and an unmangled name. An
// exception becomes null, as none may cross the C boundary.
extern "C" DAL_EXPORT DalPlugInRef New_Fake_PlugIn(const DalHostInterface* host, const char* typeID) {
    using namespace dal::fake;
    try {
        if (!host || !typeID || std::strcmp(typeID, DAL_HARDWARE_PLUGIN_TYPE_ID) != 0) return nullptr;
        std::string hostId = hostIdentifier(host);
        if (hostId == kRefusedHost) return nullptr;
        // Fills gTable once, before the first reference to it leaves the module; later calls find
        // it ready.
        static const bool tableReady = [] {
            gTable = makeTable();
            return true;
        }();
        (void)tableReady;
        return (new FakePlugIn(host, std::move(hostId)))->ref();
    } catch (...) {
        return nullptr;
    }
}

// Answers a table of an older version (for the host's version check).
extern "C" DAL_EXPORT DalPlugInRef New_Fake_PlugIn_OldTable(const DalHostInterface*, const char*) {
    return &dal::fake::gOldRef.table;
}
