// Tests for the edition switches: each edition is on when its defaults key
// is true or its marker file is among the bundle's resources, evaluated at
// each call.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "AppControllerFixture.h"
#include "engine/AppController.h"

namespace {

using namespace agenttest;

// The keys are optional so that a row can leave a key unwritten, which is distinct from storing
// false. The last two fields are the expected answers, and having both in each row shows that
// switching one edition leaves the other as it was.
struct EditionRow {
    const char* name;
    std::optional<foundation::Value> zandoroKey;
    std::optional<foundation::Value> fennoraKey;
    bool zandoroFile;
    bool fennoraFile;
    bool zandoro;
    bool fennora;
};
void PrintTo(const EditionRow& row, std::ostream* out) { *out << row.name; }

class Editions : public ::testing::TestWithParam<EditionRow> {
protected:
    // mDir has to be declared first: both environment values and the bundle are built inside it,
    // and members are initialised in declaration order.
    Editions()
        : mConfig("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mHome("HOME", mDir.path()),
          mBundlePath(makeBundle(mDir.path())) {}

    // Writes an empty file, since only its presence counts and not its content.
    void marker(const char* name) { writeFile(mBundlePath + "/Contents/Resources/" + name, ""); }

    TempDir mDir;
    ScopedEnv mConfig;
    ScopedEnv mHome;
    std::string mBundlePath;
};

TEST_P(Editions, FollowTheirKeyOrTheirMarkerFile) {
    const EditionRow& row = GetParam();
    // The fixture has already redirected the configuration directory, so keys written here stay in
    // this test's temporary tree and cannot carry over from one row to the next.
    foundation::UserDefaults defaults("com.example.editions-test");
    if (row.zandoroKey) defaults.setObject("Zandoro", *row.zandoroKey);
    if (row.fennoraKey) defaults.setObject("Fennora", *row.fennoraKey);
    if (row.zandoroFile) marker("zandoro");
    if (row.fennoraFile) marker("fennora");
    const foundation::Bundle bundle = foundation::Bundle::forPath(mBundlePath);
    EXPECT_EQ(AppController::forZandoro(defaults, bundle), row.zandoro);
    EXPECT_EQ(AppController::forFenno(defaults, bundle), row.fennora);
}

using foundation::Value;
// Each expected value is the key OR the marker file. In "Both", one edition is on through its key
// and the other through its file, so the two sources are shown to work side by side. Text values
// count too: "YES" as true and "NO" as false.
INSTANTIATE_TEST_SUITE_P(
    Table, Editions,
    ::testing::Values(EditionRow{"Standard", std::nullopt, std::nullopt, false, false, false, false},
                      EditionRow{"ZandoroKey", Value(true), std::nullopt, false, false, true, false},
                      EditionRow{"FennoraKeyAsText", std::nullopt, Value("YES"), false, false, false, true},
                      EditionRow{"KeysFalse", Value(false), Value("NO"), false, false, false, false},
                      EditionRow{"ZandoroFile", std::nullopt, std::nullopt, true, false, true, false},
                      EditionRow{"FennoraFile", std::nullopt, std::nullopt, false, true, false, true},
                      // A false key does not hide the marker file.
                      EditionRow{"FileBeatsFalseKey", Value(false), std::nullopt, true, false, true, false},
                      EditionRow{"Both", Value(true), std::nullopt, false, true, true, true}),
    [](const ::testing::TestParamInfo<EditionRow>& info) { return std::string(info.param.name); });

// The same defaults and bundle objects are used throughout, so a result cached in either one, or
// in the switch itself, would make a later check fail.
TEST(EditionSwitch, IsEvaluatedAtEachCall) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/config");
    const std::string bundlePath = makeBundle(dir.path());
    foundation::UserDefaults defaults("com.example.editions-test");
    const foundation::Bundle bundle = foundation::Bundle::forPath(bundlePath);
    EXPECT_FALSE(AppController::forFenno(defaults, bundle));
    writeFile(bundlePath + "/Contents/Resources/fennora", "");
    EXPECT_TRUE(AppController::forFenno(defaults, bundle));
    ::unlink((bundlePath + "/Contents/Resources/fennora").c_str());
    // The marker is removed before the key is set, so this true can only come from the key.
    // Setting the key to false afterwards leaves neither source, and the edition is off again.
    defaults.setBool("Fennora", true);
    EXPECT_TRUE(AppController::forFenno(defaults, bundle));
    defaults.setBool("Fennora", false);
    EXPECT_FALSE(AppController::forFenno(defaults, bundle));
}

}  // namespace
