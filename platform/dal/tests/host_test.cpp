// The host end to end with the fake plug-in: load a bundle, list its device
// and stream as a camera application does, read and set properties, stream
// samples, unload; and the loader's refusals, each naming bundle and reason.
#include "dal/Host.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DalTestSupport.h"
#include "dal/FourCC.h"
#include "fake/FakeQueue.h"
#include "foundation/Bundle.h"
#include "foundation/testing/TempDir.h"

namespace dal {
namespace {

using fake::FakeQueue;
using fake::FakeSample;
using foundation::test::TempDir;

// Runs a real Host against the fake plug-in in this process, from bundle copies in a temporary
// folder or, once, from the built bundle. The fixture records registry notices as drain() turns
// the run loop, so tests drain before counting them and clear the record to begin a new stage.
// Stream handlers run on the plug-in's own thread: what they share with a test sits behind a mutex
// and has to outlive the stream. The derived fixtures change the host's identifier alone, which
// the fake reads to refuse the host or fail its start.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Stops a stream when a test ends early, before the handler's captures go.
struct StreamStopper {
    Host& host;
    DalObjectID device;
    DalObjectID stream;
    // Declare it after the handler's captures, since locals go in reverse order. On the normal
    // path the stream is stopped already and this is a second stop, so the result is dropped.
    ~StreamStopper() { (void)host.stopStream(device, stream); }
};

// Searches the process's memory map as Linux shows it, where the line of a mapped file holds its
// path. The match is a plain substring, so pass a full path. If the map cannot be opened the
// answer is false.
bool libraryIsMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (contains(line, path)) return true;
    return false;
}

class DalHostTest : public ::testing::Test {
protected:
    explicit DalHostTest(HostOptions options = {}) : host(loop, std::move(options)) {
        // Subscribed in the body, when notices and noticeThreads, declared below observation,
        // already exist.
        observation = host.registry().observe([this](const ObjectNotice& notice) {
            notices.push_back(notice);
            noticeThreads.push_back(std::this_thread::get_id());
        });
    }
    // Turns the loop until it has nothing to do, including work that the work itself posts. It
    // does not wait for what another thread may post later.
    void drain() {
        while (loop.runOnce()) {
        }
    }
    // A copy of the fake bundle under its own name in a private folder.
    std::string copyFake(const std::string& name, const foundation::Value& info) {
        return test::makeFakeBundle(dir.path(), name, info);
    }
    // Uses EXPECT because ASSERT returns without a value and so needs a void function. After a
    // failed load the caller gets kDalObjectUnknown.
    DalObjectID loadFake() {
        auto bundle = readPlugInBundle(copyFake("FakeCamera.plugin", test::plugInInfo("New_Fake_PlugIn")));
        EXPECT_TRUE(bundle) << bundle.message();
        auto id = host.load(*bundle);
        EXPECT_TRUE(id) << id.message();
        return id ? *id : DalObjectID(kDalObjectUnknown);
    }
    DalObjectID onlyDevice() {
        const auto devices = host.devices();
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? kDalObjectUnknown : devices[0];
    }
    DalObjectID onlyStream(DalObjectID device) {
        auto streams = host.propertyArray<DalObjectID>(device, kDalDevicePropertyStreams, kDalScopeInput);
        EXPECT_TRUE(streams && streams->size() == 1);
        return streams && !streams->empty() ? (*streams)[0] : DalObjectID(kDalObjectUnknown);
    }

    // Order matters, as members go in reverse: the observation ends before the host, and the host
    // before the loop it was given and the folder its bundles lie in.
    TempDir dir;
    foundation::RunLoop loop;
    Host host;
    ObjectRegistry::Observation observation;
    std::vector<ObjectNotice> notices;
    std::vector<std::thread::id> noticeThreads;
};

TEST_F(DalHostTest, LoadsTheBuiltBundleAndListsItsDeviceAsAnApplicationDoes) {
    const std::string folder = std::filesystem::path(test::kFakeBundle).parent_path();
    const LoadReport report = host.loadFolder(folder);
    // The message is evaluated on failure alone, so errors[0] is not read from an empty list.
    ASSERT_TRUE(report.errors.empty()) << report.errors[0];
    ASSERT_EQ(report.loaded.size(), 1u);
    const DalObjectID plugIn = report.loaded[0];
    ASSERT_NE(host.bundleOf(plugIn), nullptr);
    EXPECT_EQ(host.bundleOf(plugIn)->factoryName, "New_Fake_PlugIn");
    EXPECT_EQ(host.plugIns(), std::vector<DalObjectID>{plugIn});
    EXPECT_EQ(host.stringProperty(plugIn, kDalObjectPropertyName).value(), "Fake PlugIn");

    const DalObjectID device = onlyDevice();
    auto info = host.describeDevice(device);
    ASSERT_TRUE(info) << info.message();
    EXPECT_EQ(info->plugIn, plugIn);
    EXPECT_EQ(info->name, "Fake Camera");
    EXPECT_EQ(info->maker, "Example Maker");
    EXPECT_EQ(info->uid, "fake-camera-0001");
    EXPECT_EQ(info->modelId, "Fake Model");
    ASSERT_EQ(info->inputStreams.size(), 1u);
    const StreamInfo& stream = info->inputStreams[0];
    ASSERT_EQ(stream.formats.size(), 2u);
    EXPECT_EQ(fourCCText(stream.formats[0].pixelFormat), "2vuy");
    EXPECT_EQ(stream.formats[0].width, 640);
    EXPECT_EQ(stream.formats[0].height, 480);
    EXPECT_EQ(stream.formats[1].width, 320);
    EXPECT_EQ(stream.formats[1].height, 240);
    ASSERT_TRUE(stream.current);
    EXPECT_EQ(stream.current->width, 640);
    EXPECT_EQ(stream.frameRate, 30.0);

    // The registry saw the plug-in, then the stream, then its device.
    const auto streamObject = host.registry().find(stream.id);
    ASSERT_TRUE(streamObject);
    EXPECT_EQ(streamObject->classId, DalClassID(kDalClassStream));
    EXPECT_EQ(streamObject->owner, device);
    EXPECT_EQ(host.registry().find(plugIn)->classId, DalClassID(kDalClassPlugIn));
    drain();
    // Three notices come from one load: the host publishes the plug-in, then the fake's
    // initialize() publishes the stream and last the device.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].published, std::vector<DalObjectID>{plugIn});
    EXPECT_EQ(notices[1].published, std::vector<DalObjectID>{stream.id});
    EXPECT_EQ(notices[2].published, std::vector<DalObjectID>{device});
}

TEST_F(DalHostTest, PropertiesReadBackWhatWasSetAndChangesAreAnnounced) {
    loadFake();
    const DalObjectID device = onlyDevice();
    const DalObjectID stream = onlyStream(device);
    // Runs the load's notices out before clearing; left in the loop, they would arrive later and
    // spoil the count of 2 below.
    drain();
    notices.clear();

    const DalPropertyAddress master{kDalDevicePropertyDeviceMaster, kDalScopeGlobal, kDalElementMain};
    EXPECT_TRUE(host.isPropertySettable(device, master).value());
    EXPECT_EQ(host.propertyValue<std::int32_t>(device, kDalDevicePropertyDeviceMaster).value(), -1);
    ASSERT_TRUE(host.setPropertyValue<std::int32_t>(device, kDalDevicePropertyDeviceMaster, 4321));
    EXPECT_EQ(host.propertyValue<std::int32_t>(device, kDalDevicePropertyDeviceMaster).value(), 4321);

    const DalVideoFormat small{fourCC("2vuy"), 320, 240};
    ASSERT_TRUE(host.setPropertyValue(stream, kDalStreamPropertyFormatDescription, small));
    EXPECT_EQ(host.propertyValue<DalVideoFormat>(stream, kDalStreamPropertyFormatDescription)->height, 240);

    drain();
    // One notice for each of the two sets, in order: [0] is the device master, [1] the stream
    // format.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].kind, ObjectNotice::Kind::PropertiesChanged);
    EXPECT_EQ(notices[1].object, stream);
    ASSERT_EQ(notices[1].addresses.size(), 1u);
    EXPECT_EQ(notices[1].addresses[0].selector, DalPropertySelector(kDalStreamPropertyFormatDescription));
}

TEST_F(DalHostTest, PropertyErrorsCarryTheStatusTheObjectAndTheBundle) {
    loadFake();
    const DalObjectID device = onlyDevice();
    const DalObjectID stream = onlyStream(device);
    // Half of the 4 bytes the device master takes. For the name the size does not matter, since
    // the fake refuses a read-only property before it looks at the size.
    const std::int16_t twoBytes = 7;

    // The calls run as the table is built, in row order. The device master is still -1 when it is
    // read as a text, as the set before it failed: four 0xFF bytes, so no NUL at the end. "Fake
    // Camera" is 11 characters and a NUL, hence 12 bytes. stream + 50 is an id that was not handed
    // out, and the last row passes a stream where a device is due.
    const struct {
        const char* what;
        foundation::Error error;
        std::string expected;
    } rows[] = {
        {"unknown selector", host.stringProperty(device, fourCC("zzzz")).error(),
         "cannot read the size of 'zzzz' of object "},
        {"unknown selector's status", host.stringProperty(device, fourCC("zzzz")).error(),
         "(FakeCamera.plugin): 'who?' (unknown property)"},
        {"wrong size", host.setPropertyValue(device, kDalDevicePropertyDeviceMaster, twoBytes).error(),
         "'!siz' (wrong property data size)"},
        {"not settable", host.setPropertyValue(device, kDalObjectPropertyName, twoBytes).error(),
         "cannot set 'lnam' of object " + std::to_string(device) + " (FakeCamera.plugin): 'nope'"},
        {"a number read as a text",
         host.stringProperty(device, kDalDevicePropertyDeviceMaster).error(), "is not a NUL-terminated text"},
        {"a text read as a number", host.propertyValue<std::uint32_t>(device, kDalObjectPropertyName).error(),
         "has 12 bytes, not 4"},
        {"no such object", host.stringProperty(999, kDalObjectPropertyName).error(),
         "object 999 belongs to no loaded plug-in"},
        {"no such stream", host.startStream(device, stream + 50).error(),
         "cannot start stream " + std::to_string(stream + 50) + " of device " + std::to_string(device) +
             " (FakeCamera.plugin): '!str' (no such stream)"},
        {"no such device", host.describeDevice(stream).error(), "is not a published device"},
    };
    for (const auto& row : rows)
        EXPECT_TRUE(contains(row.error.message, row.expected)) << row.what << ": " << row.error.message;
}

TEST_F(DalHostTest, AnAnswerThatGrowsBetweenSizeAndDataIsReadWhole) {
    loadFake();
    // The fake first promises 6 bytes for "short" and then has 35 to give, which it refuses to put
    // in the smaller buffer. The whole text arrives only if the host asks for the size again after
    // that refusal.
    auto text = host.stringProperty(onlyDevice(), fake::kFakeGrowingText);
    ASSERT_TRUE(text) << text.message();
    EXPECT_EQ(*text, "a text that grew on its first read");
}

TEST_F(DalHostTest, AStartedStreamDeliversSamplesOnItsOwnThreadUntilStopped) {
    const DalObjectID plugIn = loadFake();
    const DalObjectID device = onlyDevice();
    const DalObjectID stream = onlyStream(device);
    drain();
    notices.clear();
    noticeThreads.clear();

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<StreamEvent> events;
    std::vector<std::thread::id> eventThreads;
    // Runs on the stream thread with the fake's own lock held, so it records and returns; a
    // property call on the plug-in from here would wait for that lock forever.
    auto queue = host.copyBufferQueue(stream, [&](const StreamEvent& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
        eventThreads.push_back(std::this_thread::get_id());
        arrived.notify_all();
    });
    ASSERT_TRUE(queue) << queue.message();
    ASSERT_NE(*queue, nullptr);

    ASSERT_TRUE(host.startStream(device, stream));
    const StreamStopper stopper{host, device, stream};
    {
        // In a block of its own: the mutex has to be free when the stream is stopped, because
        // stopping waits for the thread and the thread may be waiting in the handler.
        std::unique_lock lock(mutex);
        // A guard against a hang, not a timing target.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= 5; }));
    }
    // The plug-in posted to the main loop when it started; that work runs
    // only when the main loop turns, and on its thread.
    EXPECT_EQ(host.propertyValue<std::uint64_t>(plugIn, fake::kFakePostThread).value(), 0u);
    // The fake joins its thread here, so the count taken next is final.
    ASSERT_TRUE(host.stopStream(device, stream));
    const std::size_t atStop = [&] {
        std::lock_guard lock(mutex);
        return events.size();
    }();
    drain();
    EXPECT_EQ(host.propertyValue<std::uint64_t>(plugIn, fake::kFakePostThread).value(),
              std::uint64_t(::pthread_self()));

    // Every callback named a sample that is in the queue, in order.
    auto* samples = static_cast<FakeQueue*>(*queue);
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.size(), atStop) << "no callback after the stream stopped";
    // Nothing has been taken out yet, and the fake makes a callback for queued samples alone, so
    // the counts agree even if the queue filled up at 30.
    ASSERT_EQ(samples->count(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].stream, stream);
        EXPECT_EQ(events[i].queue, *queue);
        EXPECT_NE(eventThreads[i], std::this_thread::get_id());
        // Takes ownership, so each sample is freed at the end of its round, after its address has
        // been compared with the token.
        const std::unique_ptr<FakeSample> sample = samples->dequeue();
        ASSERT_TRUE(sample);
        EXPECT_EQ(events[i].token, sample.get());
        EXPECT_EQ(sample->sequence, i);
        EXPECT_EQ(sample->format.width, 640);
    }

    // The stream thread announced its first frame; the notice came on the main loop.
    ASSERT_EQ(notices.size(), 1u);
    // The fake sends this once per start, and no property was set after the notices were cleared,
    // so it is the single one.
    EXPECT_EQ(notices[0].addresses.at(0).selector, fake::kFakeFirstFrame);
    EXPECT_EQ(noticeThreads[0], std::this_thread::get_id());
}

TEST_F(DalHostTest, AReplacedHandlerGetsTheFollowingSamples) {
    loadFake();
    const DalObjectID device = onlyDevice();
    const DalObjectID stream = onlyStream(device);
    std::mutex mutex;
    std::condition_variable arrived;
    // -1 stands until the second handler runs, so the check for at least 1 also fails if it never
    // did.
    int first = 0, second = 0, firstWhenSecondBegan = -1;
    auto queue = host.copyBufferQueue(stream, [&](const StreamEvent&) {
        std::lock_guard lock(mutex);
        ++first;
        arrived.notify_all();
    });
    ASSERT_TRUE(queue);
    ASSERT_TRUE(host.startStream(device, stream));
    const StreamStopper stopper{host, device, stream};
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return first >= 1; }));
    }
    // Replaces the handler while the stream runs. The fake swaps its callback under the lock it
    // holds during callbacks, so the change falls between two of them.
    ASSERT_TRUE(host.copyBufferQueue(stream, [&](const StreamEvent&) {
        std::lock_guard lock(mutex);
        if (second++ == 0) firstWhenSecondBegan = first;
        arrived.notify_all();
    }));
    // Make room so that the plug-in can go on queueing.
    while (static_cast<FakeQueue*>(*queue)->dequeue()) {
    }
    {
        std::unique_lock lock(mutex);
        // Needs free places in the queue: with 30 samples waiting the fake would make no more
        // callbacks.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return second >= 3; }));
    }
    ASSERT_TRUE(host.stopStream(device, stream));
    // Callbacks come one after another from the stream thread, so once the
    // new handler ran the old one never runs again.
    std::lock_guard lock(mutex);
    EXPECT_GE(firstWhenSecondBegan, 1);
    EXPECT_EQ(first, firstWhenSecondBegan);
}

TEST_F(DalHostTest, UnloadingTearsDownForgetsTheObjectsAndUnmapsTheCode) {
    const DalObjectID plugIn = loadFake();
    const DalObjectID device = onlyDevice();
    const DalObjectID stream = onlyStream(device);
    const std::string executable = host.bundleOf(plugIn)->executablePath;
    // Shows that the search finds the library while it is loaded; without this the later check for
    // its absence would prove little.
    ASSERT_TRUE(libraryIsMapped(executable));
    // Work the plug-in posted but the main loop has not run yet must not
    // run after its code is gone.
    ASSERT_TRUE(host.copyBufferQueue(stream, [](const StreamEvent&) {}));
    ASSERT_TRUE(host.startStream(device, stream));
    ASSERT_TRUE(host.stopStream(device, stream));
    drain();
    notices.clear();

    ASSERT_TRUE(host.startStream(device, stream));  // posts again
    ASSERT_TRUE(host.unload(plugIn));               // tears down with the stream running
    EXPECT_TRUE(host.devices().empty());
    EXPECT_FALSE(host.registry().find(stream));
    EXPECT_FALSE(host.registry().find(plugIn));
    EXPECT_EQ(host.bundleOf(plugIn), nullptr);
    EXPECT_TRUE(host.plugIns().empty());
    EXPECT_FALSE(libraryIsMapped(executable));
    drain();  // would call into unmapped code if the post were still queued
    std::vector<std::vector<DalObjectID>> died;  // (the stream may have announced its first frame too)
    for (const ObjectNotice& notice : notices)
        if (notice.kind == ObjectNotice::Kind::PublishedAndDied) died.push_back(notice.died);
    // Two notices: the device with its stream, then the plug-in. The fake reports the device alone
    // as died, so the host has to add the stream it owns.
    ASSERT_EQ(died.size(), 2u);
    EXPECT_EQ(died[0], (std::vector<DalObjectID>{device, stream}));
    EXPECT_EQ(died[1], std::vector<DalObjectID>{plugIn});

    auto again = host.unload(plugIn);
    ASSERT_FALSE(again);
    EXPECT_TRUE(contains(again.message(), "no plug-in loaded as that object")) << again.message();
}

TEST_F(DalHostTest, LoadErrorsNameTheBundleAndTheReason) {
    const std::string garbage = dir.path() + "/Garbage.plugin";
    test::writeInfo(garbage, test::plugInInfo("New_Fake_PlugIn"));
    // Text, not a library, so the dynamic loader is what turns it down; the file mode set next
    // lets it get that far.
    test::writeFile(garbage + "/Contents/MacOS/FakeCamera", std::string(4096, 'x'));
    ::chmod((garbage + "/Contents/MacOS/FakeCamera").c_str(), 0755);
    // A good bundle apart from its file mode: 0777 lets anyone write the executable, and the host
    // refuses it for that.
    const std::string writable = copyFake("Writable.plugin", test::plugInInfo("New_Fake_PlugIn"));
    ::chmod((writable + "/Contents/MacOS/FakeCamera").c_str(), 0777);

    // The missing name reads as "undefined symbol" in the dynamic loader's own words. Version 0
    // and 16 bytes are what the fake's old table states about itself; the host must refuse it on
    // those, since its function pointers are null.
    const struct {
        std::string bundle;
        std::vector<std::string> expected;
    } rows[] = {
        {garbage, {"cannot load plug-in " + garbage + ": ", garbage + "/Contents/MacOS/FakeCamera"}},
        {copyFake("NoFactory.plugin", test::plugInInfo("New_Missing_PlugIn")),
         {"cannot load plug-in " + dir.path() + "/NoFactory.plugin: no factory function \"New_Missing_PlugIn\": ",
          "undefined symbol"}},
        {copyFake("OldTable.plugin", test::plugInInfo("New_Fake_PlugIn_OldTable")),
         {"plug-in " + dir.path() + "/OldTable.plugin: its factory answered an interface table of version 0 and 16 "
          "bytes (this host needs version 1, at least 192 bytes)"}},
        {writable, {"will not load plug-in " + writable + ": its executable ", ": anyone may write it"}},
    };
    for (const auto& row : rows) {
        auto bundle = readPlugInBundle(row.bundle);
        ASSERT_TRUE(bundle) << bundle.message();
        auto loaded = host.load(*bundle);
        ASSERT_FALSE(loaded) << row.bundle;
        for (const std::string& part : row.expected)
            EXPECT_TRUE(contains(loaded.message(), part)) << loaded.message();
    }
    EXPECT_TRUE(host.plugIns().empty());
    EXPECT_EQ(host.registry().publishedObjects().size(), 1u);  // the system object alone
}

TEST_F(DalHostTest, AFolderLoadsWhatItCanAndReportsTheRest) {
    copyFake("Good.plugin", test::plugInInfo("New_Fake_PlugIn"));
    copyFake("Bad.plugin", test::plugInInfo("New_Missing_PlugIn"));
    foundation::Dictionary noTypes = test::plugInInfo("New_Fake_PlugIn");
    noTypes.erase("CFPlugInTypes");
    copyFake("Untyped.plugin", noTypes);

    const LoadReport report = host.loadFolder(dir.path());
    ASSERT_EQ(report.loaded.size(), 1u);
    EXPECT_EQ(host.bundleOf(report.loaded[0])->name, "Good.plugin");
    // Not in name order: the bundle with the bad Info.plist is reported ahead of the one that
    // fails to load.
    ASSERT_EQ(report.errors.size(), 2u);
    EXPECT_TRUE(contains(report.errors[0], "Untyped.plugin: Info.plist has no \"CFPlugInTypes\"")) << report.errors[0];
    EXPECT_TRUE(contains(report.errors[1], "Bad.plugin: no factory function")) << report.errors[1];
    EXPECT_EQ(host.devices().size(), 1u);
}

TEST_F(DalHostTest, TheHostTableRefusesStrangersAndTellsTheIdentifier) {
    const DalHostInterface* table = host.hostInterface();
    EXPECT_EQ(table->size, sizeof(DalHostInterface));
    EXPECT_EQ(table->version, DAL_HOST_INTERFACE_VERSION);

    // The size first, then the text, as a plug-in asks.
    std::uint32_t size = 0;
    // No buffer is an error, yet the needed size is still written; the fake relies on that to make
    // its second call.
    EXPECT_EQ(table->CopyMainBundleIdentifier(table, nullptr, 0, &size), DalStatus(kDalStatusBadPropertySize));
    const std::string expected = foundation::Bundle::main().identifier();
    ASSERT_EQ(size, expected.size() + 1);
    // Filled with x, so the NUL at the end can only have come from the call.
    std::string text(size, 'x');
    EXPECT_EQ(table->CopyMainBundleIdentifier(table, text.data(), size, &size), kDalStatusNoError);
    EXPECT_EQ(text, expected + '\0');

    DalObjectID id = 0;
    // Not null, but not a plug-in either: it is the address of a local number. The host has to
    // look it up among the references it knows and must not follow it.
    const DalPlugInRef stranger = reinterpret_cast<DalPlugInRef>(&size);
    EXPECT_EQ(table->ObjectCreate(table, stranger, kDalObjectSystem, kDalClassDevice, &id),
              DalStatus(kDalStatusIllegalOperation));
    EXPECT_EQ(table->PostToMainRunLoop(table, stranger, [](void*) {}, nullptr), DalStatus(kDalStatusIllegalOperation));
    EXPECT_EQ(table->ObjectCreate(nullptr, stranger, kDalObjectSystem, kDalClassDevice, &id),
              DalStatus(kDalStatusIllegalOperation));
}

// The identifier is given here, in place of the main bundle's, which the test above gets by
// default.
class DalNamedHostTest : public DalHostTest {
protected:
    DalNamedHostTest() : DalHostTest(HostOptions{"com.example.Named"}) {}
};

TEST_F(DalNamedHostTest, TheHostTableTellsTheIdentifierItWasGiven) {
    const DalHostInterface* table = host.hostInterface();
    char text[32] = {};
    std::uint32_t size = 0;
    // One call is enough when the buffer is large enough: 32 bytes for 17 characters and the NUL,
    // and the size answered is 18.
    ASSERT_EQ(table->CopyMainBundleIdentifier(table, text, sizeof text, &size), kDalStatusNoError);
    EXPECT_EQ(size, 18u);
    EXPECT_STREQ(text, "com.example.Named");
}

// With this identifier the fake's factory answers null before it makes an object.
class DalRefusingHostTest : public DalHostTest {
protected:
    DalRefusingHostTest() : DalHostTest(HostOptions{fake::kRefusedHost}) {}
};

TEST_F(DalRefusingHostTest, AFactoryThatRefusesTheHostLoadsNothing) {
    const std::string bundle = copyFake("FakeCamera.plugin", test::plugInInfo("New_Fake_PlugIn"));
    auto loaded = host.load(readPlugInBundle(bundle).value());
    ASSERT_FALSE(loaded);
    // A null answer carries no reason, so the message can name just the factory and the type it
    // was asked for.
    EXPECT_EQ(loaded.message(), "plug-in " + bundle +
                                    ": its factory New_Fake_PlugIn refused the plug-in type "
                                    "30010C1C-93BF-11D8-8B5B-000A95AF9C6A");
    EXPECT_TRUE(host.devices().empty());
}

// With this identifier the fake creates and publishes its device and stream and then fails, so the
// host has two objects to withdraw.
class DalFailingInitHostTest : public DalHostTest {
protected:
    DalFailingInitHostTest() : DalHostTest(HostOptions{fake::kFailingInitHost}) {}
};

TEST_F(DalFailingInitHostTest, AFailedInitializeIsTornDownAndLeavesNoObjects) {
    const std::string bundle = copyFake("FakeCamera.plugin", test::plugInInfo("New_Fake_PlugIn"));
    auto loaded = host.load(readPlugInBundle(bundle).value());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.message(), "plug-in " + bundle + ": InitializeWithObjectID answered 'what' (unspecified failure)");
    EXPECT_TRUE(host.devices().empty());
    EXPECT_TRUE(host.plugIns().empty());
    // The system object alone: the stream and device published before the failure are gone.
    EXPECT_EQ(host.registry().publishedObjects().size(), 1u);
    EXPECT_FALSE(libraryIsMapped(bundle + "/Contents/MacOS/FakeCamera"));
}

}  // namespace
}  // namespace dal
