// The tool's request checks: which requests it serves, and every refusal.
#include "InstallRequest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace installer {
namespace {

using foundation::Dictionary;
using foundation::Value;
using foundation::test::ScopedEnv;

// Calls checkInstallRequest and invokingUser in the test's own process, so nothing gets installed.
// SetUp makes a real bundle folder and a made-up user, request() builds a dictionary that passes,
// and the tests alter it before check() pairs it with that user and a root prefix. The bundle must
// exist on disk, since a path to a missing one is refused, while the home is never created here
// and still passes.
class InstallRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = dir / "media/Install `Lumivo` \"1\" $x.app";
        std::filesystem::create_directories(bundle + "/Contents/Resources");
        user.uid = 1000;
        user.gid = 1000;
        user.name = "zoe";
        user.home = "/home/zoe";
    }

    // Built afresh on every call, so a test can erase or overwrite keys freely. UserDir ends in
    // "/" and user.home does not; the two must still match.
    Dictionary request() const {
        return Dictionary{{"CommandName", "DoInstall"},
                          {"PathToStuff", bundle + "/Contents/Resources"},
                          {"UserDir", "/home/zoe/"},
                          {"UninstallForInstall", false},
                          {"User", "zoe"}};
    }

    int check(const Value& value, InstallRequest* out = nullptr, const std::string& root = "") const {
        return checkInstallRequest(value, user, root, out);
    }

    foundation::test::TempDir dir;
    std::string bundle;
    InvokingUser user;
};

TEST_F(InstallRequestTest, AWellFormedRequestGivesTheSourceTheBundleAndTheHome) {
    InstallRequest checked;
    ASSERT_EQ(check(request(), &checked), 0);
    EXPECT_EQ(checked.command, InstallCommand::Install);
    // Blanks, quotes and backquotes reach the tool unchanged.
    EXPECT_EQ(checked.sourceFolder, bundle + "/Contents/Resources/");
    EXPECT_EQ(checked.bundle, bundle);
    EXPECT_EQ(checked.userDir, "/home/zoe");

    Dictionary uninstall = request();
    uninstall["CommandName"] = "DoUninstall";
    // A path that ends in "/" gets no second one.
    uninstall["PathToStuff"] = bundle + "/Contents/Resources/";
    uninstall.erase("UninstallForInstall");
    ASSERT_EQ(check(uninstall, &checked), 0);
    EXPECT_EQ(checked.command, InstallCommand::Uninstall);
    EXPECT_EQ(checked.sourceFolder, bundle + "/Contents/Resources/");
}

TEST_F(InstallRequestTest, EveryFaultIsParamErr) {
    std::filesystem::create_symlink("/", dir / "rootlink");
    std::filesystem::create_directories(dir / "rootlink-parent");
    struct Case {
        const char* name;
        const char* key;
        Value value;  // null: the key is removed
    } cases[] = {
        {"no command", "CommandName", Value()},
        {"command of the wrong type", "CommandName", 1},
        {"command in another case", "CommandName", "doinstall"},
        {"another command", "CommandName", "DoEverything"},
        {"no path", "PathToStuff", Value()},
        {"path of the wrong type", "PathToStuff", foundation::Data{1, 2}},
        {"relative path", "PathToStuff", "media/x.app/Contents/Resources"},
        {"path without the resources suffix", "PathToStuff", bundle + "/Contents"},
        {"path to the bundle itself", "PathToStuff", bundle},
        {"suffix that is not whole components", "PathToStuff", bundle + "/MyContents/Resources"},
        {"the suffix alone would copy /", "PathToStuff", "/Contents/Resources/"},
        {"an empty bundle name", "PathToStuff", "//Contents/Resources"},
        {"a parent component", "PathToStuff", bundle + "/../x.app/Contents/Resources"},
        {"a dot component", "PathToStuff", dir.path() + "/./media/x.app/Contents/Resources"},
        {"a bundle that is not there", "PathToStuff", dir / "gone.app/Contents/Resources"},
        {"a bundle that is a link to /", "PathToStuff", dir / "rootlink/Contents/Resources"},
        {"no home", "UserDir", Value()},
        {"home of the wrong type", "UserDir", true},
        {"another user's home", "UserDir", "/home/eve"},
        {"a home inside the user's", "UserDir", "/home/zoe/sub"},
        {"a relative home", "UserDir", "home/zoe"},
        {"no user", "User", Value()},
        {"user of the wrong type", "User", 1000},
    };
    for (const Case& c : cases) {
        Dictionary bad = request();
        if (c.value.isNull())
            bad.erase(c.key);
        else
            bad[c.key] = c.value;
        InstallRequest untouched;
        // A marker in the caller's struct: a check that filled userDir before it met a later fault
        // would overwrite "kept", so this proves a refusal writes nothing there.
        untouched.userDir = "kept";
        EXPECT_EQ(check(bad, &untouched), kInstallParamErr) << c.name;
        EXPECT_EQ(untouched.userDir, "kept") << c.name;
    }
    EXPECT_EQ(check(Value(foundation::Array{})), kInstallParamErr);
}

TEST_F(InstallRequestTest, PathLengthIsCappedAt1023BytesButTheHomeIsNot) {
    // A real bundle whose resources path is exactly 1,023 bytes long.
    const std::string suffix = "/Contents/Resources";
    std::string path = dir.path();
    // The suffix is 19 bytes, which leaves 1,004 for the bundle path when the cap is 1,023.
    const size_t target = kMaxPathToStuffBytes - suffix.size();
    while (path.size() < target) {
        // One byte is kept for the "/", and 200 stays below the usual 255-byte limit on a file
        // name. With 300 bytes to go, room is 299 and 201 bytes are added; then room is 98 and the
        // last 99 land exactly on target.
        const size_t room = target - path.size() - 1;
        path += "/" + std::string(std::min<size_t>(room, 200), 'b');
    }
    ASSERT_EQ(path.size(), target);
    ASSERT_TRUE(std::filesystem::create_directories(path + suffix));
    Dictionary atCap = request();
    atCap["PathToStuff"] = path + suffix;
    EXPECT_EQ(check(atCap), 0);
    atCap["PathToStuff"] = path + suffix + "/";  // 1,024 bytes
    EXPECT_EQ(check(atCap), kInstallParamErr);

    // A home with accented letters, longer in bytes than any path buffer.
    std::string home = "/home/";
    while (home.size() < 1500) home += "zoë-éàü/";
    // Drops the "/" the loop ends on, to match the form SetUp uses. Each round adds 12 bytes in
    // UTF-8 for 8 characters, so 125 rounds give 1,506 bytes and 1,505 remain.
    home.pop_back();
    user.home = home;
    Dictionary accented = request();
    accented["UserDir"] = home + "/";
    EXPECT_EQ(check(accented), 0);
}

TEST_F(InstallRequestTest, UnderARootPrefixTheHomeIsTheUsersBelowIt) {
    Dictionary prefixed = request();
    // user.home stays "/home/zoe", so the home expected under the prefix is "/r" plus that. The
    // last check sends the bare "/home/zoe" and is refused. The bundle lies outside "/r" and
    // passes, so the prefix binds the home alone.
    prefixed["UserDir"] = "/r/home/zoe";
    InstallRequest checked;
    EXPECT_EQ(check(prefixed, &checked, "/r"), 0);
    EXPECT_EQ(checked.userDir, "/r/home/zoe");
    EXPECT_EQ(check(request(), nullptr, "/r"), kInstallParamErr);
}

TEST(InvokingUser, ComesFromPkexecThenSudoThenTheRealUser) {
    struct Case {
        const char* name;
        std::optional<std::string> pkexec, sudo;
        // A bad PKEXEC_UID is refused and does not fall back to the real user, even when it is
        // empty. Turned into a uid_t, "-1" would become 4294967295, and "99999999999" does not fit
        // in 32 bits.
        std::optional<uid_t> expected;  // nullopt: refused
    } cases[] = {
        {"pkexec", "65534", std::nullopt, 65534},
        {"pkexec before sudo", "65534", "0", 65534},
        {"sudo", std::nullopt, "65534", 65534},
        {"neither", std::nullopt, std::nullopt, ::getuid()},
        {"not a number", "65534x", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"negative", "-1", std::nullopt, std::nullopt},
        {"out of range", "99999999999", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnv pkexec("PKEXEC_UID", c.pkexec);
        ScopedEnv sudo("SUDO_UID", c.sudo);
        auto user = invokingUser();
        // Fatal on a mismatch, so past the next line both optionals hold a value and can be
        // dereferenced.
        ASSERT_EQ(user.has_value(), c.expected.has_value()) << c.name;
        if (!user) continue;
        EXPECT_EQ(user->uid, *c.expected) << c.name;
        EXPECT_FALSE(user->home.empty()) << c.name;
    }
    // Needs an account with uid 65534 that is named nobody and has 65534 as its primary group.
    ScopedEnv pkexec("PKEXEC_UID", "65534");
    auto nobody = invokingUser();
    ASSERT_TRUE(nobody);
    EXPECT_EQ(nobody->name, "nobody");
    EXPECT_EQ(nobody->gid, 65534u);
}

}  // namespace
}  // namespace installer
