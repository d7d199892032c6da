// The numbered camera: a test plug-in for lumivo-camera's tests, loaded
// through the real loader from its own bundle. It publishes one device,
// "Lumivo", whose input stream offers '2vuy' 640x480, 320x240 and
// 1280x720 (the sizes the agent offers) and, while started, queues one
// picture a frame period on a thread of its own, numbered from 0 on every
// start (NumberedPicture.h), the frame's host time attached.
//
// The environment steers it (read when the factory runs):
//   CAMERA_FAKE_PERIOD_MS=n    the frame period (33 by default)
//   CAMERA_FAKE_EVENTS=FILE    appends "start WxH" and "stop" lines to FILE as
//                              the host starts and stops the stream
//   CAMERA_FAKE_FRAME_SIZE=WxH pictures are W x H whatever the format
#include <algorithm>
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

#include "NumberedPicture.h"
#include "dal/PlugInInterface.h"
#include "dal/testing/FakePlugInTable.h"
#include "foundation/Bundle.h"
#include "media/Attachments.h"
#include "media/FormatDescription.h"
#include "media/HostClock.h"
#include "media/PixelBuffer.h"
#include "media/SampleBufferQueue.h"

namespace camerafake {
namespace {

using media::SampleBufferQueue;

using daltest::check;
using daltest::guarded;
using daltest::Status;

struct Settings {
    std::chrono::milliseconds period{33};
    std::string eventsPath;
    std::optional<DalVideoFormat> frameSize;

    static Settings fromEnvironment() {
        Settings settings;
        // atoi answers 0 for text that is no number, and max lifts that to 1, so "0", "-5" and
        // "abc" all give a period of 1 ms and the frame loop never runs without a pause.
        if (const char* period = std::getenv("CAMERA_FAKE_PERIOD_MS"))
            settings.period = std::chrono::milliseconds(std::max(1, std::atoi(period)));
        if (const char* events = std::getenv("CAMERA_FAKE_EVENTS")) settings.eventsPath = events;
        if (const char* size = std::getenv("CAMERA_FAKE_FRAME_SIZE")) {
            DalVideoFormat format{DAL_FOURCC('2', 'v', 'u', 'y'), 0, 0};
            // Both numbers must be read: "640" alone leaves frameSize empty, and pictures then
            // follow the stream's current format.
            if (std::sscanf(size, "%dx%d", &format.width, &format.height) == 2) settings.frameSize = format;
        }
        return settings;
    }
};

class FakeCamera;

// What the host holds is the address of a Ref seen as a pointer to a table pointer. table must
// therefore stay the first member; self behind it is how from() gets back to the object.
struct Ref {
    DalPlugInInterface* table;
    FakeCamera* self;
};

// One device with its one stream. Guarded by the plug-in's mutex, except
// the thread, which only start, stop and teardown touch (one at a time).
struct Device {
    std::string name;
    std::vector<DalVideoFormat> formats;
    // Zero in id or stream means not published. The lookups reject object 0 explicitly, so an
    // unpublished device is never matched by it.
    DalObjectID id = 0;
    DalObjectID stream = 0;
    DalVideoFormat current{};
    double rate = 30.0;
    // Stays null until copyQueue is called; the thread may already run by then, but it makes no
    // pictures without it.
    DalQueueAlteredProc proc = nullptr;
    void* refCon = nullptr;
    std::unique_ptr<SampleBufferQueue> queue = std::make_unique<SampleBufferQueue>(30);
    std::uint32_t sequence = 0;
    // Starts at one second (30000/30000) and, unlike sequence, is not reset by start, so
    // presentation times keep rising when the stream is stopped and started again.
    std::int64_t nextPresentation = 30000;  // in 1/30000 s
    // Atomic because stopThread clears it without the mutex while run reads it on the device's
    // thread.
    std::atomic<bool> running{false};
    std::thread thread;
};

class FakeCamera {
public:
    FakeCamera(const DalHostInterface* host, std::string hostId) : mRef{&table(), this}, mHost(host) {
        mSettings = Settings::fromEnvironment();
        const DalFourCC yuv = DAL_FOURCC('2', 'v', 'u', 'y');
        mDevices.emplace_back(std::make_unique<Device>());
        mDevices.back()->name = "Lumivo";
        mDevices.back()->formats = {{yuv, 640, 480}, {yuv, 320, 240}, {yuv, 1280, 720}};
        for (auto& device : mDevices) device->current = device->formats.front();
        mUid = "numbered:" + hostId;
    }
    // Destroying a std::thread that is still joinable ends the process, and the thread uses mMutex
    // and its Device, so it has to be joined before any member goes.
    ~FakeCamera() {
        for (auto& device : mDevices) stopThread(*device);
    }

    static DalPlugInInterface& table();
    DalPlugInRef ref() { return &mRef.table; }
    // Throws on a null ref, which is why the table's entries call it inside guarded.
    static FakeCamera& from(DalPlugInRef ref) {
        if (!ref) throw Status{kDalStatusIllegalOperation};
        return *reinterpret_cast<Ref*>(ref)->self;
    }

    std::atomic<std::uint32_t> refs{1};

    // Creates the device under the system object and the stream under the device, so the device's
    // id must be known first. The stream is published before the device, so a host that hears of
    // the device can already find its stream. The id passed in is not used.
    void initialize(DalObjectID) {
        std::lock_guard lock(mMutex);
        for (auto& device : mDevices) {
            check(mHost->ObjectCreate(mHost, ref(), kDalObjectSystem, kDalClassDevice, &device->id));
            check(mHost->ObjectCreate(mHost, ref(), device->id, kDalClassStream, &device->stream));
            check(mHost->ObjectsPublishedAndDied(mHost, ref(), device->id, 1, &device->stream, 0, nullptr));
            check(mHost->ObjectsPublishedAndDied(mHost, ref(), kDalObjectSystem, 1, &device->id, 0, nullptr));
        }
    }

    void teardown() {
        // Joined before the lock is taken: run needs mMutex for each picture, so waiting for it
        // with the mutex held would never end.
        for (auto& device : mDevices) stopThread(*device);
        std::lock_guard lock(mMutex);
        for (auto& device : mDevices) {
            if (device->id)
                check(mHost->ObjectsPublishedAndDied(mHost, ref(), kDalObjectSystem, 0, nullptr, 1, &device->id));
            // With the ids back at zero, later lookups throw a bad-object or bad-stream status,
            // and a second teardown announces nothing.
            device->id = device->stream = 0;
        }
    }

    // The one source for property reads: the has-property, size, data and settable entries all go
    // through it and so agree with each other. A known object with an unknown selector throws
    // kDalStatusUnknownProperty, an unknown object kDalStatusBadObject; ObjectHasProperty relies
    // on that difference.
    std::vector<std::uint8_t> get(DalObjectID object, const DalPropertyAddress& address) {
        std::lock_guard lock(mMutex);
        const DalPropertySelector s = address.selector;
        for (auto& d : mDevices) {
            if (object != 0 && object == d->id) {
                if (s == kDalObjectPropertyName) return text(d->name);
                if (s == kDalObjectPropertyManufacturer) return text("Example Maker");
                if (s == kDalDevicePropertyDeviceUID) return text(mUid);
                // Any scope but input gets an empty list, not an error: the property exists, with
                // a size of 0.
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

    // Calls get first, so an unknown object or property throws instead of answering false. That
    // call must stay above the lock, because get takes the same mutex and std::mutex cannot be
    // locked twice by one thread.
    bool settable(DalObjectID object, const DalPropertyAddress& address) {
        get(object, address);
        std::lock_guard lock(mMutex);
        Device* d = streamDevice(object);
        return d && (address.selector == kDalStreamPropertyFormatDescription ||
                     address.selector == kDalStreamPropertyFrameRate);
    }

    void set(DalObjectID object, const DalPropertyAddress& address, const void* data, std::uint32_t size) {
        // settable locks and releases the mutex itself, so it is called before the lock below.
        // Read-only properties, such as the device's name, end here.
        if (!settable(object, address)) throw Status{kDalStatusIllegalOperation};
        std::lock_guard lock(mMutex);
        Device& d = *streamDevice(object);
        if (address.selector == kDalStreamPropertyFrameRate) {
            double rate = 0;
            if (size != sizeof rate) throw Status{kDalStatusBadPropertySize};
            std::memcpy(&rate, data, size);
            // Both rates divide 30000 evenly, giving frame durations of 1000 and 2000. The rate
            // alters only the timestamps; the thread's real pace stays mSettings.period.
            if (rate != 30.0 && rate != 15.0) throw Status{kDalStatusIllegalOperation};
            d.rate = rate;
        } else {
            DalVideoFormat format{};
            if (size != sizeof format) throw Status{kDalStatusBadPropertySize};
            std::memcpy(&format, data, size);
            // produce reads current for each picture, so a change on a running stream shows in the
            // next one without a restart.
            d.current = format;
        }
    }

    // The queue stays owned by the Device; the host gets a bare pointer that is good only while
    // this object lives. A later call replaces proc and refCon, and a null proc pauses the
    // pictures.
    DalBufferQueueRef copyQueue(DalObjectID stream, DalQueueAlteredProc proc, void* refCon) {
        std::lock_guard lock(mMutex);
        Device* d = streamDevice(stream);
        if (!d) throw Status{kDalStatusBadObject};
        d->proc = proc;
        d->refCon = refCon;
        return d->queue.get();
    }

    void start(DalObjectID stream) {
        Device* d = nullptr;
        {
            std::lock_guard lock(mMutex);
            d = streamDevice(stream);
            if (!d) throw Status{kDalStatusBadStream};
        }
        // A joinable thread means the stream is already started, so a second start changes nothing
        // and adds no line to the events file.
        if (d->thread.joinable()) return;
        // Written before the thread exists, so the line is in the file before the first picture is
        // queued. It names the stream's format, for example "start 640x480", even when frameSize
        // makes the pictures another size.
        note("start " + std::to_string(d->current.width) + "x" + std::to_string(d->current.height));
        d->sequence = 0;
        // Must be set before the thread is created, or run could find it false and return at once.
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
        if (!d->thread.joinable()) return;
        // The mutex was released above so that run can finish its last picture. Noting "stop"
        // after the join means no picture follows that line.
        stopThread(*d);
        note("stop");
    }

private:
    // Opens, appends and closes for each line, so a reader in another process sees it as soon as
    // note returns. A file that cannot be opened is passed over silently.
    void note(const std::string& line) {
        if (mSettings.eventsPath.empty()) return;
        if (std::FILE* f = std::fopen(mSettings.eventsPath.c_str(), "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }

    static std::vector<std::uint8_t> bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        return std::vector<std::uint8_t>(p, p + size);
    }
    // The terminating zero is part of the value: "Lumivo" takes 7 bytes.
    static std::vector<std::uint8_t> text(const std::string& value) { return bytes(value.c_str(), value.size() + 1); }

    // Call with mMutex held. The pointer stays good after the lock is dropped, since devices are
    // added only in the constructor.
    Device* streamDevice(DalObjectID stream) {
        for (auto& d : mDevices)
            if (stream != 0 && d->stream == stream) return d.get();
        return nullptr;
    }

    // The flag is cleared before the join, since run leaves its loop only on seeing it. The join
    // can last about one frame period, as run does not wake early from its sleep. Without a thread
    // this does nothing, so repeated calls do no harm.
    static void stopThread(Device& d) {
        d.running = false;
        if (d.thread.joinable()) d.thread.join();
    }

    // Sleeps until fixed points in time, not for a fixed span, so the time spent painting does not
    // add up. With 33 ms, pictures fall due at 0, 33, 66; after a late one the sleep returns at
    // once until the loop has caught up.
    void run(Device& d) {
        auto next = std::chrono::steady_clock::now();
        while (d.running) {
            {
                std::lock_guard lock(mMutex);
                if (d.proc) produce(d);
            }
            next += mSettings.period;
            std::this_thread::sleep_until(next);
        }
    }

    // Under mMutex.
    void produce(Device& d) {
        DalVideoFormat format = mSettings.frameSize ? *mSettings.frameSize : d.current;
        const std::uint32_t width = std::uint32_t(format.width);
        const std::uint32_t height = std::uint32_t(format.height);
        auto buffer = media::PixelBuffer::create(width, height, media::kPixelFormat2vuy);
        if (!buffer) return;
        paintNumbered2vuy((*buffer)->writableBaseAddress(), (*buffer)->bytesPerRow(), width, height, d.sequence);
        std::shared_ptr<media::PixelBuffer> shared = std::move(*buffer);
        auto description = media::FormatDescription::createVideo(media::kPixelFormat2vuy, format.width, format.height);
        if (!description) return;
        // In 1/30000 s: 1000 at 30 frames a second, 2000 at 15.
        const std::int64_t duration = std::int64_t(30000.0 / d.rate);
        media::SampleTiming timing{media::Time::make(duration, 30000), media::Time::make(d.nextPresentation, 30000),
                                   media::Time::invalid()};
        auto sample = media::SampleBuffer::createForImageBuffer(shared, *description, timing, d.sequence);
        if (!sample) return;
        (*sample)->attachments().set(media::kHostTimeAttachmentKey,
                                     foundation::Value(std::int64_t(media::HostClock::system().nowNanoseconds())),
                                     media::AttachmentMode::ShouldPropagate);
        std::unique_ptr<media::SampleBuffer> queued = std::move(*sample);
        // Taken before the move, which leaves queued null. It is still needed as the token that
        // tells the host which sample was queued.
        void* token = queued.get();
        // A refused sample is dropped without advancing the number or the time, so the next
        // attempt uses the same ones and the queued pictures have no gap in their numbering.
        if (d.queue->enqueue(std::move(queued)) != media::QueueStatus::Ok) return;
        // Runs on the device's thread with mMutex held, so the callback must not call back into
        // anything that locks it, such as a property read.
        d.proc(d.stream, token, d.refCon);
        d.nextPresentation += duration;
        ++d.sequence;
    }

    // The host keeps this member's address, so a FakeCamera has to stay where it was created.
    Ref mRef;
    const DalHostInterface* const mHost;
    Settings mSettings;
    std::string mUid;
    std::mutex mMutex;
    // Held by pointer because each running thread, and start and stop after unlocking, keep a
    // Device's address.
    std::vector<std::unique_ptr<Device>> mDevices;
};

DalPlugInInterface makeTable() {
    DalPlugInInterface t = daltest::referenceCountedTable<FakeCamera>();
    // For entries with no effect here: it still goes through from, so a null ref gives an error
    // status and not success.
    auto nothing = [](DalPlugInRef self, DalObjectID) { return guarded([&] { FakeCamera::from(self); }); };
    // Publishes nothing; the device appears only through InitializeWithObjectID.
    t.Initialize = [](DalPlugInRef self) { return guarded([&] { FakeCamera::from(self); }); };
    t.InitializeWithObjectID = [](DalPlugInRef self, DalObjectID id) {
        return guarded([&] { FakeCamera::from(self).initialize(id); });
    };
    t.Teardown = [](DalPlugInRef self) { return guarded([&] { FakeCamera::from(self).teardown(); }); };
    t.ObjectShow = nothing;
    t.ObjectHasProperty = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                             DalBoolean* out) {
        return guarded([&] {
            // Only the unknown-property status becomes the answer "no". Other statuses, a bad
            // object for one, are thrown on so that guarded reports them to the host.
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
        // Builds the whole value just to measure it, so the size matches what
        // ObjectGetPropertyData would copy at that moment.
        return guarded([&] { *out = std::uint32_t(FakeCamera::from(self).get(object, *address).size()); });
    };
    t.ObjectGetPropertyData = [](DalPlugInRef self, DalObjectID object, const DalPropertyAddress* address,
                                 std::uint32_t, const void*, std::uint32_t size, std::uint32_t* used, void* data) {
        return guarded([&] {
            const auto bytes = FakeCamera::from(self).get(object, *address);
            // A buffer that is too small gets nothing, not a cut-off value: three formats need
            // room for all three.
            if (bytes.size() > size) throw Status{kDalStatusBadPropertySize};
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
    // The device id is ignored, since the stream id alone finds the Device.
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
    // Built once, on first use, and shared by every instance, so the entries must find their
    // object through the ref and keep no state of their own.
    static DalPlugInInterface t = makeTable();
    return t;
}

// The host's identity as a plug-in works it out: the bundle identifier the
// host table answers, or the executable's base name when that is empty.
std::string hostIdentity(const DalHostInterface* host) {
    // Asked twice: first with no buffer to learn the size, then with one of that size. The size
    // counts the terminating zero, so 1 means an empty identifier and resize(size - 1) drops the
    // zero from the string.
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
}  // namespace camerafake

// Has C linkage so that it can be looked up by its plain name. The caller receives the new object
// through its ref and must release it through the table. Exceptions are turned into null, as they
// must not cross into a C caller.
extern "C" DAL_EXPORT DalPlugInRef New_Numbered_Camera(const DalHostInterface* host, const char* typeID) {
    using namespace camerafake;
    try {
        if (!host || !typeID || std::strcmp(typeID, DAL_HARDWARE_PLUGIN_TYPE_ID) != 0) return nullptr;
        return (new FakeCamera(host, hostIdentity(host)))->ref();
    } catch (...) {
        return nullptr;
    }
}
