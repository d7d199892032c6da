// The process logger: file, standard-output and system-log sinks on a
// virtual clock, log files and their failures, and the front ends.
#include "shared/KestromLogger.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/SystemLog.h"

using Logger = KESTROM_LOGGER_CLASS;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps line breaks exactly as written.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sorted because directory iteration has no fixed order. A missing folder gives an empty list
// through the error code instead of an exception.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Points standard output at a file while it lives.
class StdoutCapture {
public:
    // The process id in the name keeps test processes running side by side from sharing a capture
    // file.
    StdoutCapture() : mPath(::testing::TempDir() + "/logger_test_stdout." + std::to_string(::getpid())) {
        // Text already buffered belongs to the real output; without this flush it would end up in
        // the capture.
        std::fflush(stdout);
        mSaved = ::dup(STDOUT_FILENO);
        int fd = ::open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~StdoutCapture() {
        restore();
        ::unlink(mPath.c_str());
    }
    // Reads by path, so it works both before and after restore(), until the destructor removes the
    // file.
    std::string text() {
        std::fflush(stdout);
        return readText(mPath);
    }
    // Can be called more than once: mSaved becomes -1 after the first time, so the destructor's
    // call does nothing if the test has already restored. The flush comes before the switch, or
    // captured text still in the buffer would go to the real output.
    void restore() {
        if (mSaved < 0) return;
        std::fflush(stdout);
        ::dup2(mSaved, STDOUT_FILENO);
        ::close(mSaved);
        mSaved = -1;
    }

private:
    std::string mPath;
    int mSaved = -1;
};

// Gives each test a private folder tree, a fixed time zone, a known application name, no process
// logger and a recorded system log. These are process-wide settings, so SetUp establishes them
// anew for each test.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "/logger_test.XXXXXX";
        // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        mRoot = pattern;
        setenv("HOME", mRoot.c_str(), 1);
        setenv("XDG_STATE_HOME", (mRoot + "/state").c_str(), 1);
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed TZ for local-time conversions.
        tzset();
        Logger::setAppName("LumivoAgent");
        // Detaches any process logger, so the front ends reach only one that the test installs;
        // TearDown puts the old one back.
        mSavedMain = gMainLogger.exchange(nullptr);
        // The sink captures this fixture, so TearDown has to remove it before the fixture is
        // destroyed. The lock is needed because lines may come from other threads.
        foundation::setSystemLogSink([this](std::string_view text) {
            std::lock_guard lock(mSystemMutex);
            mSystemLines.emplace_back(text);
        });
    }
    void TearDown() override {
        gMainLogger.store(mSavedMain);
        foundation::setSystemLogSink({});
        std::error_code ignored;
        // Removal needs write and search permission on the root, so they are granted first.
        fs::permissions(mRoot, fs::perms::owner_all, ignored);
        fs::remove_all(mRoot, ignored);
    }

    std::string folder() const { return mRoot + "/state/Lumivo3/Logs/LumivoAgent"; }
    // Only the time varies, so tests must keep the clock within this one day.
    std::string fileAt(const char* time) const { return folder() + "/LumivoAgent 2013-05-01 at " + time + ".log"; }
    std::vector<std::string> systemLines() {
        std::lock_guard lock(mSystemMutex);
        return mSystemLines;
    }

    std::string mRoot;
    foundation::VirtualClock mClock;  // 2013-05-01 14:03:07 UTC
    Logger* mSavedMain = nullptr;
    std::mutex mSystemMutex;
    std::vector<std::string> mSystemLines;
};

}  // namespace

TEST_F(LoggerTest, FileMatchesTheGoldenFile) {
    Logger logger(true, false, mClock);
    ASSERT_EQ(logger.logFilePath(), fileAt("14.03.07"));
    foundation::Value ids(foundation::Array{"com.apple.iChat", "com.google.Chrome-helper"});
    logger.log(foundation::format("adding %@ mCurrentAppIds now: %@", "com.apple.iChat", ids));
    mClock.advance(1234ms);
    logger.log("already ends with a line break\n");
    logger.log("");
    mClock.advance(5ms);
    logger.log("first line\nsecond line");
    EXPECT_EQ(readText(logger.logFilePath()), readText(TEST_SOURCE_DIR "/golden/logger_file.log"));
    EXPECT_TRUE(systemLines().empty());
}

TEST_F(LoggerTest, TimesAreLocalTime) {
    // POSIX zone strings count hours west of Greenwich, so -2 means UTC+2, and 14:03:07 becomes
    // 16:03:07 in the file name, the marker and the line.
    setenv("TZ", "EET-2", 1);  // two hours east of UTC, no summer time
    tzset();
    Logger logger(true, false, mClock);
    EXPECT_EQ(logger.logFilePath(), fileAt("16.03.07"));
    logger.log("x");
    EXPECT_EQ(readText(logger.logFilePath()), "===== 05/01/13 16:03:07 =====\n2013-05-01 16:03:07.000 x\n");
}

// Standard output gets the time, the name and exactly one line break, added to "hello" but not
// doubled for "two\n". The system log gets the message untouched, break included.
TEST_F(LoggerTest, EachSinkGetsItsOwnForm) {
    StdoutCapture out;
    Logger logger(false, true, mClock);
    // This switch is the system-log sink; the constructor's flags cover the file and standard
    // output.
    logger.setLogToConsole(true);
    mClock.advance(42ms);
    logger.log("hello");
    logger.log("two\n");
    // Restored before the checks, so that a failure report goes to the real output and not into
    // the capture.
    out.restore();
    EXPECT_EQ(out.text(), "2013-05-01 14:03:07.042 LumivoAgent: hello\n2013-05-01 14:03:07.042 LumivoAgent: two\n");
    EXPECT_EQ(systemLines(), (std::vector<std::string>{"hello", "two\n"}));
    EXPECT_FALSE(fs::exists(folder())) << "no file sink, no file";
}

TEST_F(LoggerTest, NoSinkOnWritesNothing) {
    StdoutCapture out;
    Logger logger(false, false, mClock);
    logger.log("nowhere");
    out.restore();
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(systemLines().empty());
    EXPECT_EQ(logger.logFilePath(), "");
}

// The clock reads 07 at the first file, 09 when the sink goes off, 10 when it comes back and 11 at
// the repeated switch-on. The new file is therefore named for 10, and "while off" must appear in
// neither file.
TEST_F(LoggerTest, SwitchingTheFileSinkOnAgainStartsANewFile) {
    Logger logger(true, false, mClock);
    logger.log("one");
    mClock.advance(2s);
    logger.setLogToFile(false);
    logger.log("while off");
    mClock.advance(1s);
    logger.setLogToFile(true);
    EXPECT_EQ(logger.logFilePath(), fileAt("14.03.10"));
    logger.log("two");
    mClock.advance(1s);
    logger.setLogToFile(true);  // on while on: only a flush
    EXPECT_EQ(logger.logFilePath(), fileAt("14.03.10"));
    logger.log("three");

    // Comparing the whole listing also shows that the repeated switch-on made no third file.
    EXPECT_EQ(filesIn(folder()), (std::vector<std::string>{"LumivoAgent 2013-05-01 at 14.03.07.log",
                                                           "LumivoAgent 2013-05-01 at 14.03.10.log"}));
    EXPECT_EQ(readText(fileAt("14.03.07")), "===== 05/01/13 14:03:07 =====\n2013-05-01 14:03:07.000 one\n");
    EXPECT_EQ(readText(fileAt("14.03.10")),
              "===== 05/01/13 14:03:10 =====\n2013-05-01 14:03:10.000 two\n2013-05-01 14:03:11.000 three\n");
}

// File names resolve to whole seconds, so a logger made 300 ms later gets the same path. It must
// append its own marker and keep the earlier text.
TEST_F(LoggerTest, ALaunchInTheSameSecondContinuesTheFileInsteadOfEmptyingIt) {
    Logger first(true, false, mClock);
    first.log("from the first launch");
    {
        mClock.advance(300ms);
        Logger second(true, false, mClock);
        EXPECT_EQ(second.logFilePath(), first.logFilePath());
        second.log("from the second launch");
    }
    // The first logger's line has to land after the second's text. Writing from a remembered
    // position instead of the end of the file would overwrite it.
    first.log("first launch goes on");
    EXPECT_EQ(readText(fileAt("14.03.07")),
              "===== 05/01/13 14:03:07 =====\n"
              "2013-05-01 14:03:07.000 from the first launch\n"
              "===== 05/01/13 14:03:07 =====\n"
              "2013-05-01 14:03:07.300 from the second launch\n"
              "2013-05-01 14:03:07.300 first launch goes on\n");
}

// The log names client applications and their process ids: only the user
// may read it, whatever umask the process was started with.
TEST_F(LoggerTest, FoldersAreMadeOwnerOnlyAndTheFileReadableByTheUserAlone) {
    // Each level the logger has to create is listed; mRoot is left out because mkdtemp made it.
    const std::vector<std::string> made = {mRoot + "/state", mRoot + "/state/Lumivo3", mRoot + "/state/Lumivo3/Logs",
                                           folder()};
    // A mask of 0 removes no permission bits, so the modes must be narrow by request and not
    // thanks to the umask. The trace prints the mask in decimal: 022 shows as 18, 077 as 63.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        std::error_code ignored;
        // Folders left from the previous mask would keep their modes, and creation would not be
        // tested again.
        fs::remove_all(mRoot + "/state", ignored);
        // The umask belongs to the whole process, so it is put back before any assertion can leave
        // the test.
        const mode_t saved = ::umask(mask);
        std::string path;
        {
            Logger logger(true, false, mClock);
            path = logger.logFilePath();
        }
        ::umask(saved);
        ASSERT_EQ(path, fileAt("14.03.07"));
        for (const std::string& f : made) {
            struct stat info {};
            ASSERT_EQ(::stat(f.c_str(), &info), 0) << f;
            // Masking with 07777 drops the file-type bits of st_mode and keeps permissions
            // together with the set-id and sticky bits.
            EXPECT_EQ(info.st_mode & 07777, 0700u) << f;
        }
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }
}

TEST_F(LoggerTest, AContinuedFileLeftReadableByOthersIsNarrowedToTheUser) {
    fs::create_directories(folder());
    std::ofstream(fileAt("14.03.07")) << "===== an earlier launch =====\n";
    // Set explicitly, because the mode the stream gave the file depends on the umask.
    ASSERT_EQ(::chmod(fileAt("14.03.07").c_str(), 0644), 0);
    Logger logger(true, false, mClock);
    ASSERT_EQ(logger.logFilePath(), fileAt("14.03.07"));
    struct stat info {};
    ASSERT_EQ(::stat(fileAt("14.03.07").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Each case stops a different step: making the folder, making the file, or opening it for writing.
// Each must leave an empty path, one report and working remaining sinks.
TEST_F(LoggerTest, AFileThatCannotBeMadeIsReportedOnceAndTheOtherSinksGoOn) {
    struct Case {
        const char* name;
        std::function<void()> breakIt;
        std::string failure;
    };
    // The link points into a folder that does not exist, so no file can be made through it. In the
    // last case the path exists, but a directory cannot be opened for writing.
    const Case cases[] = {
        {"a file where the folder should be",
         [this] {
             fs::create_directories(mRoot + "/state/Lumivo3/Logs");
             std::ofstream(folder()) << "in the way";
         },
         "LumivoAgent: Couldn't create log file folder at " + folder()},
        {"a dangling link where the file should be",
         [this] {
             fs::create_directories(folder());
             fs::create_symlink(mRoot + "/missing/file.log", fileAt("14.03.07"));
         },
         "LumivoAgent: Couldn't create log file at " + fileAt("14.03.07")},
        {"a folder where the file should be",
         [this] { fs::create_directories(fileAt("14.03.07")); },
         "LumivoAgent: Couldn't open log file for writing at " + fileAt("14.03.07")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(mRoot + "/state", ignored);
        {
            // The system log gathers lines across the whole test, so each case starts from an
            // empty list.
            std::lock_guard lock(mSystemMutex);
            mSystemLines.clear();
        }
        c.breakIt();

        StdoutCapture out;
        Logger logger(false, true, mClock);
        logger.setLogToConsole(true);
        // Installed before the file sink is switched on, so the failure report can reach standard
        // output through the process logger.
        gMainLogger.store(&logger);
        logger.setLogToFile(true);
        EXPECT_EQ(logger.logFilePath(), "");
        logger.log("still here");
        // The logger dies at the end of this pass, so the global pointer must not keep its
        // address.
        gMainLogger.store(nullptr);
        out.restore();

        EXPECT_EQ(systemLines(), (std::vector<std::string>{c.failure, "still here"}));
        // The report carries the application name itself, so standard output shows it twice:
        // "LumivoAgent: LumivoAgent: Couldn't ...".
        EXPECT_EQ(out.text(), "2013-05-01 14:03:07.000 LumivoAgent: " + c.failure +
                                  "\n2013-05-01 14:03:07.000 LumivoAgent: still here\n");
    }
}

TEST_F(LoggerTest, SettingTheSameFolderDoesNothingAnotherStartsAFileThere) {
    Logger logger(false, false, mClock);
    logger.setLogFileLocation(logger.logFileLocation());
    EXPECT_EQ(logger.logFilePath(), "");
    EXPECT_FALSE(fs::exists(folder()));

    // The tilde stands for HOME, which SetUp points at mRoot.
    logger.setLogFileLocation("~/Elsewhere/Logs");
    EXPECT_EQ(logger.logFileLocation(), mRoot + "/Elsewhere/Logs");
    EXPECT_EQ(logger.logFilePath(), mRoot + "/Elsewhere/Logs/LumivoAgent 2013-05-01 at 14.03.07.log");
    EXPECT_EQ(readText(logger.logFilePath()), "") << "the file sink is off: an empty file";
}

TEST_F(LoggerTest, OpenAndRevealAskTheDesktopOnlyForAFileThatExists) {
    // A stand-in for the desktop's opener that records its arguments.
    std::string bin = mRoot + "/bin";
    std::string record = mRoot + "/opened.txt";
    fs::create_directories(bin);
    // Records the argument count and the first argument. A count of 1 shows that the log path,
    // which contains spaces, arrived as a single argument.
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" << record << "\"\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    std::string path = std::string(bin) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    Logger without(false, false, mClock);
    // Without a log file both calls must fail without starting the opener; a stray start would add
    // a line to the record compared below.
    EXPECT_FALSE(without.openLogFile());
    EXPECT_FALSE(without.revealLogFile());

    Logger logger(true, false, mClock);
    ASSERT_TRUE(logger.openLogFile());
    ASSERT_TRUE(logger.revealLogFile());
    std::string expected = "1|" + fileAt("14.03.07") + "\n1|" + folder() + "\n";
    std::string seen;
    // Waits at most about ten seconds, 1000 rounds of 10 ms. Comparing sizes works for both
    // orders, since the same two lines have the same total length.
    for (int i = 0; i < 1000; ++i) {  // the opener runs on its own; wait for its record
        seen = readText(record);
        if (seen.size() >= expected.size()) break;
        std::this_thread::sleep_for(10ms);
    }
    // The two openers may finish in either order.
    EXPECT_TRUE(seen == expected || seen == "1|" + folder() + "\n1|" + fileAt("14.03.07") + "\n") << seen;

    // Removed behind the logger's back: the calls must look at the disk each time, not rely on the
    // path they remember.
    fs::remove(fileAt("14.03.07"));
    EXPECT_FALSE(logger.openLogFile());
    EXPECT_FALSE(logger.revealLogFile());
}

TEST_F(LoggerTest, FrontEndsWriteNothingWithoutAProcessLogger) {
    ASSERT_EQ(gMainLogger.load(), nullptr);
    StdoutCapture out;
    KestromLog("frame %d from %@", 1, "host");
    kestromlog("frame %d", 2);
    flushKestromLog();
    KestromErrorLog("cannot open %@", "/dev/video2");
    out.restore();
    EXPECT_EQ(out.text(), "");
    // Only the error front end's system-log line, with the program's name.
    EXPECT_EQ(systemLines(), (std::vector<std::string>{"LumivoAgent: cannot open /dev/video2"}));
}

TEST_F(LoggerTest, FrontEndsWriteThroughTheProcessLogger) {
    StdoutCapture out;
    Logger& logger = Logger::createDefaultLoggerToFileToStdOut(false, true, mClock);
    EXPECT_EQ(gMainLogger.load(), &logger);
    KestromLog("frame %d from %@", 1, "host");
    kestromlog("%s", "c text");
    KestromErrorLog("cannot open %@", "/dev/video2");
    flushKestromLog();
    gMainLogger.store(nullptr);
    out.restore();
    EXPECT_EQ(out.text(),
              "2013-05-01 14:03:07.000 LumivoAgent: frame 1 from host\n"
              "2013-05-01 14:03:07.000 LumivoAgent: c text\n"
              "2013-05-01 14:03:07.000 LumivoAgent: cannot open /dev/video2\n");
    // The console sink is off here, yet the error line arrives: the error front end writes to the
    // system log on its own, while the other two do not.
    EXPECT_EQ(systemLines(), (std::vector<std::string>{"LumivoAgent: cannot open /dev/video2"}));
}

TEST_F(LoggerTest, AppNameComesFromTheOverrideOrTheExecutable) {
    Logger::setAppName("Override");
    Logger named(false, false, mClock);
    EXPECT_EQ(named.appName(), "Override");
    // The name also forms the last folder of the default location.
    EXPECT_EQ(named.logFileLocation(), mRoot + "/state/Lumivo3/Logs/Override");
    Logger::setAppName("Later");
    EXPECT_EQ(named.appName(), "Override") << "a logger keeps the name it was made with";
    EXPECT_EQ(Logger::getAppName(), "Later");
}

// The clock stands still, so each line must begin with the same time and "thread ". Lines mixed
// together would break that prefix or change the total of 8 × 200 = 1600.
TEST_F(LoggerTest, LinesOfManyThreadsStayWhole) {
    Logger logger(true, false, mClock);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logger.log(foundation::format("thread %d line %d", t, i));
        });
    // All writers must be finished before the file is read and before the logger they refer to is
    // destroyed.
    for (auto& th : threads) th.join();
    std::istringstream lines(readText(logger.logFilePath()));
    std::string line;
    std::getline(lines, line);  // the marker
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("2013-05-01 14:03:07.000 thread ", 0), 0u) << line;
    }
    EXPECT_EQ(count, 8 * 200);
}
