// Shared surfaces in POSIX shared memory.
#include "sharing/SharedSurface.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

#include "foundation/UniqueFd.h"

#ifndef PLATFORM_RUNTIME_FOLDER
#error "PLATFORM_RUNTIME_FOLDER must be defined by the build"
#endif

namespace sharing {
namespace detail {

// One mapping of a shared-memory object; unmapped when destroyed.
class MemoryMapping {
public:
    // Takes over a mapping that mmap has already made; address must not be MAP_FAILED, and size
    // must be the mapped length, since munmap gets both.
    MemoryMapping(void* address, std::size_t size) : mAddress(address), mSize(size) {}
    ~MemoryMapping() { ::munmap(mAddress, mSize); }
    // A copy would unmap the same range twice.
    MemoryMapping(const MemoryMapping&) = delete;
    MemoryMapping& operator=(const MemoryMapping&) = delete;
    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(mAddress); }
    std::size_t size() const { return mSize; }

private:
    void* mAddress;
    std::size_t mSize;
};

}  // namespace detail

namespace {

// Where the system keeps POSIX shared-memory objects, one file per name.
constexpr const char* kSharedMemoryFolder = "/dev/shm";

constexpr std::uint64_t kPayloadOffset = 64;  // the header, rounded up to a cache line
constexpr std::uint32_t kRowAlignment = 64;

std::string errnoText(int error) { return std::strerror(error); }

// 0 stands for a format that is not supported; create() and checkHeader() both test for it before
// they calculate with the result.
std::uint32_t bytesPerPixel(std::uint32_t pixelFormat) { return pixelFormat == kPixelFormatBGRA ? 4 : 0; }

// Takes the code's bytes from the highest down and shows unprintable ones as "?", so 0x41424344
// gives 'ABCD' and 0x41004344 gives 'A?CD'.
std::string formatText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return "'" + text + "'";
}

std::string sizeText(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// Checks a header against the size of the object it starts; the reason when
// it does not describe a picture that fits.
std::optional<std::string> checkHeader(const SurfaceHeader& h, std::uint32_t id, std::uint64_t objectSize) {
    // Magic and version come first, because the other fields can be relied on to have this layout
    // only once those two match.
    if (h.magic != kSurfaceMagic) return "it does not start with a surface header";
    if (h.version != kSurfaceVersion)
        return "its header has version " + std::to_string(h.version) + ", not " + std::to_string(kSurfaceVersion);
    if (h.headerSize != sizeof(SurfaceHeader))
        return "its header is " + std::to_string(h.headerSize) + " bytes, not " + std::to_string(sizeof(SurfaceHeader));
    if (h.id != id) return "its header names surface " + std::to_string(h.id);
    std::uint32_t bpp = bytesPerPixel(h.pixelFormat);
    if (bpp == 0) return "its pixel format " + formatText(h.pixelFormat) + " is not one we read";
    if (h.width == 0 || h.height == 0 || h.width > kMaxSurfaceSide || h.height > kMaxSurfaceSide)
        return "its size " + sizeText(h.width, h.height) + " is out of range";
    // Rows may be longer than their pixels but not shorter: a width of 100 at 4 bytes per pixel
    // needs at least 400.
    if (std::uint64_t(h.bytesPerRow) < std::uint64_t(h.width) * bpp)
        return std::to_string(h.bytesPerRow) + " bytes per row cannot hold " + std::to_string(h.width) + " pixels";
    if (h.payloadSize != std::uint64_t(h.bytesPerRow) * h.height)
        return "its payload of " + std::to_string(h.payloadSize) + " bytes does not match " +
               std::to_string(h.height) + " rows of " + std::to_string(h.bytesPerRow) + " bytes";
    if (h.payloadOffset < sizeof(SurfaceHeader) || h.payloadOffset % 16 != 0)
        return "its payload offset " + std::to_string(h.payloadOffset) + " is not valid";
    // The offset is tested first so that the unsigned subtraction cannot wrap. An object of 4096
    // bytes with its payload at 64 has room for 4032.
    if (h.payloadOffset > objectSize || h.payloadSize > objectSize - h.payloadOffset)
        return "the object is " + std::to_string(objectSize) + " bytes, too small for a " +
               sizeText(h.width, h.height) + " picture of " + std::to_string(h.payloadSize) + " bytes at offset " +
               std::to_string(h.payloadOffset);
    return std::nullopt;
}

// The id in a surface object's name ("<prefix><digits>", no leading zero), or 0.
std::uint32_t idFromName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return 0;
    const std::string_view digits = name.substr(prefix.size());
    // Ten digits are enough for the largest 32-bit id and cannot overflow the 64-bit sum. A
    // leading zero is refused because surfaceObjectName() never writes one: "07" would otherwise
    // pass for surface 7, whose object has another name.
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return 0;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + std::uint64_t(c - '0');
    }
    // Ten digits can still be too many: 4294967296 is one past the largest id and gives 0.
    return value <= UINT32_MAX ? std::uint32_t(value) : 0;
}

// An open surface object of this user, with what its header says of its owner.
struct OpenedSurface {
    // While this is open the object's inode stays in use, so its number cannot pass to a new
    // object during a comparison.
    foundation::UniqueFd fd;
    struct stat st {};
    // Stays 0 when the header cannot be read or does not check out; ownerIsGone() then leaves the
    // surface alone.
    pid_t owner = 0;
};

// Gives nothing for an object that cannot be opened, belongs to another user or is open to others.
// One with a bad header is still returned, with owner 0.
std::optional<OpenedSurface> openSurface(std::uint32_t id) {
    OpenedSurface out;
    out.fd.reset(::shm_open(surfaceObjectName(id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!out.fd || ::fstat(out.fd.get(), &out.st) != 0) return std::nullopt;
    if (!S_ISREG(out.st.st_mode) || out.st.st_uid != ::geteuid() || (out.st.st_mode & 077)) return std::nullopt;
    // Read into a copy, not mapped: an object shorter than a header just gives a short read, and
    // with it no owner.
    SurfaceHeader header{};
    if (::pread(out.fd.get(), static_cast<void*>(&header), sizeof header, 0) == ssize_t(sizeof header) &&
        !checkHeader(header, id, std::uint64_t(out.st.st_size))) {
        out.owner = pid_t(header.ownerPid);
    }
    return out;
}

// Whether process pid maps the object st describes. Nothing when that
// cannot be told (its mappings are not ours to read).
std::optional<bool> mapsObject(pid_t pid, const struct stat& st) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // Also the case when the process ended after the caller looked for it; the answer is then
    // "cannot tell", and the surface stays for a later pass.
    if (!maps) return std::nullopt;
    std::string line;
    while (std::getline(maps, line)) {
        // The maps file writes device numbers in hexadecimal and the inode in decimal, so "00:19"
        // is major 0, minor 25. The skipped fields do not count towards sscanf's result, which is
        // 3 for a full match.
        unsigned devMajor = 0, devMinor = 0;
        unsigned long long inode = 0;
        // address perms offset major:minor inode path
        if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &devMajor, &devMinor, &inode) == 3 &&
            inode == std::uint64_t(st.st_ino) && devMajor == major(st.st_dev) && devMinor == minor(st.st_dev)) {
            return true;
        }
    }
    // An empty read is what a process that has just ended leaves.
    if (maps.bad()) return std::nullopt;
    return false;
}

// Whether the surface's owner is gone: no process has its id, or the one
// that has it now does not map the surface (a live owner maps its surfaces
// for as long as their names exist).
bool ownerIsGone(const OpenedSurface& surface) {
    // kill() takes 0 and negative numbers as process groups, so an unknown owner must not reach
    // it.
    if (surface.owner <= 0) return false;
    // Signal 0 delivers nothing and only tests for the process. Failure with anything but ESRCH,
    // such as EPERM, means that a process has the id, so the owner is not counted as gone.
    if (::kill(surface.owner, 0) != 0) return errno == ESRCH;
    // Only a definite "does not map it" counts as gone; when the mappings cannot be read the
    // surface is kept.
    const std::optional<bool> mapped = mapsObject(surface.owner, surface.st);
    return mapped.has_value() && !*mapped;
}

}  // namespace

// For user 1000 and id 42 the name ends in "-1000-surface-42". Creator and reader each build it
// from the id alone, so both must agree on this form, and existingSurfaces() relies on the id
// coming last.
std::string surfaceObjectName(std::uint32_t id) {
    return "/" PLATFORM_RUNTIME_FOLDER "-" + std::to_string(::geteuid()) + "-surface-" + std::to_string(id);
}

std::vector<ExistingSurface> existingSurfaces() {
    std::vector<ExistingSurface> found;
    // The name of surface 0 less its "0": what every surface's name starts with.
    std::string prefix = surfaceObjectName(0).substr(1);
    // Directory entries carry no leading slash, which is why substr(1) dropped it from the prefix
    // as well.
    prefix.pop_back();
    DIR* folder = ::opendir(kSharedMemoryFolder);
    // With no folder to read, the result is simply empty.
    if (!folder) return found;
    while (const dirent* entry = ::readdir(folder)) {
        const std::uint32_t id = idFromName(entry->d_name, prefix);
        if (id == 0) continue;
        // The descriptor closes again right here, so the list is a snapshot: a surface in it may
        // be gone by the time the caller acts. Surfaces of unknown owner are listed with 0.
        if (const std::optional<OpenedSurface> surface = openSurface(id)) found.push_back({id, surface->owner});
    }
    ::closedir(folder);
    return found;
}

std::size_t removeOrphanedSurfaces() {
    std::size_t removed = 0;
    for (const ExistingSurface& existing : existingSurfaces()) {
        // Opened anew, since the list holds only ids and owners; this descriptor stays open until
        // the name has been dealt with.
        const std::optional<OpenedSurface> surface = openSurface(existing.id);
        if (!surface || !ownerIsGone(*surface)) continue;
        // Still the object that was judged (not one made since under the name).
        struct stat now {};
        const std::string name = surfaceObjectName(existing.id);
        // The name begins with a slash, so joining the two gives a full path.
        const std::string path = std::string(kSharedMemoryFolder) + name;
        if (::lstat(path.c_str(), &now) != 0 || now.st_ino != surface->st.st_ino || now.st_dev != surface->st.st_dev)
            continue;
        // Counted only when the unlink succeeds; another process may have removed the name first.
        if (::shm_unlink(name.c_str()) == 0) ++removed;
    }
    return removed;
}

// mHeader is set from mMapping, not from the mapping parameter, which has been moved from by then.
// The class must therefore declare mMapping before mHeader.
SharedSurface::SharedSurface(std::uint32_t id, std::string name, std::unique_ptr<foundation::ExitCleanup> exitCleanup,
                             std::unique_ptr<detail::MemoryMapping> mapping)
    : mId(id),
      mName(std::move(name)),
      mExitCleanup(std::move(exitCleanup)),
      mMapping(std::move(mapping)),
      mHeader(reinterpret_cast<SurfaceHeader*>(mMapping->bytes())) {}

// The exit cleanup is dropped before the unlink, or it could later remove a new surface that
// happened to get the same name. Unlinking takes away only the name: views already mapped keep
// their pixels, while a later lookup() fails.
SharedSurface::~SharedSurface() {
    mExitCleanup.reset();
    ::shm_unlink(mName.c_str());
}

foundation::Result<std::unique_ptr<SharedSurface>> SharedSurface::create(std::uint32_t width, std::uint32_t height,
                                                                         std::uint32_t pixelFormat) {
    const std::string what = "cannot create a " + sizeText(width, height) + " shared surface";
    std::uint32_t bpp = bytesPerPixel(pixelFormat);
    if (bpp == 0) return foundation::Error{what + ": pixel format " + formatText(pixelFormat) + " is not supported"};
    if (width == 0 || height == 0 || width > kMaxSurfaceSide || height > kMaxSurfaceSide)
        return foundation::Error{what + ": each side must be 1 to " + std::to_string(kMaxSurfaceSide) + " pixels"};
    // Rounds the row up to a multiple of 64: a width of 100 needs 400 bytes, and (400 + 63) / 64 *
    // 64 gives 448. With 10 rows the payload is 4480 bytes and the object 4544.
    const std::uint32_t bytesPerRow = (width * bpp + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    const std::uint64_t payloadSize = std::uint64_t(bytesPerRow) * height;
    const std::uint64_t objectSize = kPayloadOffset + payloadSize;

    // Ids are random so that the surfaces of several processes of one user,
    // and those left behind by a process that died, do not meet.
    foundation::UniqueFd fd;
    std::uint32_t id = 0;
    std::string name;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        if (::getrandom(&id, sizeof id, 0) != ssize_t(sizeof id)) return foundation::Error{what + ": no random id"};
        // 0 means "no surface" throughout, so drawing it only uses up an attempt.
        if (id == 0) continue;
        name = surfaceObjectName(id);
        // O_EXCL makes a name already in use fail with EEXIST, which leads to another draw;
        // without it two surfaces could share one object. Other errors end the creation at once.
        fd.reset(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return foundation::Error{what + " (" + name + "): " + errnoText(errno)};
    }
    if (!fd) return foundation::Error{what + ": no free id"};
    // From here on the name goes with the process even when this surface is
    // never destroyed (registered at once: the process may be ending now).
    auto exitCleanup = foundation::addExitCleanup([name] { ::shm_unlink(name.c_str()); });

    auto fail = [&](const std::string& step) {
        // Saved before the unlink, which may overwrite errno, so that the message tells of the
        // step that failed.
        int error = errno;
        ::shm_unlink(name.c_str());
        return foundation::Error{what + " (" + name + "): " + step + ": " + errnoText(error)};
    };
    // The umask may take bits away, never add them; say exactly what we mean.
    if (::fchmod(fd.get(), 0600) != 0) return fail("fchmod");
    // A new object is empty. It must have its full size before the header is written, as touching
    // a mapped page past the object's end raises SIGBUS. The added bytes read as zero, so the
    // picture starts out zeroed.
    if (::ftruncate(fd.get(), off_t(objectSize)) != 0) return fail("ftruncate");
    // The mapping keeps the object alive by itself; the descriptor closes when this function
    // returns.
    void* address = ::mmap(nullptr, objectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) return fail("mmap");
    auto mapping = std::make_unique<detail::MemoryMapping>(address, objectSize);

    auto* header = new (mapping->bytes()) SurfaceHeader{};
    header->version = kSurfaceVersion;
    header->headerSize = sizeof(SurfaceHeader);
    header->id = id;
    header->width = width;
    header->height = height;
    header->bytesPerRow = bytesPerRow;
    header->pixelFormat = pixelFormat;
    header->payloadOffset = kPayloadOffset;
    header->payloadSize = payloadSize;
    // An even sequence means no write is in progress; 0 also means that none has finished.
    header->sequence.store(0, std::memory_order_relaxed);
    // What ownerIsGone() later judges the surface by, should this process die without removing the
    // name.
    header->ownerPid = std::uint32_t(::getpid());
    // Magic is written last, behind this fence: a reader that sees it also sees the fields above,
    // and one that comes earlier is turned away by checkHeader().
    std::atomic_thread_fence(std::memory_order_release);
    header->magic = kSurfaceMagic;
    return std::unique_ptr<SharedSurface>(
        new SharedSurface(id, std::move(name), std::move(exitCleanup), std::move(mapping)));
}

// The pixels may be written for as long as the returned object lives. Only one may exist at a
// time: the sequence is raised by a plain load and store, and two overlapping writes would make it
// even while pixels still change.
SharedSurface::Write SharedSurface::beginWrite() {
    return Write(*mHeader, {mMapping->bytes() + mHeader->payloadOffset, std::size_t(mHeader->payloadSize)});
}

SharedSurface::Write::Write(SurfaceHeader& header, std::span<std::uint8_t> pixels)
    : mHeader(header), mPixels(pixels) {
    // Goes from even to odd, say 4 to 5, which tells copyPixels() to keep away. A relaxed load
    // will do because the one writer is the only one to change the value.
    std::uint32_t s = mHeader.sequence.load(std::memory_order_relaxed);
    mHeader.sequence.store(s + 1, std::memory_order_relaxed);
    // The odd sequence is visible before any pixel of the write.
    std::atomic_thread_fence(std::memory_order_release);
}

// Goes back to even, say 5 to 6. The release order puts the pixels before the new number, so a
// reader that sees 6 sees the whole picture.
SharedSurface::Write::~Write() {
    std::uint32_t s = mHeader.sequence.load(std::memory_order_relaxed);
    mHeader.sequence.store(s + 1, std::memory_order_release);
}

// Maps another holder's surface for reading. Each check on the object comes before the mapping,
// and the header is checked before a view is made, so a view always has dimensions that fit its
// mapping.
foundation::Result<std::unique_ptr<SurfaceView>> SharedSurface::lookup(std::uint32_t id) {
    const std::string name = surfaceObjectName(id);
    const std::string what = "cannot look up surface " + std::to_string(id) + " (" + name + ")";
    if (id == 0) return foundation::Error{what + ": 0 names no surface"};
    foundation::UniqueFd fd(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (!fd) return foundation::Error{what + ": " + errnoText(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return foundation::Error{what + ": fstat: " + errnoText(errno)};
    if (!S_ISREG(st.st_mode)) return foundation::Error{what + ": not a shared-memory object"};
    if (st.st_uid != ::geteuid())
        return foundation::Error{what + ": owned by uid " + std::to_string(st.st_uid) + ", not by us"};
    // Any permission bit for group or others refuses the object: mode 0640 leaves 040 after the
    // mask, and the three shifts print it as 640. create() sets 0600, which leaves 0.
    if (st.st_mode & 077) return foundation::Error{what + ": other users may open it (mode " +
                                                   std::to_string((st.st_mode >> 6) & 7) +
                                                   std::to_string((st.st_mode >> 3) & 7) +
                                                   std::to_string(st.st_mode & 7) + ")"};
    const std::uint64_t objectSize = std::uint64_t(st.st_size);
    // Has to come before the header is copied, which reads that many bytes from the mapping.
    if (objectSize < sizeof(SurfaceHeader))
        return foundation::Error{what + ": the object is " + std::to_string(objectSize) +
                                 " bytes, too small for a surface header"};

    // Shared, so that the owner's later writes show through; read-only, so that a view cannot
    // change the picture.
    void* address = ::mmap(nullptr, objectSize, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (address == MAP_FAILED) return foundation::Error{what + ": mmap: " + errnoText(errno)};
    auto mapping = std::make_unique<detail::MemoryMapping>(address, objectSize);
    const auto* header = reinterpret_cast<const SurfaceHeader*>(mapping->bytes());

    // Read the header once; every later decision uses this copy, so a writer
    // that changes it afterwards cannot move the pixels out of the mapping.
    SurfaceHeader copy{};
    std::memcpy(static_cast<void*>(&copy), header, sizeof copy);
    // Pairs with the release fence in create(): once the copy holds the magic, the other fields
    // are the finished ones.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (auto why = checkHeader(copy, id, objectSize)) return foundation::Error{"surface " + std::to_string(id) +
                                                                               " is not valid: " + *why};

    std::unique_ptr<SurfaceView> view(new SurfaceView());
    view->mId = id;
    view->mWidth = copy.width;
    view->mHeight = copy.height;
    view->mBytesPerRow = copy.bytesPerRow;
    view->mPixelFormat = copy.pixelFormat;
    // Points at the live header and not at the copy, because seed() and copyPixels() need the
    // sequence as it changes.
    view->mHeader = header;
    view->mPixels = {mapping->bytes() + copy.payloadOffset, std::size_t(copy.payloadSize)};
    // Moving the pointer leaves the mapping where it is, so the header and pixel addresses taken
    // above stay good for the view's lifetime.
    view->mMapping = std::move(mapping);
    return view;
}

// Defined here, where MemoryMapping is a complete type, as the owning pointer needs for its
// deletion.
SurfaceView::SurfaceView() = default;
SurfaceView::~SurfaceView() = default;

// The number of finished writes: 6 gives 3, and so does 7, while the fourth is under way. The
// sequence wraps round in time, so compare seeds for being different, not for being larger.
std::uint32_t SurfaceView::seed() const { return mHeader->sequence.load(std::memory_order_acquire) / 2; }

std::optional<std::uint32_t> SurfaceView::copyPixels(std::span<std::uint8_t> destination,
                                                     std::size_t destinationBytesPerRow) const {
    // Copies the picture without locking the writer out: the sequence is read before and after,
    // and the copy counts only if it was even and did not move.
    const std::size_t rowBytes = std::size_t(mWidth) * bytesPerPixel(mPixelFormat);
    // The last row needs room for its pixels only, not for a full stride: 100 by 10 pixels at 448
    // bytes per row take 448 * 9 + 400 = 4432 bytes. The height is at least 1, as checkHeader()
    // saw to.
    if (destinationBytesPerRow < rowBytes ||
        destination.size() < destinationBytesPerRow * (mHeight - 1) + rowBytes) {
        return std::nullopt;
    }
    const std::uint32_t before = mHeader->sequence.load(std::memory_order_acquire);
    if (before & 1) return std::nullopt;
    // With equal strides one copy does, padding between rows included; it stops at the last pixel,
    // within the size checked above. Otherwise rows go one by one and the destination's padding is
    // left as it was.
    if (destinationBytesPerRow == mBytesPerRow) {
        std::memcpy(destination.data(), mPixels.data(), std::size_t(mBytesPerRow) * (mHeight - 1) + rowBytes);
    } else {
        for (std::uint32_t row = 0; row < mHeight; ++row) {
            std::memcpy(destination.data() + row * destinationBytesPerRow, mPixels.data() + row * mBytesPerRow,
                        rowBytes);
        }
    }
    // Keeps the pixel reads ahead of the second look at the sequence; without it a write that
    // began during the copy could go unnoticed.
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint32_t after = mHeader->sequence.load(std::memory_order_relaxed);
    // The destination may now hold rows of two pictures, so on an empty result the caller must not
    // use its contents.
    if (after != before) return std::nullopt;
    // On the same scale as seed(), so a caller can tell later whether a newer picture has come.
    return before / 2;
}

}  // namespace sharing
