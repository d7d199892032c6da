// InstallTool: the privileged tool's install and uninstall over the paths
// table (so a root prefix moves the whole of it into a test's folder).
// Everything it starts is an argument vector with "--" before the operands,
// with no input and its output on standard error or discarded: standard
// input and output are the channel. What it moves out of the way goes into
// one private folder per run (per user, for the items in the user's home,
// which are moved by a child running as that user).
// Thread rules: one thread (the tool's main).
#pragma once

#include <string>

#include "InstallRequest.h"

namespace installer {

// The payload could not be verified or extracted.
inline constexpr int kInstallErrPayloadExtract = 7732;

class InstallTool {
public:
    // payloadDigest: the payload's SHA-256 as 64 lower-case hex digits.
    InstallTool(InstallRequest request, InvokingUser user, std::string payloadDigest);

    // The whole command: the install sequence, or everything moved aside.
    int run();

    int install();
    void clearInstalledItems(bool full);
    // Moves one item ("~" stands for the user's home) into the run's aside
    // folder; the destination, or empty when there was nothing to move.
    std::string moveAsideToTmp(const std::string& original);

    // The run's aside folders (empty until something was moved).
    const std::string& asideFolder() const { return mAside; }
    const std::string& userAsideFolder() const { return mUserAside; }

private:
    enum class Route { ToStandardError, Discarded, ErrorsToStandardError };
    enum class As { Root, User };
    // The child's raw wait status; 127 x 256 when it could not start.
    int runProgram(const std::string& program, const std::vector<std::string>& arguments, Route route,
                   As as = As::Root, int inputFd = -1, std::string* output = nullptr);
    int copyRecursively(const std::string& from, const std::string& to, Route route);
    bool ensureAsideFolder();
    bool ensureUserAsideFolder();
    // A fresh name for leaf inside folder.
    static std::string freshName(const std::string& folder, const std::string& leaf);
    // A private verified copy of the payload, open at its start; -1 when it
    // cannot be read or its digest is not the built-in one.
    int verifiedPayload(const std::string& path, const std::string& workFolder);
    void removeOldFolders();
    void removeHelpApp();
    void writeHelpDesktopEntry();
    void tidyEmptyFolders();

    const InstallRequest mRequest;
    const InvokingUser mUser;
    const std::string mPayloadDigest;
    std::string mAside;
    std::string mUserAside;
};

// Paths the tool installs to, through the paths table (root prefix applied).
std::string installFolder();            // ".../share/Lumivo3"
std::string helpAppDesktopEntryPath();  // ".../share/applications/com.kestrom.LumivoHelp.desktop"

}  // namespace installer
