// lumivo-camera: the Lumivo camera in every V4L2 application, through a
// v4l2loopback node (CameraBridge.h says how).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "CameraArguments.h"
#include "CameraBridge.h"
#include "CameraUnit.h"
#include "LoopbackOutput.h"
#include "capture/V4l2Io.h"
#include "foundation/ExitCleanup.h"
#include "foundation/RunLoop.h"
#include "foundation/Signals.h"

// --help and --unit are answered before signals or devices are touched, so both work without a
// loopback node.
int main(int argc, char** argv) {
    using namespace cameratool;
    std::vector<std::string_view> words(argv + 1, argv + argc);
    auto arguments = parseCameraArguments(words);
    if (!arguments) {
        std::cerr << "lumivo-camera: " << arguments.message() << "\n" << cameraUsageText();
        return kExitUsage;
    }
    if (arguments->help) {
        std::cout << cameraUsageText();
        return kExitDone;
    }
    if (arguments->unit) {
        std::error_code ec;
        // The link holds the running program's full path however it was started, which the unit
        // text needs.
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            std::cerr << "lumivo-camera: cannot tell where this program is: " << ec.message() << "\n";
            return kExitFailed;
        }
        std::cout << cameraUnitText(self.string());
        return kExitDone;
    }
    // Blocked before the node is opened and the bridge built: a signal that arrives during the
    // setup stays pending instead of ending the process halfway. Threads started later inherit the
    // mask.
    if (auto blocked = foundation::blockSignals({SIGTERM, SIGINT}); !blocked) {
        std::cerr << "lumivo-camera: cannot block SIGTERM and SIGINT: " << blocked.message() << "\n";
        return kExitFailed;
    }

    capture::V4l2Io& io = capture::V4l2Io::system();
    // Without --device the node is searched for under /dev.
    OutputResult opened = arguments->device.empty() ? LoopbackOutput::find(io, "/dev")
                                                  : LoopbackOutput::open(io, arguments->device);
    if (!opened.output) {
        std::cerr << "lumivo-camera: " << opened.message << "\n";
        return kExitFailed;
    }

    foundation::RunLoop& loop = foundation::RunLoop::main();
    int status = kExitDone;
    {
        BridgeOptions options;
        options.plugInFolder = arguments->plugInFolder;
        options.size = arguments->size;
        options.pixelFormat = arguments->pixelFormat;
        auto bridge = CameraBridge::create(loop, std::move(opened.output), options, std::cerr);
        if (!bridge) {
            std::cerr << "lumivo-camera: " << bridge.message() << "\n";
            status = kExitFailed;
        } else {
            // Stopping the loop lets run() return normally, so status stays kExitDone and a stop
            // by signal counts as success.
            auto signals = foundation::watchSignals(loop, {SIGTERM, SIGINT}, [&loop](int) { loop.stop(); });
            if (!signals) {
                std::cerr << "lumivo-camera: cannot watch SIGTERM and SIGINT: " << signals.message() << "\n";
                status = kExitFailed;
            } else {
                loop.run();
            }
        }
    }
    // The block above has ended, so the signal watch and then the bridge are already destroyed
    // when the cleanups run. Returning from inside the block would skip them.
    foundation::runExitCleanups();
    return status;
}
