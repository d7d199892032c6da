// Tests of bundle discovery, Info.plist reading and resource look-up.
#include "foundation/Bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/testing/RunProgram.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/Plist.h"
#include "foundation/SystemLog.h"

namespace foundation {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Tells the two roles of MainOfAProgramInsideABundle apart. When it is set, this process is the
// copy inside the bundle and must print its answer and exit. When it is absent, this is the parent
// that builds the bundle. Without the mark, the copy would make and start a further copy of
// itself, and so on.
constexpr const char* kChildVariable = "FOUNDATION_BUNDLE_TEST_CHILD";

// Both arguments go into the XML unescaped, so pass no text that holds & or <. Extra is an integer
// so that a test can see a value come back that is not a string.
std::string infoXml(const std::string& identifier, const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n"
           "\t<key>CFBundleShortVersionString</key>\n\t<string>1.2.3</string>\n"
           "\t<key>Extra</key>\n\t<integer>7</integer>\n"
           "</dict>\n</plist>\n";
}

// The parent folders come first because ofstream does not create them. Binary mode keeps a binary
// property list byte for byte. The stream is a temporary, closed at the end of its statement, so
// the next line of a test can already read the file.
void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// <root>/<name>/Contents/{Info.plist, MacOS/<exe>, Resources/...}
std::string makeBundle(const std::string& root, const std::string& name, const std::string& info,
                       const std::string& exe = "tool") {
    // Tests compare bundlePath() with this string exactly, so it has no slash at the end. The exe
    // argument names only the file on disk; the executable named in Info.plist comes from info,
    // and the two may differ.
    const std::string bundle = root + "/" + name;
    writeFile(bundle + "/Contents/Info.plist", info);
    writeFile(bundle + "/Contents/MacOS/" + exe, "#!/bin/sh\n");
    writeFile(bundle + "/Contents/Resources/Root.qtz", "r");
    // One resource in a subfolder with a space in its name and one without an extension, both for
    // the look-up table in ResourcesAreFoundOnlyInsideResources.
    writeFile(bundle + "/Contents/Resources/Effects/Night Vision.qtz", "n");
    writeFile(bundle + "/Contents/Resources/noext", "x");
    return bundle;
}

std::string selfExe() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink() writes no terminating zero, so the string is built from the returned length. On
    // failure n is -1 and the result is empty.
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

TEST(Bundle, ExecutableInsideAnAppBundle) {
    TempDir dir;
    const std::string bundle = makeBundle(dir.path(), "Foo.app", infoXml("org.example.foo", "tool"));
    // The path names the executable, so the bundle has to be found upwards from it: MacOS, then
    // Contents, then Foo.app.
    const Bundle b = Bundle::forPath(bundle + "/Contents/MacOS/tool");
    EXPECT_TRUE(b.isBundle());
    EXPECT_EQ(b.bundlePath(), bundle);
    EXPECT_EQ(b.executablePath(), bundle + "/Contents/MacOS/tool");
    EXPECT_EQ(b.executableName(), "tool");
    EXPECT_EQ(b.identifier(), "org.example.foo");
    EXPECT_EQ(b.shortVersion(), "1.2.3");
    EXPECT_EQ(b.objectForInfoKey("Extra"), Value(7));
    EXPECT_TRUE(b.objectForInfoKey("Absent").isNull());
    EXPECT_EQ(b.resourcePath(), bundle + "/Contents/Resources");
}

TEST(Bundle, BundleFolderGivenDirectlyNamesItsExecutable) {
    TempDir dir;
    const std::string bundle = makeBundle(dir.path(), "Foo.app", infoXml("org.example.foo", "tool"));
    // Here the path names no executable, so it has to come from CFBundleExecutable. The second
    // form checks that the slash at the end is dropped: "Foo.app/" must still give a bundlePath()
    // of "Foo.app".
    for (const std::string& given : {bundle, bundle + "/"}) {
        SCOPED_TRACE(given);
        const Bundle b = Bundle::forPath(given);
        EXPECT_EQ(b.bundlePath(), bundle);
        EXPECT_EQ(b.executablePath(), bundle + "/Contents/MacOS/tool");
        EXPECT_EQ(b.identifier(), "org.example.foo");
    }
}

// An executable name in Info.plist never leads out of Contents/MacOS.
TEST(Bundle, ExecutableNameWithASlashIsIgnored) {
    TempDir dir;
    // Joined to Contents/MacOS, "../../evil" would lead to Foo.app/evil. The name alone is
    // refused: the executable path becomes empty, while the identifier from the same Info.plist
    // stays usable.
    const std::string bundle = makeBundle(dir.path(), "Foo.app", infoXml("org.example.foo", "../../evil"));
    const Bundle b = Bundle::forPath(bundle);
    EXPECT_TRUE(b.isBundle());
    EXPECT_EQ(b.executablePath(), "");
    EXPECT_EQ(b.identifier(), "org.example.foo");
}

TEST(Bundle, PluginBundleWithBinaryInfo) {
    TempDir dir;
    Dictionary info{{"CFBundleIdentifier", Value("org.example.cam")},
                    {"CFBundleExecutable", Value("Cam")},
                    {"CFBundleShortVersionString", Value("3.0")}};
    // The same kind of dictionary in the binary format. No format is passed to forPath(), so the
    // reader has to tell it from the bytes.
    auto bytes = plist::encode(Value(info), plist::Format::Binary);
    ASSERT_TRUE(bytes) << bytes.message();
    const std::string bundle =
        makeBundle(dir.path(), "Cam.plugin", std::string(bytes->begin(), bytes->end()), "Cam.so");
    const Bundle b = Bundle::forPath(bundle + "/Contents/MacOS/Cam.so");
    EXPECT_EQ(b.bundlePath(), bundle);
    EXPECT_EQ(b.identifier(), "org.example.cam");
    EXPECT_EQ(b.shortVersion(), "3.0");
}

TEST(Bundle, PathsOutsideABundle) {
    TempDir dir;
    // Only this file is created. The other paths in the table exist just as text.
    writeFile(dir / "Plain/Contents/MacOS/exe", "x");
    const std::string cases[] = {
        "/usr/bin/tool",
        dir / "Plain/Contents/MacOS/exe",  // folder not named .app or .plugin
        dir / "Foo.app/MacOS/exe",         // no Contents
        dir / "Foo.app/Contents/exe",      // not in MacOS
        dir / "Foo.apps/Contents/MacOS/exe",
        dir / ".app/Contents/MacOS/exe",  // ".app" alone is no bundle name
        "Contents/MacOS/exe",
        "tool",
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        const Bundle b = Bundle::forPath(path);
        EXPECT_FALSE(b.isBundle());
        EXPECT_EQ(b.bundlePath(), "");
        EXPECT_EQ(b.identifier(), "");
        EXPECT_EQ(b.resourcePath(), "");
        EXPECT_EQ(b.pathForResource("Root", "qtz"), std::nullopt);
        // Outside a bundle the given path comes back unchanged, even when it is relative or names
        // no file.
        EXPECT_EQ(b.executablePath(), path);
    }
    EXPECT_EQ(Bundle::forPath("/usr/bin/tool").executableName(), "tool");
}

TEST(Bundle, ResourcesAreFoundOnlyInsideResources) {
    TempDir dir;
    const std::string bundle = makeBundle(dir.path(), "Foo.app", infoXml("org.example.foo", "tool"));
    const std::string resources = bundle + "/Contents/Resources";
    const Bundle b = Bundle::forPath(bundle);
    struct Case {
        // The name may contain folders. An empty type means that the name is used as it stands,
        // with no dot added: "noext" finds Resources/noext, while "Root" with type "qtz" finds
        // Resources/Root.qtz.
        std::string name, type;
        // The full path, or nullopt when nothing may be found.
        std::optional<std::string> expected;
    };
    // "Root" with an empty type must fail, because no extension is guessed. "Effects/../../Info"
    // with "plist" steps out of Effects and then out of Resources and ends at Contents/Info.plist,
    // a file that exists, so only the rule about staying inside Resources can turn it down.
    const Case cases[] = {
        {"Root", "qtz", resources + "/Root.qtz"},
        {"Effects", "", resources + "/Effects"},
        {"Effects/Night Vision", "qtz", resources + "/Effects/Night Vision.qtz"},
        {"noext", "", resources + "/noext"},
        {"noext", "qtz", std::nullopt},
        {"Root", "", std::nullopt},
        {"Missing", "qtz", std::nullopt},
        {"", "qtz", std::nullopt},
        {"../Info", "plist", std::nullopt},  // exists, but outside Resources
        {"Effects/../../Info", "plist", std::nullopt},
        {"/etc/hosts", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.type);
        EXPECT_EQ(b.pathForResource(c.name, c.type), c.expected);
    }
}

TEST(Bundle, UnreadableInfoIsLoggedAndLeavesNoIdentity) {
    std::vector<std::string> lines;
    setSystemLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
    TempDir dir;
    // The first text is broken XML. The second is well formed, but its root is an array where
    // Info.plist needs a dictionary. Both must end the same way.
    const std::string cases[] = {
        "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key>",  // truncated
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>",
    };
    for (const std::string& info : cases) {
        SCOPED_TRACE(info);
        // Each round rewrites the Info.plist of the same Bad.app, so the lines of the round before
        // are dropped to let the count of one below hold per bundle.
        lines.clear();
        const std::string bundle = makeBundle(dir.path(), "Bad.app", info);
        const Bundle b = Bundle::forPath(bundle + "/Contents/MacOS/tool");
        EXPECT_TRUE(b.isBundle());
        EXPECT_EQ(b.identifier(), "");
        // Even after a failed read the info is a dictionary and not null, so keys can be looked up
        // as usual.
        EXPECT_TRUE(b.infoDictionary().isDictionary());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(bundle + "/Contents/Info.plist"), std::string::npos) << lines[0];
    }
    setSystemLogSink({});
}

TEST(Bundle, MissingInfoIsQuiet) {
    std::vector<std::string> lines;
    setSystemLogSink([&lines](std::string_view line) { lines.emplace_back(line); });
    TempDir dir;
    // Written by hand instead of with makeBundle(), which would add an Info.plist. A missing file
    // is no error, unlike the unreadable ones above.
    writeFile(dir / "Bare.app/Contents/MacOS/tool", "x");
    const Bundle b = Bundle::forPath(dir / "Bare.app/Contents/MacOS/tool");
    // The sink refers to lines, so it is taken out while lines still exists.
    setSystemLogSink({});
    EXPECT_TRUE(b.isBundle());
    EXPECT_EQ(b.identifier(), "");
    EXPECT_TRUE(lines.empty());
}

TEST(Bundle, MainOfAProgramOutsideABundle) {
    // main() returns a reference to one object, the same on a second call. The test relies on the
    // test binary itself not lying in a bundle.
    const Bundle& b = Bundle::main();
    EXPECT_EQ(&b, &Bundle::main());
    EXPECT_EQ(b.executablePath(), selfExe());
    EXPECT_FALSE(b.isBundle());
    EXPECT_EQ(b.identifier(), "");
}

// The test binary copies itself into a bundle and runs that copy, which
// answers from its own Bundle::main().
TEST(Bundle, MainOfAProgramInsideABundle) {
    // The child enters this same test through the filter given below, so this branch has to come
    // before any set-up.
    if (std::getenv(kChildVariable)) {
        const Bundle& b = Bundle::main();
        // The newline in front puts the record at the start of a line, whatever the test framework
        // printed before it. The parent searches for exactly this form.
        std::printf("\nMAIN|%s|%s|%s\n", b.identifier().c_str(), b.bundlePath().c_str(),
                    b.executablePath().c_str());
        // _exit() does not flush stdio buffers, so without this the record could be lost. Leaving
        // that way also skips the rest of the test run in the child.
        std::fflush(stdout);
        ::_exit(0);
    }
    TempDir dir;
    const std::string bundle = makeBundle(dir.path(), "Child.app", infoXml("org.example.child", "child"), "child");
    const std::string exe = bundle + "/Contents/MacOS/child";
    // Replaces the small script that makeBundle() put there under the same name.
    std::filesystem::copy_file(selfExe(), exe, std::filesystem::copy_options::overwrite_existing);
    // The script was created as a plain file, so execute permission is set explicitly on the copy.
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    // Set in this process for the child to inherit, and put back when the test ends.
    ScopedEnv child(kChildVariable, "1");
    const auto result =
        test::runProgram({exe, "--gtest_filter=Bundle.MainOfAProgramInsideABundle"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("\nMAIN|org.example.child|" + bundle + "|" + exe + "\n"), std::string::npos)
        << result.out;
}

}  // namespace
}  // namespace foundation
