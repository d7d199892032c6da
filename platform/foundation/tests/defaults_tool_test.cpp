// Tests of the defaults command: its text and exit codes, files that other
// property-list writers and readers (Python's plistlib) agree with, and
// concurrent runs that keep every change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testing/RunProgram.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "foundation/Paths.h"
#include "foundation/UserDefaults.h"

namespace foundation {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::ScopedEnv;
using test::TempDir;

// The build must define PROJECT_BINARY_DIR as a string literal, since the two parts are joined by
// the compiler.
constexpr const char* kTool = PROJECT_BINARY_DIR "/bin/defaults";
constexpr const char* kPython = "/usr/bin/python3";
// Shared by the tests here. It starts out absent in each one, because the fixture gives each test
// a fresh home folder.
constexpr const char* kDomain = "org.example.Tool";

// Prints every key of a property-list file as "key=type:repr", sorted.
constexpr const char* kPythonDump =
    "import plistlib, sys\n"
    "with open(sys.argv[1], 'rb') as f:\n"
    "    d = plistlib.load(f)\n"
    "for k in sorted(d):\n"
    "    print(f'{k}={type(d[k]).__name__}:{d[k]!r}')\n";

// Writes a small domain in the format named by argv[2] ("XML" or "BINARY").
constexpr const char* kPythonWrite =
    "import plistlib, sys, datetime\n"
    "d = {'flag': True, 'off': False, 'n': 7, 'f': 1.5, 's': 'hi there', 'plain': 'Night.qtz',\n"
    "     'blob': b'\\x01\\xab', 'when': datetime.datetime(2013, 5, 1, 14, 3, 7),\n"
    "     'Shared': {'Selected': 'cam-1', 'list': [1, 'x']}}\n"
    "with open(sys.argv[1], 'wb') as f:\n"
    "    plistlib.dump(d, f, fmt=getattr(plistlib, 'FMT_' + sys.argv[2]))\n";

// Gives each test its own home and configuration folders through the environment. The tool started
// by defaults() and the code called in this process both go by those variables, so they meet in
// the same files and leave the user's real settings alone.
class DefaultsToolTest : public ::testing::Test {
protected:
    // Both variables take their values from mHome, so it has to be constructed first; the order of
    // the members below decides that, not the order written here.
    DefaultsToolTest() : mHomeEnv("HOME", mHome.path()), mConfigEnv("XDG_CONFIG_HOME", mHome / "config") {}

    // Takes the arguments without the program's name, which is put in front here. It touches no
    // member, so several threads can call it at once.
    static ProgramResult defaults(std::vector<std::string> args) {
        args.insert(args.begin(), kTool);
        return test::runProgram(args);
    }
    // The file behind kDomain, for handing to Python. It goes through resolve(), because the
    // folder's real place depends on the environment set by the fixture.
    std::string domainFile() const { return paths::resolve("~/Library/Preferences") + "/" + kDomain + ".plist"; }

    // First member, so destroyed last: the variables are put back before the folder they name is
    // removed.
    TempDir mHome;
    ScopedEnv mHomeEnv;
    ScopedEnv mConfigEnv;
};

TEST_F(DefaultsToolTest, WrittenFileReadsBackInPythonWithItsTypes) {
    // Each row is key, type option and value. The value of "big" does not fit in 32 bits, and
    // "digits" looks like a number but must stay a string because -string says so.
    const std::vector<std::vector<std::string>> writes = {
        {"flag", "-bool", "YES"},       {"off", "-bool", "false"},   {"n", "-int", "42"},
        {"big", "-integer", "-9000000000"}, {"f", "-float", "2.5"}, {"s", "-string", "hello world"},
        {"digits", "-string", "12"},
    };
    for (const auto& w : writes) {
        // Each write is a process of its own, so earlier keys survive only if every run keeps what
        // the file already holds.
        const auto result = defaults({"write", kDomain, w[0], w[1], w[2]});
        ASSERT_EQ(result.exitCode, 0) << w[0] << ": " << result.err;
        EXPECT_EQ(result.out, "");
    }
    const auto dump = test::runProgram({kPython, "-c", kPythonDump, domainFile()});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    // The dump is sorted by key, so the order of the writes does not show. The type names matter:
    // a flag stored as the integer 1 would come out as int:1 and not bool:True.
    EXPECT_EQ(dump.out,
              "big=int:-9000000000\n"
              "digits=str:'12'\n"
              "f=float:2.5\n"
              "flag=bool:True\n"
              "n=int:42\n"
              "off=bool:False\n"
              "s=str:'hello world'\n");
}

TEST_F(DefaultsToolTest, BoolSpellings) {
    const std::pair<const char*, const char*> cases[] = {
        {"YES", "1"}, {"yes", "1"}, {"true", "1"}, {"TRUE", "1"}, {"1", "1"},
        {"NO", "0"},  {"no", "0"},  {"false", "0"}, {"False", "0"}, {"0", "0"},
    };
    for (const auto& [spelling, printed] : cases) {
        SCOPED_TRACE(spelling);
        // Every round overwrites the same key. A failed write ends the test here, since the read
        // after it could show the value of the round before.
        ASSERT_EQ(defaults({"write", kDomain, "b", "-bool", spelling}).exitCode, 0);
        const auto read = defaults({"read", kDomain, "b"});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        EXPECT_EQ(read.out, std::string(printed) + "\n");
    }
}

// Files from another writer, in both formats, read back with the
// platform's description text.
TEST_F(DefaultsToolTest, ReadsFilesWrittenByPython) {
    // The script adds this text to "FMT_" to pick plistlib's format constant, so it must be
    // spelled the way plistlib spells it.
    for (const char* format : {"XML", "BINARY"}) {
        SCOPED_TRACE(format);
        // The tool has not run yet in this home folder, and open() in the script does not create
        // folders.
        fs::create_directories(fs::path(domainFile()).parent_path());
        const auto wrote = test::runProgram({kPython, "-c", kPythonWrite, domainFile(), format});
        ASSERT_EQ(wrote.exitCode, 0) << wrote.err;

        const auto all = defaults({"read", kDomain});
        ASSERT_EQ(all.exitCode, 0) << all.err;
        // Keys are sorted with capitals first, so Shared stands before blob. Strings with a space
        // or a hyphen are quoted, while Night.qtz and x stay bare. Booleans print as 1 and 0, just
        // like integers.
        EXPECT_EQ(all.out,
                  "{\n"
                  "    Shared =     {\n"
                  "        Selected = \"cam-1\";\n"
                  "        list =         (\n"
                  "            1,\n"
                  "            x\n"
                  "        );\n"
                  "    };\n"
                  "    blob = <01ab>;\n"
                  "    f = 1.5;\n"
                  "    flag = 1;\n"
                  "    n = 7;\n"
                  "    off = 0;\n"
                  "    plain = Night.qtz;\n"
                  "    s = \"hi there\";\n"
                  "    when = \"2013-05-01 14:03:07 +0000\";\n"
                  "}\n");

        // A single value is printed for direct use: the string s and the date have no quotes here,
        // although they have them inside the whole domain.
        const std::pair<const char*, const char*> keys[] = {
            {"flag", "1\n"}, {"off", "0\n"}, {"n", "7\n"}, {"f", "1.5\n"}, {"s", "hi there\n"},
            {"blob", "<01ab>\n"}, {"when", "2013-05-01 14:03:07 +0000\n"},
        };
        for (const auto& [key, text] : keys) {
            SCOPED_TRACE(key);
            const auto one = defaults({"read", kDomain, key});
            EXPECT_EQ(one.exitCode, 0) << one.err;
            EXPECT_EQ(one.out, text);
        }
    }
}

TEST_F(DefaultsToolTest, AbsentKeyOrDomainIsReported) {
    // Nothing has been written yet, so the domain itself is missing. The message goes to standard
    // error and standard output stays empty.
    auto result = defaults({"read", kDomain});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(std::string("Domain ") + kDomain + " does not exist"), std::string::npos) << result.err;

    // Brings the domain into being with another key, so that the next failure is about the key and
    // gets the other message.
    ASSERT_EQ(defaults({"write", kDomain, "present", "-int", "1"}).exitCode, 0);
    result = defaults({"read", kDomain, "NoSuchKey"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(std::string("The domain/default pair of (") + kDomain + ", NoSuchKey) does not exist"),
              std::string::npos)
        << result.err;
}

TEST_F(DefaultsToolTest, DeleteKeyThenDomain) {
    ASSERT_EQ(defaults({"write", kDomain, "a", "-int", "1"}).exitCode, 0);
    // A second key keeps the domain in existence after the first is deleted, which shows that
    // deleting a key leaves its neighbours alone.
    ASSERT_EQ(defaults({"write", kDomain, "b", "-string", "two"}).exitCode, 0);

    EXPECT_EQ(defaults({"delete", kDomain, "a"}).exitCode, 0);
    EXPECT_EQ(defaults({"read", kDomain, "a"}).exitCode, 1);
    EXPECT_EQ(defaults({"read", kDomain, "b"}).out, "two\n");
    // Deleting what is already gone is an error with exit code 1, not a silent success.
    const auto again = defaults({"delete", kDomain, "a"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("does not exist"), std::string::npos) << again.err;

    // With no key given the whole domain goes, so afterwards reading a key, reading the domain and
    // deleting it again all fail.
    EXPECT_EQ(defaults({"delete", kDomain}).exitCode, 0);
    EXPECT_EQ(defaults({"read", kDomain, "b"}).exitCode, 1);
    EXPECT_EQ(defaults({"read", kDomain}).exitCode, 1);
    EXPECT_EQ(defaults({"delete", kDomain}).exitCode, 1);
}

// Exit code 2 means that the command line was wrong; 1, as in the tests above, means that it was
// fine but the key or domain was absent.
TEST_F(DefaultsToolTest, UsageErrorsExitTwoAndChangeNothing) {
    // The rows cover a wrong number of arguments, an unknown command, values that do not fit their
    // type option, and domain names that are empty or contain a slash. The number with twenty
    // nines is above the largest signed 64-bit integer, 9223372036854775807, and must be refused,
    // not wrapped or clipped.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"read"},
        {"frobnicate", kDomain},
        {"read", kDomain, "k", "extra"},
        {"delete", kDomain, "k", "extra"},
        {"write", kDomain, "k"},
        {"write", kDomain, "k", "-bool"},
        {"write", kDomain, "k", "-bool", "maybe"},
        {"write", kDomain, "k", "-int", "12x"},
        {"write", kDomain, "k", "-int", ""},
        {"write", kDomain, "k", "-int", "99999999999999999999"},
        {"write", kDomain, "k", "-float", "abc"},
        {"write", kDomain, "k", "-float", "nan"},
        {"write", kDomain, "k", "-date", "2013-05-01"},
        {"write", kDomain, "k", "-int", "1", "extra"},
        {"read", "../escape"},
        {"write", "a/b", "k", "-int", "1"},
        {"delete", ""},
    };
    for (const auto& args : cases) {
        std::string shown;
        // The brackets make an empty argument visible in a failure message, as [].
        for (const auto& a : args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        const auto result = defaults(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("usage: defaults"), std::string::npos) << result.err;
    }
    // A refused command must not even create a folder, so the arguments have to be checked before
    // anything on disk is touched.
    EXPECT_FALSE(fs::exists(mHome / "config"));
    EXPECT_TRUE(fs::is_empty(mHome.path()));
}

// Two runs of the tool at a time, over and over, each writing its own key:
// none of the 2 x 50 changes is lost.
TEST_F(DefaultsToolTest, ConcurrentRunsKeepEveryChange) {
    constexpr int kRuns = 50;
    // One counter per thread. The threads write separate elements and the test reads them after
    // the joins, so no lock is needed.
    std::vector<int> failures(2, 0);
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        // w is captured by value because the loop changes it while the thread runs.
        writers.emplace_back([w, &failures] {
            for (int i = 0; i < kRuns; ++i) {
                // Keys run from writer0_0 to writer1_49 and none repeats, so each successful run
                // adds exactly one entry.
                const std::string key = "writer" + std::to_string(w) + "_" + std::to_string(i);
                // All runs change the same domain. A run that saved a state it had read before the
                // other's change would drop that change, although both exit with 0; the checks
                // after the joins look for that.
                if (defaults({"write", kDomain, key, "-int", std::to_string(i)}).exitCode != 0) ++failures[w];
            }
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, (std::vector<int>{0, 0}));

    // Read in this process through the library, with the same environment as the tool had.
    const UserDefaults result(kDomain);
    // The count catches both lost and stray keys; the loop below then checks that each key holds
    // its own number.
    EXPECT_EQ(result.dictionaryRepresentation().size(), std::size_t(2 * kRuns));
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kRuns; ++i) {
            const std::string key = "writer" + std::to_string(w) + "_" + std::to_string(i);
            EXPECT_EQ(result.objectForKey(key), Value(i)) << key;
        }
}

}  // namespace
}  // namespace foundation
