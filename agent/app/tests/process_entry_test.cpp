// Tests for the agent's process entry, on the built programs: legacy mode
// re-executes the 32-bit variant in place (same process, "-respawn"
// appended); "-respawn" already given, the key absent or false, or the
// variant missing all go on as the 64-bit build.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "engine/ProcessEntry.h"
#include "foundation/Value.h"

namespace {

using namespace agentproc;
using foundation::Value;

constexpr const char* kAttempt = "attempting re-spawn to 32-bit mode";
constexpr const char* kSuccess = "re-spawn to 32-bit successful";
constexpr const char* kFailedAgain = "re-spawn to 32-bit failed (may be single-arch debug executable?)";
constexpr const char* kSpawnFailed = "posix_spawn failed";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct EntryRow {
    const char* name;
    std::optional<Value> enteredLegacy;
    AgentHome::Variant variant;
    bool start32;                    // start the variant itself
    std::vector<std::string> args;   // after argv[0]
    bool reexecuted;                 // runs the variant with "-respawn" appended
    std::vector<const char*> lines;  // system-log lines expected on standard error
    std::vector<const char*> absent; // and lines that must not be there
    const char* mode;                // as the first log line shows it
};
void PrintTo(const EntryRow& row, std::ostream* out) { *out << row.name; }

class ProcessEntry : public ::testing::TestWithParam<EntryRow> {};

TEST_P(ProcessEntry, ReLaunchTable) {
    const EntryRow& row = GetParam();
    AgentHome home(row.variant);
    std::map<std::string, Value> defaults{{"LogToFile", Value(true)}};
    if (row.enteredLegacy) defaults["EnteredLegacy2"] = *row.enteredLegacy;
    home.setDefaults(defaults);

    const std::string started = row.start32 ? home.agent32() : home.agent();
    // No session bus: this test's agents post to nobody.
    auto agent = home.start(started, row.args, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}});
    ASSERT_TRUE(agent->started());
    // The first log line is written once the entry has handed over.
    const std::string firstLine = std::string("starting up (") + row.mode + " mode)";
    ASSERT_TRUE(waitFor([&] { return contains(home.allLogs(), firstLine) || !agent->running(); }))
        << "standard error:\n" << agent->err();
    ASSERT_TRUE(agent->running()) << "exited with " << agent->exitStatus().value_or(-2) << "\n" << agent->err();

    // Same process either way; only the executable it runs may change.
    std::vector<std::string> expectedArgs{started};
    expectedArgs.insert(expectedArgs.end(), row.args.begin(), row.args.end());
    if (row.reexecuted) expectedArgs.push_back(kRespawnArgument);
    EXPECT_EQ(agent->cmdline(), expectedArgs);
    EXPECT_EQ(agent->exe(), row.reexecuted || row.start32 ? home.agent32() : home.agent());

    const std::string err = agent->err();
    for (const char* line : row.lines) EXPECT_TRUE(contains(err, line)) << "missing \"" << line << "\" in\n" << err;
    for (const char* line : row.absent) EXPECT_FALSE(contains(err, line)) << "unexpected \"" << line << "\" in\n" << err;
    agent->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessEntry,
    ::testing::Values(
        EntryRow{"LegacyModeReExecutes", Value(true), AgentHome::Variant::Shipped, false, {"--keep"}, true,
                 {kAttempt, kSuccess}, {kSpawnFailed, kFailedAgain}, "32-bit"},
        EntryRow{"RespawnAlreadyThere", Value(true), AgentHome::Variant::Shipped, false, {kRespawnArgument}, false,
                 {kFailedAgain}, {kAttempt, kSuccess}, "64-bit"},
        EntryRow{"KeyAbsent", std::nullopt, AgentHome::Variant::Shipped, false, {}, false, {},
                 {kAttempt, kFailedAgain, kSuccess}, "64-bit"},
        EntryRow{"KeyFalse", Value(false), AgentHome::Variant::Shipped, false, {}, false, {},
                 {kAttempt, kFailedAgain, kSuccess}, "64-bit"},
        EntryRow{"KeyNO", Value("NO"), AgentHome::Variant::Shipped, false, {}, false, {},
                 {kAttempt, kFailedAgain, kSuccess}, "64-bit"},
        EntryRow{"VariantMissingFallsThrough", Value(true), AgentHome::Variant::Missing, false, {}, false,
                 {kAttempt, kSpawnFailed}, {kSuccess}, "64-bit"},
        // The 32-bit build never re-executes, whatever the key says.
        EntryRow{"Variant32WithRespawn", Value(true), AgentHome::Variant::Shipped, true, {kRespawnArgument}, false,
                 {kSuccess}, {kAttempt, kFailedAgain}, "32-bit"},
        EntryRow{"Variant32Plain", Value(true), AgentHome::Variant::Shipped, true, {}, false, {},
                 {kAttempt, kSuccess, kFailedAgain}, "32-bit"}),
    [](const ::testing::TestParamInfo<EntryRow>& info) { return std::string(info.param.name); });

}  // namespace
