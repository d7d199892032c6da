// LaunchFile: the agent's user unit, rendered from its launch dictionary.
#include "LaunchFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "CameraUnit.h"
#include "foundation/Paths.h"
#include "foundation/SystemLog.h"
#include "foundation/UnitText.h"

namespace installer {
namespace {

// The one name behind PartOf, After, WantedBy and the wants folder. The dictionary is rendered to
// text, the text is compared with what is on disk, and the unit is written before the link that
// points at it.
constexpr char kSessionTarget[] = "graphical-session.target";

// Keeps the other mode bits, so 0775 becomes 0755. Links are skipped because chmod would follow
// them and change the target. It is best effort: a failure is not reported.
void clearGroupOtherWrite(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
    ::chmod(path.c_str(), info.st_mode & 07777 & ~mode_t(022));
}

// A path without a slash comes back whole, since rfind then gives npos.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// False means the file could not be opened; an empty file gives true and an empty text.
bool readText(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream all;
    all << in.rdbuf();
    *text = all.str();
    return true;
}

// A new file beside the old one, renamed over it: the service manager
// never reads half a unit.
bool writeUnitText(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    // O_EXCL accepts only a file created here, which is why a leftover from an interrupted run is
    // unlinked first.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool written = fd >= 0;
    // Saved at once, since later calls may overwrite errno; it matters only when the open failed.
    int err = errno;
    if (written) {
        size_t done = 0;
        while (written && done < text.size()) {
            // A write may take only part of the text, so each round continues from done.
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of zero bytes sets no errno, so EIO stands in; treating it as progress
                // would loop forever.
                err = n < 0 ? errno : EIO;
                written = false;
            } else {
                done += size_t(n);
            }
        }
        // Close can report a delayed write error; an earlier error is kept in preference to it.
        if (::close(fd) != 0 && written) {
            err = errno;
            written = false;
        }
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        err = errno;
        written = false;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        foundation::systemLog("failed to write xml plist data to " + path + ": " + std::strerror(err));
        return false;
    }
    return true;
}

}  // namespace

// ProcessType has no line in the rendered unit, and Label appears there only in the leading
// comment.
foundation::Value launchFileContents() {
    return foundation::Dictionary{
        {"Label", kLaunchLabel},
        {"Program", kInstalledAgentProgram},
        {"KeepAlive", true},
        {"RunAtLoad", true},
        {"LimitLoadToSessionType", "Aqua"},
        {"Nice", 0},
        {"ProcessType", "Interactive"},
    };
}

std::string renderLaunchUnit(const foundation::Value& contents) {
    const std::string* label = contents["Label"].getString();
    const std::string* program = contents["Program"].getString();
    const std::string* session = contents["LimitLoadToSessionType"].getString();
    // A missing session type counts as not graphical, so the unit is then wanted by
    // default.target.
    const bool graphical = session && *session == "Aqua";
    std::string text;
    text += "# " + std::string(label ? *label : "") + ": written by the installer's tool.\n";
    text += "[Unit]\n";
    text += "Description=Lumivo agent\n";
    if (graphical) {
        text += std::string("PartOf=") + kSessionTarget + "\n";
        text += std::string("After=") + kSessionTarget + "\n";
    }
    text += "\n[Service]\n";
    text += "Type=simple\n";
    text += "ExecStart=" + foundation::unitExecProgram(foundation::paths::resolve(program ? *program : "")) + "\n";
    if (contents["KeepAlive"].getBool().value_or(false)) {
        text += "Restart=always\n";
        text += "RestartSec=" + std::to_string(kLaunchRestartPauseSeconds) + "\n";
    }
    // Tests for presence, not for a nonzero value: the dictionary's 0 still gives "Nice=0".
    if (auto nice = contents["Nice"].getInteger()) text += "Nice=" + std::to_string(*nice) + "\n";
    if (contents["RunAtLoad"].getBool().value_or(false))
        text += std::string("\n[Install]\nWantedBy=") + (graphical ? kSessionTarget : "default.target") + "\n";
    return text;
}

std::string launchFilePath() {
    return foundation::paths::resolve("/Library/LaunchAgents") + "/" + kLaunchLabel + ".service";
}

std::string launchFileWantsLinkPath() {
    return foundation::paths::resolve("/Library/LaunchAgents") + "/" + kSessionTarget + ".wants/" + kLaunchLabel +
           ".service";
}

bool writeLaunchFile() {
    const std::string path = launchFilePath();
    const std::string link = launchFileWantsLinkPath();
    // Relative to the wants folder, so one step up reaches the unit whatever root prefix is set.
    const std::string wanted = std::string("../") + kLaunchLabel + ".service";
    const std::string text = renderLaunchUnit(launchFileContents());

    std::string existing;
    std::error_code error;
    // Compares the link's stored text, not the file it resolves to; an absolute link to the same
    // unit is replaced.
    const bool linked = std::filesystem::is_symlink(link, error) && std::filesystem::read_symlink(link, error) == wanted;
    if (linked && readText(path, &existing) && existing == text) return true;

    const std::string folder = folderOf(path);
    if (!std::filesystem::is_directory(folder, error)) {
        // create_directories also returns false when the folder already exists, so the second test
        // decides whether this is a failure.
        if (!std::filesystem::create_directories(folder, error) && !std::filesystem::is_directory(folder)) {
            foundation::systemLog("Couldn't create dir " + folder + ": " + error.message());
            return false;
        }
    } else {
        clearGroupOtherWrite(folder);
    }

    if (!writeUnitText(path, text)) return false;
    clearGroupOtherWrite(path);

    const std::string linkFolder = folderOf(link);
    // The error is not checked here: without the folder, the symlink below fails and reports it.
    std::filesystem::create_directories(linkFolder, error);
    ::unlink(link.c_str());
    // symlink never replaces an existing name, hence the unlink just before.
    if (::symlink(wanted.c_str(), link.c_str()) != 0) {
        foundation::systemLog("failed to write xml plist data to " + link + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// With the unit gone, writeLaunchFile cannot take its early return for an equal unit, so the file
// is really rewritten.
int updateLaunchFile() {
    ::unlink(launchFilePath().c_str());
    if (!writeLaunchFile()) {
        std::fputs("Error: Couldn't update launch file", stderr);
        std::fflush(stderr);
        return kInstallErrLaunchFile;
    }
    return 0;
}

std::string cameraUnitPath() {
    return foundation::paths::resolve("/Library/LaunchAgents") + "/" + cameratool::kCameraUnitName;
}

// Does not create the folder, so writeLaunchFile must have run first on a fresh system. Unlike the
// agent's unit, this one is rewritten on each call.
bool writeCameraUnit() {
    const std::string path = cameraUnitPath();
    if (!writeUnitText(path, cameratool::cameraUnitText(foundation::paths::resolve(kInstalledCameraProgram))))
        return false;
    clearGroupOtherWrite(path);
    return true;
}

// The link goes before the rmdir, which refuses a folder that still holds other entries.
void removeLaunchFile() {
    ::unlink(launchFilePath().c_str());
    ::unlink(cameraUnitPath().c_str());
    ::unlink(launchFileWantsLinkPath().c_str());
    // The wants folder was made for our link alone; an empty one goes too.
    ::rmdir(folderOf(launchFileWantsLinkPath()).c_str());
}

}  // namespace installer
