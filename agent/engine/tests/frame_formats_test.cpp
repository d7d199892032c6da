// The frame server's format decision and its host rules.
#include <future>

#include "FrameServerFixture.h"

namespace frametest {
namespace {

using Codes = std::vector<std::int32_t>;

constexpr const char* kHelp = "com.kestrom.LumivoHelp";
constexpr const char* kForceSD = "com.Camshare.CamfrogClient";
constexpr const char* kForceSD2 = "com.ispq.VideoChat";
constexpr const char* kPreferHD = "net.telestream.screenflowhelper";

// One question to the server together with the state it is asked in. The number that opens row
// names the rule expected to answer and also becomes part of the test's name, so it must be
// followed by a space.
struct FormatCase {
    const char* row;                   // which rule answers
    std::vector<std::string> clients;  // pinged before the question
    // An aspect of 0 means that no size has been applied yet. Format 13 stands for 4:3 and 17 for
    // 16:9.
    std::int32_t currentAspect;        // gCurrentAspect
    // 0 forces nothing, 1 forces 4:3 (format 13) and 2 forces 16:9 (format 17).
    std::int32_t forcedAspect;         // gForcedAspect
    Codes camera;                      // the camera's own list
    std::optional<std::string> asker;  // the bundle id asking
    Codes expected;
};

// The rules are tried in order and the first match answers, so several rows set up a conflict.
// With two clients and aspect 17, an asker gets {17} although the camera offers both. A forced
// 16:9 gives {17} even when the camera lists only 13, yet a prefer-HD host gets {17} despite a
// forced 4:3. "Running" needs both a client and a non-zero aspect: no clients with aspect 13, or a
// client with aspect 0, is treated as not running.
const FormatCase kFormatCases[] = {
    // Running (clients and a size applied); the asker is the only client.
    {"1 only client, forced 4:3", {"com.a"}, 17, 1, {13, 17}, "com.a", {13}},
    {"2 only client, forced 16:9", {"com.a"}, 13, 2, {13, 17}, "com.a", {17}},
    {"3 only client, force-SD host", {kForceSD}, 17, 0, {13, 17}, kForceSD, {13}},
    {"4 only client gets the camera's list", {"com.a"}, 17, 0, {13, 17}, "com.a", {13, 17}},
    {"4 only client gets the camera's list as it is", {"com.a"}, 13, 0, {17}, "com.a", {17}},
    // Running with the help application among one or two clients.
    {"5 help app and one other, force-SD asker", {kHelp, "com.a"}, 13, 0, {13, 17}, kForceSD2, {13}},
    {"5 help app alone, force-SD asker", {kHelp}, 17, 0, {13, 17}, kForceSD, {13}},
    {"6 help app and one other", {kHelp, "com.a"}, 17, 0, {13, 17}, "com.b", {13, 17}},
    {"6 help app alone, no bundle id", {kHelp}, 17, 1, {13, 17}, std::nullopt, {13, 17}},
    // Running, otherwise: the aspect being rendered.
    {"7 two other clients", {"com.a", "com.b"}, 17, 0, {13, 17}, "com.c", {17}},
    {"7 asker is one of two clients", {"com.a", "com.b"}, 13, 0, {13, 17}, "com.a", {13}},
    {"7 help app among three", {kHelp, "com.a", "com.b"}, 17, 0, {13, 17}, "com.c", {17}},
    {"7 one client, not the asker", {"com.a"}, 17, 1, {13, 17}, "com.b", {17}},
    {"7 one client, no bundle id", {"com.a"}, 13, 2, {13, 17}, std::nullopt, {13}},
    // Not running: no clients, or clients but no size applied yet.
    {"8 forced 16:9", {}, 0, 2, {13}, "com.a", {17}},
    {"8 forced 16:9 with clients but no size", {"com.a"}, 0, 2, {13, 17}, "com.a", {17}},
    {"9 prefer-HD host, camera has 16:9, forced 4:3", {}, 0, 1, {13, 17}, kPreferHD, {17}},
    {"9 prefer-HD host, camera has 16:9", {}, 13, 0, {13, 17}, kPreferHD, {17}},
    {"10 prefer-HD host, camera lacks 16:9, forced 4:3", {}, 0, 1, {13}, kPreferHD, {13}},
    {"10 forced 4:3", {}, 0, 1, {13, 17}, "com.a", {13}},
    {"11 no bundle id", {}, 0, 0, {13, 17}, std::nullopt, {13, 17}},
    {"11 no bundle id, empty camera list", {}, 0, 0, {}, std::nullopt, {}},
    {"12 ordinary host", {}, 0, 0, {13, 17}, "com.a", {13, 17}},
    {"12 prefer-HD host, camera lacks 16:9", {}, 0, 0, {13}, kPreferHD, {13}},
    {"13 force-SD host, camera lacks 4:3", {}, 0, 0, {17}, kForceSD, {17}},
    {"14 force-SD host", {}, 0, 0, {13, 17}, kForceSD, {13}},
};

// FrameServerTest is already a gtest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class FrameFormatDecision : public FrameServerTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FrameFormatDecision, AnswersAsTheRowSays) {
    const FormatCase& c = GetParam();
    mCameraFormats = c.camera;
    start();
    std::int32_t pid = 1;
    // Each client gets its own pid, counting from 1, so that two identifiers are not taken for one
    // process.
    for (const std::string& id : c.clients) ping(id, 13, pid++);
    // The aspects are set after the pings, so the row's values are the ones in force when the
    // question is asked, whatever the pings did.
    gCurrentAspect = c.currentAspect;
    gForcedAspect = c.forcedAspect;
    EXPECT_EQ(sender().getAvailableFormats(c.asker), c.expected);
}

INSTANTIATE_TEST_SUITE_P(AllRows, FrameFormatDecision, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             // "Row7_case10": the rule that answers, then the case's index.
                             std::string name = "Row";
                             // Copies up to the first space, so "10 forced 4:3" gives "Row10".
                             // Several rows share a rule number, and gtest needs unique names made
                             // of letters, digits and underscores, hence the appended index.
                             for (const char* p = info.param.row; *p && *p != ' '; ++p) name += *p;
                             return name + "_case" + std::to_string(info.index);
                         });

// With one client at aspect 17, the same state gives two different answers: the client itself gets
// the full list, while another host or a missing identifier gets only the current format. Each
// query logs two lines, the asker and then the reason, and a missing identifier is logged as
// (null).
TEST_F(FrameServerTest, FormatQueriesAreLoggedWithTheRuleThatAnswered) {
    start();
    ping("com.a", 17, 1);
    gCurrentAspect = 17;
    mLog.clear();
    sender().getAvailableFormats(std::string("com.a"));
    sender().getAvailableFormats(std::string("com.b"));
    sender().getAvailableFormats(std::nullopt);
    const std::vector<std::string> expected = {
        "getAvailableFormats: com.a",
        "already running, but com.a is our only client, so return full list",
        "getAvailableFormats: com.b",
        "already running, so just return our current format which is (\n    17\n)",
        "getAvailableFormats: (null)",
        "already running, so just return our current format which is (\n    17\n)",
    };
    EXPECT_EQ(mLog.lines(), expected);
}

using FrameFormatLocking = FrameServerTest;

// The camera's list may wait for the main thread (on first use it is filled
// there). While it waits, the main thread must still get the table lock for
// its bookkeeping and the window queries.
TEST_F(FrameFormatLocking, CameraListThatWaitsForTheMainThreadDoesNotBlockIt) {
    // Signals that the worker is inside the camera callback. A promise can be set only once, so
    // the callback may run just once in this test; a second call would throw.
    std::promise<void> entered;
    std::atomic<bool> mainRan{false};
    // The this-> is needed because the local variable hides the member function of the same name
    // within its own initialiser.
    auto options = this->options();
    options.availableFormats = [&] {
        entered.set_value();
        // Blocks the worker until the main loop runs the posted function, which happens only once
        // run() is called further down.
        mMainLoop.postAndWait([&] { mainRan = true; });
        return Codes{13, 17};
    };
    mSender = std::make_unique<LumivoFrameSender>(std::move(options));
    // Bookkeeping of a ping is queued for the main thread.
    sender().pingFrame(1, std::string("com.a"), 13);

    // launch::async is required. A deferred task would not start until get(), and the wait for
    // entered below would then never end.
    auto asked = std::async(std::launch::async, [&] {
        Codes answer = sender().getAvailableFormats(std::string("com.b"));
        // Stopping the loop after the answer is in hand is what lets run() return on the main
        // thread.
        mMainLoop.stop();
        return answer;
    });
    // From here on the worker is known to be in the callback, so the next check meets the state
    // the test is about instead of racing with it.
    entered.get_future().wait();
    // The main thread takes the table lock while the question waits.
    EXPECT_EQ(sender().numClients(), 0u);
    mMainLoop.run();  // the ping's bookkeeping, then the camera list's call
    EXPECT_TRUE(mainRan);
    // The client table was still empty when the question was asked, so the answer is the camera's
    // whole list and not a current format.
    EXPECT_EQ(asked.get(), (Codes{13, 17}));
    EXPECT_EQ(sender().numClients(), 1u);
}

// ---- Host lists ----

using FrameHostRules = FrameServerTest;

// The lists overlap on purpose: "avconferenced" is a helper and also needs a port, ignores stop
// notifications and gets a flipped preview. A host added to one of the server's lists has to be
// added to the matching list here, or the exact-membership tests fail.
const std::vector<std::string> kHelperHosts = {
    "com.apple.WebKit.PluginHost", "org.mozilla.plugincontainer", "com.google.Chrome.helper",
    "com.google.Chrome.helper.EH", "com.apple.WebKit.PluginProcess", "com.apple.WebKit.Plugin.64",
    "avconferenced",               "plugin-container"};
const std::vector<std::string> kGlobalHosts = {
    "com.google.GoogleTalkPluginD", "com.Skype.FacebookVideoCalling", "net.telestream.screenflowhelper",
    "WSG985FR47.net.telestream.screenflowhelper", "screenflowrecorder", "com.kestrom.LumivoHelp"};
const std::vector<std::string> kBrowserHosts = {"com.apple.Safari", "com.operasoftware.Opera", "firefox",
                                                "firefox-esr",      "chromium",                "google-chrome",
                                                "opera"};
const std::vector<std::string> kLongTimeoutHosts = {"com.yahoo.messenger3", "com.apple.PhotoBooth",
                                                    "com.figure53.QLab.3"};
const std::vector<std::string> kPreferHDHosts = {"net.telestream.screenflowhelper",
                                                 "WSG985FR47.net.telestream.screenflowhelper"};
const std::vector<std::string> kForceSDHosts = {"com.Camshare.CamfrogClient", "com.ispq.VideoChat"};
const std::vector<std::string> kNeedPortHosts = {"com.apple.WebKit.PluginProcess", "com.apple.WebKit.Plugin.64",
                                                 "avconferenced"};
const std::vector<std::string> kIgnoreStopHosts = {"com.apple.PhotoBooth", "avconferenced",
                                                   "WSG985FR47.net.telestream.screenflowhelper",
                                                   "net.telestream.screenflowhelper"};
const std::vector<std::string> kFlippedPreviewHosts = {"com.apple.iChat",    "com.skype.skype",
                                                       "com.apple.PhotoBooth", "com.apple.FaceTime",
                                                       "avconferenced",      "com.Skype.FacebookVideoCalling",
                                                       "skypeforlinux"};

// Every identifier of every list, plus near misses that belong to none.
std::vector<std::string> allCandidates() {
    // Hosts found in several lists are kept as duplicates. The checks take one identifier at a
    // time, so repeats only cost time.
    std::vector<std::string> all;
    for (const auto* list : {&kHelperHosts, &kGlobalHosts, &kBrowserHosts, &kLongTimeoutHosts, &kPreferHDHosts,
                             &kForceSDHosts, &kNeedPortHosts, &kIgnoreStopHosts, &kFlippedPreviewHosts}) {
        all.insert(all.end(), list->begin(), list->end());
    }
    // The misses differ by letter case, a trailing space, a shortened name or a sibling name, and
    // one is empty. They fail if the server matches by prefix or ignores case: "com.google.Chrome"
    // is the start of a listed helper but is in no list itself.
    for (const char* miss : {"com.apple.webkit.pluginhost", "com.skype.Skype", "com.apple.Safari ", "",
                             "com.kestrom.LumivoAgent", "Safari", "com.google.Chrome"}) {
        all.emplace_back(miss);
    }
    return all;
}

bool in(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// These methods take the identifier as an argument, so no client has to be connected. Comparing
// with membership works in both directions: a host missing from the server's list fails, and so
// does an extra one among the candidates.
TEST_F(FrameHostRules, PerIdentifierListsHoldExactlyTheirHosts) {
    start();
    for (const std::string& id : allCandidates()) {
        SCOPED_TRACE(id);
        EXPECT_EQ(sender().appPrefersHD(id), in(kPreferHDHosts, id));
        EXPECT_EQ(sender().appForcesSD(id), in(kForceSDHosts, id));
        EXPECT_EQ(sender().appNeedsPortPublish(id), in(kNeedPortHosts, id));
        EXPECT_EQ(sender().shouldIgnoreStopNotificationForHost(id), in(kIgnoreStopHosts, id));
        EXPECT_EQ(sender().shouldFlipForHost(id), in(kFlippedPreviewHosts, id));
    }
}

// These methods look at the connected clients and not at an argument, so each identifier is made
// the only client in turn. A true answer can then come from no other host.
TEST_F(FrameHostRules, TableTestsSeeTheirHostsAmongTheClients) {
    start();
    for (const std::string& id : allCandidates()) {
        SCOPED_TRACE(id);
        ping(id);
        // ASSERT stops the test when the table is not as intended, since the answers below would
        // then describe another set of clients. The empty identifier counts as a client too.
        ASSERT_EQ(sender().numClients(), 1u);
        EXPECT_EQ(sender().aHostAppIsPlugin(), in(kHelperHosts, id));
        EXPECT_EQ(sender().aHostAppIsGlobalPlugin(), in(kGlobalHosts, id));
        EXPECT_EQ(sender().aHostAppIsBrowser(), in(kBrowserHosts, id));
        EXPECT_EQ(sender().aHostAppNeedsLongTimeout(), in(kLongTimeoutHosts, id));
        EXPECT_EQ(sender().aHostAppNeedsPortPublish(), in(kNeedPortHosts, id));
        EXPECT_EQ(sender().anAppShouldBeIgnoredWhenConsideringSizeChanges(), id == kHelp);
        // The client must be gone before the next round; otherwise a helper pinged earlier would
        // keep aHostAppIsPlugin() true for the identifiers that follow.
        stop(id);
        ASSERT_EQ(sender().numClients(), 0u);
    }
}

// The answer depends on the pair of client and application name. "plugin-container" belongs to
// "firefox" and "firefox-esr" but not to "Google Chrome", and one application can have several
// helpers, as Safari does here.
TEST_F(FrameHostRules, PluginHelperBelongsToItsApplication) {
    struct Case {
        std::string client;
        std::string app;
        bool expected;
    };
    const Case cases[] = {
        {"com.apple.WebKit.PluginHost", "Safari", true},
        {"com.apple.WebKit.PluginProcess", "Safari", true},
        {"com.apple.WebKit.Plugin.64", "Safari", true},
        {"org.mozilla.plugincontainer", "Firefox", true},
        {"com.google.Chrome.helper", "Google Chrome", true},
        {"com.google.Chrome.helper.EH", "Google Chrome", true},
        {"avconferenced", "FaceTime", true},
        {"plugin-container", "firefox", true},
        {"org.mozilla.plugincontainer", "firefox-esr", true},
        {"plugin-container", "firefox-esr", true},
        {"plugin-container", "Google Chrome", false},
        {"avconferenced", "Safari", false},
        {"org.mozilla.plugincontainer", "Google Chrome", false},
        {"com.apple.WebKit.PluginHost", "Opera", false},
        // A helper of the map but no helper host at all in the table.
        {"com.apple.Safari", "Safari", false},
    };
    start();
    // With no clients the answer is false, even for an application that has helpers.
    EXPECT_FALSE(sender().aHostAppIsPluginForApp("Safari"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client + " / " + c.app);
        ping(c.client);
        EXPECT_EQ(sender().aHostAppIsPluginForApp(c.app), c.expected);
        // Without this stop, a WebKit helper from the first cases would still be connected and
        // turn the later "Safari" cases, which expect false, into true.
        stop(c.client);
    }
}

}  // namespace
}  // namespace frametest
