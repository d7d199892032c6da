// lumivo-host: a command-line camera host. It stands in for a video
// application: it loads the camera plug-ins, streams from one device and
// reports what arrived.
#include <iostream>
#include <string_view>
#include <vector>

#include "Arguments.h"
#include "HostSession.h"
#include "foundation/RunLoop.h"

int main(int argc, char** argv) {
    // The main thread's loop comes first: the device layer posts to it.
    foundation::RunLoop& mainLoop = foundation::RunLoop::main();

    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    auto parsed = hosttool::parseArguments(arguments);
    if (!parsed) {
        std::cerr << "lumivo-host: " << parsed.message() << "\n" << hosttool::usageText();
        return hosttool::kExitUsage;
    }
    if (parsed->help) {
        std::cout << hosttool::usageText();
        return 0;
    }
    return hosttool::runHostSession(*parsed, mainLoop, std::cout, std::cerr);
}
