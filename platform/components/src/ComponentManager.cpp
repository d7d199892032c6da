// The component manager: folder scan with its safety checks, and loading.
#include "components/ComponentManager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "foundation/Paths.h"
#include "foundation/Plist.h"
#include "foundation/SystemLog.h"

namespace components {
namespace {

using foundation::Error;

// Scans component folders for bundles, keeps a description of each acceptable one, and loads a
// bundle's code on request. Scanning and opening share the same guarded steps: each folder and
// file is opened relative to the descriptor of the folder above it, and its type, owner and write
// permissions are read from that open descriptor. The constructor fills the list that find() and
// count() search. open() trusts nothing from the scan but names: it walks the folders again, loads
// the executable through its checked descriptor, then validates the interface table before asking
// for an instance. The resulting Loaded object owns everything the instance needs.
constexpr std::string_view kSuffix = ".component";
// An Info.plist larger than this is not a component's description.
constexpr std::size_t kMaxInfoBytes = 1 << 20;
// Holds 255 bytes of name and the closing NUL.
constexpr std::size_t kInputNameCapacity = 256;

// A file descriptor, closed when it goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : mFd(fd) {}
    // The source is left at -1, so exactly one object closes the descriptor. Declaring the moves
    // also removes the copies, which would close it twice.
    Fd(Fd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor and then keep nothing.
        if (this != &other) {
            reset();
            mFd = std::exchange(other.mFd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return mFd; }
    // Gives up ownership: the caller must close the number from now on. open() uses this to pass
    // the executable's descriptor to Loaded.
    int release() { return std::exchange(mFd, -1); }
    explicit operator bool() const { return mFd >= 0; }

private:
    void reset() {
        if (mFd >= 0) ::close(std::exchange(mFd, -1));
    }
    int mFd = -1;
};

// Code is loaded from here: root or we must own it, and nobody else may
// change it.
std::string ownershipProblem(const struct stat& info) {
    // The effective uid counts, as it decides what this process may do. Mode 0755 passes the two
    // tests below, 0775 fails for its group, and 0777 is reported as writable by anyone because
    // that bit is tested first. An empty text means no problem.
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return "it belongs to uid " + std::to_string(info.st_uid) + ", neither root nor us";
    if (info.st_mode & S_IWOTH) return "anyone may write it";
    if (info.st_mode & S_IWGRP) return "its group may write it";
    return {};
}

// Folder is enforced by the open itself through O_DIRECTORY; File is enforced afterwards, from the
// mode that fstat reports.
enum class Kind { Folder, File };

// Opens name inside the folder at, never through a link, and checks what it
// is and who may change it. Errors call it shown. *missing is set when
// nothing is there.
foundation::Result<Fd> openChecked(int at, const std::string& name, const std::string& shown, Kind kind,
                                   bool* missing = nullptr) {
    // O_NOFOLLOW looks at the last part of a path only, so callers go down a bundle one name at a
    // time. O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file
    // test below then refuses it.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (kind == Kind::Folder ? O_DIRECTORY : O_NONBLOCK);
    Fd fd(::openat(at, name.c_str(), flags));
    if (!fd) {
        // Saved at once, since the fstatat below may overwrite errno before the message is built.
        const int error = errno;
        if (missing) *missing = error == ENOENT;
        // With O_DIRECTORY a link can fail as ENOTDIR, just as a plain file does, so the entry
        // itself is examined to tell the two apart. This only improves the message; the open has
        // already failed.
        if (error == ELOOP || (kind == Kind::Folder && error == ENOTDIR)) {
            struct stat info {};
            if (::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
                return Error{shown + " is a symbolic link"};
        }
        return Error{"cannot open " + shown + ": " + std::strerror(error)};
    }
    struct stat info {};
    // Examines the open descriptor, not the name, so the answers hold for the object the caller
    // receives even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) return Error{"cannot examine " + shown + ": " + std::strerror(errno)};
    if (kind == Kind::File && !S_ISREG(info.st_mode)) return Error{shown + " is not a regular file"};
    if (const std::string problem = ownershipProblem(info); !problem.empty()) return Error{shown + ": " + problem};
    return fd;
}

foundation::Result<std::string> readAll(int fd, const std::string& name) {
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{"cannot read " + name + ": " + std::strerror(errno)};
        if (n == 0) return bytes;
        bytes.append(buffer, std::size_t(n));
        // Tested after each block, so memory stays within the limit plus one 8192-byte buffer
        // whatever size the file claims or grows to. Exactly 1048576 bytes still pass.
        if (bytes.size() > kMaxInfoBytes) return Error{name + " is larger than " + std::to_string(kMaxInfoBytes) + " bytes"};
    }
}

// Accepts ASCII letters, digits and underscore, with no digit in front: "_make2" passes, "2make"
// does not. The ranges are spelled out so that the locale has no say.
bool isCName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!alpha(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// A file name of Contents/MacOS: no folder separators, not "." or "..".
bool isPlainFileName(std::string_view name) {
    // A NUL must be refused because c_str() would end there, and the name opened would be shorter
    // than the name checked.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

foundation::Result<FourCharCode> codeFrom(const foundation::Dictionary& info, std::string_view key) {
    const auto it = info.find(key);
    const std::string* text = it == info.end() ? nullptr : it->second.getString();
    if (!text) return Error{"Info.plist has no \"" + std::string(key) + "\" text"};
    // Printable characters are at least 0x20, so no component can carry a code of 0. That keeps 0
    // free to mean "any value" in matches().
    if (text->size() != 4 || !std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
        return Error{"\"" + std::string(key) + "\" is not four printable characters"};
    // The first character lands in the highest byte: "vdig" becomes 0x76646967. The casts through
    // uint8_t keep a signed char from spreading its sign bit.
    return FourCharCode(std::uint8_t((*text)[0])) << 24 | FourCharCode(std::uint8_t((*text)[1])) << 16 |
           FourCharCode(std::uint8_t((*text)[2])) << 8 | FourCharCode(std::uint8_t((*text)[3]));
}

// The folders from the bundle down to its executable, each opened and
// checked in turn; answers the executable, open for reading.
foundation::Result<Fd> openExecutable(int bundle, const std::string& executable) {
    // The descriptors of the folders in between close on return; the executable's own descriptor
    // stays valid without them.
    auto contents = openChecked(bundle, "Contents", "Contents", Kind::Folder);
    if (!contents) return Error{contents.message()};
    auto macos = openChecked(contents->get(), "MacOS", "Contents/MacOS", Kind::Folder);
    if (!macos) return Error{macos.message()};
    return openChecked(macos->get(), executable, "Contents/MacOS/" + executable, Kind::File);
}

// Any failed step refuses the whole bundle with an Error, so a Component that comes back is
// complete. The folder is reached through its descriptor; folderPath only builds the paths stored
// in the result.
foundation::Result<Component> readBundle(int folder, const std::string& folderPath, const std::string& name) {
    Component component;
    component.bundlePath = folderPath + "/" + name;
    auto bundle = openChecked(folder, name, name, Kind::Folder);
    if (!bundle) return Error{bundle.message()};
    auto contents = openChecked(bundle->get(), "Contents", "Contents", Kind::Folder);
    if (!contents) return Error{contents.message()};
    auto infoFile = openChecked(contents->get(), "Info.plist", "Contents/Info.plist", Kind::File);
    if (!infoFile) return Error{infoFile.message()};
    auto bytes = readAll(infoFile->get(), "Contents/Info.plist");
    if (!bytes) return Error{bytes.message()};
    auto value = foundation::plist::decode(std::string_view(*bytes));
    if (!value) return Error{"Contents/Info.plist is malformed: " + value.message()};
    const foundation::Dictionary* info = value->getDictionary();
    if (!info) return Error{"Contents/Info.plist is not a dictionary"};

    auto type = codeFrom(*info, "ComponentType");
    if (!type) return Error{type.message()};
    auto subtype = codeFrom(*info, "ComponentSubtype");
    if (!subtype) return Error{subtype.message()};
    auto manufacturer = codeFrom(*info, "ComponentManufacturer");
    if (!manufacturer) return Error{manufacturer.message()};
    component.description = {*type, *subtype, *manufacturer};

    // The one optional key: absent leaves the name empty, but a value that is not a text refuses
    // the bundle.
    if (const auto it = info->find("ComponentName"); it != info->end()) {
        const std::string* text = it->second.getString();
        if (!text) return Error{"\"ComponentName\" is not a text"};
        component.name = *text;
    }
    const auto factory = info->find("ComponentFactory");
    const std::string* factoryName = factory == info->end() ? nullptr : factory->second.getString();
    if (!factoryName || !isCName(*factoryName)) return Error{"\"ComponentFactory\" is not a C function name"};
    component.factory = *factoryName;
    const auto executable = info->find("CFBundleExecutable");
    const std::string* executableName = executable == info->end() ? nullptr : executable->second.getString();
    if (!executableName || !isPlainFileName(*executableName))
        return Error{"\"CFBundleExecutable\" is not a file name in Contents/MacOS"};

    // Opened only for the checks, and closed again on return. A bundle whose executable is absent
    // or fails them is therefore never listed.
    auto file = openExecutable(bundle->get(), *executableName);
    if (!file) return Error{file.message()};
    component.executablePath = component.bundlePath + "/Contents/MacOS/" + *executableName;
    return component;
}

// "/a/b.component" gives "/a", "/b.component" gives "/", and a bare "b.component" gives ".", which
// openat resolves against the working directory.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the object behind a dlopen handle was mapped from the file
// `file` describes (device and inode of its first mapping).
bool isLoadedFrom(void* handle, const struct stat& file) {
    link_map* map = nullptr;
    // l_addr is the object's load base, which is matched below against the start address of a
    // mapping.
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0, offset = 0, inode = 0;
        unsigned int major = 0, minor = 0;
        char perms[8] = {};
        // A line such as "7f12a4000000-7f12a4002000 r--p 00000000 08:01 131090 /x.so" fills all
        // seven fields: device numbers are hexadecimal, the inode decimal. The path is not read,
        // as a name does not prove which file was mapped.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &start, &end, perms, &offset, &major, &minor,
                        &inode) != 7)
            continue;
        if (start != map->l_addr) continue;
        // The inode alone is not enough, since it is unique only within one device.
        return inode == file.st_ino && major == ::major(file.st_dev) && minor == ::minor(file.st_dev);
    }
    return false;
}

// The pattern {vdig, 0, 0} matches every video digitizer, and an all-zero pattern matches every
// component.
bool matches(const ComponentDescription& pattern, const ComponentDescription& description) {
    return (pattern.type == 0 || pattern.type == description.type) &&
           (pattern.subtype == 0 || pattern.subtype == description.subtype) &&
           (pattern.manufacturer == 0 || pattern.manufacturer == description.manufacturer);
}

}  // namespace

// open() fills this step by step, and an early return there destroys it half filled. Each field
// therefore starts at a value the destructor skips.
struct ComponentInstance::Loaded {
    void* library = nullptr;  // dlopen handle
    int fd = -1;              // the executable, whose fd path names the library
    const ComponentInterface* table = nullptr;
    ComponentInstanceRef instance = nullptr;

    ~Loaded() {
        // The order matters: Close is code inside the library, so it must run before dlclose, and
        // the descriptor goes last so that its number is not reused while the library is still
        // loaded under that path. A non-null instance implies that table is set.
        if (instance && table->Close) table->Close(instance);
        if (library) ::dlclose(library);
        if (fd >= 0) ::close(fd);
    }
};

ComponentInstance::ComponentInstance(std::unique_ptr<Loaded> loaded) : mLoaded(std::move(loaded)) {}
// The moves and the destructor are defined here because the header only declares Loaded, and
// unique_ptr needs the complete type to delete it. Assigning over an open instance closes the one
// held before.
ComponentInstance::ComponentInstance(ComponentInstance&&) noexcept = default;
ComponentInstance& ComponentInstance::operator=(ComponentInstance&&) noexcept = default;
ComponentInstance::~ComponentInstance() = default;

// Calling it again does nothing, and inputName() answers an Error afterwards.
void ComponentInstance::close() { mLoaded.reset(); }

foundation::Result<std::string> ComponentInstance::inputName(int input) const {
    if (!mLoaded) return Error{"the instance is closed"};
    char buffer[kInputNameCapacity] = {};
    const ComponentStatus status = mLoaded->table->GetInputName(mLoaded->instance, input, buffer, sizeof buffer);
    // The status is shown as its four characters; the cast reinterprets a negative value as its
    // bit pattern, which fourCharText can take apart.
    if (status != 0) return Error{"the component has no name for input " + std::to_string(input) + " (status " +
                                  fourCharText(FourCharCode(status)) + ")"};
    buffer[sizeof buffer - 1] = '\0';  // a component that filled it to the end
    return std::string(buffer, ::strnlen(buffer, sizeof buffer));
}

std::vector<std::string> ComponentManager::defaultFolders() {
    return {foundation::paths::resolve("~/Library/Components"), foundation::paths::resolve("/Library/Components")};
}

// mLog is set before the body runs, which the scan relies on to report refused bundles. Folders
// are appended in the order given, and find() keeps that order.
ComponentManager::ComponentManager(std::vector<std::string> folders, Log log) : mLog(std::move(log)) {
    for (const std::string& folder : folders) scanFolder(folder);
}

void ComponentManager::log(const std::string& text) const {
    if (mLog)
        mLog(text);
    else
        foundation::systemLog(text);
}

void ComponentManager::scanFolder(const std::string& folder) {
    bool missing = false;
    auto fd = openChecked(AT_FDCWD, folder, folder, Kind::Folder, &missing);
    if (!fd) {
        // A folder that does not exist is normal and stays silent; any other failure is logged.
        if (!missing) log("component folder skipped: " + fd.message());
        return;
    }
    // fdopendir takes the descriptor it is given; hand it a copy.
    const int listFd = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0);
    // closedir closes the copy, while fd stays open for readBundle, which opens the bundles
    // relative to it.
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        log("component folder skipped: cannot list " + folder + ": " + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;
        // The length test asks for at least one character before the suffix: "a.component" is the
        // shortest form that passes.
        if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir promises no order. Sorting by bytes makes the result repeatable, with "Z.component"
    // ahead of "a.component".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Each bundle stands alone: a refused one is logged and the scan goes on.
        auto component = readBundle(fd->get(), folder, name);
        if (component)
            mComponents.push_back(std::move(component).value());
        else
            log("component " + folder + "/" + name + " skipped: " + component.message());
    }
}

std::vector<Component> ComponentManager::find(const ComponentDescription& pattern) const {
    std::vector<Component> found;
    for (const Component& component : mComponents)
        if (matches(pattern, component.description)) found.push_back(component);
    return found;
}

std::size_t ComponentManager::count(const ComponentDescription& pattern) const {
    return std::size_t(std::count_if(mComponents.begin(), mComponents.end(),
                                     [&](const Component& c) { return matches(pattern, c.description); }));
}

foundation::Result<ComponentInstance> ComponentManager::open(const Component& component) const {
    const auto fail = [&](const std::string& why) { return Error{"component " + component.bundlePath + ": " + why}; };
    // The checks again, now that the code is about to run: the files may
    // have changed since the scan.
    const std::string folder = parentOf(component.bundlePath);
    auto folderFd = openChecked(AT_FDCWD, folder, folder, Kind::Folder);
    if (!folderFd) return fail(folderFd.message());
    const std::string bundleName = baseOf(component.bundlePath);
    auto bundle = openChecked(folderFd->get(), bundleName, bundleName, Kind::Folder);
    if (!bundle) return fail(bundle.message());
    // Only the last part of executablePath is used; the way there is always the bundle's own
    // Contents/MacOS.
    auto file = openExecutable(bundle->get(), baseOf(component.executablePath));
    if (!file) return fail(file.message());

    // Load the very file that was checked, through its descriptor. The
    // loader knows objects by name first: a "/proc/self/fd/N" that an object
    // loaded earlier still goes by (one the loader could not unload) would
    // answer that object, so such a number is passed over. The descriptor
    // stays open while the object is loaded, so no other can take its name.
    auto loaded = std::make_unique<ComponentInstance::Loaded>();
    std::vector<Fd> passedOver;
    Fd current = std::move(file).value();
    // Device and inode of the checked file, the identity both isLoadedFrom calls compare against.
    // Duplicated descriptors refer to the same file, so it stays valid when current changes.
    struct stat checked {};
    if (::fstat(current.get(), &checked) != 0)
        return fail("cannot examine its executable: " + std::string(std::strerror(errno)));
    std::string procPath;
    for (;;) {
        procPath = "/proc/self/fd/" + std::to_string(current.get());
        // RTLD_NOLOAD loads nothing and answers a handle only if an object is already known by
        // this name. That handle counts as a reference, so it is given back below.
        void* earlier = ::dlopen(procPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!earlier) break;
        const bool same = isLoadedFrom(earlier, checked);
        ::dlclose(earlier);
        if (same) break;  // this very file is loaded already: it is the one
        if (passedOver.size() >= 64) return fail("cannot find a name to load its executable under");
        // Takes the lowest free number. If 7 is taken as a name, the copy may become 9; 7 must
        // stay open in passedOver, or the next copy could receive 7 again. The numbers passed over
        // close when open() returns.
        Fd next(::fcntl(current.get(), F_DUPFD_CLOEXEC, 0));
        if (!next) return fail(std::string("cannot load its executable: ") + std::strerror(errno));
        passedOver.push_back(std::exchange(current, std::move(next)));
    }
    ::dlerror();
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call, and RTLD_LOCAL
    // keeps the component's symbols from serving objects loaded afterwards. The dlerror() before
    // it clears the text a failed probe left.
    loaded->library = ::dlopen(procPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!loaded->library) {
        const char* why = ::dlerror();
        return fail(std::string("cannot load its executable: ") + (why ? why : "unknown error"));
    }
    // From here Loaded closes the descriptor, after dlclose; until here current did so on every
    // early return.
    loaded->fd = current.release();
    if (!isLoadedFrom(loaded->library, checked)) return fail("the loader answered another object than its executable");
    ::dlerror();
    void* symbol = ::dlsym(loaded->library, component.factory.c_str());
    if (!symbol) return fail("its executable has no function " + component.factory);
    const auto factory = reinterpret_cast<ComponentFactoryProc>(symbol);
    const ComponentInterface* table = factory();
    if (!table) return fail("its factory refused");
    // Later versions only append entries, so larger values pass: with 8-byte pointers this table
    // has 32 bytes, and one of 40 is accepted. Version and size are tested first, so the function
    // pointers of a shorter table are never read.
    if (table->version < COMPONENT_INTERFACE_VERSION || table->size < sizeof(ComponentInterface) || !table->Open ||
        !table->GetInputName || !table->Close)
        return fail("its interface table is not one of version " + std::to_string(COMPONENT_INTERFACE_VERSION));
    loaded->table = table;
    ComponentInstanceRef instance = nullptr;
    const ComponentStatus status = table->Open(&instance);
    // The instance is stored only after this test, so the destructor never calls Close for an Open
    // that failed.
    if (status != 0 || !instance)
        return fail("it did not open (status " + fourCharText(FourCharCode(status)) + ")");
    loaded->instance = instance;
    return ComponentInstance(std::move(loaded));
}

std::string fourCharText(FourCharCode code) {
    std::string text(4, '?');
    for (int i = 0; i < 4; ++i) {
        const char c = char((code >> (24 - 8 * i)) & 0xff);
        if (c >= 0x20 && c <= 0x7e) text[std::size_t(i)] = c;
    }
    return text;
}

}  // namespace components
