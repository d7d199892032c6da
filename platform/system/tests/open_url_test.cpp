/*
 * Checks sys::openURL() by putting a fake xdg-open first on PATH. The fake records its arguments
 * in a file inside a temporary folder; handed() waits for that file and returns its bytes, which
 * the tests compare with what should have been passed. Refused addresses must leave no such file,
 * and the reaping test looks through /proc for ended children.
 */
#include "sys/OpenURL.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fstream>
#include <sstream>

#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/testing/Wait.h"

namespace {

// Gives an empty string when the file cannot be opened. zombieChildren() relies on this, as a
// process can vanish between listing /proc and reading its status.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Children of this process that have ended but were not reaped.
int zombieChildren() {
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const std::string status = readFile(std::string("/proc/") + entry->d_name + "/status");
        // The newline after the number keeps a parent pid of 12 from matching 123.
        if (status.find("\nPPid:\t" + std::to_string(::getpid()) + "\n") == std::string::npos) continue;
        if (status.find("\nState:\tZ") != std::string::npos) ++zombies;
    }
    ::closedir(proc);
    return zombies;
}

// A PATH whose only xdg-open writes its argument count and its arguments
// (NUL-terminated) to a file.
class OpenURLTest : public ::testing::Test {
protected:
    OpenURLTest() {
        const std::string script = dir.path() + "/xdg-open";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it can be run. It writes to a .part file and renames it, so a test that sees the
        // record sees all of it.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > \""
                              << record << ".part\"\n"
                                 "mv \"" << record << ".part\" \"" << record << "\"\n";
        ::chmod(script.c_str(), 0755);
    }

    // What the handler got, once it has run.
    std::string handed() {
        EXPECT_TRUE(foundation::test::waitUntil([&] { return ::access(record.c_str(), F_OK) == 0; }));
        return readFile(record);
    }

    // The order of these members matters: record is built from dir, and the constructor's body
    // uses both. PATH keeps the system folders because the script needs sh and mv.
    foundation::test::TempDir dir;
    const std::string record = dir.path() + "/args";
    foundation::test::ScopedEnv path{"PATH", dir.path() + ":/usr/bin:/bin"};
};

TEST_F(OpenURLTest, AnAddressFullOfShellCharactersArrivesAsOneUnchangedArgument) {
    const std::string address = "https://example.org/a;b|c&d$(touch${IFS}x)`id`'q'\"<>*?~!\\#frag";
    const auto opened = sys::openURL(address);
    ASSERT_TRUE(opened.ok()) << opened.message();
    // A count of 1 shows that nothing split the address. The closing NUL is added as a std::string
    // because one inside a literal would end the text there.
    EXPECT_EQ(handed(), "1\n" + address + std::string(1, '\0'));
    EXPECT_NE(::access((dir.path() + "/x").c_str(), F_OK), 0);
}

TEST_F(OpenURLTest, AnExistingFileOpensAsAFileURL) {
    const std::string page = dir.path() + "/help page#1.html";
    std::ofstream(page) << "<html></html>";
    ASSERT_TRUE(sys::openURL(page).ok());
    // The blank becomes %20 and the # becomes %23; a bare # would start a fragment and cut the
    // file name short.
    EXPECT_EQ(handed(), "1\nfile://" + dir.path() + "/help%20page%231.html" + std::string(1, '\0'));
}

TEST_F(OpenURLTest, TheHandlerIsReaped) {
    ASSERT_TRUE(sys::openURL("http://example.org/").ok());
    // Waits until the handler has really run, so the absence of zombies is not judged before it
    // was started.
    handed();
    EXPECT_TRUE(foundation::test::waitUntil([] { return zombieChildren() == 0; }));
}

TEST_F(OpenURLTest, RefusesWhatIsNotAWebAddressOrAFile) {
    const std::string folder = dir.path();
    // Each reason is a part of the expected message, not the whole. The absolute paths at the end
    // get file errors, while the relative help/index.html is judged as an address and fails on its
    // scheme.
    const struct {
        std::string address;
        std::string reason;
    } cases[] = {
        {"file:///etc/passwd", "only http and https"},
        {"javascript:alert(1)", "only http and https"},
        {"ftp://example.org/", "only http and https"},
        {"HTTP//example.org", "only http and https"},
        {"help/index.html", "only http and https"},
        {"-e http://example.org", "only http and https"},
        {"", "only http and https"},
        {"https://example.org/a b", "no blanks"},
        {"https://example.org/a\nb", "no blanks"},
        {"https://example.org/\tb", "no blanks"},
        {"https://", "no host"},
        {"http:///etc/passwd", "no host"},
        {folder, "not a regular file"},
        {folder + "/missing.html", "No such file"},
        {folder + "/a\nb.html", "no control characters"},
    };
    for (const auto& c : cases) {
        const auto result = sys::openURL(c.address);
        ASSERT_FALSE(result.ok()) << c.address;
        EXPECT_NE(result.message().find(c.reason), std::string::npos) << c.address << ": " << result.message();
    }
    // The fixture is new for each test, so the record can exist only if one of these cases started
    // the handler.
    EXPECT_NE(::access(record.c_str(), F_OK), 0) << "the handler ran for a refused address";
}

TEST_F(OpenURLTest, SaysWhenTheHandlerIsMissing) {
    // Replaces the fixture's PATH, system folders included, so an xdg-open installed on the
    // machine is not found either. It is destroyed before the fixture's own ScopedEnv, so the
    // values are restored in reverse order.
    foundation::test::ScopedEnv empty{"PATH", dir.path() + "/nothing-here"};
    const auto result = sys::openURL("https://example.org/");
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.message().find("xdg-open"), std::string::npos) << result.message();
}

}  // namespace
