// A second process for the distributed-notification tests.
//
//   ipc_distributed_peer echo <in> <out>
//
// Observes <in> on the default centre, writes "ready" to standard output once
// the observer is in place, and answers the first <in> by posting <out> with
// the same user info; then exits 0. Exits 2 after 60 s without a notification.
#include <cstdio>
#include <string>

#include "ipc/DistributedNotificationCenter.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "echo") {
        std::fprintf(stderr, "usage: %s echo <in> <out>\n", argv[0]);
        return 64;
    }
    auto& loop = foundation::RunLoop::main();
    auto& center = ipc::DistributedNotificationCenter::defaultCenter();
    if (!center.postsAreDelivered()) return 3;

    const std::string out = argv[3];
    int status = 2;
    auto observation = center.addObserver(argv[2], [&](const ipc::DistributedNotification& note) {
        center.post(out, note.userInfo);
        status = 0;
        loop.stop();
    });
    auto giveUp = loop.addTimer(std::chrono::seconds(60), foundation::TimerRepeat::Once,
                                [&](foundation::Timer&) { loop.stop(); });
    std::puts("ready");
    std::fflush(stdout);
    loop.run();
    return status;
}
