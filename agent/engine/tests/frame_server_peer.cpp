// A frame-server peer in a process of its own, for the tests that need one
// (another uid, a second server under a taken name).
//
//   frame_server_peer ping name <NAME> <PID> <BUNDLE-ID> <ASPECT>
//   frame_server_peer ping port <PORT> <PID> <BUNDLE-ID> <ASPECT>
//       one ping with the plug-in's 1.0 s time-outs; prints the answer;
//       exit 0 when answered, 1 when the connection or the call failed.
//   frame_server_peer serve <NAME>
//       builds a frame server under NAME with the production exit path;
//       exit 3 when it unexpectedly serves.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/LumivoFrameSender.h"
#include "foundation/RunLoop.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"

namespace {

int ping(const std::string& how, const std::string& where, int pid, const std::string& bundleId, int aspect) {
    auto connected = how == "port" ? ipc::Connection::connectToLoopbackPort(std::uint16_t(std::stoi(where)))
                                   : ipc::Connection::connectToName(where);
    if (!connected) {
        std::fprintf(stderr, "connect failed: %s\n", connected.message().c_str());
        return 1;
    }
    auto connection = connected.value();
    connection->setRequestTimeout(kLumivoFrameServerTimeout);
    connection->setReplyTimeout(kLumivoFrameServerTimeout);
    try {
        auto answer = connection->rootProxy()->call(LVFrameProtocol::kPingFrame, {pid, bundleId, aspect});
        std::printf("%s\n", answer.value().description().c_str());
        return 0;
    } catch (const ipc::RemoteError& e) {
        std::fprintf(stderr, "call failed: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    foundation::RunLoop::main();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ping" && argc == 7) return ping(argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]));
    if (mode == "serve" && argc == 3) {
        LumivoFrameSender::Options options;
        options.serverName = argv[2];
        options.port = 0;
        options.postServerStarted = [] {};
        LumivoFrameSender sender(std::move(options));
        std::fprintf(stderr, "UNEXPECTEDLY SERVING %s\n", argv[2]);
        return 3;
    }
    std::fprintf(stderr, "usage: frame_server_peer ping name|port <where> <pid> <bundle-id> <aspect> | serve <name>\n");
    return 2;
}
