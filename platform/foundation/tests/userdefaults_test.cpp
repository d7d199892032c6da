// Tests of UserDefaults: getters, key-by-key writing under the file lock,
// corrupt files, refused domains and the standard domain.
#include "foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/testing/RunProgram.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/Paths.h"
#include "foundation/Plist.h"
#include "foundation/SystemLog.h"

namespace foundation {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Drives UserDefaults against real plist files below a temporary home folder. A typical case seeds
// the domain file with writePlist or writeBytes, works through one or more UserDefaults objects,
// and then reads the file back with readPlist, which goes around the class under test. A second
// object on the same domain plays another program, and two cases start real processes. Changes
// stay in memory until synchronize or destruction, so the file is checked after one of these. The
// fixture collects the system log in mLog, which lets cases check that a problem was reported, or
// that nothing was.
constexpr const char* kChildVariable = "FOUNDATION_DEFAULTS_TEST_CHILD";
constexpr const char* kDomain = "org.example.Tests";

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBytes(const std::string& path, std::string_view bytes) {
    // A fresh home has no preferences folder yet, so the parents are made first; without them the
    // stream would fail to open and write nothing.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

void writePlist(const std::string& path, const Dictionary& values, plist::Format format) {
    auto bytes = plist::encode(Value(values), format);
    // A failed assertion here leaves only this helper, not the test that called it. The caller
    // would go on without the seeded file.
    ASSERT_TRUE(bytes) << bytes.message();
    writeBytes(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Dictionary readPlist(const std::string& path) {
    auto value = plist::readFile(path);
    // A missing, unreadable or non-dictionary file comes back as an empty dictionary, so a
    // comparison with a non-empty expectation also catches a file that was not written.
    if (!value || !value->isDictionary()) return {};
    return *value->getDictionary();
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    // The error code overload turns a missing folder into an empty listing instead of an
    // exception, so callers can ask about folders that may not exist.
    for (const auto& entry : fs::directory_iterator(folder, error)) names.insert(entry.path().filename());
    return names;
}

std::string selfExe() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink does not terminate the buffer, so the length must come from its result. A failure
    // gives an empty string.
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// Every test gets its own HOME and config folder, and the system log lines.
class UserDefaultsTest : public ::testing::Test {
protected:
    UserDefaultsTest()
        : mHomeEnv("HOME", mHome.path()), mConfigEnv("XDG_CONFIG_HOME", mHome / "config") {
        // The sink captures this, so it must not outlive the fixture; the destructor removes it
        // while mLog still exists.
        setSystemLogSink([this](std::string_view line) { mLog.emplace_back(line); });
    }
    ~UserDefaultsTest() override { setSystemLogSink({}); }

    std::string prefsFolder() const { return paths::resolve("~/Library/Preferences"); }
    std::string domainFile(const std::string& domain = kDomain) const {
        return prefsFolder() + "/" + domain + ".plist";
    }

    // Declared first because members are built in this order and both environment overrides take
    // their values from its path. Destruction runs the other way, so the overrides end before the
    // folder object does.
    TempDir mHome;
    ScopedEnv mHomeEnv;
    ScopedEnv mConfigEnv;
    std::vector<std::string> mLog;
};

TEST_F(UserDefaultsTest, FileLivesInThePreferencesFolder) {
    UserDefaults defaults(kDomain);
    EXPECT_TRUE(defaults.isValid());
    EXPECT_EQ(defaults.domain(), kDomain);
    EXPECT_EQ(defaults.filePath(), domainFile());
    // rfind with position 0 matches only at the start, so this is a prefix test: the file must lie
    // below the config folder set by the fixture.
    EXPECT_EQ(defaults.filePath().rfind(mHome / "config/", 0), 0u) << defaults.filePath();
}

TEST_F(UserDefaultsTest, LenientGettersFollowThePlatform) {
    struct Case {
        const char* key;
        Value stored;  // null: the key is absent
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
    };
    // The three conversions are independent of each other. "YES" is true yet gives 0 as a number,
    // while "12" is true and gives 12. Reals lose their fraction toward zero, so 2.75 gives 2, and
    // -0.5 gives 0 although it is true as a bool. Leading blanks are skipped in "  7.5". Data,
    // arrays and dictionaries answer like an absent key.
    const Case cases[] = {
        {"boolTrue", Value(true), true, 1, 1.0},
        {"boolFalse", Value(false), false, 0, 0.0},
        {"integer", Value(42), true, 42, 42.0},
        {"integerZero", Value(0), false, 0, 0.0},
        {"negative", Value(-3), true, -3, -3.0},
        {"real", Value(2.75), true, 2, 2.75},
        {"smallNegativeReal", Value(-0.5), true, 0, -0.5},
        {"stringYES", Value("YES"), true, 0, 0.0},
        {"stringTrue", Value("true"), true, 0, 0.0},
        {"stringNo", Value("no"), false, 0, 0.0},
        {"stringNumber", Value("12"), true, 12, 12.0},
        {"stringRealWithBlanks", Value("  7.5"), true, 7, 7.5},
        {"stringZero", Value("0"), false, 0, 0.0},
        {"stringWord", Value("abc"), false, 0, 0.0},
        {"stringEmpty", Value(""), false, 0, 0.0},
        {"data", Value(Data{1, 2}), false, 0, 0.0},
        {"array", Value(Array{Value(1)}), false, 0, 0.0},
        {"dictionary", Value(Dictionary{{"a", Value(1)}}), false, 0, 0.0},
        {"absent", Value(), false, 0, 0.0},
    };
    Dictionary stored;
    // The row with a null value is left out of the file, so it tests a key that is absent, and
    // hasKey must be false for it alone.
    for (const Case& c : cases)
        if (!c.stored.isNull()) stored.emplace(c.key, c.stored);
    writePlist(domainFile(), stored, plist::Format::Xml);

    UserDefaults defaults(kDomain);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(defaults.hasKey(c.key), !c.stored.isNull());
        EXPECT_EQ(defaults.boolForKey(c.key), c.asBool);
        EXPECT_EQ(defaults.integerForKey(c.key), c.asInteger);
        EXPECT_DOUBLE_EQ(defaults.doubleForKey(c.key), c.asDouble);
        EXPECT_FLOAT_EQ(defaults.floatForKey(c.key), float(c.asDouble));
    }
    // A conversion that falls back to false or 0 is an ordinary answer and must not produce a log
    // line.
    EXPECT_TRUE(mLog.empty());
}

TEST_F(UserDefaultsTest, StrictGettersWantTheirType) {
    UserDefaults defaults(kDomain);
    defaults.setString("text", "12");
    defaults.setInteger("number", 12);
    defaults.setObject("list", Value(Array{Value("a")}));
    defaults.setObject("Shared", Value(Dictionary{{"Selected", Value("cam-1")}}));
    defaults.setObject("blob", Value(Data{0xde, 0xad}));

    EXPECT_EQ(defaults.stringForKey("text"), "12");
    // Unlike the lenient getters, these do not convert: the integer 12 is not offered as "12", and
    // a key of the wrong type answers nullopt, just as an absent one does.
    EXPECT_EQ(defaults.stringForKey("number"), std::nullopt);
    EXPECT_EQ(defaults.stringForKey("absent"), std::nullopt);
    ASSERT_TRUE(defaults.arrayForKey("list"));
    EXPECT_EQ(*defaults.arrayForKey("list"), (Array{Value("a")}));
    EXPECT_EQ(defaults.arrayForKey("Shared"), std::nullopt);
    ASSERT_TRUE(defaults.dictionaryForKey("Shared"));
    EXPECT_EQ((*defaults.dictionaryForKey("Shared"))["Selected"], Value("cam-1"));
    EXPECT_EQ(defaults.dictionaryForKey("list"), std::nullopt);
    EXPECT_EQ(defaults.dataForKey("blob"), (Data{0xde, 0xad}));
    EXPECT_EQ(defaults.dataForKey("text"), std::nullopt);
}

TEST_F(UserDefaultsTest, ValuesKeepTheirTypesThroughTheFile) {
    const Date when{std::chrono::seconds(1367416987)};
    // Covers each kind of value the getters deal with, plus nesting. The big entry is 2 to the
    // power of 40, which does not fit in 32 bits, and the tiff bytes include a zero that would cut
    // short anything treated as a C string.
    const Dictionary values{
        {"flag", Value(true)},
        {"count", Value(7)},
        {"big", Value(std::int64_t(1) << 40)},
        {"ratio", Value(0.1)},
        {"name", Value("Effect.qtz")},
        {"tiff", Value(Data{0x4d, 0x4d, 0x00, 0x2a})},
        {"when", Value(when)},
        {"Shared", Value(Dictionary{{"Source",
                                      Value(Dictionary{{"Name", Value("Srv")}, {"App Name", Value("App")}})}})},
        {"Presets", Value(Array{Value(Dictionary{{"Scale", Value(4.0)}})})},
    };
    {
        // The writing object is gone before the second one is built, so what the second one
        // reports can only have come from the file.
        UserDefaults defaults(kDomain);
        for (const auto& [key, value] : values) defaults.setObject(key, value);
        ASSERT_TRUE(defaults.synchronize());
    }
    UserDefaults again(kDomain);
    EXPECT_EQ(again.dictionaryRepresentation(), values);
    // The types are checked on their own, so a flag that came back as 1 or a count that came back
    // as 7.0 would fail however Value compares such pairs.
    EXPECT_EQ(again.objectForKey("flag").type(), Value::Type::Bool);
    EXPECT_EQ(again.objectForKey("count").type(), Value::Type::Integer);
    EXPECT_EQ(again.objectForKey("ratio").type(), Value::Type::Real);
    EXPECT_EQ(again.objectForKey("when").type(), Value::Type::Date);
}

TEST_F(UserDefaultsTest, NewFileIsOwnerOnlyXmlWithNothingLeftBehind) {
    UserDefaults defaults(kDomain);
    defaults.setBool("Verbose", true);
    ASSERT_TRUE(defaults.synchronize());
    struct stat info {};
    ASSERT_EQ(::stat(domainFile().c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permissions. Preferences must be readable
    // and writable by their owner and nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(readBytes(domainFile()).rfind("<?xml", 0), 0u);
    // The lock file is meant to stay beside the plist. A third name would be a temporary file left
    // over from the write.
    const std::set<std::string> expected{std::string(kDomain) + ".plist", std::string(kDomain) + ".plist.lock"};
    EXPECT_EQ(namesIn(prefsFolder()), expected);
}

TEST_F(UserDefaultsTest, BinaryFileStaysBinary) {
    writePlist(domainFile(), {{"old", Value(1)}}, plist::Format::Binary);
    UserDefaults defaults(kDomain);
    EXPECT_EQ(defaults.integerForKey("old"), 1);
    defaults.setInteger("new", 2);
    ASSERT_TRUE(defaults.synchronize());
    // The format of the existing file decides the format of the rewrite. A new domain starts as
    // XML, but this one began with the binary signature and must still have it after a key is
    // added.
    EXPECT_EQ(readBytes(domainFile()).rfind("bplist00", 0), 0u);
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"old", Value(1)}, {"new", Value(2)}}));
}

TEST_F(UserDefaultsTest, ReadingAMissingDomainCreatesNothing) {
    UserDefaults defaults(kDomain);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    // With nothing pending, synchronize on a missing file succeeds and makes neither folder nor
    // lock file. A program that only reads its settings thus leaves no trace on disk.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_FALSE(fs::exists(mHome / "config"));
    EXPECT_TRUE(mLog.empty());
}

// The bytes of a corrupt file are kept, under a new name, and logged; the
// domain starts empty and the next write makes a sound file.
TEST_F(UserDefaultsTest, CorruptFileIsMovedAsideAndLogged) {
    // The inputs fail at different depths: XML that stops midway, a binary signature followed by
    // junk, a well-formed plist whose root is an array instead of a dictionary, and an empty file.
    // The array shows that parsing alone is not enough for a file to count as sound.
    const std::string cases[] = {
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Shared</key>",  // cut short
        std::string("bplist00\x01\x02\x03 not really", 20),
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>",
        "",
    };
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad);
        // Clears the copy set aside in the previous round, so that exactly one is expected in
        // each.
        fs::remove_all(prefsFolder());
        mLog.clear();
        writeBytes(domainFile(), bad);

        UserDefaults defaults(kDomain);
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        // Reading is enough to move the file away; no write has been asked for yet.
        EXPECT_FALSE(fs::exists(domainFile()));
        std::vector<std::string> aside;
        for (const std::string& name : namesIn(prefsFolder()))
            if (name.rfind(std::string(kDomain) + ".plist.corrupt-", 0) == 0) aside.push_back(name);
        ASSERT_EQ(aside.size(), 1u);
        const std::string asidePath = prefsFolder() + "/" + aside[0];
        EXPECT_EQ(readBytes(asidePath), bad);
        ASSERT_EQ(mLog.size(), 1u);
        EXPECT_NE(mLog[0].find(domainFile()), std::string::npos) << mLog[0];
        EXPECT_NE(mLog[0].find("corrupt"), std::string::npos) << mLog[0];
        // The one log line must name both the original path and the new one, so that a user can
        // find the old bytes.
        EXPECT_NE(mLog[0].find(asidePath), std::string::npos) << mLog[0];

        defaults.setBool("Verbose", true);
        ASSERT_TRUE(defaults.synchronize());
        EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"Verbose", Value(true)}}));
        // The next write makes a new domain file and must leave the copy that was set aside as it
        // was.
        EXPECT_EQ(readBytes(asidePath), bad);
    }
}

// A file that turns corrupt after it was read is found at the write, under
// the lock, and is moved aside rather than written over.
TEST_F(UserDefaultsTest, FileCorruptedLaterIsNotWrittenOver) {
    writePlist(domainFile(), {{"a", Value(1)}}, plist::Format::Xml);
    UserDefaults defaults(kDomain);
    // This read makes the object hold a good copy with a = 1 before the file is damaged behind its
    // back.
    ASSERT_EQ(defaults.integerForKey("a"), 1);
    const std::string garbage = "<plist><dict><key>half";
    writeBytes(domainFile(), garbage);
    defaults.setInteger("b", 2);
    ASSERT_TRUE(defaults.synchronize());
    // Only b is there. The write starts from what the file holds under the lock, which is nothing
    // once the garbage is moved, and adds the pending changes; the cached a = 1 is not brought
    // back.
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"b", Value(2)}}));
    int copies = 0;
    for (const std::string& name : namesIn(prefsFolder())) {
        if (name.find(".corrupt-") == std::string::npos) continue;
        ++copies;
        EXPECT_EQ(readBytes(prefsFolder() + "/" + name), garbage);
    }
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(mLog.size(), 1u);
}

// When the corrupt file cannot be moved aside, nothing is written over it.
TEST_F(UserDefaultsTest, CorruptFileThatCannotBeMovedIsLeftAlone) {
    // The case depends on a folder without write permission, which does not stop root.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores the folder's permissions";
    {
        UserDefaults first(kDomain);  // leaves the file and its lock file behind
        first.setInteger("a", 1);
        ASSERT_TRUE(first.synchronize());
    }
    writeBytes(domainFile(), "broken");
    // Without write permission on the folder, no name in it can be created or renamed. The lock
    // file from the first object already exists, so what is blocked is the move itself and not the
    // making of a lock.
    ASSERT_EQ(::chmod(prefsFolder().c_str(), 0500), 0);
    UserDefaults defaults(kDomain);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    ASSERT_FALSE(mLog.empty());
    EXPECT_NE(mLog[0].find("cannot move"), std::string::npos) << mLog[0];
    defaults.setInteger("b", 2);
    // The write must report failure rather than replace the broken file, whose bytes are the only
    // copy. The change to b stays pending, and the second synchronize below writes it without
    // another set call.
    EXPECT_FALSE(defaults.synchronize());
    ::chmod(prefsFolder().c_str(), 0700);
    EXPECT_EQ(readBytes(domainFile()), "broken");
    ASSERT_TRUE(defaults.synchronize());  // once it can be moved, it is
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"b", Value(2)}}));
}

TEST_F(UserDefaultsTest, RepeatedCorruptionKeepsEveryCopy) {
    for (int i = 0; i < 3; ++i) {
        // The text differs in each round, so a copy that replaced an earlier one would be missing
        // from the set below. The rounds follow each other at once, so the names given to the
        // copies must differ even within a moment.
        writeBytes(domainFile(), "broken " + std::to_string(i));
        UserDefaults defaults(kDomain);
    }
    std::set<std::string> kept;
    for (const std::string& name : namesIn(prefsFolder()))
        if (name.find(".corrupt-") != std::string::npos) kept.insert(readBytes(prefsFolder() + "/" + name));
    EXPECT_EQ(kept, (std::set<std::string>{"broken 0", "broken 1", "broken 2"}));
}

TEST_F(UserDefaultsTest, AnotherProgramsRemovalIsNotUndone) {
    writePlist(domainFile(), {{"ModeFlag", Value(true)}, {"Choice", Value(2)}}, plist::Format::Xml);
    // Both objects start from the same two keys. The installer removes ModeFlag, then the agent
    // changes only Remote. Writing the agent's whole copy would bring ModeFlag back; writing just
    // its changed key leaves Choice and Remote.
    UserDefaults agent(kDomain);      // holds a copy with both keys
    UserDefaults installer(kDomain);  // removes one of them
    ASSERT_TRUE(agent.boolForKey("ModeFlag"));
    installer.removeObject("ModeFlag");
    ASSERT_TRUE(installer.synchronize());

    agent.setBool("Remote", true);
    ASSERT_TRUE(agent.synchronize());
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"Choice", Value(2)}, {"Remote", Value(true)}}));
    // After a synchronize the agent's copy matches the merged file, so the other program's removal
    // shows in its reads as well.
    EXPECT_FALSE(agent.hasKey("ModeFlag"));
}

TEST_F(UserDefaultsTest, AnotherProgramsChangeIsNotOverwrittenByAStaleCopy) {
    writePlist(domainFile(), {{"Choice", Value(0)}}, plist::Format::Xml);
    UserDefaults agent(kDomain);
    UserDefaults other(kDomain);
    // Choice goes from 0 to 1 in the file while the agent still holds 0. The agent's write touches
    // only Verbose, so the file keeps 1, and the agent then reads 1 as well.
    other.setInteger("Choice", 1);
    ASSERT_TRUE(other.synchronize());
    agent.setBool("Verbose", true);
    ASSERT_TRUE(agent.synchronize());
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"Choice", Value(1)}, {"Verbose", Value(true)}}));
    EXPECT_EQ(agent.integerForKey("Choice"), 1);
}

TEST_F(UserDefaultsTest, SynchronizeWithoutChangesRereadsTheFile) {
    UserDefaults agent(kDomain);
    agent.setInteger("mine", 1);
    ASSERT_TRUE(agent.synchronize());
    UserDefaults other(kDomain);
    other.setInteger("theirs", 2);
    other.removeObject("mine");
    ASSERT_TRUE(other.synchronize());

    EXPECT_TRUE(agent.hasKey("mine"));  // cached until the next synchronize
    // The agent has no pending change at this point, so this call only reads: mine disappears and
    // theirs appears.
    ASSERT_TRUE(agent.synchronize());
    EXPECT_FALSE(agent.hasKey("mine"));
    EXPECT_EQ(agent.integerForKey("theirs"), 2);
}

TEST_F(UserDefaultsTest, OwnRemovalIsWrittenAndNullRemoves) {
    writePlist(domainFile(), {{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}}, plist::Format::Xml);
    UserDefaults defaults(kDomain);
    defaults.removeObject("a");
    // Setting a null value acts as a removal, so b leaves the file just as a does.
    defaults.setObject("b", Value());
    defaults.setInteger("c", 30);
    // A key has one pending change at a time. The removal replaces the earlier set to 30, so
    // neither 30 nor the stored 3 survives.
    defaults.removeObject("c");  // the later call wins
    defaults.setInteger("d", 4);
    EXPECT_FALSE(defaults.hasKey("a"));
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"d", Value(4)}}));
}

TEST_F(UserDefaultsTest, ValueHoldingANullIsRefused) {
    UserDefaults defaults(kDomain);
    defaults.setInteger("kept", 1);
    // A null as the whole value means removal, but a null inside a container refuses the whole
    // value, at whatever depth it sits. Nothing is stored for the key, and each refusal logs one
    // line, which makes two in all.
    defaults.setObject("bad", Value(Array{Value(1), Value()}));
    defaults.setObject("badToo", Value(Dictionary{{"x", Value(Dictionary{{"y", Value()}})}}));
    EXPECT_FALSE(defaults.hasKey("bad"));
    EXPECT_FALSE(defaults.hasKey("badToo"));
    EXPECT_EQ(mLog.size(), 2u);
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"kept", Value(1)}}));
}

TEST_F(UserDefaultsTest, FailedWriteKeepsTheChangesForLater) {
    // A file where the product folder should be makes the write fail.
    writeBytes(mHome / ("config/" + std::string(paths::productFolder())), "in the way");
    UserDefaults defaults(kDomain);
    defaults.setBool("Done", true);
    // A failed write returns false and logs the path, but the pending change is kept: the getter
    // still answers true, and the later synchronize writes it once the obstacle is gone.
    EXPECT_FALSE(defaults.synchronize());
    ASSERT_FALSE(mLog.empty());
    EXPECT_NE(mLog.back().find(domainFile()), std::string::npos) << mLog.back();
    EXPECT_TRUE(defaults.boolForKey("Done"));

    fs::remove(mHome / ("config/" + std::string(paths::productFolder())));
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"Done", Value(true)}}));
}

TEST_F(UserDefaultsTest, DestructionWritesPendingChanges) {
    {
        UserDefaults defaults(kDomain);
        // No synchronize is called, so the file checked after the block was written by the
        // destructor.
        defaults.setString("WindowPosition", "{10, 20}");
    }
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"WindowPosition", Value("{10, 20}")}}));
}

// A domain name becomes a file name: anything that could leave the folder
// or is not a plain name is refused and never touches the disk.
TEST_F(UserDefaultsTest, BadDomainNamesAreRefused) {
    // The last entry is one character over the limit: 201 letters are refused here, and 200 are
    // accepted in the list further down. The empty name, separators, blanks, control characters
    // and bytes outside ASCII are refused too.
    const std::string bad[] = {
        "", "../escape", "a/b", "/abs", "with space", "new\nline", "caf\xc3\xa9", "semi;colon", std::string(201, 'a'),
    };
    for (const std::string& domain : bad) {
        SCOPED_TRACE(domain);
        mLog.clear();
        EXPECT_FALSE(UserDefaults::isValidDomain(domain));
        UserDefaults defaults(domain);
        EXPECT_FALSE(defaults.isValid());
        EXPECT_EQ(defaults.filePath(), "");
        defaults.setBool("k", true);
        EXPECT_TRUE(defaults.boolForKey("k"));  // kept in memory only
        // An object with a refused domain still works as a store in memory, but synchronize must
        // say false, since the values will not last.
        EXPECT_FALSE(defaults.synchronize());
        // One line for each refused domain, although a value was set and a synchronize failed as
        // well.
        EXPECT_EQ(mLog.size(), 1u);
    }
    // Checked once after all the names, so a folder or file made for one of them directly in the
    // home would show up here.
    EXPECT_EQ(namesIn(mHome.path()), (std::set<std::string>{}));
    for (const std::string& domain : {std::string("com.example.App"), std::string("a-b_c.1"), std::string("x"),
                                      std::string(200, 'a')})
        EXPECT_TRUE(UserDefaults::isValidDomain(domain)) << domain;
}

// Two processes write different keys of one domain at the same time, each
// synchronizing after every change: every change of both survives.
TEST_F(UserDefaultsTest, TwoProcessesKeepEachOthersChanges) {
    constexpr int kWrites = 50;
    // The pipe works as a starting gate. A read returns only when every write end is closed, so
    // each child closes its inherited one and then waits for the parent, which closes its own
    // after both forks. This makes the two write loops overlap.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (const char* prefix : {"first", "second"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char byte;
            (void)::read(gate[0], &byte, 1);  // returns when the parent closes its end
            UserDefaults defaults(kDomain);
            for (int i = 0; i < kWrites; ++i) {
                defaults.setInteger(std::string(prefix) + std::to_string(i), i);
                // A child reports failure through its exit status, because assertion results in
                // its copy of the test process would not reach the parent. It leaves with _exit,
                // so the exit handlers and fixture copied by fork do not run twice.
                if (!defaults.synchronize()) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no valid exit code, so WIFEXITED has to be checked along
        // with the status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const Dictionary all = readPlist(domainFile());
    // Two prefixes with 50 keys each make 100 entries. A lost update would leave fewer, and the
    // loop below then names the key that is missing.
    EXPECT_EQ(all.size(), std::size_t(2 * kWrites));
    for (const char* prefix : {"first", "second"})
        for (int i = 0; i < kWrites; ++i)
            EXPECT_EQ(all.count(std::string(prefix) + std::to_string(i)), 1u) << prefix << i;
}

TEST(UserDefaultsArguments, CommandLinePairsBecomeTheArgumentDomain) {
    struct Case {
        std::vector<const char*> arguments;
        Dictionary domain;
    };
    // Arguments are read as a key with a leading dash followed by its value. In "-respawn", "-A",
    // "1" the word after -respawn is itself a key, so -respawn is dropped and reading goes on at
    // -A. An empty string is a proper value, as the last row shows. Values stay strings, and
    // turning them into numbers is left to the lenient getters.
    const Case cases[] = {
        {{}, {}},
        {{"-TestPatternCamera", "YES"}, {{"TestPatternCamera", Value("YES")}}},
        {{"-A", "1", "-B", "two words"}, {{"A", Value("1")}, {"B", Value("two words")}}},
        // The last pair of a key wins.
        {{"-A", "1", "-A", "2"}, {{"A", Value("2")}}},
        // A flag without a value (the re-launch's "-respawn") is no pair,
        // whether it comes last or before a pair.
        {{"-respawn"}, {}},
        {{"-respawn", "-A", "1"}, {{"A", Value("1")}}},
        {{"-A", "1", "-respawn"}, {{"A", Value("1")}}},
        // Words that are no key, and a lone "-".
        {{"word", "-A", "1", "other"}, {{"A", Value("1")}}},
        {{"-", "x", "-A", ""}, {{"A", Value("")}}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* a : c.arguments) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        std::vector<char*> argv;
        // The function takes writable pointers as main receives them, but these point at string
        // literals, so it must not modify the text. The program name is not part of the list.
        for (const char* a : c.arguments) argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(UserDefaults::argumentDomain(argv), c.domain);
    }
}

TEST_F(UserDefaultsTest, TheArgumentDomainWinsInReadsAndIsNeverWritten) {
    writePlist(domainFile(), {{"TestPatternCamera", Value(false)}, {"Kept", Value(std::int64_t(7))}},
               plist::Format::Xml);
    {
        UserDefaults defaults(kDomain);
        // The given "YES" covers the stored false, and OnlyGiven exists in no file at all, so
        // reads must consult this layer first for both the value and the presence of a key.
        defaults.setArgumentDomain({{"TestPatternCamera", Value("YES")}, {"OnlyGiven", Value("3")}});
        EXPECT_TRUE(defaults.boolForKey("TestPatternCamera"));
        EXPECT_EQ(defaults.objectForKey("TestPatternCamera"), Value("YES"));
        EXPECT_TRUE(defaults.hasKey("OnlyGiven"));
        EXPECT_EQ(defaults.integerForKey("OnlyGiven"), 3);
        // A key that was not given on the command line falls through to the stored value.
        EXPECT_EQ(defaults.integerForKey("Kept"), 7);
        // What is stored stays underneath: a write of the key goes to the
        // file, and reads still answer the given value.
        defaults.setBool("TestPatternCamera", false);
        defaults.setString("Other", "x");
        EXPECT_TRUE(defaults.boolForKey("TestPatternCamera"));
        ASSERT_TRUE(defaults.synchronize());
        // A re-read keeps the argument domain.
        EXPECT_TRUE(defaults.boolForKey("TestPatternCamera"));
        // The dictionary shows the stored layer only: TestPatternCamera is false here although
        // boolForKey has just said true, and OnlyGiven is left out.
        EXPECT_EQ(defaults.dictionaryRepresentation(),
                  (Dictionary{{"TestPatternCamera", Value(false)}, {"Kept", Value(std::int64_t(7))},
                              {"Other", Value("x")}}));
    }
    // Checked again after the object is gone, since destruction also writes and must not let the
    // argument values into the file.
    EXPECT_EQ(readPlist(domainFile()), (Dictionary{{"TestPatternCamera", Value(false)},
                                                   {"Kept", Value(std::int64_t(7))},
                                                   {"Other", Value("x")}}));
    UserDefaults later(kDomain);
    // The argument domain belongs to the object it was set on, so a new object on the same domain
    // sees the stored false.
    EXPECT_FALSE(later.boolForKey("TestPatternCamera"));
    EXPECT_FALSE(later.hasKey("OnlyGiven"));
}

// The test binary runs itself as the child (in place, or copied into a
// bundle); the child sets a key in its standard defaults and exits without
// calling synchronize.
TEST(UserDefaultsStandard, DomainIsWrittenAtExit) {
    // In the child the variable is set, and this branch must come before any of the parent's
    // setup, or the child would start children of its own.
    if (std::getenv(kChildVariable)) {
        UserDefaults::standard().setString("Said", std::getenv(kChildVariable));
        // std::exit runs the handlers registered for process exit, which is where the pending
        // write has to happen; _exit would skip them and leave no file.
        std::exit(0);
    }
    TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    // Without a config folder of its own, the preferences path must fall back to a place below
    // HOME.
    ScopedEnv configEnv("XDG_CONFIG_HOME", std::nullopt);
    const std::string prefs = paths::resolve("~/Library/Preferences");
    // Makes sure the path lies inside the temporary home before a child writes there, so a wrong
    // resolution stops the test instead of changing the user's real preferences.
    ASSERT_EQ(prefs.rfind(home.path() + "/", 0), 0u);
    TempDir bundles;
    const std::string exe = selfExe();
    // The copy sits at the place a bundle keeps its executable, so the child can find the
    // Info.plist written below from its own path.
    const std::string bundled = bundles / "Child.app/Contents/MacOS/child";
    fs::create_directories(fs::path(bundled).parent_path());
    fs::copy_file(exe, bundled);
    writeBytes(bundles / "Child.app/Contents/Info.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>org.example.child</string>"
               "<key>CFBundleExecutable</key><string>child</string></dict></plist>\n");

    struct Case {
        std::string program;
        std::string expectedDomain;
    };
    // The same binary gets two domains: its file name when it runs on its own, and the identifier
    // from Info.plist when it runs inside the bundle.
    const Case cases[] = {
        {exe, fs::path(exe).filename()},
        {bundled, "org.example.child"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // Set for this round only and inherited by the child. It both selects the child branch and
        // carries the text to store, which differs by domain, so a value written to the wrong file
        // would be noticed.
        ScopedEnv child(kChildVariable, "hello from " + c.expectedDomain);
        // The filter makes the child run just this one test, which brings it straight to the
        // branch at the top.
        const auto result = test::runProgram({c.program, "--gtest_filter=UserDefaultsStandard.DomainIsWrittenAtExit"});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(readPlist(prefs + "/" + c.expectedDomain + ".plist"),
                  (Dictionary{{"Said", Value("hello from " + c.expectedDomain)}}));
    }
}

}  // namespace
}  // namespace foundation
