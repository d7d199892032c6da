// The agent program, LumivoAgent (and, built from this same file with
// LUMIVO_AGENT_32BIT=1, its legacy-camera variant LumivoAgent32 beside it):
// the process entry, then the controller's start-up and the main run loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/AppController.h"
#include "engine/AppView.h"
#include "engine/LumivoFrameSender.h"
#include "engine/ProcessEntry.h"
#include "engine/RasterizerThreads.h"
#include "foundation/RunLoop.h"
#include "foundation/SystemLog.h"
#include "foundation/UserDefaults.h"
#include "shared/KestromLogger.h"

#ifndef LUMIVO_AGENT_32BIT
#define LUMIVO_AGENT_32BIT 0
#endif

namespace {

constexpr AgentBuild kBuild = LUMIVO_AGENT_32BIT ? AgentBuild::Bit32 : AgentBuild::Bit64;

// For tests only: serves the frame server's loopback endpoint on this port
// instead of 51622, so that test agents running side by side (and beside a
// real one) do not take each other's port. Decimal, 1 to 65535. Nothing in
// the system sets it.
constexpr const char* kTestPortVariable = "LUMIVO_TEST_FRAME_SERVER_PORT";

std::optional<std::uint16_t> testPort() {
    const char* text = std::getenv(kTestPortVariable);
    if (!text) return std::nullopt;
    const std::string_view digits(text);
    unsigned long value = 0;
    bool valid = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
        if (c < '0' || c > '9') valid = false;
        value = value * 10 + unsigned(c - '0');
    }
    if (!valid || value == 0 || value > 65535) {
        foundation::systemLog(std::string("ignoring ") + kTestPortVariable + "=" + text +
                              ": not a port number from 1 to 65535");
        return std::nullopt;
    }
    return std::uint16_t(value);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
    // Before anything else: this start may have to go on as the other build.
    respawnAppropriateArchitecture(argc, argv, envp, kBuild);

    if (kBuild == AgentBuild::Bit32) {
        // Both builds are one program: the variant logs where the agent
        // logs, under the agent's name, not under its own file's name.
        LumivoAgentKestromLogger::setAppName("LumivoAgent");
    }
    // While no other thread runs and long before the GL driver loads.
    chooseSoftwareRasterizerThreads();

    foundation::RunLoop& mainLoop = foundation::RunLoop::main();
    AppController::Options options;
    options.build = kBuild;
    options.makeRenderer = AppView::makeRenderer;
    if (const std::optional<std::uint16_t> port = testPort()) {
        options.makeFrameSender = [port] {
            LumivoFrameSender::Options serverOptions;
            serverOptions.port = *port;
            return std::make_unique<LumivoFrameSender>(std::move(serverOptions));
        };
    }

    // Lives as long as the process: it is never destroyed.
    AppController* controller = new AppController(std::move(options));
    controller->awakeFromNib();
    controller->applicationDidFinishLaunching();
    mainLoop.run();

    // The application terminates (the main loop was stopped). The render
    // thread and the frame server's threads still run and are never joined,
    // so the process ends without unwinding under them; what must outlive
    // it (the log, the defaults) is written out first.
    controller->applicationWillTerminate();
    flushKestromLog();
    foundation::UserDefaults::standard().synchronize();
    std::fflush(nullptr);
    std::_Exit(0);
}
