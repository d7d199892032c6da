// SharedSurface: a picture in POSIX shared memory that one process writes
// and the processes of the same user look up by its id and read.
//
// The object is named "/<runtime>-<uid>-surface-<id>", mode 0600. It starts
// with a SurfaceHeader; the pixels follow at payloadOffset, row after row,
// top row first, bytesPerRow apart. The writer holds the only writable
// mapping; readers open and map it read-only and validate the header against
// the real size of the object before they touch a pixel, so a malformed or
// truncated object is refused, never read out of bounds.
//
// Writes follow a sequence-lock protocol: the header's sequence is odd while
// a write is in progress and moves on by two with every complete write. The
// seed (sequence / 2) is the number of complete writes; a reader compares the
// sequence before and after its copy to know whether it got one whole frame.
//
// Ownership: the writer's SharedSurface owns the name; destroying it removes
// the name (mappings that readers hold stay readable until they go). A
// process that ends without destroying its surfaces removes their names
// with foundation::runExitCleanups(); a process that died without even that
// leaves them to removeOrphanedSurfaces() of a later one, which tells them
// by the owner's process id in the header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

#include "foundation/ExitCleanup.h"
#include "foundation/Result.h"

namespace sharing {

// Four-character codes, most significant character first.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16) |
           (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

// Bytes B, G, R, A in memory, one pixel after the other.
inline constexpr std::uint32_t kPixelFormatBGRA = fourCharCode("BGRA");

inline constexpr std::uint32_t kSurfaceMagic = fourCharCode("ShSf");
inline constexpr std::uint32_t kSurfaceVersion = 1;
// Pictures larger than this on either side are refused.
inline constexpr std::uint32_t kMaxSurfaceSide = 16384;

// The start of every surface object. Written once by the writer before the
// surface's id is made known, except `sequence`.
struct SurfaceHeader {
    std::uint32_t magic;        // kSurfaceMagic
    std::uint32_t version;      // kSurfaceVersion
    std::uint32_t headerSize;   // sizeof(SurfaceHeader)
    std::uint32_t id;           // the id in the object's name
    std::uint32_t width;        // pixels
    std::uint32_t height;       // rows
    std::uint32_t bytesPerRow;  // at least width * 4
    std::uint32_t pixelFormat;  // kPixelFormatBGRA
    std::uint64_t payloadOffset;
    std::uint64_t payloadSize;  // bytesPerRow * height
    std::atomic<std::uint32_t> sequence;
    std::uint32_t ownerPid;     // the writer's process; 0 when not known
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the sequence is shared between processes");

// The shared-memory name of a surface of this user ("/<runtime>-<uid>-surface-<id>").
std::string surfaceObjectName(std::uint32_t id);

// A surface object of this user that exists now, and the process that wrote
// it (0 when its header does not say: not a valid surface, or one still
// being made).
struct ExistingSurface {
    std::uint32_t id;
    pid_t owner;
};
// Every surface object of this user (by name, owner and mode), any process's.
std::vector<ExistingSurface> existingSurfaces();

// Removes the surfaces of this user whose owner process has ended, or whose
// owner's process id now belongs to a process that does not map them (the
// id was reused). Conservative: a surface whose owner is not known, or whose
// owner's mappings cannot be read, stays. Returns how many it removed.
std::size_t removeOrphanedSurfaces();

class SurfaceView;

namespace detail {
class MemoryMapping;
}

// The writer's side.
// Thread rules: the accessors, any thread; beginWrite: one writer at a time
// (the thread that publishes frames).
class SharedSurface {
public:
    // A new surface of width x height (1..kMaxSurfaceSide each), pixels all
    // zero (transparent black), seed 0, under a fresh random id.
    static foundation::Result<std::unique_ptr<SharedSurface>> create(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t pixelFormat = kPixelFormatBGRA);
    // A read-only view of the surface id of this user, validated.
    static foundation::Result<std::unique_ptr<SurfaceView>> lookup(std::uint32_t id);

    ~SharedSurface();
    SharedSurface(const SharedSurface&) = delete;
    SharedSurface& operator=(const SharedSurface&) = delete;

    std::uint32_t id() const { return mId; }
    std::uint32_t width() const { return mHeader->width; }
    std::uint32_t height() const { return mHeader->height; }
    std::uint32_t bytesPerRow() const { return mHeader->bytesPerRow; }
    std::uint32_t pixelFormat() const { return mHeader->pixelFormat; }
    // Number of complete writes.
    std::uint32_t seed() const { return mHeader->sequence.load(std::memory_order_acquire) / 2; }

    // One write: the sequence is odd from construction to destruction, and
    // the seed is one higher after it.
    class [[nodiscard]] Write {
    public:
        ~Write();
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;
        // The pixels, bytesPerRow * height bytes.
        std::span<std::uint8_t> pixels() const { return mPixels; }

    private:
        friend class SharedSurface;
        Write(SurfaceHeader& header, std::span<std::uint8_t> pixels);
        SurfaceHeader& mHeader;
        std::span<std::uint8_t> mPixels;
    };
    Write beginWrite();

private:
    SharedSurface(std::uint32_t id, std::string name, std::unique_ptr<foundation::ExitCleanup> exitCleanup,
                  std::unique_ptr<detail::MemoryMapping> mapping);

    std::uint32_t mId;
    std::string mName;
    std::unique_ptr<foundation::ExitCleanup> mExitCleanup;  // removes the name when the process ends first
    std::unique_ptr<detail::MemoryMapping> mMapping;
    SurfaceHeader* mHeader;
};

// A reader's view: a read-only mapping of a surface, validated when made.
// Thread rules: any thread.
class SurfaceView {
public:
    ~SurfaceView();
    SurfaceView(const SurfaceView&) = delete;
    SurfaceView& operator=(const SurfaceView&) = delete;

    std::uint32_t id() const { return mId; }
    std::uint32_t width() const { return mWidth; }
    std::uint32_t height() const { return mHeight; }
    std::uint32_t bytesPerRow() const { return mBytesPerRow; }
    std::uint32_t pixelFormat() const { return mPixelFormat; }
    // Number of complete writes so far (it moves as the writer writes).
    std::uint32_t seed() const;

    // Copies the picture into destination, rows destinationBytesPerRow apart
    // (at least width * 4; destination holds height rows of it). Returns the
    // seed of the frame copied, or nothing when the writer wrote during the
    // copy (the copy may then mix two frames: use it not, try again later).
    [[nodiscard]] std::optional<std::uint32_t> copyPixels(std::span<std::uint8_t> destination,
                                                          std::size_t destinationBytesPerRow) const;

    // The live pixels, for readers that check the seed themselves.
    std::span<const std::uint8_t> pixels() const { return mPixels; }

private:
    friend class SharedSurface;
    SurfaceView();

    std::uint32_t mId = 0;
    std::uint32_t mWidth = 0;
    std::uint32_t mHeight = 0;
    std::uint32_t mBytesPerRow = 0;
    std::uint32_t mPixelFormat = 0;
    std::unique_ptr<detail::MemoryMapping> mMapping;
    const SurfaceHeader* mHeader = nullptr;
    std::span<const std::uint8_t> mPixels;
};

}  // namespace sharing
