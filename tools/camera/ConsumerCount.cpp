/*
 * Counts the processes that hold a device node open by walking the numeric folders of a proc root
 * and comparing each fd link's target with the node's path, which must already be resolved for the
 * two to match.
 */
#include "ConsumerCount.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cameratool {

namespace fs = std::filesystem;

std::string canonicalNodePath(const std::string& node) {
    std::error_code ec;
    const fs::path real = fs::canonical(node, ec);
    // A node that cannot be resolved, such as one not present yet, keeps the path as given.
    return ec ? node : real.string();
}

std::uint32_t countNodeOpeners(const std::string& procRoot, const std::string& node, pid_t ownPid) {
    std::uint32_t count = 0;
    std::error_code ec;
    const std::string own = std::to_string(ownPid);
    for (const auto& process : fs::directory_iterator(procRoot, ec)) {
        const std::string name = process.path().filename().string();
        const bool isPid =
            !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!isPid || name == own) continue;
        // Processes of other users, and ones that end meanwhile, give errors
        // here: they are not counted.
        std::error_code fdError;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            const fs::path target = fs::read_symlink(fd.path(), linkError);
            if (!linkError && target == node) {
                ++count;
                // One match settles the process, so a program holding the node through three
                // descriptors adds 1, not 3.
                break;
            }
        }
    }
    return count;
}

}  // namespace cameratool
