// The built bundle, loaded as a camera application loads it (the platform's
// host loader) with a fake agent: what it exports, which hosts it refuses,
// and a device that lists the agent's formats and streams frames.
#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "CameraStream.h"
#include "PlugInTestEnv.h"
#include "dal/FourCC.h"
#include "dal/Host.h"
#include "dal/PlugInBundle.h"
#include "foundation/RunLoop.h"
#include "media/SampleBuffer.h"
#include "media/SimpleQueue.h"

namespace {

using foundation::Value;

// The build must define this macro as a string literal, or the file does not compile. kBundle
// stays above kExecutable because the second is made from the first, and the constants of one file
// are initialized in the order they are written.
const std::string kBundle = LUMIVO_PLUGIN_BUNDLE;
const std::string kExecutable = kBundle + "/Contents/MacOS/Lumivo";

// Members are made from top to bottom and destroyed in reverse. mRuntime stands first so that HOME
// already points to the private folder when the others are made and is put back after they are
// gone.
class BundleTest : public ::testing::Test {
protected:
    void startAgent() {
        auto served = ipc::Server::serveName(kLumivoFrameServerName, mAgent);
        ASSERT_TRUE(served.ok()) << served.message();
        mAgentServer = std::move(served.value());
    }
    foundation::Result<DalObjectID> load(dal::Host& host) {
        auto bundle = dal::readPlugInBundle(kBundle);
        if (!bundle) return bundle.error();
        return host.load(*bundle);
    }

    plugintest::PrivateRuntime mRuntime;
    plugintest::LogCapture mLog;
    foundation::RunLoop mLoop;
    // Shared between the server, which answers through it, and the test, which reads the recorded
    // calls afterwards.
    std::shared_ptr<plugintest::FakeFrameServer> mAgent = std::make_shared<plugintest::FakeFrameServer>();
    std::unique_ptr<ipc::Server> mAgentServer;
};

TEST_F(BundleTest, ItExportsTheFactoryAloneAndBringsNoQt) {
    void* module = ::dlopen(kExecutable.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(module, "New_Lumivo_PlugIn"), nullptr);
    // Namespace-scope variables are looked up by their plain names, functions by their mangled
    // ones: the last two are ReceiverGetSurface(bool) and foundation::systemLog(std::string_view).
    // The spellings must follow the declarations, since a name that no longer exists gives null
    // too.
    for (const char* internal : {"gUse2vuy", "gSharedReceiver", "gStreamRunLoop", "gMainLogger",
                                 "_Z18ReceiverGetSurfaceb", "_ZN10foundation9systemLogESt17basic_string_viewIcSt11char_traitsIcEE"})
        EXPECT_EQ(::dlsym(module, internal), nullptr) << internal << " is exported";
    // The walk covers the whole process, so the test program must not bring Qt in either. The
    // callback returns 0 because any other value would end the walk early.
    int qt = 0;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* count) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libQt")) ++*static_cast<int*>(count);
            return 0;
        },
        &qt);
    EXPECT_EQ(qt, 0);
    ::dlclose(module);
}

TEST_F(BundleTest, TheMovieEditorGetsNoCamera) {
    dal::Host host(mLoop, dal::HostOptions{"com.apple.iMovie7"});
    auto loaded = load(host);
    EXPECT_FALSE(loaded.ok());
    EXPECT_TRUE(host.devices().empty());
}

TEST_F(BundleTest, AHostListsTheCameraWithTheAgentsFormatsAndGetsFrames) {
    // Served before the host loads, so that a format query finds the agent at once instead of
    // going through its retries.
    startAgent();
    dal::Host host(mLoop, dal::HostOptions{"org.example.ChatApp"});
    auto loaded = load(host);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    EXPECT_EQ(host.stringProperty(*loaded, kDalObjectPropertyName).value(), "com.kestrom.Lumivo3");

    const auto devices = host.devices();
    ASSERT_EQ(devices.size(), 1u);
    auto info = host.describeDevice(devices[0]);
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->name, "Lumivo");
    EXPECT_EQ(info->maker, "Kestrom");
    EXPECT_EQ(info->uid, "Lumivo");
    EXPECT_EQ(info->modelId, "Lumivo");
    ASSERT_EQ(info->inputStreams.size(), 1u);
    const dal::StreamInfo& stream = info->inputStreams[0];
    // The fake agent's default answer holds two codes, 13 and 17, and the stream is expected to
    // make three formats of them.
    ASSERT_EQ(stream.formats.size(), 3u);
    // The loaded bundle has this build's variant, not the reference one, so the expected pixel
    // format and host-time key come from build macros.
    EXPECT_EQ(dal::fourCCText(stream.formats[0].pixelFormat), EXPECTED_SENDS_BGRA ? "BGRA" : "2vuy");
    EXPECT_EQ(stream.formats[2].width, 1280);
    EXPECT_EQ(stream.formats[2].height, 720);
    ASSERT_TRUE(stream.current);
    EXPECT_EQ(stream.current->width, 640);
    EXPECT_EQ(stream.frameRate, 30.0);

    // This thread blocks below without running mLoop, so the events must come from another thread
    // and the count needs the mutex. The callback holds these locals by reference, so the stream
    // has to be stopped before they go out of scope.
    std::mutex mutex;
    std::condition_variable arrived;
    int events = 0;
    auto queue = host.copyBufferQueue(stream.id, [&](const dal::StreamEvent&) {
        std::lock_guard lock(mutex);
        ++events;
        arrived.notify_all();
    });
    ASSERT_TRUE(queue.ok()) << queue.message();
    ASSERT_TRUE(host.startStream(devices[0], stream.id).ok());
    {
        std::unique_lock lock(mutex);
        // A guard against a hang, not a timing target.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return events >= 3; }));
    }
    ASSERT_TRUE(host.stopStream(devices[0], stream.id).ok());

    // The queue comes back as an untyped pointer; the cast holds only while the test and the
    // bundle are built with the same CameraStream header.
    auto* samples = static_cast<CameraStream::SampleQueue*>(*queue);
    auto sample = samples->dequeue();
    ASSERT_TRUE(sample && *sample);
    EXPECT_EQ((*sample)->imageBuffer()->width(), 640u);
    const char* hostTimeKey = EXPECTED_LEGACY_HOSTTIME_KEY ? "com.apple.mediaio.buffer_attachment.hosttime"
                                                           : "com.apple.cmio.buffer_attachment.hosttime";
    EXPECT_TRUE((*sample)->attachments().get(hostTimeKey));
    EXPECT_EQ((*sample)->sequenceNumber(), 0u);
    EXPECT_FALSE(mAgent->callsOf(LVFrameProtocol::kPingFrame).empty());
    EXPECT_EQ(mAgent->callsOf(LVFrameProtocol::kPingFrame)[0].args[1], Value("org.example.ChatApp"));
    EXPECT_EQ(mAgent->callsOf(LVFrameProtocol::kClientStoppedNotification).size(), 1u);
    EXPECT_TRUE(host.unload(*loaded).ok());
}

}  // namespace
