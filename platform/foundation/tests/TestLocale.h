// ScopedCommaLocale: switches the process's LC_NUMERIC to German (decimal
// comma) for a test, compiling the locale into a temporary folder when the
// system has none, and restores the C locale afterwards.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <string>

extern char** environ;

namespace testlocale {

class ScopedCommaLocale {
public:
    ScopedCommaLocale() {
        if (tryLocale()) return;
        mFolder = ::testing::TempDir() + "/comma-locale-" + std::to_string(::getpid());
        std::filesystem::create_directories(mFolder);
        std::string output = mFolder + "/de_DE.UTF-8";
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", output.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            mWhy = "no German locale and no localedef to make one";
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        setenv("LOCPATH", mFolder.c_str(), 1);
        if (!tryLocale()) mWhy = "no German locale could be made with localedef";
    }
    ~ScopedCommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        if (!mFolder.empty()) {
            unsetenv("LOCPATH");
            std::error_code ignored;
            std::filesystem::remove_all(mFolder, ignored);
        }
    }
    ScopedCommaLocale(const ScopedCommaLocale&) = delete;
    ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

    bool active() const { return mActive; }
    const std::string& why() const { return mWhy; }

private:
    bool tryLocale() {
        if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) return false;
        // Only a locale that really prints a decimal comma proves anything.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f", 2.5);
        mActive = std::string(buf) == "2,5";
        return mActive;
    }

    std::string mFolder;
    std::string mWhy;
    bool mActive = false;
};

}  // namespace testlocale
