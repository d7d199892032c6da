// InstallTool: install and uninstall, step by step.
#include "InstallTool.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "LaunchFile.h"
#include "foundation/Paths.h"
#include "foundation/Plist.h"
#include "foundation/Task.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using foundation::paths::resolve;

// mkdtemp() needs its template to end in these six characters and replaces them with a unique
// name.
constexpr char kMkdtempSuffix[] = "XXXXXX";

// Older versions' items, moved aside by every run, in this order.
const char* const kOlderItems[] = {
    "/Library/InputManagers/Kestrom/Plugins/Lumivo.plugin",
    "~/Library/InputManagers/Kestrom/Plugins/Lumivo.plugin",
    "/Library/Components/Lumivo.component",
    "~/Library/Components/Lumivo.component",
    "/Library/QuickTime/Lumivo.component",
    "~/Library/QuickTime/Lumivo.component",
    "/Library/Application Support/Lumivo/LumivoScript.scpt",
    "/Applications/Lumivo/Lumivo Manager.app",
    "/Applications/Lumivo/Scripting/Lumivo Scripting Guide.rtf",
    "/Applications/Lumivo/Scripting/Sample Scripts/Start iChat Preview.scpt",
    "/Applications/Lumivo/Scripting/Sample Scripts/Set Raw Value.scpt",
    "/Applications/Lumivo/Scripting/Sample Scripts/Fade Out Color.scpt",
    "/Applications/Lumivo/Scripting/Sample Scripts/Mirror.scpt",
    "/Applications/Lumivo/Scripting/Sample_Scripts/Start iChat Preview.scpt",
    "/Applications/Lumivo/Scripting/Sample_Scripts/Set Raw Value.scpt",
    "/Applications/Lumivo/Scripting/Sample_Scripts/Fade Out Color.scpt",
    "/Applications/Lumivo/Scripting/Sample_Scripts/Mirror.scpt",
};

// lstat() looks at the entry itself, so a link whose target is gone still counts as existing.
// freshName() relies on this to avoid names already taken by such a link.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Folders and modes are set on what is there, never through a link.
void setPosixMode(const std::string& path, mode_t mode) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
    ::chmod(path.c_str(), mode);
}

void createDirectoryWithParents(const std::string& path) {
    std::error_code error;
    // The error is dropped here; a step that needs the folder fails in its turn.
    fs::create_directories(path, error);
}

// Each entry below folder (not through links) gets (add) or loses bits.
void changeTreeBits(const std::string& folder, mode_t bits, bool add) {
    std::error_code error;
    auto apply = [&](const std::string& path) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
        // The mask drops the file type and keeps the permission, set-id and sticky bits. Removing
        // 022 from 0775 gives 0755.
        const mode_t mode = info.st_mode & 07777;
        ::chmod(path.c_str(), add ? (mode | bits) : (mode & ~bits));
    };
    // symlink_status() does not follow a link, so a link in the folder's place is left alone, as
    // are links to folders met during the walk. The walk is best effort and stops at the first
    // error.
    if (!fs::is_directory(fs::symlink_status(folder, error))) return;
    apply(folder);
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        apply(it->path().string());
}

std::string withoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Needs a path without a trailing slash, or the result is empty; moveAsideToTmp() strips it first.
// Without any slash, rfind() gives npos, the addition wraps to 0 and the whole string is returned.
std::string lastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string tmpFolder() { return foundation::paths::rootPrefix() + "/tmp"; }

std::string makeTemporaryFolder(const std::string& pattern) {
    // mkdtemp() writes the chosen name back into its argument, so it gets a writable, terminated
    // copy. The folder it makes has mode 0700; an empty result means failure.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) return {};
    return name.data();
}

void log(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// The environment of every child: nothing of the caller's (TMPDIR, PATH,
// locale) reaches the programs root runs.
std::vector<std::string> childEnvironment(const std::string& home) {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "HOME=" + home};
}

std::string hex(const unsigned char* bytes, unsigned length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High half first, in lowercase: 0xa7 becomes "a7". The digest comparison is exact, so the
        // expected digest must be lowercase as well.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// The desktop entry's Exec value for one program path: quoted as desktop
// entries ask, then escaped once more as every string value is.
std::string desktopExec(const std::string& program) {
    std::string quoted = "\"";
    // First pass, the quoting of an argument: the four special characters take a backslash, and
    // "%" is doubled because a single one starts a field code.
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\"";
    std::string escaped;
    // Second pass, over the backslashes of the first: "$" became \$ and now becomes \\$, and a
    // backslash in the path ends up as four. Swapping the passes would give a different string.
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

}  // namespace

// Also used as a prefix to tell whether the installer runs from its installed copy. Callers add
// "/" for that, so that a neighbour such as "Lumivo3x" does not match.
std::string installFolder() { return resolve("/Library/Application Support/Lumivo3"); }

std::string helpAppDesktopEntryPath() {
    return foundation::paths::rootPrefix() + "/usr/local/share/applications/com.kestrom.LumivoHelp.desktop";
}

InstallTool::InstallTool(InstallRequest request, InvokingUser user, std::string payloadDigest)
    : mRequest(std::move(request)), mUser(std::move(user)), mPayloadDigest(std::move(payloadDigest)) {}

int InstallTool::run() {
    if (mRequest.command == InstallCommand::Install) return install();
    // Clearing comes before tidying, since only folders already emptied can be removed.
    // Uninstalling is best effort and reports 0 even when some item could not be moved.
    clearInstalledItems(true);
    tidyEmptyFolders();
    return 0;
}

// Runs one program to its end and returns the raw wait status, not the exit code: exit code 1
// comes back as 256, and a failed launch as 127 << 8, or 32512, the form a shell gives for a
// command it cannot find. Only 0 is success. The logs and the statuses install() passes on carry
// this raw number.
int InstallTool::runProgram(const std::string& program, const std::vector<std::string>& arguments, Route route,
                            As as, int inputFd, std::string* output) {
    foundation::Task task(program, arguments);
    if (inputFd >= 0)
        task.setStandardInputDescriptor(inputFd);
    else
        task.setStandardInput(foundation::Task::Stream::Null);
    // A caller that asks for the output gets it whatever the route says; the route then decides
    // only about standard error.
    if (output)
        task.setStandardOutput(foundation::Task::Stream::Pipe);
    else
        task.setStandardOutput(route == Route::ToStandardError ? foundation::Task::Stream::StandardError
                                                               : foundation::Task::Stream::Null);
    task.setStandardError(route == Route::Discarded ? foundation::Task::Stream::Null
                                                    : foundation::Task::Stream::Inherit);
    if (as == As::User) {
        task.setUser(mUser.uid, mUser.gid);
        task.setEnvironment(childEnvironment(mRequest.userDir));
    } else {
        task.setEnvironment(childEnvironment("/root"));
    }
    if (!task.launch()) return 127 << 8;
    // Read to the end before waiting: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both.
    std::string text = task.readToEnd();
    if (output) *output = std::move(text);
    task.waitUntilExit();
    return task.rawWaitStatus().value_or(127 << 8);
}

// cp -R puts the source inside a destination folder that exists, and otherwise creates the
// destination under that name. Callers use both forms, so where the destination is the new item's
// own name, an older item must be moved away first or the copy lands inside it.
int InstallTool::copyRecursively(const std::string& from, const std::string& to, Route route) {
    return runProgram("/bin/cp", {"-R", "--", from, to}, route);
}

std::string InstallTool::freshName(const std::string& folder, const std::string& leaf) {
    // Items from different folders can share a name: "Lumivo.component" from Components and from
    // QuickTime become "Lumivo.component.1" and "Lumivo.component.2" in the same aside folder, so
    // neither replaces the other.
    for (unsigned n = 1;; ++n) {
        std::string candidate = folder + "/" + leaf + "." + std::to_string(n);
        if (!exists(candidate)) return candidate;
    }
}

bool InstallTool::ensureAsideFolder() {
    // Made on first use and then shared by the whole run, so a run that moves nothing leaves no
    // folder behind. After a failure the name stays empty and the next item tries again.
    if (!mAside.empty()) return true;
    createDirectoryWithParents(tmpFolder());
    mAside = makeTemporaryFolder(tmpFolder() + "/lumivo-aside." + kMkdtempSuffix);
    return !mAside.empty();
}

// The user's own aside folder is made by the user (mktemp as that user), so
// root never writes into a place the user chose or can swap.
bool InstallTool::ensureUserAsideFolder() {
    if (!mUserAside.empty()) return true;
    std::string made;
    const std::string pattern = tmpFolder() + "/lumivo-aside-" + mUser.name + ".XXXXXXXX";
    if (runProgram("/bin/mktemp", {"-d", "--", pattern}, Route::Discarded, As::User, -1, &made) != 0) return false;
    while (!made.empty() && made.back() == '\n') made.pop_back();
    // The path was printed by a program running as the user, so it is checked before use: it must
    // lie under the expected prefix, hold no further newline, and be a real folder, not a link,
    // owned by that user. mUserAside is set only after all of this holds.
    struct stat info {};
    if (!made.starts_with(tmpFolder() + "/lumivo-aside-") || made.find('\n') != std::string::npos ||
        ::lstat(made.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != mUser.uid)
        return false;
    mUserAside = made;
    return true;
}

// Moves one item out of the way instead of deleting it. An empty result means that there was
// nothing to move or that no aside folder could be had; in the second case the item stays where it
// is.
std::string InstallTool::moveAsideToTmp(const std::string& original) {
    // Decided from the original spelling, because resolve() replaces the "~".
    const bool perUser = original.starts_with("~");
    // "~" stands for the user's home: the tool's HOME is set to it and the
    // XDG variables are cleared before any request is served.
    std::string path = withoutTrailingSlash(resolve(original));
    if (path.empty() || path == "/" || !exists(path)) return {};
    const std::string leaf = lastComponent(path);
    if (perUser) {
        if (!ensureUserAsideFolder()) return {};
        const std::string destination = freshName(mUserAside, leaf);
        // With -T the destination is the final name and never a folder to move into. Running as
        // the user means the move can do no more than that user's own permissions allow.
        runProgram("/bin/mv", {"-f", "-T", "--", path, destination}, Route::Discarded, As::User);
        return destination;
    }
    if (!ensureAsideFolder()) return {};
    const std::string destination = freshName(mAside, leaf);
    runProgram("/bin/mv", {"-f", "-T", "--", path, destination}, Route::Discarded);
    return destination;
}

int InstallTool::verifiedPayload(const std::string& path, const std::string& workFolder) {
    // Non-blocking open: a FIFO in the payload's place must not hang root.
    const int source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (source < 0) {
        log("KestromInstaller: cannot open " + path + ": " + std::strerror(errno) + "\n");
        return -1;
    }
    struct stat info {};
    // fstat() asks about the descriptor already open, so the answer holds for the file that will
    // be read even if the name is pointed elsewhere meanwhile.
    if (::fstat(source, &info) != 0 || !S_ISREG(info.st_mode)) {
        log("KestromInstaller: " + path + " is not a file\n");
        ::close(source);
        return -1;
    }
    ::fcntl(source, F_SETFL, ::fcntl(source, F_GETFL) & ~O_NONBLOCK);
    // The bytes are checked as they are copied into a file only root can
    // reach, and tar reads that copy: the bundle's owner cannot change them
    // between the check and the extraction.
    int copy = ::open(workFolder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Not every file system supports O_TMPFILE. The fallback makes a named file and unlinks it at
    // once, so either way the copy has no name and disappears when its last descriptor closes.
    if (copy < 0) {
        std::string name = workFolder + "/.payload.XXXXXX";
        copy = ::mkostemp(name.data(), O_CLOEXEC);
        if (copy >= 0) ::unlink(name.c_str());
    }
    if (copy < 0) {
        log("KestromInstaller: cannot make a private copy of the payload: " + std::string(std::strerror(errno)) + "\n");
        ::close(source);
        return -1;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    // Ends with ok still true only at end of file, where read() returns 0. An interrupted read is
    // repeated; any other failure clears ok.
    while (ok) {
        const ssize_t n = ::read(source, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // The digest and the copy are fed from the same buffer, so the sum describes exactly the
        // bytes tar will be given.
        ok = EVP_DigestUpdate(digest.get(), buffer.data(), size_t(n)) == 1;
        // write() may take less than it is offered: of 65536 bytes it may accept 40000, and the
        // next turn then sends the remaining 25536 from offset 40000.
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = ::write(copy, buffer.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else done += w;
        }
    }
    ::close(source);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(digest.get(), sum, &length) == 1;
    if (!ok) {
        log("KestromInstaller: cannot read " + path + "\n");
        ::close(copy);
        return -1;
    }
    // Compared only once the whole file has been read and copied. On a mismatch the copy is closed
    // and nothing has been extracted.
    if (hex(sum, length) != mPayloadDigest) {
        log("KestromInstaller: " + path + " is not the payload this installer was built with\n");
        ::close(copy);
        return -1;
    }
    ::lseek(copy, 0, SEEK_SET);
    // Writing left the file offset at the end, and tar shares that offset through the descriptor
    // it inherits; without the rewind it would find no data. The caller owns the descriptor and
    // closes it.
    return copy;
}

// The payload is checked and unpacked before anything installed is touched, so a bad payload
// leaves the earlier installation in place. Only then are old items cleared and new ones copied. A
// failure after that point returns at once, without putting back what was moved aside.
int InstallTool::install() {
    const std::string& s = mRequest.sourceFolder;
    createDirectoryWithParents(tmpFolder());

    // The work folder: new and owner-only, its name never guessed.
    std::string work = makeTemporaryFolder(tmpFolder() + "/install." + kMkdtempSuffix);
    // Stays -1 unless tar really runs, so a missing work folder, a refused payload and a failing
    // tar all end in the same return below.
    int tarStatus = -1;
    if (work.empty()) {
        log("KestromInstaller: cannot create a work folder in " + tmpFolder() + ": " + std::strerror(errno) + "\n");
    } else {
        const int payload = verifiedPayload(s + "contents.kinstall", work);
        if (payload >= 0) {
            // Run as root, tar would give files the owners recorded in the archive;
            // --no-same-owner leaves them to root. "-f -" reads standard input, which is the
            // checked copy.
            tarStatus = runProgram("/usr/bin/tar", {"--no-same-owner", "-x", "-f", "-", "-C", work, "--"},
                                   Route::ToStandardError, As::Root, payload);
            ::close(payload);
            if (tarStatus != 0) log("KestromInstaller: tar returns " + std::to_string(tarStatus) + "\n");
        }
    }
    if (tarStatus != 0) return kInstallErrPayloadExtract;
    const std::string t = work + "/";

    // False spares the installer's own installed copy when the run comes from it, since its files
    // are still needed below.
    clearInstalledItems(false);

    // The installer's icon into the agent's updater framework, where the
    // agent carries one.
    runProgram("/bin/cp",
               {"-P", "--", s + "../Frameworks/FrameworkFramework.framework/Versions/A/Resources/icon.icns",
                t + "Lumivo.app/Contents/Frameworks/PondrelGlimra.framework/Versions/A/Resources"},
               Route::Discarded);

    const std::string support = resolve("/Library/Application Support");
    const std::string folder = installFolder();
    createDirectoryWithParents(support);
    // Set explicitly because the mode of a newly made folder depends on the umask.
    setPosixMode(support, 0755);
    createDirectoryWithParents(folder);
    setPosixMode(folder, 0755);

    // Usually clearInstalledItems() has already taken this. If something is still there, cp -R
    // would merge the new files into it and leave stale ones among them.
    moveAsideToTmp("/Library/Application Support/Lumivo3/Lumivo.app");
    if (int status = copyRecursively(t + "Lumivo.app", folder, Route::Discarded)) {
        log("KestromInstaller: cp 6.1 returns " + std::to_string(status) + "\n");
        return status;
    }

    // Run from its own installed copy, the installer leaves that copy alone.
    if (!s.starts_with(folder + "/")) {
        // The bundle may have any name on its disk; the installed copy always gets this one. That
        // works because the destination does not exist when cp runs, hence the move before it.
        const std::string copy = folder + "/Install Lumivo.app";
        moveAsideToTmp("/Library/Application Support/Lumivo3/Install Lumivo.app");
        if (int status = copyRecursively(mRequest.bundle, copy, Route::Discarded)) {
            log("KestromInstaller: cp 6 returns " + std::to_string(status) + " /bin/cp -R \"" + mRequest.bundle +
                "\" \"" + copy + "\"\n");
            return status;
        }
    }

    // Items this build's payload does not carry (the legacy capture
    // component, the older plug-in folder's build) are left out quietly.
    const std::string components = resolve("/Library/Components");
    createDirectoryWithParents(components);
    setPosixMode(components, 0755);
    // An optional item: a failed copy is logged and the install goes on, unlike the agent and the
    // main plug-in.
    if (exists(t + "Lumivo3.component")) {
        if (int status = copyRecursively(t + "Lumivo3.component", components, Route::ErrorsToStandardError))
            log("KestromInstaller: cp 9 returns " + std::to_string(status) + "\n");
        setPosixMode(components + "/Lumivo3.component", 0755);
    }

    for (const char* original :
         {"/Library/Tundra", "/Library/Tundra/Plug-Ins", "/Library/Tundra/Plug-Ins/DAL", "/Library/CoreMediaIO",
          "/Library/CoreMediaIO/Plug-Ins", "/Library/CoreMediaIO/Plug-Ins/DAL", "/Library/CoreMediaIO/Plug-Ins/FCP-DAL"}) {
        // The list names parents before children so that each level gets its mode. Creating only
        // the deepest folder would make the others too, but leave their modes to the umask.
        createDirectoryWithParents(resolve(original));
        setPosixMode(resolve(original), 0755);
    }
    const std::string olderDal = resolve("/Library/Tundra/Plug-Ins/DAL");
    const std::string dal = resolve("/Library/CoreMediaIO/Plug-Ins/DAL");
    const std::string fcpDal = resolve("/Library/CoreMediaIO/Plug-Ins/FCP-DAL");
    if (exists(t + "Lumivo3.plugin")) {
        if (int status = copyRecursively(t + "Lumivo3.plugin", olderDal, Route::Discarded))
            log("KestromInstaller: cp 10 returns " + std::to_string(status) + "\n");
    }
    // The plug-in hosts load: without it nothing shows the camera, so its
    // failed copy fails the install.
    if (int status = copyRecursively(t + "Lumivo.plugin", dal, Route::ErrorsToStandardError)) {
        log("KestromInstaller: cp 11 returns " + std::to_string(status) + "\n");
        return status;
    }
    if (int status = copyRecursively(t + "Lumivo.plugin", fcpDal, Route::Discarded))
        log("KestromInstaller: cp 11 returns " + std::to_string(status) + "\n");
    // setPosixMode() ignores paths that do not exist, so this needs no test for an item the
    // payload did not carry.
    setPosixMode(olderDal + "/Lumivo3.plugin", 0755);
    setPosixMode(dal + "/Lumivo.plugin", 0755);
    setPosixMode(fcpDal + "/Lumivo.plugin", 0755);

    if (exists(t + "LumivoHelp.app")) {
        const std::string applications = resolve("/Applications");
        createDirectoryWithParents(applications);
        setPosixMode(applications, 0755);
        // The help app is installed under another name than it has in the payload, so this name
        // must be free, or the copy would end up inside the old app.
        moveAsideToTmp("/Applications/Lumivo.app");
        if (int status = copyRecursively(t + "LumivoHelp.app", resolve("/Applications/Lumivo.app"), Route::Discarded)) {
            log("KestromInstaller: cp 15 returns " + std::to_string(status) + "\n");
            return status;
        }
        // Comes after the copy because it reads the executable's name from the installed app.
        writeHelpDesktopEntry();
    }

    moveAsideToTmp("/Applications/LumivoViewer.app");
    // Without its unit the agent never starts: a failed update fails the install.
    if (int status = updateLaunchFile()) return status;
    // The V4L2 camera is the user's to start; without its unit the rest works.
    if (exists(resolve(kInstalledCameraProgram)) && !writeCameraUnit())
        log("KestromInstaller: cannot write " + cameraUnitPath() + "\n");
    // Failures of optional parts have been logged by now but still count as success.
    return 0;
}

// Shared by both commands: an uninstall passes true, an install passes false and copies new items
// afterwards. It returns nothing, so neither command learns of an item that stayed behind.
void InstallTool::clearInstalledItems(bool full) {
    const std::string kestrom = resolve("/Library/InputManagers/Kestrom");
    const std::string inputManagers = resolve("/Library/InputManagers");
    // Owner write is added before items leave this tree, and the call near the end takes write
    // from group and others. A folder with mode 0575 becomes 0775 and finally 0755.
    changeTreeBits(kestrom, S_IWUSR, true);
    if (exists(inputManagers)) setPosixMode(inputManagers, 0755);

    removeLaunchFile();
    // The moves come before removeOldFolders(), which can remove only folders that are empty by
    // then.
    for (const char* item : kOlderItems) moveAsideToTmp(item);
    removeOldFolders();
    removeHelpApp();

    // An install started from the installed copy moves only the agent, because taking the whole
    // folder would carry off the bundle being installed from. An uninstall takes the whole folder
    // wherever it was started.
    if (!full && mRequest.sourceFolder.starts_with(installFolder() + "/"))
        moveAsideToTmp("/Library/Application Support/Lumivo3/Lumivo.app");
    else
        moveAsideToTmp("/Library/Application Support/Lumivo3");

    for (const char* item : {"/Library/Components/Lumivo3.component", "/Library/Tundra/Plug-Ins/DAL/Lumivo3.plugin",
                             "/Library/CoreMediaIO/Plug-Ins/DAL/Lumivo.plugin",
                             "/Library/CoreMediaIO/Plug-Ins/FCP-DAL/Lumivo.plugin"})
        moveAsideToTmp(item);

    changeTreeBits(kestrom, 022, false);
    if (exists(inputManagers)) setPosixMode(inputManagers, 0755);
}

// The older version's folders lose their hidden files (and "Icon" files)
// and then go when they are empty.
void InstallTool::removeOldFolders() {
    struct OldFolder {
        const char* original;
        bool icons;
    };
    // Inner folders stand before the ones that hold them: "Scripting" can go only after both
    // sample folders have gone.
    const OldFolder folders[] = {
        {"/Applications/Lumivo/Scripting/Sample Scripts", false},
        {"/Applications/Lumivo/Scripting/Sample_Scripts", false},
        {"/Applications/Lumivo/Scripting", false},
        {"/Applications/Lumivo", true},
        {"/Library/Application Support/Lumivo", false},
    };
    for (const OldFolder& old : folders) {
        const std::string folder = resolve(old.original);
        std::error_code error;
        if (!fs::is_directory(fs::symlink_status(folder, error))) continue;
        for (const char* prefix : {".", "Icon"}) {
            if (std::string_view(prefix) == "Icon" && !old.icons) continue;
            // These two arguments are always there, so a size above 2 below means at least one
            // name matched. The iterator does not report "." and "..", so the "." prefix finds
            // only real hidden entries.
            std::vector<std::string> arguments = {"-f", "--"};
            for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (name.starts_with(prefix)) arguments.push_back(it->path().string());
            }
            // Without -r, rm leaves folders alone, so a hidden folder stays and keeps its parent
            // from being removed.
            if (arguments.size() > 2) runProgram("/bin/rm", arguments, Route::Discarded);
        }
        // rmdir refuses a folder that still holds something, and that refusal is what keeps a
        // user's own files; the status is therefore ignored.
        runProgram("/bin/rmdir", {"--", folder}, Route::Discarded);
    }
}

// The menu entry goes first, even when the app is already missing, so that no entry is left
// pointing at nothing.
void InstallTool::removeHelpApp() {
    const std::string app = resolve("/Applications/Lumivo.app");
    ::unlink(helpAppDesktopEntryPath().c_str());
    if (!exists(app)) return;
    if (ensureAsideFolder()) {
        // The app's Contents folder goes into a fresh holder, "Lumivotemp.1" the first time. The
        // holder has to exist before mv runs, because -t names a folder to move into.
        const std::string holder = freshName(mAside, "Lumivotemp");
        if (::mkdir(holder.c_str(), 0700) == 0)
            runProgram("/bin/mv", {"-f", "-t", holder, "--", app + "/Contents"}, Route::Discarded);
    }
    runProgram("/bin/rm", {"-rf", "--", app}, Route::Discarded);
}

void InstallTool::writeHelpDesktopEntry() {
    const std::string app = resolve("/Applications/Lumivo.app");
    auto info = foundation::plist::readFile(app + "/Contents/Info.plist");
    const std::string* executable = info ? (*info)["CFBundleExecutable"].getString() : nullptr;
    // The name comes from the app's property list and ends up in a path and in a line of text: a
    // slash could lead out of Contents/MacOS, and a newline would start a new line in the entry. A
    // refusal costs only the menu entry, not the install.
    if (!executable || executable->empty() || executable->find('/') != std::string::npos ||
        executable->find('\n') != std::string::npos) {
        log("KestromInstaller: the help app names no executable; no menu entry\n");
        return;
    }
    const std::string path = helpAppDesktopEntryPath();
    createDirectoryWithParents(path.substr(0, path.rfind('/')));
    std::ofstream out(path, std::ios::trunc);
    out << "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lumivo\n"
           "Comment=Choose the Lumivo camera in your applications\n"
           "Exec=" << desktopExec(app + "/Contents/MacOS/" + *executable) << "\n"
           "Categories=AudioVideo;Video;\n"
           "Terminal=false\n";
    // Buffered text may reach the disk only at close, so the stream is tested afterwards; a full
    // disk might not show before.
    out.close();
    if (!out) log("KestromInstaller: cannot write " + path + "\n");
    setPosixMode(path, 0644);
}

// After an uninstall, the folders only we made and that are now empty go,
// deepest first; a folder with anything else in it stays.
void InstallTool::tidyEmptyFolders() {
    // rmdir() makes the emptiness test itself, so no separate check can go stale before the
    // removal. The CoreMediaIO folder stands last, after everything inside it has been tried.
    for (const char* original :
         {"/Library/Tundra/Plug-Ins/DAL", "/Library/Tundra/Plug-Ins", "/Library/Tundra",
          "/Library/CoreMediaIO/Plug-Ins/DAL", "/Library/CoreMediaIO/Plug-Ins/FCP-DAL", "/Library/CoreMediaIO/Plug-Ins",
          "/Library/Components", "/Applications", "/Library/CoreMediaIO"})
        ::rmdir(resolve(original).c_str());
    const std::string units = resolve("/Library/LaunchAgents");
    // The parent, found by cutting the last component off the path, is tried only when the units
    // folder itself went; otherwise it cannot be empty.
    if (::rmdir(units.c_str()) == 0) ::rmdir(units.substr(0, units.rfind('/')).c_str());
}

}  // namespace installer
