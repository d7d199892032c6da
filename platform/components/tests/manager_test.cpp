// The component manager over test component folders: finding and its order,
// describing without loading, opening, and every bundle that it refuses.
#include "components/ComponentManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "components/testing/FixtureComponents.h"
#include "foundation/Paths.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace components {
namespace {

namespace fs = std::filesystem;
using foundation::test::ScopedEnv;
using foundation::test::TempDir;

// Binds the fixture directory that the build passes in. An empty asName keeps the fixture's own
// bundle name. The answer is the installed bundle's path, which tests use to alter files inside
// it.
std::string install(const std::string& fixture, const std::string& folder, const std::string& asName = {}) {
    return test::installFixture(COMPONENT_FIXTURES_DIR, fixture, folder, asName);
}

// A file that is missing or cannot be opened reads as "", since streaming from an unopened buffer
// adds no characters. Tests rely on this: an empty load log means that no fixture code ran.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncating an existing file keeps its mode, so a rewritten Info.plist still has the 0644 that
// installFixture gave it and is judged by its content alone. The temporary stream closes at the
// end of the statement, so the text is on disk before the manager looks.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// Keeps the order of found, so a comparison with a list of names checks the manager's ordering as
// well as its matches.
std::vector<std::string> bundleNames(const std::vector<Component>& found) {
    std::vector<std::string> names;
    for (const Component& c : found) names.push_back(fs::path(c.bundlePath).filename().string());
    return names;
}

// Keeps the manager's log lines, and notes every fixture that was loaded.
struct Fixture {
    // Must stay the first member: the paths below are built from it in declaration order, and it
    // is destroyed after them.
    TempDir dir;
    // Only a path at first; install creates the folder when a test first puts a bundle there. A
    // test that leaves one of the two folders unused therefore also runs the manager over a
    // missing folder.
    std::string user = dir / "user";
    std::string system = dir / "system";
    std::string loadLog = dir / "loaded";
    // Takes loadLog's value, so it must be declared after it. Loaded fixtures find the log file
    // through this variable.
    ScopedEnv loadLogEnv{"COMPONENT_FIXTURE_LOAD_LOG", loadLog};
    std::vector<std::string> lines;

    // Lists user before system, and that order decides which folder's bundles come first. The log
    // callback captures this, so the Fixture must outlive the manager; tests get that by declaring
    // the Fixture first.
    ComponentManager manager() {
        return ComponentManager({user, system}, [this](std::string_view line) { lines.emplace_back(line); });
    }
    std::string loaded() const { return readText(loadLog); }
};

// Installs in an order that differs from the expected one: TabbedName goes in before GoodCam but
// is found after it, because names are sorted within a folder. OwnLegacy sorts after ClosedCam for
// the same reason, yet both follow TabbedName because their folder is searched second.
TEST(ComponentManager, FindsFolderByFolderAndByNameWithinOne) {
    Fixture f;
    install("TabbedName", f.user);
    install("GoodCam", f.user);
    install("OwnLegacy", f.system);
    install("ClosedCam", f.system);
    install("NotADigitizer", f.system);
    const ComponentManager manager = f.manager();

    struct Case {
        const char* name;
        // A zero field matches any value, so {} finds every component and {0, 0, 'KsLv'} selects
        // by manufacturer alone.
        ComponentDescription pattern;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"every component", {}, {"GoodCam.component", "TabbedName.component", "ClosedCam.component",
                                 "NotADigitizer.component", "OwnLegacy.component"}},
        {"video digitizers", {kVideoDigitizerType, 0, 0}, {"GoodCam.component", "TabbedName.component",
                                                           "ClosedCam.component", "OwnLegacy.component"}},
        {"by subtype", {kVideoDigitizerType, fourCharCode("tcam"), 0}, {"TabbedName.component"}},
        {"by manufacturer", {0, 0, fourCharCode("KsLv")}, {"OwnLegacy.component"}},
        {"by type alone", {fourCharCode("imco"), 0, 0}, {"NotADigitizer.component"}},
        {"nothing matches", {kVideoDigitizerType, fourCharCode("jpeg"), 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bundleNames(manager.find(c.pattern)), c.expected);
        // count must agree with find for the same pattern, including 0 when nothing matches.
        EXPECT_EQ(manager.count(c.pattern), c.expected.size());
    }
    // The message is evaluated only when the check fails, that is when lines has an entry, so
    // front() is not called on an empty vector.
    EXPECT_TRUE(f.lines.empty()) << f.lines.front();
}

TEST(ComponentManager, DescribesFromInfoPlistWithoutLoadingCode) {
    Fixture f;
    install("TabbedName", f.user);
    install("NamelessCam", f.user);
    const ComponentManager manager = f.manager();
    const std::vector<Component> found = manager.find({});
    ASSERT_EQ(found.size(), 2u);
    // NamelessCam sorts before TabbedName, so it is found[0]. Having no name is no reason to
    // refuse a bundle; the name is just "".
    EXPECT_EQ(found[0].name, "");
    EXPECT_EQ(found[1].description,
              (ComponentDescription{kVideoDigitizerType, fourCharCode("tcam"), fourCharCode("Fxtr")}));
    // Tabs and line breaks in a name come through unchanged, unlike in the four-character codes,
    // where a control character gets the bundle refused. Code that prints names line by line has
    // to escape them itself.
    EXPECT_EQ(found[1].name, "Tabbed\tName\nOPENED:\tForged\t");
    EXPECT_EQ(found[1].executablePath, f.user + "/TabbedName.component/Contents/MacOS/TabbedName");
    EXPECT_EQ(found[1].factory, "FixtureComponentFactory");
    // Checked after every field was read, which shows that the descriptions came from Info.plist
    // and not from running the component.
    EXPECT_EQ(f.loaded(), "");
}

TEST(ComponentManager, OpensAsksInputNamesAndCloses) {
    Fixture f;
    for (const char* name : {"GoodCam", "ClosedCam", "InputFails", "BadBytes"}) install(name, f.user);
    const ComponentManager manager = f.manager();
    const std::vector<Component> found = manager.find({kVideoDigitizerType, 0, 0});
    // Fixes the indexes used below: 0 BadBytes, 1 ClosedCam, 2 GoodCam, 3 InputFails. Stops the
    // test if they are different, since found is indexed without further checks.
    ASSERT_EQ(bundleNames(found), (std::vector<std::string>{"BadBytes.component", "ClosedCam.component",
                                                           "GoodCam.component", "InputFails.component"}));

    auto good = manager.open(found[2]);
    ASSERT_TRUE(good) << good.message();
    EXPECT_EQ(good->inputName(0).value(), "Good Cam Input");
    // An index past the component's inputs gives an error, not an empty name.
    EXPECT_FALSE(good->inputName(1));
    good->close();
    EXPECT_FALSE(good->inputName(0)) << "a closed instance answers nothing";

    auto closed = manager.open(found[1]);
    ASSERT_FALSE(closed);
    // ClosedCam's code does load, as its G in the log below shows; it is the component's own open
    // call that fails. Its status is printed as four characters.
    EXPECT_NE(closed.message().find("ClosedCam.component: it did not open (status nope)"), std::string::npos)
        << closed.message();

    auto fails = manager.open(found[3]);
    ASSERT_TRUE(fails) << fails.message();
    // Opening and naming an input fail separately: this instance is open and stays so, though it
    // cannot name input 0.
    EXPECT_FALSE(fails->inputName(0));

    // Opened while InputFails is still loaded: each answers with its own
    // code. The manager passes the component's bytes on as they are; making
    // text of them is the caller's business.
    auto bad = manager.open(found[0]);
    ASSERT_TRUE(bad) << bad.message();
    // After a well-formed "Café " come three kinds of broken UTF-8: the byte ff, which is not
    // valid anywhere; a lead byte c3 followed by "(" instead of a continuation; and e2 82, a
    // three-byte sequence cut short.
    EXPECT_EQ(bad->inputName(0).value(), "Caf\xc3\xa9 \xff\xc3(\xe2\x82");
    EXPECT_FALSE(fails->inputName(0));

    // Two instances of one component at once.
    auto first = manager.open(found[2]);
    auto second = manager.open(found[2]);
    ASSERT_TRUE(first && second);
    first->close();
    // Closing one instance must leave the other usable, so the shared code has to stay loaded
    // until the last instance closes.
    EXPECT_EQ(second->inputName(0).value(), "Good Cam Input");
    // Six opens give five lines. GoodCam's first instance was closed before the others opened, so
    // opening it again loads the code anew and adds the second A; the second instance opened
    // beside it shares that load and adds nothing.
    EXPECT_EQ(f.loaded(), "A\nG\nI\nJ\nA\n") << "GoodCam, ClosedCam, InputFails, BadBytes, then GoodCam once more";
}

// A change made after the scan is caught when the code is about to load.
TEST(ComponentManager, OpenChecksTheFilesAgain) {
    Fixture f;
    const std::string bundle = install("GoodCam", f.user);
    const ComponentManager manager = f.manager();
    const std::vector<Component> found = manager.find({});
    ASSERT_EQ(found.size(), 1u);
    // The scan saw mode 0755. Adding the group's write bit now leaves the found Component
    // unchanged, so only a fresh look at the file can notice.
    fs::permissions(bundle + "/Contents/MacOS/GoodCam", fs::perms(0775));
    auto opened = manager.open(found[0]);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.message().find("GoodCam: its group may write it"), std::string::npos) << opened.message();
    // The refusal must come before loading, because a library's initialisers run as soon as it is
    // loaded.
    EXPECT_EQ(f.loaded(), "");
}

// Values are inserted without XML escaping, so a caller can pass a character reference: "gc&#9;m"
// is parsed as g, c, tab, m, which is four characters with one unprintable.
std::string infoPlist(const std::map<std::string, std::string>& entries) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) text += "<key>" + key + "</key><string>" + value + "</string>\n";
    return text + "</dict>\n</plist>\n";
}

// A complete, acceptable set matching the GoodCam fixture. Each caller gets its own copy and
// changes one entry, so a refusal can have only that entry as its cause.
std::map<std::string, std::string> goodEntries() {
    return {{"CFBundleExecutable", "GoodCam"}, {"ComponentType", "vdig"},
            {"ComponentSubtype", "gcam"},      {"ComponentManufacturer", "Fxtr"},
            {"ComponentName", "Good Cam"},     {"ComponentFactory", "FixtureComponentFactory"}};
}

// Each case makes a single change to a good bundle and expects one exact log line. Where both
// group and others may write, as with mode 0777, the line says "anyone"; "its group" is for modes
// such as 0775 and 0664.
TEST(ComponentManager, SkipsEveryUnsafeOrMalformedBundleWithALogLine) {
    using Change = std::function<void(const std::string& bundle, const std::string& elsewhere)>;
    const auto withEntry = [](std::string key, std::string value) -> Change {
        // Captures key and value by copy, because the change runs from the table long after
        // withEntry has returned.
        return [key, value](const std::string& bundle, const std::string&) {
            auto entries = goodEntries();
            // An empty value removes the key altogether, which is how the "no type" case gets an
            // Info.plist without ComponentType.
            if (value.empty())
                entries.erase(key);
            else
                entries[key] = value;
            writeText(bundle + "/Contents/Info.plist", infoPlist(entries));
        };
    };
    // Replaces path with a link to the same item, moved outside the bundle. Content and modes stay
    // acceptable, so the link itself is the only ground for refusal. The move comes first, to free
    // the name for the link.
    const auto moveAway = [](const std::string& path, const std::string& elsewhere) {
        fs::create_directories(elsewhere);
        const std::string target = elsewhere + "/" + fs::path(path).filename().string();
        fs::rename(path, target);
        fs::create_symlink(target, path);
    };
    struct Case {
        const char* name;
        Change change;
        std::string expected;  // in the log line after "Subject.component skipped: "
    };
    const Case cases[] = {
        {"executable writable by its group",
         [](const std::string& b, const std::string&) { fs::permissions(b + "/Contents/MacOS/GoodCam", fs::perms(0775)); },
         "Contents/MacOS/GoodCam: its group may write it"},
        {"executable writable by anyone",
         [](const std::string& b, const std::string&) { fs::permissions(b + "/Contents/MacOS/GoodCam", fs::perms(0757)); },
         "Contents/MacOS/GoodCam: anyone may write it"},
        {"Contents writable by its group",
         [](const std::string& b, const std::string&) { fs::permissions(b + "/Contents", fs::perms(0775)); },
         "Contents: its group may write it"},
        {"bundle folder writable by anyone",
         [](const std::string& b, const std::string&) { fs::permissions(b, fs::perms(0777)); },
         "Subject.component: anyone may write it"},
        {"Info.plist writable by its group",
         [](const std::string& b, const std::string&) { fs::permissions(b + "/Contents/Info.plist", fs::perms(0664)); },
         "Contents/Info.plist: its group may write it"},
        {"executable is a link", [&](const std::string& b, const std::string& e) { moveAway(b + "/Contents/MacOS/GoodCam", e); },
         "Contents/MacOS/GoodCam is a symbolic link"},
        {"Info.plist is a link", [&](const std::string& b, const std::string& e) { moveAway(b + "/Contents/Info.plist", e); },
         "Contents/Info.plist is a symbolic link"},
        {"MacOS is a link", [&](const std::string& b, const std::string& e) { moveAway(b + "/Contents/MacOS", e); },
         "Contents/MacOS is a symbolic link"},
        {"bundle is a link", [&](const std::string& b, const std::string& e) { moveAway(b, e); },
         "Subject.component is a symbolic link"},
        {"executable is a folder",
         [](const std::string& b, const std::string&) {
             fs::remove(b + "/Contents/MacOS/GoodCam");
             fs::create_directory(b + "/Contents/MacOS/GoodCam");
             // Sets the mode explicitly, since create_directory's result depends on the umask. A
             // group-writable folder could be refused for its mode instead of for not being a
             // regular file.
             fs::permissions(b + "/Contents/MacOS/GoodCam", fs::perms(0755));
         },
         "Contents/MacOS/GoodCam is not a regular file"},
        {"executable missing",
         [](const std::string& b, const std::string&) { fs::remove(b + "/Contents/MacOS/GoodCam"); },
         "cannot open Contents/MacOS/GoodCam: No such file or directory"},
        {"Info.plist malformed",
         [](const std::string& b, const std::string&) { writeText(b + "/Contents/Info.plist", "<plist><dict><key>"); },
         "Contents/Info.plist is malformed: XML property list truncated (no closing </plist>)"},
        {"Info.plist not a dictionary",
         [](const std::string& b, const std::string&) {
             writeText(b + "/Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>");
         },
         "Contents/Info.plist is not a dictionary"},
        {"no type", withEntry("ComponentType", ""), "Info.plist has no \"ComponentType\" text"},
        {"manufacturer of five characters", withEntry("ComponentManufacturer", "Fxtrs"),
         "\"ComponentManufacturer\" is not four printable characters"},
        {"subtype with a control character", withEntry("ComponentSubtype", "gc&#9;m"),
         "\"ComponentSubtype\" is not four printable characters"},
        {"factory not a C name", withEntry("ComponentFactory", "rm -rf"), "\"ComponentFactory\" is not a C function name"},
        {"executable outside MacOS", withEntry("CFBundleExecutable", "../Info.plist"),
         "\"CFBundleExecutable\" is not a file name in Contents/MacOS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Fixture per case gives fresh folders, log lines and load log, so no case sees
        // another's changes.
        Fixture f;
        // The bundle is renamed but its executable is still GoodCam, so the log line shows which
        // of the two a message is about.
        install("GoodCam", f.user, "Subject.component");
        c.change(f.user + "/Subject.component", f.dir / "elsewhere");
        const ComponentManager manager = f.manager();
        EXPECT_EQ(manager.count({}), 0u);
        // Guards the index below. A failure here ends the whole test, so the cases after it do not
        // run.
        ASSERT_EQ(f.lines.size(), 1u);
        EXPECT_EQ(f.lines[0], "component " + f.user + "/Subject.component skipped: " + c.expected);
        EXPECT_EQ(f.loaded(), "");
    }
}

TEST(ComponentManager, SkipsABundleOfAnotherUser) {
    // Under root the installed files belong to uid 0, so the changed owner below is the only thing
    // wrong with the bundle.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Fixture f;
    const std::string bundle = install("GoodCam", f.user);
    install("TabbedName", f.user);
    ASSERT_EQ(::chown((bundle + "/Contents/MacOS/GoodCam").c_str(), 4242, 4242), 0);
    const ComponentManager manager = f.manager();
    // One refused bundle does not stop the scan: its neighbour in the same folder is still found.
    EXPECT_EQ(bundleNames(manager.find({})), std::vector<std::string>{"TabbedName.component"});
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "component " + bundle +
                              " skipped: Contents/MacOS/GoodCam: it belongs to uid 4242, neither root nor us");
}

TEST(ComponentManager, SkipsUnsafeFoldersAndIgnoresOtherEntries) {
    Fixture f;
    install("GoodCam", f.user);
    // Hidden names and other suffixes are passed over without a log line. Notes.component has the
    // right suffix, so it is treated as a bundle and reported.
    install("GoodCam", f.user, ".Hidden.component");
    install("GoodCam", f.user, "GoodCam.plugin");
    writeText(f.user + "/Notes.component", "not a bundle");
    install("ClosedCam", f.system);
    // An unacceptable folder is refused as a whole: ClosedCam is not found, though its own modes
    // are fine, and gets no line of its own.
    fs::permissions(f.system, fs::perms(0777));
    const ComponentManager manager = f.manager();
    EXPECT_EQ(bundleNames(manager.find({})), std::vector<std::string>{"GoodCam.component"});
    ASSERT_EQ(f.lines.size(), 2u);
    EXPECT_EQ(f.lines[0], "component " + f.user + "/Notes.component skipped: cannot open Notes.component: Not a directory");
    EXPECT_EQ(f.lines[1], "component folder skipped: " + f.system + ": anyone may write it");

    // A folder that is a link is not followed; a missing one holds nothing
    // and is no error.
    Fixture g;
    install("GoodCam", g.dir / "real");
    // Nothing was installed in g.user, so the name is free for the link. The bundle behind it is
    // good, and g.system does not exist, so the single log line can only come from the link.
    fs::create_symlink(g.dir / "real", g.user);
    const ComponentManager linked = g.manager();
    EXPECT_EQ(linked.count({}), 0u);
    ASSERT_EQ(g.lines.size(), 1u);
    EXPECT_EQ(g.lines[0], "component folder skipped: " + g.user + " is a symbolic link");
}

TEST(ComponentManager, DefaultFoldersComeFromThePathsTable) {
    ScopedEnv data("XDG_DATA_HOME", "/d");
    const std::vector<std::string> folders = ComponentManager::defaultFolders();
    ASSERT_EQ(folders.size(), 2u);
    const std::string product(foundation::paths::productFolder());
    // The user's folder comes first, so with these defaults its components are listed ahead of the
    // system's. Neither folder has to exist for this call.
    EXPECT_EQ(folders[0], "/d/" + product + "/Components");
    EXPECT_EQ(folders[1], foundation::paths::rootPrefix() + "/usr/local/lib/" + product + "/Components");
}

}  // namespace
}  // namespace components
