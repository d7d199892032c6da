// The agent's camera registry lists the built-in test pattern exactly when
// its default says so, beside (never instead of) the system's cameras.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture/TestPatternBackend.h"
#include "capture/testing/FakeV4l2Driver.h"
#include "engine/CaptureDevices.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace {

using foundation::test::ScopedEnv;
using foundation::test::TempDir;

// An empty stored value means the key is never written, which is a different case from storing
// false: one tests the missing key, the other an explicit no.
struct PatternRow {
    const char* name;
    std::optional<foundation::Value> stored;
    bool listed;
};
void PrintTo(const PatternRow& row, std::ostream* out) { *out << row.name; }

class CaptureDevicesTest : public ::testing::TestWithParam<PatternRow> {
protected:
    // Members are initialised in declaration order, so mDir must stay declared before the two
    // ScopedEnv members that build their values from its path. Both variables are redirected
    // before a test body creates any UserDefaults.
    CaptureDevicesTest() : mConfig("XDG_CONFIG_HOME", mDir.path() + "/config"), mHome("HOME", mDir.path()) {}

    std::vector<std::string> listedNames() {
        foundation::UserDefaults defaults("com.example.capture-devices-test");
        if (GetParam().stored) defaults.setObject(kTestPatternCameraKey, *GetParam().stored);

        // One camera of the system's own, so the test pattern is seen to
        // come after it rather than in its place.
        capture::testing::FakeV4l2Driver driver;
        // The device node is placed under mDir, the same directory that rootPrefix names below, so
        // the registry's search is kept to this temporary tree.
        capture::testing::plugWithNodeFile(driver, capture::testing::fakeV4l2Camera(mDir.path() + "/dev/video0"));
        capture::Registry::SystemOptions base;
        base.io = &driver;
        base.rootPrefix = mDir.path();
        base.hotplug = false;
        foundation::RunLoop loop;
        foundation::NotificationCenter center;
        auto registry = makeCaptureRegistry(defaults, loop, center, base);
        // The names are copied into strings, so the result stays usable after the registry, driver
        // and run loop are destroyed on return.
        std::vector<std::string> names;
        for (const auto& device : registry->inputDevices(capture::MediaType::Video))
            names.push_back(device->localizedDisplayName());
        return names;
    }

    TempDir mDir;
    ScopedEnv mConfig;
    ScopedEnv mHome;
};

// Comparing whole vectors checks order and count as well as presence. For "Yes" the list must be
// "Fake Camera" followed by kTestPatternName, and a duplicate or a swapped order would fail.
TEST_P(CaptureDevicesTest, TheTestPatternIsListedOnlyWhenTheDefaultSaysSo) {
    std::vector<std::string> expected{"Fake Camera"};
    if (GetParam().listed) expected.push_back(capture::kTestPatternName);
    EXPECT_EQ(listedNames(), expected);
}

// "YesAsText" stores a string rather than a boolean, so the text YES must also switch the pattern
// on.
INSTANTIATE_TEST_SUITE_P(Table, CaptureDevicesTest,
                         ::testing::Values(PatternRow{"Absent", std::nullopt, false},
                                           PatternRow{"No", foundation::Value(false), false},
                                           PatternRow{"Yes", foundation::Value(true), true},
                                           PatternRow{"YesAsText", foundation::Value(std::string("YES")), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
