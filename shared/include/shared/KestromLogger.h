// The process logger and its four printf-style front ends. One logger per
// process writes timestamped lines to a log file of its own, to standard
// output and to the system log, each sink switched on or off by itself.
// There are no levels, no categories and no rotation.
//
// One source serves the agent and the camera plug-in. The plug-in builds
// compile it with -DKESTROM_LOGGER_CLASS=TheCMIOKestromLogger (the class
// then carries that name) and never create a logger, so their front-end
// calls write nothing.
//
// Thread rules: any thread, for every member and front end. The lock
// serialises writing, file creation and opening; the sink switches are
// plain (atomic) stores.
//
// Owner: createDefaultLoggerToFileToStdOut makes the process logger, which
// lives until the process ends (threads may log while it exits); others
// borrow it through gMainLogger. Loggers made directly (tests) belong to
// their maker.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Clock.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "foundation/UniqueFd.h"

#ifndef KESTROM_LOGGER_CLASS
#define KESTROM_LOGGER_CLASS LumivoAgentKestromLogger
#endif

class KESTROM_LOGGER_CLASS {
public:
    // initLoggingToFile:toStdOut: — the file and standard-output sinks as
    // given, the system-log sink off; when logging to file, starts a log
    // file (a failure then reaches no sink: gMainLogger does not yet point
    // here). Times come from clock.wallNow(), shown in local time.
    KESTROM_LOGGER_CLASS(bool toFile, bool toStdOut, foundation::Clock& clock = foundation::Clock::system());
    // Waits for a write under way, then closes the file.
    ~KESTROM_LOGGER_CLASS();
    KESTROM_LOGGER_CLASS(const KESTROM_LOGGER_CLASS&) = delete;
    KESTROM_LOGGER_CLASS& operator=(const KESTROM_LOGGER_CLASS&) = delete;

    // Makes the process logger and points gMainLogger at it. Called once per
    // process; a later call replaces gMainLogger's target, and the earlier
    // logger stays alive (another thread may still be writing through it).
    static KESTROM_LOGGER_CLASS& createDefaultLoggerToFileToStdOut(
        bool toFile, bool toStdOut, foundation::Clock& clock = foundation::Clock::system());

    // The override when one is set, else the base name of the main bundle's
    // executable.
    static std::string getAppName();
    // Replaces the override; loggers already made keep their name.
    static void setAppName(std::string name);

    // Writes one message to every sink that is on: the system log gets the
    // bare text; the file "<time> <text>"; standard output
    // "<time> <name>: <text>", where <time> is "YYYY-mm-dd HH:MM:SS.mmm".
    // A line break ends the text unless it already ends with one.
    void log(std::string_view text);
    // Starts a log file "<name> YYYY-mm-dd at HH.MM.SS.log" in the log folder
    // and writes the first-line marker. A file of that name (a launch in the
    // same second) is continued, not emptied. A failure leaves no file open
    // and is logged once through KestromLog after the lock is released.
    void createLogFile();
    // When logging to file with a file open: writes the first-line marker
    // "===== <date> <time> =====" and flushes.
    void markLog();

    void setLogToConsole(bool on) { mLogToConsole.store(on, std::memory_order_relaxed); }
    void setLogToStdOut(bool on) { mLogToStdOut.store(on, std::memory_order_relaxed); }
    // Switching on while off starts a new file (with a new name); any other
    // call flushes, then sets the switch. Switching off keeps the file open.
    void setLogToFile(bool on);
    // Nothing when folder equals the current folder; else the tilde-expanded
    // folder becomes the log folder and a new file is started there (also
    // while the file sink is off, which leaves an empty file).
    void setLogFileLocation(const std::string& folder);
    // Forces the open file's data to disk.
    void flush();
    // Asks the desktop (xdg-open) to open the current log file, or to show
    // its folder. Nothing, and false, when no file was made or it is gone.
    bool openLogFile();
    bool revealLogFile();

    bool logToConsole() const { return mLogToConsole.load(std::memory_order_relaxed); }
    bool logToFile() const { return mLogToFile.load(std::memory_order_relaxed); }
    bool logToStdOut() const { return mLogToStdOut.load(std::memory_order_relaxed); }
    const std::string& appName() const { return mAppName; }
    std::string logFileLocation() const;
    // The current file's path, or "" when none is open.
    std::string logFilePath() const;

private:
    // Each returns the failure line to log once the lock is released.
    std::optional<std::string> createLogFileLocked();
    void markLogLocked();
    void flushLocked();
    std::string localTime(const char* strftimeFormat, bool withMilliseconds) const;

    std::atomic<bool> mLogToConsole{false};
    std::atomic<bool> mLogToFile;
    std::atomic<bool> mLogToStdOut;
    const std::string mAppName;
    std::string mLogFileLocation;  // guarded by mLogLock
    std::string mLogFilePath;      // guarded by mLogLock; "" when none
    foundation::UniqueFd mFileHandle;  // guarded by mLogLock; invalid when none
    mutable std::mutex mLogLock;   // not recursive
    foundation::Clock& mClock;
};

// The process logger; null until createDefaultLoggerToFileToStdOut has run
// (and always in the plug-in). The front ends write only through it.
extern std::atomic<KESTROM_LOGGER_CLASS*> gMainLogger;

// When gMainLogger exists, formats the message and logs it; otherwise does
// nothing, not even the formatting.
template <class... A>
void KestromLog(foundation::FormatString format, const A&... args) {
    if (auto* logger = gMainLogger.load(std::memory_order_acquire)) logger->log(foundation::format(format, args...));
}

// The same as KestromLog (the format was a C string where KestromLog's was a
// string object; here both are literals).
template <class... A>
void kestromlog(foundation::FormatString format, const A&... args) {
    if (auto* logger = gMainLogger.load(std::memory_order_acquire)) logger->log(foundation::format(format, args...));
}

// Always writes "<app name>: <message>" to the system log (standard error
// and syslog); then, when gMainLogger exists, logs the message without the
// prefix.
template <class... A>
void KestromErrorLog(foundation::FormatString format, const A&... args) {
    std::string message = foundation::format(format, args...);
    foundation::systemLog(KESTROM_LOGGER_CLASS::getAppName() + ": " + message);
    if (auto* logger = gMainLogger.load(std::memory_order_acquire)) logger->log(message);
}

// When gMainLogger exists: flush.
inline void flushKestromLog() {
    if (auto* logger = gMainLogger.load(std::memory_order_acquire)) logger->flush();
}
