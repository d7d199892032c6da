// SystemCommandRunner: programs started as foundation::Task children.
#include "installer/CommandRunner.h"

#include <sys/wait.h>

#include <memory>
#include <thread>

#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "foundation/Task.h"

namespace installer {
namespace {

// A task with its standard input and output on the null device, launched;
// none (logged) when it could not start.
std::unique_ptr<foundation::Task> launch(const std::string& program, const std::vector<std::string>& arguments) {
    auto task = std::make_unique<foundation::Task>(program, arguments);
    task->setStandardInput(foundation::Task::Stream::Null);
    task->setStandardOutput(foundation::Task::Stream::Null);
    if (auto launched = task->launch(); !launched) {
        foundation::systemLog(foundation::format("cannot start %s: %s", program, launched.message()));
        return nullptr;
    }
    return task;
}

}  // namespace

int SystemCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
    const std::unique_ptr<foundation::Task> task = launch(program, arguments);
    if (!task) return -1;
    task->waitUntilExit();
    const std::optional<int> status = task->rawWaitStatus();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

bool SystemCommandRunner::start(const std::string& program, const std::vector<std::string>& arguments) {
    std::unique_ptr<foundation::Task> task = launch(program, arguments);
    if (!task) return false;
    // Reaped in the background; the task goes once its program has ended.
    std::thread([task = std::move(task)] { task->waitUntilExit(); }).detach();
    return true;
}

}  // namespace installer
