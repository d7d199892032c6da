// UserDefaults: a settings domain kept in one property-list file, written key
// by key under a file lock so that programs sharing a domain keep each
// other's changes.
#include "foundation/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "foundation/Bundle.h"
#include "foundation/Paths.h"
#include "foundation/Plist.h"
#include "foundation/Result.h"
#include "foundation/SystemLog.h"
#include "foundation/UniqueFd.h"

namespace foundation {
namespace {

// Leaves room in a file name (255 bytes) for ".plist.corrupt-<time>-<n>".
constexpr std::size_t kMaxDomainLength = 200;

std::string errnoText(int error) { return std::strerror(error); }

// What a read of the domain's file found.
struct FileContents {
    // Missing is the default and stands for an empty domain in XML format. Unreadable makes
    // reload() and write() stop, because what the disk holds is unknown.
    enum class State { Missing, Ok, Corrupt, Unreadable };
    State state = State::Missing;
    Dictionary values;
    plist::Format format = plist::Format::Xml;
    std::string why;  // for Corrupt and Unreadable
};

// Takes no lock: replaceFile swaps whole files by rename, so an open descriptor keeps reading one
// complete version. Only ENOENT counts as Missing, so a permission error is not taken for an empty
// domain.
FileContents readDomainFile(const std::string& path) {
    FileContents contents;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because building the message below may change errno.
        const int error = errno;
        if (error == ENOENT) return contents;
        contents.state = FileContents::State::Unreadable;
        contents.why = "cannot open " + path + ": " + errnoText(error);
        return contents;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            contents.state = FileContents::State::Unreadable;
            contents.why = "cannot read " + path + ": " + errnoText(errno);
            return contents;
        }
        if (n == 0) break;
        bytes.append(buffer, std::size_t(n));
    }
    auto decoded = plist::decode(std::string_view(bytes));
    if (!decoded) {
        contents.state = FileContents::State::Corrupt;
        contents.why = decoded.message();
        return contents;
    }
    if (!decoded->isDictionary()) {
        contents.state = FileContents::State::Corrupt;
        contents.why = "its top level is not a dictionary";
        return contents;
    }
    contents.state = FileContents::State::Ok;
    contents.values = std::move(*decoded->getDictionary());
    // write() encodes in the format found here, so a binary file stays binary. Text shorter than
    // six bytes simply compares unequal.
    contents.format = bytes.compare(0, 6, "bplist") == 0 ? plist::Format::Binary : plist::Format::Xml;
    return contents;
}

// An exclusive flock on "<file>.lock", held for the object's life. The lock
// file is never renamed or removed, so every program locks the same inode.
class FileLock {
public:
    // The folder must exist, since O_CREAT makes just the file. The lock belongs to this open of
    // the file, so two objects in one process exclude each other too, and a thread asking again
    // while it holds the lock would wait forever. settleCorrupt and moveAside therefore rely on
    // their caller's lock.
    static Result<FileLock> acquire(const std::string& filePath) {
        const std::string lockPath = filePath + ".lock";
        UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return Error{"cannot open lock file " + lockPath + ": " + errnoText(errno)};
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return Error{"cannot lock " + lockPath + ": " + errnoText(errno)};
        }
        return FileLock(std::move(fd));
    }

private:
    explicit FileLock(UniqueFd fd) : mFd(std::move(fd)) {}
    UniqueFd mFd;  // closing it releases the lock
};

// Sixteen characters, to the second. Two calls within one second give the same text, which
// moveAside settles with a number.
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Renames a corrupt file to "<file>.corrupt-<time>[-n]" without replacing an
// earlier corrupt copy. Called with the domain's lock held.
Result<std::string> moveAside(const std::string& path) {
    const std::string base = path + ".corrupt-" + utcStamp();
    for (int attempt = 1; attempt < 1000; ++attempt) {
        // The first try has no number, the second ends in -2 and the last in -999.
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS)
            return Error{"cannot move " + path + " aside to " + target + ": " + errnoText(errno)};
        // The file system cannot rename without replacing: a hard link
        // refuses an existing name just as well.
        if (::link(path.c_str(), target.c_str()) == 0) {
            // Between link and unlink the file has both names, so its contents stay reachable if
            // the process dies here.
            if (::unlink(path.c_str()) != 0)
                return Error{"cannot remove " + path + " after copying it to " + target + ": " + errnoText(errno)};
            return target;
        }
        if (errno == EEXIST) continue;
        return Error{"cannot move " + path + " aside to " + target + ": " + errnoText(errno)};
    }
    return Error{"cannot move " + path + " aside: too many corrupt copies named " + base};
}

// Writes bytes to a new 0600 file in the same folder, then renames it over
// path, so readers see the old file or the new one, never a part.
Result<void> replaceFile(const std::string& path, const Data& bytes) {
    // mkostemp overwrites the six X in place, so temp holds the real name afterwards. The file
    // sits beside path because rename cannot cross file systems.
    std::string temp = path + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return Error{"cannot create a temporary file beside " + path + ": " + errnoText(errno)};
    // The message is built before the call, so the unlink inside cannot change the errno it
    // reports.
    auto fail = [&temp](std::string what) -> Result<void> {
        ::unlink(temp.c_str());
        return Error{std::move(what)};
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set mode 0600 on " + temp + ": " + errnoText(errno));
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so done advances by what was taken.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write " + temp + ": " + errnoText(errno));
        }
        done += std::size_t(n);
    }
    // Without this, a crash soon after the rename can leave an empty file
    // where the settings were.
    if (::fsync(fd.get()) != 0) return fail("cannot flush " + temp + ": " + errnoText(errno));
    // release() gives up ownership so that the destructor does not close the descriptor again.
    // Closing by hand lets a late write error stop the rename while the old file is still in
    // place.
    if (::close(fd.release()) != 0) return fail("cannot close " + temp + ": " + errnoText(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail("cannot rename " + temp + " to " + path + ": " + errnoText(errno));
    return {};
}

// Searches nested collections until it meets a null: {a: [1, {b: null}]} gives true, an empty
// collection false.
bool holdsNull(const Value& value) {
    if (value.isNull()) return true;
    if (const Array* array = value.getArray()) {
        for (const Value& item : *array)
            if (holdsNull(item)) return true;
    } else if (const Dictionary* dictionary = value.getDictionary()) {
        for (const auto& [key, item] : *dictionary)
            if (holdsNull(item)) return true;
    }
    return false;
}

}  // namespace

// A key is in changed or in removed, never in both: setObject takes it out of removed, and
// removeObject out of changed.
struct UserDefaults::Impl {
    std::string domain;
    std::string path;  // "" when the domain was refused
    // Guards everything below. Taken before the domain's file lock.
    mutable std::mutex mutex;
    Dictionary values;                           // as last read, with pending changes applied
    Dictionary changed;                          // keys set since the last write
    std::set<std::string, std::less<>> removed;  // keys removed since the last write
    plist::Format format = plist::Format::Xml;   // the file's format as last read
    Dictionary arguments;                        // the argument domain: read, never written

    bool pending() const { return !changed.empty() || !removed.empty(); }

    // Corrupt file handling with the domain's lock held: a writer may have
    // replaced the file since it was read without the lock, so read again
    // before moving anything. Returns the contents to use.
    FileContents settleCorrupt(FileContents contents) {
        if (contents.state != FileContents::State::Corrupt) return contents;
        auto moved = moveAside(path);
        if (!moved) {
            // Unreadable makes the caller stop and leave the corrupt file where it is.
            contents.state = FileContents::State::Unreadable;
            contents.why = "it is corrupt (" + contents.why + ") and " + moved.message();
            return contents;
        }
        systemLog("defaults file " + path + " is corrupt (" + contents.why + "); moved it aside to " + *moved +
                  " and starting the domain empty");
        return FileContents{};
    }

    // Reads the file and replaces values with it, keeping this object's
    // pending changes on top. Mutex held.
    void reload() {
        if (path.empty()) return;
        FileContents contents = readDomainFile(path);
        // The first read is made without the lock, so the usual case does not wait for writers.
        // After a corrupt result, the second read, under the lock, decides.
        if (contents.state == FileContents::State::Corrupt) {
            auto lock = FileLock::acquire(path);
            if (!lock) {
                systemLog("cannot read defaults file " + path + ": " + lock.message());
                return;
            }
            contents = settleCorrupt(readDomainFile(path));
        }
        // values keeps what it held before, so a passing read error does not make settings vanish.
        if (contents.state == FileContents::State::Unreadable) {
            systemLog("cannot read defaults file " + path + ": " + contents.why);
            return;
        }
        // A missing file arrives here with no values, so keys read earlier disappear unless they
        // are pending.
        values = std::move(contents.values);
        format = contents.format;
        applyPending(values);
    }

    // With {a: 1, b: 2} in target, changed {b: 3} and removed {a}, the result is {b: 3}. A removed
    // key may be absent from target, hence the find before the erase.
    void applyPending(Dictionary& target) const {
        for (const auto& [key, value] : changed) target.insert_or_assign(key, value);
        for (const auto& key : removed) {
            if (auto it = target.find(key); it != target.end()) target.erase(it);
        }
    }

    // Mutex held.
    bool write() {
        // Callers check that path is not empty. The folders come before the lock because the lock
        // file lives in them.
        const std::string folder = path.substr(0, path.rfind('/'));
        if (auto made = paths::makePrivateFolders(folder); !made) {
            systemLog("cannot write defaults file " + path + ": " + made.message());
            return false;
        }
        auto lock = FileLock::acquire(path);
        if (!lock) {
            systemLog("cannot write defaults file " + path + ": " + lock.message());
            return false;
        }
        // Read again under the lock, which is held until the rename is done. If this object loaded
        // {a: 1}, another program then added b = 2 and a is set to 5 here, the file becomes {a: 5,
        // b: 2}. Starting from values instead would lose b.
        FileContents contents = settleCorrupt(readDomainFile(path));
        if (contents.state == FileContents::State::Unreadable) {
            // Writing now would drop whatever the unreadable file holds.
            systemLog("cannot write defaults file " + path + ": " + contents.why);
            return false;
        }
        Dictionary merged = std::move(contents.values);
        applyPending(merged);
        auto bytes = plist::encode(Value(merged), contents.format);
        if (!bytes) {
            systemLog("cannot write defaults file " + path + ": " + bytes.message());
            return false;
        }
        if (auto replaced = replaceFile(path, *bytes); !replaced) {
            systemLog("cannot write defaults file " + path + ": " + replaced.message());
            return false;
        }
        // Reached only after a successful replace. The failures above return with changed and
        // removed intact, so a later synchronize tries them again.
        values = std::move(merged);
        format = contents.format;
        changed.clear();
        removed.clear();
        return true;
    }
};

// With no slash allowed, the name stays a single file in the preferences folder. The longest
// derived name is 200 + 6 for .plist + 9 for .corrupt- + 16 for the time + 4 for -999, 235 bytes
// in total.
bool UserDefaults::isValidDomain(std::string_view domain) {
    if (domain.empty() || domain.size() > kMaxDomainLength) return false;
    for (const char c : domain) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

UserDefaults::UserDefaults(std::string domain) : mImpl(std::make_unique<Impl>()) {
    mImpl->domain = std::move(domain);
    if (!isValidDomain(mImpl->domain)) {
        systemLog("refusing defaults domain \"" + mImpl->domain +
                  "\": a domain name is 1 to 200 of the characters A-Z a-z 0-9 . _ -");
        // path stays empty, which marks the object invalid: setting and getting still work in
        // memory, but synchronize returns false.
        return;
    }
    mImpl->path = paths::resolve("~/Library/Preferences") + "/" + mImpl->domain + ".plist";
    std::lock_guard lock(mImpl->mutex);
    mImpl->reload();
}

// The guard is a local, so it unlocks before mImpl, which owns the mutex, is destroyed.
UserDefaults::~UserDefaults() {
    std::lock_guard lock(mImpl->mutex);
    if (!mImpl->path.empty() && mImpl->pending()) mImpl->write();
}

UserDefaults& UserDefaults::standard() {
    // Never destroyed: code that runs during exit may still use it. The
    // exit handler writes what is pending.
    static UserDefaults* const defaults = [] {
        const Bundle& bundle = Bundle::main();
        std::string domain = bundle.identifier();
        if (domain.empty()) domain = bundle.executableName();
        auto* made = new UserDefaults(std::move(domain));
        // The static is set by the time this runs, so standard() returns the finished object. A
        // crash or _exit skips the handler, and pending changes are then lost.
        std::atexit([] { standard().synchronize(); });
        return made;
    }();
    return *defaults;
}

bool UserDefaults::isValid() const { return !mImpl->path.empty(); }

const std::string& UserDefaults::domain() const { return mImpl->domain; }

std::string UserDefaults::filePath() const { return mImpl->path; }

// Collects pairs of -key value. In {app, -Name, x}, app has no dash and is passed over, then Name
// = x is taken and the extra ++i steps over x. In {-a, -b, c}, a is skipped because its value
// starts with a dash, and b = c follows; so {-n, -5} does not set n. A repeated key keeps its last
// value, and a null pointer reads as empty text.
Dictionary UserDefaults::argumentDomain(std::span<char* const> arguments) {
    Dictionary domain;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string_view key(arguments[i] ? arguments[i] : "");
        const std::string_view value(arguments[i + 1] ? arguments[i + 1] : "");
        if (key.size() < 2 || key[0] != '-' || value.starts_with('-')) continue;
        // Stored as text and converted by the getters, so -Debug YES makes boolForKey("Debug")
        // true.
        domain.insert_or_assign(std::string(key.substr(1)), Value(std::string(value)));
        ++i;
    }
    return domain;
}

void UserDefaults::setArgumentDomain(Dictionary values) {
    std::lock_guard lock(mImpl->mutex);
    mImpl->arguments = std::move(values);
}

// An argument wins over a stored value, even one set later with setObject. The result is a copy
// made under the mutex, so it stays usable when another thread changes the domain.
Value UserDefaults::objectForKey(std::string_view key) const {
    std::lock_guard lock(mImpl->mutex);
    if (const auto given = mImpl->arguments.find(key); given != mImpl->arguments.end()) return given->second;
    const auto it = mImpl->values.find(key);
    return it == mImpl->values.end() ? Value() : it->second;
}

bool UserDefaults::hasKey(std::string_view key) const {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->arguments.find(key) != mImpl->arguments.end() || mImpl->values.find(key) != mImpl->values.end();
}

// A missing key reads as false, and as 0 in the two getters below, just like a stored false or 0;
// hasKey tells them apart.
bool UserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).toBool(); }

std::int64_t UserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).toInteger(); }

double UserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).toReal(); }

// No conversion here or in the three getters below: a stored integer 5 gives nullopt.
std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    const Value value = objectForKey(key);
    if (const std::string* s = value.getString()) return *s;
    return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
    Value value = objectForKey(key);
    // value is a private copy, so moving the array out leaves the stored one untouched.
    if (Array* a = value.getArray()) return std::move(*a);
    return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
    Value value = objectForKey(key);
    if (Dictionary* d = value.getDictionary()) return std::move(*d);
    return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
    const Value value = objectForKey(key);
    if (const Data* d = value.getData()) return *d;
    return std::nullopt;
}

void UserDefaults::setObject(std::string_view key, Value value) {
    if (value.isNull()) {
        // removeObject locks the mutex itself, and std::mutex is not recursive, so this must
        // happen before the guard below.
        removeObject(key);
        return;
    }
    if (holdsNull(value)) {
        systemLog("refusing to store key \"" + std::string(key) + "\" in defaults domain " + mImpl->domain +
                  ": its value holds a null, which a property list cannot store");
        return;
    }
    std::lock_guard lock(mImpl->mutex);
    std::string name(key);
    // Cancels an earlier removal; otherwise applyPending, which removes last, would drop the new
    // value.
    mImpl->removed.erase(name);
    mImpl->values.insert_or_assign(name, value);
    mImpl->changed.insert_or_assign(std::move(name), std::move(value));
}

void UserDefaults::removeObject(std::string_view key) {
    std::lock_guard lock(mImpl->mutex);
    if (auto it = mImpl->values.find(key); it != mImpl->values.end()) mImpl->values.erase(it);
    if (auto it = mImpl->changed.find(key); it != mImpl->changed.end()) mImpl->changed.erase(it);
    // Recorded even when the key is not in values, since another program may have added it to the
    // file after the last read.
    mImpl->removed.emplace(key);
}

bool UserDefaults::synchronize() {
    std::lock_guard lock(mImpl->mutex);
    if (mImpl->path.empty()) return false;
    // With nothing to write, this picks up what other programs stored; write() does so through its
    // merge.
    if (!mImpl->pending()) {
        mImpl->reload();
        return true;
    }
    return mImpl->write();
}

// Includes pending changes but not the argument domain, so a key can read differently through
// objectForKey.
Dictionary UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mImpl->mutex);
    return mImpl->values;
}

}  // namespace foundation
