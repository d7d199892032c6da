// Tests of the host-application rules: one table of hosts, each row saying
// which rules apply.
#include <gtest/gtest.h>

#include "HostIdentity.h"
#include "HostRules.h"

namespace {

// The rows below fill these fields by position, so a new field or a changed order must be carried
// through every row. Two neighbouring flags swapped by mistake would still compile.
struct HostRow {
    const char* id;
    bool refused;
    // Goes with the factory test's row for com.apple.FinalCut, which gets a plug-in although the
    // media check failed.
    bool loadsWithoutCheck;
    const char* deviceName;
    bool followsHD;
    bool strict;
    bool portMode;  // on a system from the first port-mode version on
    bool talk;
    bool earlier;
};

// Every row states all the answers for its host, so a rule that starts to match too much fails on
// the hosts it should leave alone. For example, com.apple.iMovie gets the earlier timestamps
// through its prefix but is not refused as com.apple.iMovie7 is, and com.apple, without the final
// dot, gets nothing.
const HostRow kHosts[] = {
    // id                                    refused loads  name             HD     strict port   talk   earlier
    {"com.apple.iMovie7",                     true,  false, "Lumivo",        false, false, false, false, true},
    {"com.kestrom.LumivoAgent",               true,  false, "Lumivo",        false, false, false, false, false},
    {"com.apple.FinalCut",                    false, true,  "Lumivo",        false, false, false, false, true},
    {"com.skype.skype",                       false, false, "Lumivo",        true,  false, false, false, true},
    {"com.iocom.visimeet",                    false, false, "Lumivo Camera", false, false, false, false, false},
    {"net.telestream.screenflowrecorder",     false, false, "Lumivo",        false, true,  false, false, false},
    {"com.apple.WebKit.PluginProcess",        false, false, "Lumivo",        false, false, true,  false, true},
    {"com.apple.WebKit.Plugin.64",            false, false, "Lumivo",        false, false, true,  false, true},
    {"avconferenced",                         false, false, "Lumivo",        false, false, true,  false, false},
    {"com.google.GoogleTalkPluginD",          false, false, "Lumivo",        false, false, false, true,  false},
    {"com.apple.PhotoBooth",                  false, false, "Lumivo",        false, false, false, false, true},
    // Near misses: rules match whole identifiers (or the "com.apple." prefix).
    {"com.apple",                             false, false, "Lumivo",        false, false, false, false, false},
    {"com.Skype.FacebookVideoCalling",        false, false, "Lumivo",        false, false, false, false, false},
    {"com.skype.skype.helper",                false, false, "Lumivo",        false, false, false, false, false},
    {"com.apple.iMovie",                      false, false, "Lumivo",        false, false, false, false, true},
    {"com.kestrom.LumivoHelp",                false, false, "Lumivo",        false, false, false, false, false},
    {"",                                      false, false, "Lumivo",        false, false, false, false, false},
};

TEST(HostRules, EachHostGetsExactlyItsRules) {
    for (const HostRow& h : kHosts) {
        // Adds the identifier to a failure message, which would otherwise not tell which row of
        // the loop it came from.
        SCOPED_TRACE(h.id);
        EXPECT_EQ(HostRules::refusesFactory(h.id), h.refused);
        EXPECT_EQ(HostRules::loadsWithoutMediaCheck(h.id), h.loadsWithoutCheck);
        EXPECT_EQ(HostRules::deviceName(h.id), h.deviceName);
        EXPECT_EQ(HostRules::modelIdentifierFollowsHD(h.id), h.followsHD);
        EXPECT_EQ(HostRules::needsStrictFrameSize(h.id), h.strict);
        // Asked at the first version that has port mode, so the column shows the host's part of
        // the rule; the version's part is tested on its own below.
        EXPECT_EQ(HostRules::needsPortMode(h.id, HostRules::kFirstPortModeSystemMinorVersion), h.portMode);
        EXPECT_EQ(HostRules::isTalkPlugin(h.id), h.talk);
        EXPECT_EQ(HostRules::needsEarlierTimestamps(h.id), h.earlier);
    }
}

// The limit is written here as the plain numbers 6 and 7. Changing
// kFirstPortModeSystemMinorVersion leaves the table above passing and fails here.
TEST(HostRules, PortModeStartsWithSystemMinorVersionSeven) {
    EXPECT_FALSE(HostRules::needsPortMode("com.apple.WebKit.PluginProcess", 6));
    EXPECT_TRUE(HostRules::needsPortMode("com.apple.WebKit.PluginProcess", 7));
    EXPECT_TRUE(HostRules::needsPortMode("avconferenced", 8));
    // This platform counts as a later system.
    EXPECT_TRUE(HostRules::needsPortMode("avconferenced", HostRules::systemMinorVersion()));
}

// With a bundle identifier, the executable's name "Skype" is ignored. With an empty one,
// "avconferenced" becomes the host identifier, which the rules can then match, while the main
// bundle identifier stays empty.
TEST(HostIdentity, AProgramOutsideABundleIsKnownByItsExecutablesName) {
    const HostIdentity bundled = HostIdentity::make(7, "com.skype.skype", "Skype");
    EXPECT_EQ(bundled.hostIdentifier, "com.skype.skype");
    EXPECT_EQ(bundled.mainBundleIdentifier, "com.skype.skype");
    EXPECT_EQ(bundled.pid, 7);

    const HostIdentity bare = HostIdentity::make(8, "", "avconferenced");
    EXPECT_EQ(bare.hostIdentifier, "avconferenced");
    EXPECT_EQ(bare.mainBundleIdentifier, "");
}

TEST(HostIdentity, TheTestProgramItselfHasNoBundleAndIsKnownByItsFileName) {
    const HostIdentity self = HostIdentity::current();
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.mainBundleIdentifier, "");
    // This is the file name of the built test program, so renaming its build target means changing
    // this text.
    EXPECT_EQ(self.hostIdentifier, "plugin_host_rules_test");
}

}  // namespace
