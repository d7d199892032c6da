// The process logger: sinks, log files and the desktop's open and reveal.
#include "shared/KestromLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/Bundle.h"
#include "foundation/Paths.h"

extern char** environ;

using Logger = KESTROM_LOGGER_CLASS;

std::atomic<Logger*> gMainLogger{nullptr};

namespace {

// The application-name override (null by default).
std::mutex& appNameMutex() {
    static std::mutex& mutex = *new std::mutex;  // usable while the process exits
    return mutex;
}

std::optional<std::string>& appNameOverride() {  // guarded by appNameMutex()
    static std::optional<std::string> name;
    return name;
}

// Dates in log text use the C locale whatever the process locale (a Qt
// program sets the user's), so that every log reads alike.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return locale;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the outcome of a file write is not examined further
        text.remove_prefix(std::size_t(n));
    }
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Starts the desktop's opener on one path, with an argument vector, and
// reaps it on a thread of its own so that the caller never waits for the
// desktop.
bool spawnOpener(const std::string& target) {
    std::vector<std::string> args = {"xdg-open", target};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int error = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
    if (error != 0) return false;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace

Logger::KESTROM_LOGGER_CLASS(bool toFile, bool toStdOut, foundation::Clock& clock)
    : mLogToFile(toFile),
      mLogToStdOut(toStdOut),
      mAppName(getAppName()),
      mLogFileLocation(foundation::paths::resolve("~/Library/Logs/Lumivo3") + "/" + mAppName),
      mClock(clock) {
    if (toFile) createLogFile();
}

Logger::~KESTROM_LOGGER_CLASS() {
    // No write may be under way while the file closes.
    std::lock_guard lock(mLogLock);
    mFileHandle.reset();
}

Logger& Logger::createDefaultLoggerToFileToStdOut(bool toFile, bool toStdOut, foundation::Clock& clock) {
    // The process logger is never destroyed: any thread may log until the
    // process is gone. Earlier ones stay reachable here for the same reason.
    static auto* loggers = new std::vector<std::unique_ptr<Logger>>;
    static std::mutex mutex;
    auto logger = std::make_unique<Logger>(toFile, toStdOut, clock);
    Logger& result = *logger;
    {
        std::lock_guard lock(mutex);
        loggers->push_back(std::move(logger));
    }
    gMainLogger.store(&result, std::memory_order_release);
    return result;
}

std::string Logger::getAppName() {
    {
        std::lock_guard lock(appNameMutex());
        if (appNameOverride()) return *appNameOverride();
    }
    const std::string& exe = foundation::Bundle::main().executablePath();
    std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

void Logger::setAppName(std::string name) {
    std::lock_guard lock(appNameMutex());
    appNameOverride() = std::move(name);
}

std::string Logger::localTime(const char* strftimeFormat, bool withMilliseconds) const {
    using namespace std::chrono;
    auto now = mClock.wallNow();
    auto millis = floor<milliseconds>(now.time_since_epoch()).count();
    auto seconds = floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::time_t t = std::time_t(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[128];
    std::size_t n = cLocale() ? strftime_l(buf, sizeof buf, strftimeFormat, &tm, cLocale())
                              : std::strftime(buf, sizeof buf, strftimeFormat, &tm);
    std::string text(buf, n);
    if (withMilliseconds) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03d", int(millis - seconds * 1000));
        text += ms;
    }
    return text;
}

void Logger::log(std::string_view text) {
    std::lock_guard lock(mLogLock);
    if (mLogToConsole.load(std::memory_order_relaxed)) foundation::systemLog(text);
    bool toFile = mLogToFile.load(std::memory_order_relaxed);
    bool toStdOut = mLogToStdOut.load(std::memory_order_relaxed);
    if (!toFile && !toStdOut) return;

    std::string time = localTime("%Y-%m-%d %H:%M:%S", true) + " ";
    std::string body(text);
    if (body.empty() || body.back() != '\n') body += '\n';
    if (toFile && mFileHandle) writeAll(mFileHandle.get(), time + body);
    if (toStdOut) {
        std::string line = time + mAppName + ": " + body;
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void Logger::createLogFile() {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mLogLock);
        failure = createLogFileLocked();
    }
    // The lock is not recursive, and the failure may well come back here.
    if (failure) KestromLog("%@", *failure);
}

std::optional<std::string> Logger::createLogFileLocked() {
    mFileHandle.reset();
    mLogFilePath.clear();

    // The lines name client applications and their process ids: folders and
    // files are the user's alone. Folders that exist keep their mode.
    // Whether the folders came shows in isDirectory afterwards.
    if (!isDirectory(mLogFileLocation)) (void)foundation::paths::makePrivateFolders(mLogFileLocation);
    if (!isDirectory(mLogFileLocation))
        return foundation::format("%@: Couldn't create log file folder at %@", mAppName, mLogFileLocation);

    std::string path = foundation::format("%@/%@ %@.log", mLogFileLocation, mAppName,
                                          localTime("%Y-%m-%d at %H.%M.%S", false));
    // A launch in the same second finds the earlier launch's file: that one
    // is continued (after a new first-line marker), never emptied.
    if (!exists(path)) {
        foundation::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    if (!exists(path)) return foundation::format("%@: Couldn't create log file at %@", mAppName, path);

    foundation::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return foundation::format("%@: Couldn't open log file for writing at %@", mAppName, path);
    // Exactly 0600 whatever the umask, also for a file continued from an
    // earlier launch that made it with a wider mode. Not fatal: a file we
    // do not own keeps its mode and is still written.
    (void)::fchmod(fd.get(), 0600);
    mFileHandle = std::move(fd);
    mLogFilePath = path;
    markLogLocked();
    return std::nullopt;
}

void Logger::markLog() {
    std::lock_guard lock(mLogLock);
    markLogLocked();
}

void Logger::markLogLocked() {
    if (!mLogToFile.load(std::memory_order_relaxed) || !mFileHandle) return;
    writeAll(mFileHandle.get(), foundation::format("===== %@ =====\n", localTime("%x %X", false)));
    flushLocked();
}

void Logger::flush() {
    std::lock_guard lock(mLogLock);
    flushLocked();
}

void Logger::flushLocked() {
    if (mFileHandle) ::fdatasync(mFileHandle.get());
}

void Logger::setLogToFile(bool on) {
    if (on && !mLogToFile.load(std::memory_order_relaxed)) {
        mLogToFile.store(true, std::memory_order_relaxed);
        createLogFile();
        return;
    }
    flush();
    mLogToFile.store(on, std::memory_order_relaxed);
}

void Logger::setLogFileLocation(const std::string& folder) {
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mLogLock);
        if (folder == mLogFileLocation) return;
        mLogFileLocation = foundation::paths::resolve(folder);
        failure = createLogFileLocked();
    }
    if (failure) KestromLog("%@", *failure);
}

std::string Logger::logFileLocation() const {
    std::lock_guard lock(mLogLock);
    return mLogFileLocation;
}

std::string Logger::logFilePath() const {
    std::lock_guard lock(mLogLock);
    return mLogFilePath;
}

bool Logger::openLogFile() {
    std::lock_guard lock(mLogLock);
    if (mLogFilePath.empty() || !exists(mLogFilePath)) return false;
    return spawnOpener(mLogFilePath);
}

bool Logger::revealLogFile() {
    std::string path = logFilePath();
    if (path.empty() || !exists(path)) return false;
    // Desktops have no common "select this file"; its folder is shown.
    return spawnOpener(folderOf(path));
}
