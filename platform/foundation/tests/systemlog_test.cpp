// System log: a test sink sees every line, bare, and is called with no lock
// held. (The stderr/syslog path is not exercised: tests never write to the
// machine's own log.)
#include "foundation/SystemLog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace foundation;

namespace {

struct SinkReset {
    ~SinkReset() { setSystemLogSink({}); }
};

}  // namespace

TEST(SystemLog, SinkReceivesEachLineBareFromAnyThread) {
    SinkReset reset;
    std::vector<std::string> lines;
    std::mutex mutex;
    setSystemLogSink([&](std::string_view text) {
        std::lock_guard lock(mutex);
        lines.emplace_back(text);
    });
    systemLog("Lumivo: Couldn't create log file folder at /x");
    std::thread([] { systemLog("from another thread\n"); }).join();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Lumivo: Couldn't create log file folder at /x");
    EXPECT_EQ(lines[1], "from another thread\n");
}

TEST(SystemLog, ReplacingTheSinkStopsTheOldOne) {
    SinkReset reset;
    int first = 0, second = 0;
    setSystemLogSink([&](std::string_view) { ++first; });
    systemLog("one");
    setSystemLogSink([&](std::string_view) { ++second; });
    systemLog("two");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
}

TEST(SystemLog, SinkMayLogAgainWithoutDeadlock) {
    SinkReset reset;
    std::vector<std::string> lines;
    setSystemLogSink([&](std::string_view text) {
        lines.emplace_back(text);
        if (text == "outer") systemLog("inner");
    });
    systemLog("outer");
    EXPECT_EQ(lines, (std::vector<std::string>{"outer", "inner"}));
}
