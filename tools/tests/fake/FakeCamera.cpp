// A fake camera plug-in for lumivo-host's tests, loaded through the real
// loader from its own bundle. It publishes two devices, "Lumivo" (640x480
// and 320x240) and "Second Camera" (160x120), each with one input stream
// that, while started, queues a '2vuy' sample buffer every 2 ms as if the
// stream ran at its frame rate: presentation times advance by exactly one
// frame duration (timescale 30000) per frame.
//
// Picture: every frame is Y' 126, Cb 110, Cr 150, except every fifth one
// (sequence 4, 9, ...), which is video-range black (Y' 16, Cb = Cr = 128).
// The device's unique id is "fake:" and the host's identity (its bundle
// identifier, or its executable's base name when it has none).
//
// The environment steers it (read when the factory runs):
//   TOOLS_FAKE_FRAMES=none   streams start but never deliver a frame
//   TOOLS_FAKE_SKIP_AT=k     after frame k presentation times jump 3 durations
//   TOOLS_FAKE_LATE_AT=k     frame k's host time lies 500 ms in the past
//   TOOLS_FAKE_FRAME_SIZE=WxH  frames are W x H whatever the stream's format,
//                            from frame TOOLS_FAKE_FRAME_SIZE_FROM=k on (0)
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeCameraPicture.h"
#include "StreamQueue.h"
#include "dal/PlugInInterface.h"
#include "dal/testing/FakePlugInTable.h"
#include "foundation/Bundle.h"
#include "media/Attachments.h"
#include "media/FormatDescription.h"
#include "media/HostClock.h"
#include "media/PixelBuffer.h"

namespace toolsfake {
namespace {

using hosttool::SampleBufferQueue;

using daltest::check;
using daltest::guarded;
using daltest::Status;

// The factory at the end builds a FakeCamera and returns a reference to its function table, whose
// entries turn host calls into method calls on that object. Initialising with an object id
// publishes the devices and their streams. The host then fetches a stream's queue, registering its
// callback in the same call, and starts the stream. That launches a thread which makes a frame,
// queues it and calls the callback, all under the plug-in's mutex. Property calls take the same
// mutex, but threads are joined outside it.
struct Settings {
    bool noFrames = false;
    std::optional<std::uint32_t> skipAt;
    std::optional<std::uint32_t> lateAt;
    std::optional<DalVideoFormat> frameSize;
    std::uint32_t frameSizeFrom = 0;

    static Settings fromEnvironment() {
        Settings settings;
        // Just the exact text "none" silences the streams; any other value leaves them delivering.
        if (const char* frames = std::getenv("TOOLS_FAKE_FRAMES")) settings.noFrames = std::strcmp(frames, "none") == 0;
        // atoi gives 0 for text that is no number, which then means frame 0. An unset variable
        // leaves the optional empty, so no frame is singled out.
        if (const char* skip = std::getenv("TOOLS_FAKE_SKIP_AT")) settings.skipAt = std::uint32_t(std::atoi(skip));
        if (const char* late = std::getenv("TOOLS_FAKE_LATE_AT")) settings.lateAt = std::uint32_t(std::atoi(late));
        if (const char* size = std::getenv("TOOLS_FAKE_FRAME_SIZE")) {
            DalVideoFormat format{DAL_FOURCC('2', 'v', 'u', 'y'), 0, 0};
            // Both numbers must be read; with "320" alone sscanf returns 1 and the setting is
            // ignored.
            if (std::sscanf(size, "%dx%d", &format.width, &format.height) == 2) settings.frameSize = format;
        }
        if (const char* from = std::getenv("TOOLS_FAKE_FRAME_SIZE_FROM"))
            settings.frameSizeFrom = std::uint32_t(std::atoi(from));
        return settings;
    }
};

class FakeCamera;

// What the host holds is the address of the table member. Since that is the first member, the same
// address is that of the whole Ref, and from() casts it back to reach self. The table pointer must
// therefore stay first.
struct Ref {
    DalPlugInInterface* table;
    FakeCamera* self;
};

// One device with its one stream. Guarded by the plug-in's mutex, except
// the thread, which only start, stop and teardown touch (one at a time).
struct Device {
    std::string name;
    std::vector<DalVideoFormat> formats;
    // Zero means not published, for the device and its stream alike, so lookups have to refuse 0
    // before comparing.
    DalObjectID id = 0;
    DalObjectID stream = 0;
    DalVideoFormat current{};
    double rate = 30.0;
    // Null until the host asks for the queue; the thread makes no frames while it is null.
    DalQueueAlteredProc proc = nullptr;
    void* refCon = nullptr;
    // Created with the device and not replaced, so the pointer copyQueue hands out stays the same
    // across stops and starts.
    std::unique_ptr<SampleBufferQueue> queue = std::make_unique<SampleBufferQueue>(30);
    // Neither this nor the next presentation time is reset by a start, so a restarted stream
    // carries on where it stopped.
    std::uint32_t sequence = 0;
    std::int64_t nextPresentation = 30000;  // in 1/30000 s
    // Atomic because the thread's loop reads it without the mutex while another thread clears it.
    std::atomic<bool> running{false};
    std::thread thread;
};

class FakeCamera {
public:
    // The host table is kept as a plain pointer and used again in initialize and teardown, so it
    // must outlive this object.
    FakeCamera(const DalHostInterface* host, std::string hostId) : mRef{&table(), this}, mHost(host) {
        mSettings = Settings::fromEnvironment();
        const DalFourCC yuv = DAL_FOURCC('2', 'v', 'u', 'y');
        // Devices live on the heap because the stream thread keeps a pointer to its device, and
        // because a Device, with its atomic member, cannot be moved.
        mDevices.emplace_back(std::make_unique<Device>());
        mDevices.back()->name = "Lumivo";
        mDevices.back()->formats = {{yuv, 640, 480}, {yuv, 320, 240}};
        mDevices.emplace_back(std::make_unique<Device>());
        mDevices.back()->name = "Second Camera";
        mDevices.back()->formats = {{yuv, 160, 120}};
        for (auto& device : mDevices) device->current = device->formats.front();
        mUid = "fake:" + hostId;
    }
    // Destroying a std::thread that is still joinable ends the process, so the threads are joined
    // first, even when the host never called for a teardown.
    ~FakeCamera() {
        for (auto& device : mDevices) stopThread(*device);
    }

    static DalPlugInInterface& table();
    DalPlugInRef ref() { return &mRef.table; }
    static FakeCamera& from(DalPlugInRef ref) {
        if (!ref) throw Status{kDalStatusIllegalOperation};
        return *reinterpret_cast<Ref*>(ref)->self;
    }

    // Starts at one for the reference that the factory returns.
    std::atomic<std::uint32_t> refs{1};

    // The stream is created and published under its device before the device is published under
    // the system object, so a host that learns of the device finds its stream already there.
    void initialize(DalObjectID) {
        std::lock_guard lock(mMutex);
        for (auto& device : mDevices) {
            check(mHost->ObjectCreate(mHost, ref(), kDalObjectSystem, kDalClassDevice, &device->id));
            check(mHost->ObjectCreate(mHost, ref(), device->id, kDalClassStream, &device->stream));
            check(mHost->ObjectsPublishedAndDied(mHost, ref(), device->id, 1, &device->stream, 0, nullptr));
            check(mHost->ObjectsPublishedAndDied(mHost, ref(), kDalObjectSystem, 1, &device->id, 0, nullptr));
        }
    }

    // The threads are joined before the mutex is taken: a thread in the middle of its loop may be
    // waiting for that mutex, and joining it with the lock held would never finish. Clearing the
    // ids makes later lookups fail and a second teardown announce nothing.
    void teardown() {
        for (auto& device : mDevices) stopThread(*device);
        std::lock_guard lock(mMutex);
        for (auto& device : mDevices) {
            if (device->id)
                check(mHost->ObjectsPublishedAndDied(mHost, ref(), kDalObjectSystem, 0, nullptr, 1, &device->id));
            device->id = device->stream = 0;
        }
    }

    // Returns a property's value as raw bytes and serves the has, size and data entries of the
    // table alike. An unknown object and an unknown selector on a known object throw different
    // statuses, and ObjectHasProperty depends on the difference.
    std::vector<std::uint8_t> get(DalObjectID object, const DalPropertyAddress& address) {
        std::lock_guard lock(mMutex);
        const DalPropertySelector s = address.selector;
        for (auto& d : mDevices) {
            if (object != 0 && object == d->id) {
                if (s == kDalObjectPropertyName) return text(d->name);
                if (s == kDalObjectPropertyManufacturer) return text("Example Maker");
                // The first device alone carries the host's identity, which lets a test read back
                // from the device list who the plug-in thinks its host is.
                if (s == kDalDevicePropertyDeviceUID) return text(d->name == "Lumivo" ? mUid : "second");
                // Outside the input scope the answer is an empty list, not an error, so the
                // property still counts as present.
                if (s == kDalDevicePropertyStreams)
                    return address.scope == kDalScopeInput ? bytes(&d->stream, sizeof d->stream)
                                                           : std::vector<std::uint8_t>{};
                throw Status{kDalStatusUnknownProperty};
            }
            if (object != 0 && object == d->stream) {
                if (s == kDalStreamPropertyFormatDescriptions)
                    return bytes(d->formats.data(), d->formats.size() * sizeof(DalVideoFormat));
                if (s == kDalStreamPropertyFormatDescription) return bytes(&d->current, sizeof d->current);
                if (s == kDalStreamPropertyFrameRate) return bytes(&d->rate, sizeof d->rate);
                throw Status{kDalStatusUnknownProperty};
            }
        }
        throw Status{kDalStatusBadObject};
    }

    // get() is called first for what it throws on an unknown object or property. It takes the
    // mutex itself, and the mutex is not recursive, so it has to return before the lock below. A
    // device's own id passes get() but is no stream, which gives false.
    bool settable(DalObjectID object, const DalPropertyAddress& address) {
        get(object, address);
        std::lock_guard lock(mMutex);
        Device* d = streamDevice(object);
        return d && (address.selector == kDalStreamPropertyFormatDescription ||
                     address.selector == kDalStreamPropertyFrameRate);
    }

    void set(DalObjectID object, const DalPropertyAddress& address, const void* data, std::uint32_t size) {
        // Like get(), settable() locks for itself and must be done before this method locks. Once
        // it has said yes, the object is a stream and the selector is one of the two handled
        // below.
        if (!settable(object, address)) throw Status{kDalStatusIllegalOperation};
        std::lock_guard lock(mMutex);
        Device& d = *streamDevice(object);
        if (address.selector == kDalStreamPropertyFrameRate) {
            double rate = 0;
            if (size != sizeof rate) throw Status{kDalStatusBadPropertySize};
            std::memcpy(&rate, data, size);
            // Comparing doubles exactly works here, as 30 and 15 have exact binary values.
            if (rate != 30.0 && rate != 15.0) throw Status{kDalStatusIllegalOperation};
            d.rate = rate;
        } else {
            DalVideoFormat format{};
            if (size != sizeof format) throw Status{kDalStatusBadPropertySize};
            std::memcpy(&format, data, size);
            d.current = format;
        }
    }

    // The latest callback and context replace the earlier ones. The device keeps ownership of the
    // queue it returns.
    DalBufferQueueRef copyQueue(DalObjectID stream, DalQueueAlteredProc proc, void* refCon) {
        std::lock_guard lock(mMutex);
        Device* d = streamDevice(stream);
        if (!d) throw Status{kDalStatusBadObject};
        d->proc = proc;
        d->refCon = refCon;
        return d->queue.get();
    }

    // The lock covers the lookup alone. The thread member is outside its protection, so the host
    // must not start and stop one stream from two threads at once.
    void start(DalObjectID stream) {
        Device* d = nullptr;
        {
            std::lock_guard lock(mMutex);
            d = streamDevice(stream);
            if (!d) throw Status{kDalStatusBadStream};
        }
        // Starting a stream that already runs succeeds and changes nothing.
        if (d->thread.joinable()) return;
        // Set before the thread exists; the other way round, the new thread could see false and
        // leave its loop at once.
        d->running = true;
        d->thread = std::thread([this, d] { run(*d); });
    }

    void stop(DalObjectID stream) {
        Device* d = nullptr;
        {
            std::lock_guard lock(mMutex);
            d = streamDevice(stream);
            if (!d) throw Status{kDalStatusBadStream};
        }
        // Called after the lock has been released, because the thread being joined may need the
        // mutex to finish its last frame.
        stopThread(*d);
    }

private:
    static std::vector<std::uint8_t> bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        return std::vector<std::uint8_t>(p, p + size);
    }
    // The extra byte is the terminating zero, which is part of the value: "Lumivo" gives 7 bytes.
    static std::vector<std::uint8_t> text(const std::string& value) { return bytes(value.c_str(), value.size() + 1); }

    // Finds the device that owns a stream id, or null. Callers hold the mutex.
    Device* streamDevice(DalObjectID stream) {
        for (auto& d : mDevices)
            if (stream != 0 && d->stream == stream) return d.get();
        return nullptr;
    }

    // Clears the flag, then waits for the thread to notice it, which can take the rest of a frame
    // and one sleep. Calling it for a stream that never started, or twice, does nothing more.
    static void stopThread(Device& d) {
        d.running = false;
        if (d.thread.joinable()) d.thread.join();
    }

    // The lock is taken anew for each frame and released before the sleep, so property calls get
    // their turn while the stream runs.
    void run(Device& d) {
        while (d.running) {
            if (!mSettings.noFrames) {
                std::lock_guard lock(mMutex);
                if (d.proc) produce(d);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Under mMutex.
    void produce(Device& d) {
        // An early return on any failure below leaves the sequence number and presentation time as
        // they were, so the next round tries the same frame again.
        DalVideoFormat format = d.current;
        // With TOOLS_FAKE_FRAME_SIZE_FROM=2, frames 0 and 1 have the stream's format and frame 2
        // onwards the other size. The stream's current format still answers the old size.
        if (mSettings.frameSize && d.sequence >= mSettings.frameSizeFrom) format = *mSettings.frameSize;
        const std::uint32_t width = std::uint32_t(format.width);
        const std::uint32_t height = std::uint32_t(format.height);
        auto buffer = media::PixelBuffer::create(width, height, media::kPixelFormat2vuy);
        if (!buffer) return;
        const FakePixel pixel = fakePixel(d.sequence);
        fillPicture(**buffer, pixel);
        std::shared_ptr<media::PixelBuffer> shared = std::move(*buffer);
        auto description = media::FormatDescription::createVideo(media::kPixelFormat2vuy, format.width, format.height);
        if (!description) return;

        // 1000 units at 30 frames a second, 2000 at 15.
        const std::int64_t duration = std::int64_t(30000.0 / d.rate);
        media::SampleTiming timing{media::Time::make(duration, 30000), media::Time::make(d.nextPresentation, 30000),
                                   media::Time::invalid()};
        auto sample = media::SampleBuffer::createForImageBuffer(shared, *description, timing, d.sequence);
        if (!sample) return;
        std::int64_t hostTime = std::int64_t(media::HostClock::system().nowNanoseconds());
        // The host time alone moves back. The presentation time stays in step, so a late frame
        // does not look like a skipped one.
        if (mSettings.lateAt && *mSettings.lateAt == d.sequence) hostTime -= 500'000'000;
        (*sample)->attachments().set(media::kHostTimeAttachmentKey, foundation::Value(hostTime),
                                     media::AttachmentMode::ShouldPropagate);
        std::unique_ptr<media::SampleBuffer> queued = std::move(*sample);
        // Taken before the move below, which leaves the unique_ptr empty; the callback needs the
        // address to name the sample.
        void* token = queued.get();
        // When the queue refuses the sample, the frame's number and time are not used up, so a
        // slow reader delays frames but causes no gap in their times.
        if (d.queue->enqueue(std::move(queued)) != media::QueueStatus::Ok) return;
        // The mutex is held during this call, so the callback must not call back, on this thread,
        // into a method that locks it.
        d.proc(d.stream, token, d.refCon);
        d.nextPresentation += duration;
        // With k = 2 at 30 frames a second, frames 0 to 2 are stamped 30000, 31000 and 32000. The
        // time then advances by 1000 + 2000, so frame 3 gets 35000 and two frames seem to be
        // missing.
        if (mSettings.skipAt && *mSettings.skipAt == d.sequence) d.nextPresentation += 2 * duration;
        ++d.sequence;
    }

    Ref mRef;
    const DalHostInterface* const mHost;
    Settings mSettings;
    std::string mUid;
    std::mutex mMutex;
    std::vector<std::unique_ptr<Device>> mDevices;
};

// The reference-counting entries come from the shared test helper and the rest are set here.
// Bodies run inside guarded, whose result is the status handed to the host, so methods can report
// errors by throwing Status.
DalPlugInInterface makeTable() {
    DalPlugInInterface t = daltest::referenceCountedTable<FakeCamera>();
    // Used for entries with nothing to do. It still resolves the reference, so a null one is
    // reported as an illegal operation.
    auto nothing = [](DalPlugInRef self, DalObjectID) { return guarded([&] { FakeCamera::from(self); }); };
    t.Initialize = [](DalPlugInRef self) { return guarded([&] { FakeCamera::from(self); }); };
    t.InitializeWithObjectID = [](DalPlugInRef self, DalObjectID id) {
        return guarded([&] { FakeCamera::from(self).initialize(id); });
    };
    t.Teardown = [](DalPlugInRef self) { return guarded([&] { FakeCamera::from(self).teardown(); }); };
    t.ObjectShow = nothing;
    // Asks by trying to read: an unknown selector becomes the answer 0, while an unknown object
    // stays an error and is thrown on.
    t.ObjectHasProperty = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                             DalBoolean* out) {
        return guarded([&] {
            try {
                FakeCamera::from(self).get(object, *address);
                *out = 1;
            } catch (const Status& status) {
                if (status.code != kDalStatusUnknownProperty) throw;
                *out = 0;
            }
        });
    };
    t.ObjectIsPropertySettable = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                    DalBoolean* out) {
        return guarded([&] { *out = FakeCamera::from(self).settable(object, *address); });
    };
    t.ObjectGetPropertyDataSize = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                     std::uint32_t, const void*, std::uint32_t* out) {
        // The size is found by building the value and measuring it, so it agrees with what a read
        // at that moment would return.
        return guarded([&] { *out = std::uint32_t(FakeCamera::from(self).get(object, *address).size()); });
    };
    t.ObjectGetPropertyData = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                 std::uint32_t, const void*, std::uint32_t size, std::uint32_t* used, void* data) {
        return guarded([&] {
            const auto bytes = FakeCamera::from(self).get(object, *address);
            // A buffer that is too small is refused outright, with nothing copied; a larger one is
            // accepted, and the used size says how much of it counts.
            if (bytes.size() > size) throw Status{kDalStatusBadPropertySize};
            // An empty vector may have a null data pointer, which memcpy must not be given even
            // for zero bytes.
            if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
            *used = std::uint32_t(bytes.size());
        });
    };
    t.ObjectSetPropertyData = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                 std::uint32_t, const void*, std::uint32_t size, const void* data) {
        return guarded([&] { FakeCamera::from(self).set(object, *address, data, size); });
    };
    t.DeviceSuspend = nothing;
    t.DeviceResume = nothing;
    t.DeviceStartStream = [](DalPlugInRef self, DalObjectID, DalObjectID stream) {
        return guarded([&] { FakeCamera::from(self).start(stream); });
    };
    t.DeviceStopStream = [](DalPlugInRef self, DalObjectID, DalObjectID stream) {
        return guarded([&] { FakeCamera::from(self).stop(stream); });
    };
    t.DeviceProcessAVCCommand = [](DalPlugInRef self, DalObjectID, DalDeviceCommand*) {
        return guarded([&] { FakeCamera::from(self); });
    };
    t.DeviceProcessRS422Command = [](DalPlugInRef self, DalObjectID, DalDeviceCommand*) {
        return guarded([&] { FakeCamera::from(self); });
    };
    t.StreamCopyBufferQueue = [](DalPlugInRef self, DalObjectID stream, DalQueueAlteredProc proc, void* refCon,
                                 DalBufferQueueRef* out) {
        return guarded([&] { *out = FakeCamera::from(self).copyQueue(stream, proc, refCon); });
    };
    t.StreamDeckPlay = nothing;
    t.StreamDeckStop = nothing;
    t.StreamDeckJog = [](DalPlugInRef self, DalObjectID, std::int32_t) {
        return guarded([&] { FakeCamera::from(self); });
    };
    t.StreamDeckCueTo = [](DalPlugInRef self, DalObjectID, double, DalBoolean) {
        return guarded([&] { FakeCamera::from(self); });
    };
    return t;
}

DalPlugInInterface& FakeCamera::table() {
    // Built on first use and shared by all instances; the language makes this initialisation run
    // once even when threads race for it.
    static DalPlugInInterface t = makeTable();
    return t;
}

// The host's identity as a plug-in works it out: the bundle identifier the
// host table answers, or the executable's base name when that is empty.
std::string hostIdentity(const DalHostInterface* host) {
    // The first call passes no buffer and just asks for the size, which includes the terminating
    // zero. "com.example.Tester" needs 19 bytes and is cut back to 18 characters below. A size of
    // 0 or 1 therefore means there is no identifier.
    std::uint32_t size = 0;
    host->CopyMainBundleIdentifier(host, nullptr, 0, &size);
    std::string id;
    if (size > 1) {
        id.assign(size, '\0');
        if (host->CopyMainBundleIdentifier(host, id.data(), size, &size) != kDalStatusNoError) return {};
        id.resize(size - 1);
    }
    return id.empty() ? foundation::Bundle::main().executableName() : id;
}

}  // namespace
}  // namespace toolsfake

// C linkage keeps the symbol's name plain, so it can be looked up by that name. A null argument,
// another type id or an exception gives null, as no exception may cross this boundary. The new
// object belongs to whoever holds the returned reference.
extern "C" DAL_EXPORT DalPlugInRef New_ToolsFake_Camera(const DalHostInterface* host, const char* typeID) {
    using namespace toolsfake;
    try {
        if (!host || !typeID || std::strcmp(typeID, DAL_HARDWARE_PLUGIN_TYPE_ID) != 0) return nullptr;
        return (new FakeCamera(host, hostIdentity(host)))->ref();
    } catch (...) {
        return nullptr;
    }
}
