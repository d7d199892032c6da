// Tests of the factory, the plug-in object and the device through the
// plug-in interface table, with a fake host table. Host flags and the
// receiver are decided once per process: ctest runs each case in a process
// of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "CameraPlugIn.h"
#include "Factory.h"
#include "FakeDalHost.h"
#include "PlugInFixture.h"
#include "PlugInGlobals.h"
#include "PlugInTestEnv.h"
#include "ReceiverBridge.h"

namespace {

using foundation::Value;
using plugintest::FakeDalHost;
using plugintest::getProperty;
using plugintest::setProperty;
using plugintest::tableOf;
using plugintest::textProperty;
using plugintest::valueProperty;

using PlugInTest = plugintest::PlugInFixture;

// ------------------------------------------------------------ the factory

struct FactoryRow {
    // The bundle identifier the fake host reports; an empty one stands for a program outside a
    // bundle.
    const char* host;
    // Handed to the factory as the result of its media check, so the outcome does not depend on
    // what is installed on the machine.
    bool mediaFound;
    // The plug-in type the host asks the factory for.
    const char* type;
    bool loads;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in FactoryRow's
// namespace. Without it a failing row would be shown as raw bytes.
void PrintTo(const FactoryRow& row, std::ostream* out) {
    *out << "host \"" << row.host << "\", media " << (row.mediaFound ? "found" : "missing") << ", type " << row.type;
}

// Does not build on PlugInFixture, whose make installs a receiver beforehand and asserts that the
// factory succeeds. Here the factory must make the receiver itself, and may rightly answer null.
class FactoryTest : public ::testing::TestWithParam<FactoryRow> {
protected:
    plugintest::PrivateRuntime mRuntime;
    plugintest::LogCapture mLog;
};

// Checks the answer and also how far the factory got: a refused host leaves no receiver behind,
// while a wrong type or missing media gives no plug-in although the receiver was already made.
TEST_P(FactoryTest, LoadsOnlyWhereItShould) {
    const FactoryRow& row = GetParam();
    FakeDalHost host(row.host);
    DalPlugInRef ref = makeLumivoPlugIn(host.table(), row.type, {}, FactoryChecks{row.mediaFound});
    EXPECT_EQ(ref != nullptr, row.loads);
    // The receiver exists, and the flags are decided, once the host is not refused.
    const bool refusedHost = std::string(row.host) == "com.apple.iMovie7" ||
                             std::string(row.host) == "com.kestrom.LumivoAgent";
    // The receiver is a global of the process, so this holds only while no earlier case has run in
    // the same process.
    EXPECT_EQ(gSharedReceiver.load() != nullptr, !refusedHost);
    if (ref) {
        EXPECT_TRUE(host.created().empty()) << "nothing exists before the host initializes the plug-in";
        DalPlugInRef other = nullptr;
        // A successful query hands out the same plug-in with one more reference. The count is then
        // 2, which is why the releases below answer 1 and 0.
        ASSERT_EQ(tableOf(ref).QueryInterface(ref, "any interface at all", &other), kDalStatusNoError);
        EXPECT_EQ(other, ref);
        EXPECT_EQ(tableOf(ref).Release(ref), 1u);
        EXPECT_EQ(tableOf(ref).Release(ref), 0u);
    }
}

// Most rows change one thing against the plain ChatApp row. Missing media stops ChatApp but not
// com.apple.FinalCut, which loads without that check. The cases are named by index because
// identifiers contain dots, which GoogleTest does not allow in test names; inserting a row
// therefore renames the ones after it.
INSTANTIATE_TEST_SUITE_P(
    Hosts, FactoryTest,
    ::testing::Values(FactoryRow{"com.apple.iMovie7", true, DAL_HARDWARE_PLUGIN_TYPE_ID, false},
                      FactoryRow{"com.kestrom.LumivoAgent", true, DAL_HARDWARE_PLUGIN_TYPE_ID, false},
                      FactoryRow{"org.example.ChatApp", true, DAL_HARDWARE_PLUGIN_TYPE_ID, true},
                      FactoryRow{"", true, DAL_HARDWARE_PLUGIN_TYPE_ID, true},
                      FactoryRow{"org.example.ChatApp", true, "30010c1c-93bf-11d8-8b5b-000a95af9c6a", true},
                      FactoryRow{"org.example.ChatApp", true, "19AFAA35-0D83-4490-A708-16D43AAA461E", false},
                      FactoryRow{"org.example.ChatApp", false, DAL_HARDWARE_PLUGIN_TYPE_ID, false},
                      FactoryRow{"com.apple.FinalCut", false, DAL_HARDWARE_PLUGIN_TYPE_ID, true}),
    [](const auto& info) { return "Row" + std::to_string(info.index); });

// Goes through the factory without installTestReceiver, so the receiver and its identifier come
// from the factory's own reading of the host table.
TEST(FactoryFlags, TheHostFlagsFollowTheHost) {
    plugintest::PrivateRuntime runtime;
    FakeDalHost host("net.telestream.screenflowrecorder");
    PlugInOptions options;
    // Set explicitly so that the gUse2vuy check below holds whichever variant this build has.
    options.variant = plugintest::referenceVariant();
    DalPlugInRef ref = makeLumivoPlugIn(host.table(), DAL_HARDWARE_PLUGIN_TYPE_ID, options);
    ASSERT_TRUE(ref);
    EXPECT_TRUE(gStrictFrameSize.load());
    EXPECT_FALSE(gUsePortMode.load());
    EXPECT_TRUE(gUse2vuy.load());
    EXPECT_EQ(gSharedReceiver.load()->bundleIdentifier(), "net.telestream.screenflowrecorder");
    // The plug-in was never initialized, so it is released without a Teardown.
    tableOf(ref).Release(ref);
}

// The counterpart of the case above: port mode on, strict size off, and the other pixel format.
// The earlier timestamps follow from the com.apple. prefix of the identifier.
TEST(FactoryFlags, PortModeHostsAndTheBGRAVariant) {
    plugintest::PrivateRuntime runtime;
    FakeDalHost host("com.apple.WebKit.PluginProcess");
    PlugInOptions options;
    options.variant = plugintest::referenceVariant();
    // Changes the pixel format alone; the host-time key stays that of the reference variant.
    options.variant.sends2vuy = false;
    DalPlugInRef ref = makeLumivoPlugIn(host.table(), DAL_HARDWARE_PLUGIN_TYPE_ID, options);
    ASSERT_TRUE(ref);
    EXPECT_TRUE(gUsePortMode.load());
    EXPECT_FALSE(gStrictFrameSize.load());
    EXPECT_FALSE(gUse2vuy.load());
    EXPECT_FALSE(HostIsTalkPlugin());
    EXPECT_TRUE(HostNeedsEarlierTimestamps());
    tableOf(ref).Release(ref);
}

TEST(FactoryFlags, AProgramWithoutABundleIsKnownToTheAgentByItsFileName) {
    plugintest::PrivateRuntime runtime;
    FakeDalHost host("");
    DalPlugInRef ref = makeLumivoPlugIn(host.table(), DAL_HARDWARE_PLUGIN_TYPE_ID);
    ASSERT_TRUE(ref);
    // The host gave no identifier, so the executable's name is used; this text must follow the
    // name of the test program.
    EXPECT_EQ(gSharedReceiver.load()->bundleIdentifier(), "plugin_plugin_test");
    tableOf(ref).Release(ref);
}

// ------------------------------------------------------------ objects

TEST_F(PlugInTest, TheStreamIsPublishedBeforeItsDeviceAndTeardownAnnouncesOnlyTheDevice) {
    // Creation and publication run in opposite orders. The device is created first because the
    // stream needs it as owner, but the stream is published first, so a host that hears of the
    // device can already find its stream.
    make("org.example.ChatApp");
    const auto created = mHost->created();
    EXPECT_EQ(created[0].owner, DalObjectID(kDalObjectSystem));
    EXPECT_EQ(created[0].classId, DalClassID(kDalClassDevice));
    EXPECT_EQ(created[1].owner, mDevice);
    EXPECT_EQ(created[1].classId, DalClassID(kDalClassStream));

    auto notices = mHost->notices();
    // One notice for each owner: the device announces its stream, then the system object announces
    // the device.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].owner, mDevice);
    EXPECT_EQ(notices[0].published, std::vector<DalObjectID>{mStream});
    EXPECT_EQ(notices[1].owner, DalObjectID(kDalObjectSystem));
    EXPECT_EQ(notices[1].published, std::vector<DalObjectID>{mDevice});

    // Called here and not left to the fixture, because the notice it sends and the state after it
    // are what is tested.
    EXPECT_EQ(tableOf(mRef).Teardown(mRef), kDalStatusNoError);
    notices = mHost->notices();
    // Exactly one more notice: the stream's end is not announced separately but goes with its
    // device.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[2].owner, DalObjectID(kDalObjectSystem));
    EXPECT_TRUE(notices[2].published.empty());
    EXPECT_EQ(notices[2].died, std::vector<DalObjectID>{mDevice});
    // Gone from the plug-in's map.
    const DalPropertyAddress name = plugintest::address(kDalObjectPropertyName);
    DalBoolean has = 0;
    // The reference is still held, so the plug-in itself can answer; it is the two objects that
    // are no longer known.
    EXPECT_EQ(tableOf(mRef).ObjectHasProperty(mRef, mDevice, &name, &has), kDalStatusBadObject);
    EXPECT_EQ(tableOf(mRef).ObjectHasProperty(mRef, mStream, &name, &has), kDalStatusBadObject);
    EXPECT_EQ(tableOf(mRef).Release(mRef), 0u);
    // Makes the fixture's TearDown return at once. Otherwise it would tear down and release a
    // plug-in whose last reference is already gone.
    mRef = nullptr;
}

// Walks through the kinds of failure an entry tells apart: no plug-in, an unknown object, an
// unknown property and an object that is not a stream.
TEST_F(PlugInTest, EntriesAnswerStatusCodes) {
    make("org.example.ChatApp");
    const DalPlugInInterface& t = tableOf(mRef);
    const DalPropertyAddress name = plugintest::address(kDalObjectPropertyName);
    const DalPropertyAddress unknown = plugintest::address(DAL_FOURCC('z', 'z', 'z', 'z'));
    DalBoolean has = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(t.ObjectHasProperty(nullptr, mDevice, &name, &has), kDalStatusIllegalOperation);
    EXPECT_EQ(t.DeviceStartStream(nullptr, mDevice, mStream), kDalStatusIllegalOperation);
    EXPECT_EQ(t.ObjectHasProperty(mRef, 9999, &name, &has), kDalStatusBadObject);
    // An unknown property is an error when its size is asked for, but a plain "no" when the
    // question is whether it exists, as the next call shows.
    EXPECT_EQ(t.ObjectGetPropertyDataSize(mRef, mDevice, &unknown, 0, nullptr, &size), kDalStatusUnknownProperty);
    EXPECT_EQ(t.ObjectHasProperty(mRef, mDevice, &unknown, &has), kDalStatusNoError);
    EXPECT_EQ(has, 0);
    // The device's id is valid, so this shows that the lookup checks the kind of object and not
    // just that the id exists.
    EXPECT_EQ(t.DeviceStartStream(mRef, mDevice, mDevice), kDalStatusBadStream) << "a device is no stream";
    EXPECT_EQ(t.DeviceStopStream(mRef, mDevice, 9999), kDalStatusBadStream);
    EXPECT_EQ(t.DeviceSuspend(mRef, mDevice), kDalStatusNoError);
    EXPECT_EQ(t.StreamDeckPlay(mRef, mStream), kDalStatusNoError);
}

// The size must match exactly, so a buffer that is larger than needed is refused as well as one
// that is too small.
TEST_F(PlugInTest, ThePlugInsNameNeedsExactlyTheSizeItReports) {
    make("org.example.ChatApp");
    const DalPropertyAddress name = plugintest::address(kDalObjectPropertyName);
    std::uint32_t size = 0;
    ASSERT_EQ(tableOf(mRef).ObjectGetPropertyDataSize(mRef, kPlugInId, &name, 0, nullptr, &size), kDalStatusNoError);
    // The terminating zero is counted: 19 characters give a size of 20, and the loop below tries
    // 19 and 21.
    EXPECT_EQ(size, std::strlen("com.kestrom.Lumivo3") + 1);
    for (std::uint32_t tried : {size - 1, size + 1}) {
        // Filled with a marker, so that a write made before the size was refused would show.
        std::vector<char> buffer(tried + 1, 'x');
        std::uint32_t used = 0;
        EXPECT_EQ(tableOf(mRef).ObjectGetPropertyData(mRef, kPlugInId, &name, 0, nullptr, tried, &used, buffer.data()),
                  kDalStatusBadPropertySize)
            << tried;
        EXPECT_EQ(buffer[0], 'x') << "nothing written";
    }
    EXPECT_EQ(textProperty(mRef, kPlugInId, kDalObjectPropertyName), "com.kestrom.Lumivo3");
}

TEST_F(PlugInTest, TheDeviceAnswersItsProperties) {
    make("org.example.ChatApp");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalObjectPropertyName), "Lumivo");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyDeviceName), "Lumivo");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalObjectPropertyManufacturer), "Kestrom");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyDeviceManufacturer), "Kestrom");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyDeviceUID), "Lumivo");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyModelUID), "Lumivo");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyConfigurationApplication),
              "com.apple.audio.AudioMIDISetup");
    EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mDevice, kDalDevicePropertyTransportType),
              std::uint32_t(kDalTransportTypeBuiltIn));
    EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mDevice, kDalDevicePropertyIsAlive), 1u);
    EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mDevice, kDalDevicePropertyIsHidden), 0u);
    // Read as a signed number because the expected value is negative.
    EXPECT_EQ(valueProperty<std::int32_t>(mRef, mDevice, kDalDevicePropertyHogMode), -1);
    // These properties are known and answer zero, which differs from an unknown property, whose
    // size query fails.
    for (DalPropertySelector zero : {kDalDevicePropertyClockDomain, kDalDevicePropertyDiff, kDalDevicePropertyOver,
                                     kDalDevicePropertyPmac, kDalDevicePropertyCanProcessRS422Command})
        EXPECT_EQ(valueProperty<std::uint32_t>(mRef, mDevice, zero), 0u);

    const auto vdig = valueProperty<DalComponentDescription>(mRef, mDevice, kDalDevicePropertyVideoDigitizerComponents);
    // Hosts read the structure as raw bytes, so its layout matters: five fields of 4 bytes and no
    // padding make 20.
    EXPECT_EQ(sizeof vdig, 20u);
    EXPECT_EQ(vdig.componentType, DAL_FOURCC('v', 'd', 'i', 'g'));
    EXPECT_EQ(vdig.componentSubType, DAL_FOURCC('u', 's', 'b', 'v'));
    EXPECT_EQ(vdig.componentManufacturer, DAL_FOURCC('K', 's', 'L', 'v'));
    EXPECT_EQ(vdig.componentFlags, 0u);
    EXPECT_EQ(vdig.componentFlagsMask, 0u);

    std::vector<std::uint8_t> streams;
    // The scope selects the direction. The input scope lists the one stream, while the output
    // scope succeeds with no bytes at all, since an empty list is not an error.
    ASSERT_EQ(getProperty(mRef, mDevice, kDalDevicePropertyStreams, streams, kDalScopeInput), kDalStatusNoError);
    // Must hold before the memcpy, which reads a whole id from the buffer.
    ASSERT_EQ(streams.size(), sizeof(DalObjectID));
    DalObjectID listed = 0;
    std::memcpy(&listed, streams.data(), sizeof listed);
    EXPECT_EQ(listed, mStream);
    ASSERT_EQ(getProperty(mRef, mDevice, kDalDevicePropertyStreams, streams, kDalScopeOutput), kDalStatusNoError);
    EXPECT_TRUE(streams.empty());
}

// Setting has three outcomes here: the master is stored, hog mode is accepted without being
// stored, and the names are refused.
TEST_F(PlugInTest, OnlyTheMasterAndHogModeCanBeSet) {
    make("org.example.ChatApp");
    EXPECT_EQ(valueProperty<std::int32_t>(mRef, mDevice, kDalDevicePropertyDeviceMaster), -1);
    EXPECT_EQ(setProperty(mRef, mDevice, kDalDevicePropertyDeviceMaster, std::int32_t(4711)), kDalStatusNoError);
    EXPECT_EQ(valueProperty<std::int32_t>(mRef, mDevice, kDalDevicePropertyDeviceMaster), 4711);
    // The last argument overrides the size passed along, here 3 where the property takes 4 bytes.
    // The read after it still gives 4711, so a refused size leaves the old value in place.
    EXPECT_EQ(setProperty(mRef, mDevice, kDalDevicePropertyDeviceMaster, std::int64_t(1), 3), kDalStatusBadPropertySize);
    EXPECT_EQ(valueProperty<std::int32_t>(mRef, mDevice, kDalDevicePropertyDeviceMaster), 4711);

    EXPECT_EQ(setProperty(mRef, mDevice, kDalDevicePropertyHogMode, std::int32_t(99)), kDalStatusNoError);
    EXPECT_EQ(valueProperty<std::int32_t>(mRef, mDevice, kDalDevicePropertyHogMode), -1) << "accepted, no effect";

    const char name[] = "Other";
    // Refused on the device and on the plug-in object alike: the property exists but cannot be
    // written.
    EXPECT_EQ(setProperty(mRef, mDevice, kDalDevicePropertyDeviceName, name), kDalStatusIllegalOperation);
    EXPECT_EQ(setProperty(mRef, kPlugInId, kDalObjectPropertyName, name), kDalStatusIllegalOperation);

    // The value set is itself a property address, the one the host now listens to. It must come in
    // its full size, so the same address passed with a size of 8 is refused.
    DalPropertyAddress listened = plugintest::address(kDalDevicePropertyDeviceName);
    EXPECT_EQ(setProperty(mRef, mDevice, kDalObjectPropertyListenerAdded, listened), kDalStatusNoError);
    EXPECT_EQ(setProperty(mRef, mDevice, kDalObjectPropertyListenerAdded, listened, 8), kDalStatusBadPropertySize);
}

TEST_F(PlugInTest, ATooSmallBufferGetsBadSizeAndNothingWritten) {
    make("org.example.ChatApp");
    const DalPropertyAddress name = plugintest::address(kDalDevicePropertyDeviceName);
    // "Lumivo" needs 7 bytes with its terminating zero, so 4 are too few. The name is not cut to
    // fit: all four marks must survive.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    std::uint32_t used = 99;
    EXPECT_EQ(tableOf(mRef).ObjectGetPropertyData(mRef, mDevice, &name, 0, nullptr, 4, &used, buffer),
              kDalStatusBadPropertySize);
    // The buffer has no terminating zero, so its length is given explicitly.
    EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

// The longer name reaches the device's unique identifier too, while the model identifier stays the
// common one.
TEST_F(PlugInTest, VisiMeetSeesTheCameraUnderItsLongerName) {
    make("com.iocom.visimeet");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyDeviceName), "Lumivo Camera");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalObjectPropertyName), "Lumivo Camera");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyDeviceUID), "Lumivo Camera");
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyModelUID), "Lumivo");
}

// The model identifier switches one way only. The first read sees 13 and keeps the plain one, the
// second sees 17 and switches, and the third keeps the switched one although 17 is gone again.
TEST_F(PlugInTest, SkypesModelIdentifierTurnsHDForGoodOnceTheAgentOffers16By9) {
    auto agent = std::make_shared<plugintest::FakeFrameServer>();
    // Replaces the fake's default answer, which already contains 17 and would switch the
    // identifier on the first read.
    agent->setFormats(Value(foundation::Array{13}));
    // The server lives in this local, so it must stay in scope for as long as the reads below need
    // an agent.
    auto served = ipc::Server::serveName(kLumivoFrameServerName, agent);
    ASSERT_TRUE(served.ok()) << served.message();
    make("com.skype.skype");

    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyModelUID), "Lumivo");
    agent->setFormats(Value(foundation::Array{13, 17}));
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyModelUID), "UVC Camera VendorID_8754 ProductID_4152");
    agent->setFormats(Value(foundation::Array{13}));
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyModelUID), "UVC Camera VendorID_8754 ProductID_4152");
    // It asked the agent until the first answer with 17, and not after.
    EXPECT_EQ(agent->callsOf(LVFrameProtocol::kGetAvailableFormats).size(), 2u);
}

// No agent is served, so the first read goes through the whole series of retries. The receiver's
// pauses advance mClock instead of sleeping, so the test takes no real time and the total can be
// compared exactly.
TEST_F(PlugInTest, SkypeWithTheAgentAbsentKeepsTheModelIdentifier) {
    make("com.skype.skype");
    // Taken after make, so that the difference covers the property reads alone.
    const auto start = mClock.now();
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyModelUID), "Lumivo");
    EXPECT_EQ(mClock.now() - start, std::chrono::milliseconds(15100)) << "the one retry series";
    EXPECT_EQ(textProperty(mRef, mDevice, kDalDevicePropertyModelUID), "Lumivo");
    // The total is still 15100 ms after the second read, so that read answered without waiting
    // again.
    EXPECT_EQ(mClock.now() - start, std::chrono::milliseconds(15100)) << "and only once";
}

}  // namespace
