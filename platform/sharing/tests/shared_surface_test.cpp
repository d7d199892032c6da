// Shared surfaces: what a reader sees, who may open them, the seed and the
// torn-read check, the header checks that keep a reader inside its
// mapping, and what becomes of the names of a process that ends.
#include "sharing/SharedSurface.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ExitCleanup.h"
#include "foundation/UniqueFd.h"

namespace {

using sharing::SharedSurface;
using sharing::SurfaceHeader;

// A failure is recorded here but does not stop the test, and the result is then null. Callers must
// check the pointer with ASSERT_TRUE before they use it.
std::unique_ptr<SharedSurface> makeSurface(std::uint32_t w, std::uint32_t h) {
    auto made = SharedSurface::create(w, h);
    EXPECT_TRUE(made.ok()) << made.message();
    return made ? std::move(made.value()) : nullptr;
}

// Gives each byte a value that depends on its row, its place in the row and the salt, so shifted
// rows or columns show up. With salt 1, row 2, byte 19 becomes 2 * 31 + 19 * 7 + 1 = 196. Padding
// past width * 4 is left alone. The write ends when the local write object is destroyed on return,
// which raises the seed by one.
void fillPattern(SharedSurface& surface, std::uint8_t salt) {
    auto write = surface.beginWrite();
    auto px = write.pixels();
    for (std::uint32_t y = 0; y < surface.height(); ++y)
        for (std::uint32_t x = 0; x < surface.width() * 4; ++x)
            px[y * surface.bytesPerRow() + x] = std::uint8_t(y * 31 + x * 7 + salt);
}

TEST(SharedSurface, HeaderLayoutIsPinned) {
    // Readers in other processes (other builds, too) rely on these offsets.
    EXPECT_EQ(offsetof(SurfaceHeader, magic), 0u);
    EXPECT_EQ(offsetof(SurfaceHeader, version), 4u);
    EXPECT_EQ(offsetof(SurfaceHeader, headerSize), 8u);
    EXPECT_EQ(offsetof(SurfaceHeader, id), 12u);
    EXPECT_EQ(offsetof(SurfaceHeader, width), 16u);
    EXPECT_EQ(offsetof(SurfaceHeader, height), 20u);
    EXPECT_EQ(offsetof(SurfaceHeader, bytesPerRow), 24u);
    EXPECT_EQ(offsetof(SurfaceHeader, pixelFormat), 28u);
    EXPECT_EQ(offsetof(SurfaceHeader, payloadOffset), 32u);
    // payloadOffset before it takes eight bytes, 32 to 39, so this field follows without a gap.
    EXPECT_EQ(offsetof(SurfaceHeader, payloadSize), 40u);
    EXPECT_EQ(offsetof(SurfaceHeader, sequence), 48u);
    EXPECT_EQ(offsetof(SurfaceHeader, ownerPid), 52u);
    // The last field starts at 52 and takes four bytes, which ends the header at 56 with no
    // padding behind it.
    EXPECT_EQ(sizeof(SurfaceHeader), 56u);
    EXPECT_EQ(sharing::kPixelFormatBGRA, 0x42475241u);
    EXPECT_EQ(sharing::kSurfaceMagic, 0x53685366u);
    EXPECT_EQ(sharing::kSurfaceVersion, 1u);
}

TEST(SharedSurface, ReaderSeesWhatTheWriterWrote) {
    auto surface = makeSurface(5, 3);  // rows of 20 bytes, padded
    ASSERT_TRUE(surface);
    EXPECT_GE(surface->bytesPerRow(), 20u);
    fillPattern(*surface, 1);

    auto view = SharedSurface::lookup(surface->id());
    ASSERT_TRUE(view.ok()) << view.message();
    EXPECT_EQ((*view)->id(), surface->id());
    EXPECT_EQ((*view)->width(), 5u);
    EXPECT_EQ((*view)->height(), 3u);
    EXPECT_EQ((*view)->bytesPerRow(), surface->bytesPerRow());
    EXPECT_EQ((*view)->pixelFormat(), sharing::kPixelFormatBGRA);
    EXPECT_EQ((*view)->seed(), 1u);

    // Into tightly packed rows: the padding is left out.
    std::vector<std::uint8_t> packed(5 * 4 * 3, 0xee);
    // The second argument is the distance between rows in the destination: 5 pixels of 4 bytes
    // make 20. Row 1 therefore lands at byte 20 of packed, while in the surface it starts at
    // bytesPerRow. The 0xee filling makes bytes that were never copied stand out.
    auto seed = (*view)->copyPixels(packed, 20);
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(*seed, 1u);
    // Repeats the formula of fillPattern with salt 1; the two must change together.
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 20; ++x)
            ASSERT_EQ(packed[y * 20 + x], std::uint8_t(y * 31 + x * 7 + 1)) << y << "," << x;

    // A destination that is too small is refused, not overrun.
    std::vector<std::uint8_t> small(5 * 4 * 3 - 1);
    // The picture needs 5 * 4 * 3 = 60 bytes and this buffer has 59, so it falls short by one byte
    // only.
    EXPECT_FALSE((*view)->copyPixels(small, 20).has_value());
}

TEST(SharedSurface, NewSurfaceIsTransparentBlackAndPrivate) {
    auto surface = makeSurface(4, 4);
    ASSERT_TRUE(surface);
    // No write has ended yet, so no complete frame is counted.
    EXPECT_EQ(surface->seed(), 0u);
    // Zero is kept free to mean no surface: lookup(0) is refused, and the helper process below
    // reports a failed creation with it.
    EXPECT_NE(surface->id(), 0u);

    const std::string name = sharing::surfaceObjectName(surface->id());
    // Named from the user and the id, so that readers find it by id alone.
    const std::string tail = "-" + std::to_string(::geteuid()) + "-surface-" + std::to_string(surface->id());
    // Leaves room for the leading slash and at least one more character in front of the tail.
    ASSERT_GT(name.size(), tail.size() + 1);
    EXPECT_EQ(name[0], '/');
    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
    EXPECT_EQ(name.find('/', 1), std::string::npos);
    struct stat st {};
    // Linux shows POSIX shared memory objects as files under /dev/shm, so the mode and the owner
    // can be read without opening the object.
    ASSERT_EQ(::stat(("/dev/shm" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    auto view = SharedSurface::lookup(surface->id());
    ASSERT_TRUE(view.ok()) << view.message();
    for (std::uint8_t b : (*view)->pixels()) ASSERT_EQ(b, 0);
}

TEST(SharedSurface, TwoSurfacesGetDifferentIds) {
    auto a = makeSurface(2, 2);
    auto b = makeSurface(2, 2);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id(), b->id());
}

TEST(SharedSurface, ReadersMapReadOnly) {
    auto surface = makeSurface(4, 4);
    ASSERT_TRUE(surface);
    auto view = SharedSurface::lookup(surface->id());
    ASSERT_TRUE(view.ok()) << view.message();
    // The cast removes only the compiler's protection. What must stop the store below is the
    // read-only mapping itself.
    auto* pixel = const_cast<std::uint8_t*>((*view)->pixels().data());
    // The statement runs in a child process, so the crash does not end the test run. The volatile
    // access keeps the compiler from dropping a store whose result nobody reads.
    EXPECT_DEATH(*static_cast<volatile std::uint8_t*>(pixel) = 1, "");
}

TEST(SharedSurface, SeedCountsCompleteWritesAndTornCopiesAreRefused) {
    auto surface = makeSurface(8, 2);
    ASSERT_TRUE(surface);
    auto view = SharedSurface::lookup(surface->id());
    ASSERT_TRUE(view.ok()) << view.message();
    std::vector<std::uint8_t> out(std::size_t(8) * 4 * 2);

    {
        // The write stays open until this scope closes, so the checks inside it run in the middle
        // of a frame.
        auto write = surface->beginWrite();
        write.pixels()[0] = 9;
        // Mid-write the copy is refused; the seed still tells the last
        // complete frame.
        EXPECT_FALSE((*view)->copyPixels(out, 32).has_value());
        EXPECT_EQ((*view)->seed(), 0u);
    }
    EXPECT_EQ((*view)->seed(), 1u);
    EXPECT_EQ(surface->seed(), 1u);
    auto seed = (*view)->copyPixels(out, 32);
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(*seed, 1u);
    EXPECT_EQ(out[0], 9);

    { auto write = surface->beginWrite(); }
    { auto write = surface->beginWrite(); }
    // One write from above and two that touched no pixel make 3: the seed counts finished writes,
    // not changed pixels.
    EXPECT_EQ((*view)->seed(), 3u);
}

TEST(SharedSurface, RemovedWithItsWriterWhileViewsStayReadable) {
    auto surface = makeSurface(3, 3);
    ASSERT_TRUE(surface);
    fillPattern(*surface, 5);
    // Taken before the reset, because the surface can no longer be asked afterwards.
    const std::uint32_t id = surface->id();
    auto view = SharedSurface::lookup(id);
    ASSERT_TRUE(view.ok()) << view.message();
    // Destroying the writer removes the name, so new lookups fail. The view has its own mapping,
    // and the memory lives on until the last mapping is gone.
    surface.reset();

    auto again = SharedSurface::lookup(id);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.message().find("No such file or directory"), std::string::npos) << again.message();
    EXPECT_EQ((*view)->pixels()[0], 5);
}

TEST(SharedSurface, CreateRefusesSizesOutOfRange) {
    // Covers zero on either side and the first width above the limit.
    for (auto [w, h] : {std::pair{0u, 4u}, std::pair{4u, 0u}, std::pair{sharing::kMaxSurfaceSide + 1, 4u}}) {
        auto made = SharedSurface::create(w, h);
        ASSERT_FALSE(made.ok()) << w << "x" << h;
        EXPECT_NE(made.message().find("each side must be"), std::string::npos) << made.message();
    }
    // The size is a valid one here, so only the pixel format can be the reason for the refusal.
    auto other = SharedSurface::create(4, 4, sharing::fourCharCode("2vuy"));
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.message().find("'2vuy' is not supported"), std::string::npos) << other.message();
}

// Another writer of the same user changes the object behind the surface's
// back; the reader must refuse it before reading a pixel.
struct Tamper {
    const char* what;
    // Receives the open object, for changes to its size or mode, and its header mapped writable,
    // for changes to single fields.
    std::function<void(int fd, SurfaceHeader& header)> change;
    // A part of the message, not all of it; it shows that the intended check refused the object
    // and not some other one.
    const char* expected;
};

TEST(SharedSurface, LookupRefusesMalformedObjects) {
    // Widened before the shift, since shifting a 32-bit one by 40 is undefined. The result lies
    // far past the end of the test's object.
    const std::uint64_t tooBig = std::uint64_t(1) << 40;
    // Each case leaves the rest of the header consistent, so that one particular check has to
    // catch it. For a width of 64, the short row is 64 * 4 - 1 = 255 bytes, one less than the
    // pixels need.
    const Tamper cases[] = {
        {"magic", [](int, SurfaceHeader& h) { h.magic = 0; }, "does not start with a surface header"},
        {"version", [](int, SurfaceHeader& h) { h.version = 2; }, "has version 2"},
        {"header size", [](int, SurfaceHeader& h) { h.headerSize = 40; }, "header is 40 bytes"},
        {"id", [](int, SurfaceHeader& h) { h.id += 1; }, "names surface"},
        {"pixel format", [](int, SurfaceHeader& h) { h.pixelFormat = sharing::fourCharCode("RGB "); },
         "'RGB ' is not one we read"},
        {"no width", [](int, SurfaceHeader& h) { h.width = 0; }, "out of range"},
        {"huge height", [](int, SurfaceHeader& h) { h.height = 100000; }, "out of range"},
        {"rows too short", [](int, SurfaceHeader& h) { h.bytesPerRow = h.width * 4 - 1; }, "cannot hold"},
        {"payload size", [](int, SurfaceHeader& h) { h.payloadSize += 64; }, "does not match"},
        {"offset inside the header", [](int, SurfaceHeader& h) { h.payloadOffset = 16; }, "offset 16 is not valid"},
        {"offset past the end", [tooBig](int, SurfaceHeader& h) { h.payloadOffset = tooBig; }, "too small for a"},
        {"payload larger than the object",
         [](int, SurfaceHeader& h) {
             // Height and payload size are raised together. With the height alone, the check that
             // compares the two would refuse first, and the comparison with the real object size
             // would go untested.
             h.height = 1000;
             h.payloadSize = std::uint64_t(h.bytesPerRow) * 1000;
         },
         "too small for a 64x1000 picture"},
        {"truncated object", [](int fd, SurfaceHeader&) { ASSERT_EQ(::ftruncate(fd, 1000), 0); },
         "the object is 1000 bytes, too small for a 64x64 picture"},
        {"truncated into the header", [](int fd, SurfaceHeader&) { ASSERT_EQ(::ftruncate(fd, 20), 0); },
         "too small for a surface header"},
        {"others may read", [](int fd, SurfaceHeader&) { ASSERT_EQ(::fchmod(fd, 0644), 0); },
         "other users may open it (mode 644)"},
    };
    for (const Tamper& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh surface for each case, so that no change carries over into the next.
        auto surface = makeSurface(64, 64);
        ASSERT_TRUE(surface);
        {
            foundation::UniqueFd fd(::shm_open(sharing::surfaceObjectName(surface->id()).c_str(), O_RDWR, 0));
            ASSERT_TRUE(fd);
            // MAP_SHARED makes the changes reach the object itself; a private mapping would keep
            // them from the lookup below.
            void* p = ::mmap(nullptr, sizeof(SurfaceHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
            ASSERT_NE(p, MAP_FAILED);
            // An ASSERT that fails inside a change returns from that lambda only; the test then
            // still goes on to the lookup.
            c.change(fd.get(), *static_cast<SurfaceHeader*>(p));
            ::munmap(p, sizeof(SurfaceHeader));
        }
        auto view = SharedSurface::lookup(surface->id());
        ASSERT_FALSE(view.ok());
        EXPECT_NE(view.message().find(c.expected), std::string::npos) << view.message();
        // The message must also name the id that was asked for, even where the header claims
        // another one.
        EXPECT_NE(view.message().find(std::to_string(surface->id())), std::string::npos) << view.message();
    }
}

TEST(SharedSurface, LookupOfAnUnknownIdSaysWhy) {
    auto none = SharedSurface::lookup(0);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.message().find("0 names no surface"), std::string::npos) << none.message();
    auto surface = makeSurface(1, 1);
    ASSERT_TRUE(surface);
    // Flipping the top bit gives an id other than the one just made: 1 would become 0x80000001. It
    // gets past the check for zero and fails at finding the object.
    auto missing = SharedSurface::lookup(surface->id() ^ 0x80000000u);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.message().find("cannot look up surface"), std::string::npos) << missing.message();
}

// A process of this user that makes a surface and keeps it (mapped, never
// destroyed) until end(), when it leaves with _exit as a process that dies
// does: nothing removes the name.
class SurfaceInAnotherProcess {
public:
    // Returns only after the child has reported its id, so the surface already exists when the
    // constructor is done. If a pipe, the fork or the creation fails, id() stays 0, which tests
    // must check before going on.
    SurfaceInAnotherProcess() {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            // Still in scope when the child calls _exit, which runs no destructors, so the name
            // stays behind.
            auto made = SharedSurface::create(8, 8);
            std::uint32_t id = made ? made.value()->id() : 0;
            if (::write(fromChild[1], &id, sizeof id) != ssize_t(sizeof id)) ::_exit(1);
            // The child waits here until end() writes a byte, and keeps the surface mapped
            // meanwhile.
            char go = 0;
            (void)!::read(toChild[0], &go, 1);
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        mToChild.reset(toChild[1]);
        foundation::UniqueFd fromChildFd(fromChild[0]);
        // A child that died before reporting gives a short read, which counts as no surface.
        if (mPid > 0 && ::read(fromChildFd.get(), &mId, sizeof mId) != ssize_t(sizeof mId)) mId = 0;
    }
    // The child leaves its name behind, so it is removed here. The result is ignored because a
    // sweep may already have taken it.
    ~SurfaceInAnotherProcess() {
        end();
        if (mId != 0) ::shm_unlink(sharing::surfaceObjectName(mId).c_str());
    }

    pid_t pid() const { return mPid; }
    std::uint32_t id() const { return mId; }
    // Can be called more than once: a test may end the process early and the destructor calls this
    // again. Afterwards pid() gives -1, so a test that needs the process id must read it before.
    void end() {
        if (mPid <= 0) return;
        // Said, not closed: later children hold copies of the pipe's end.
        const char go = 1;
        (void)!::write(mToChild.get(), &go, 1);
        mToChild.reset();
        // Waiting also reaps the child. Without that it would remain as a zombie and its process
        // id would still be taken when the sweep looks for the owner.
        int status = 0;
        ::waitpid(mPid, &status, 0);
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    std::uint32_t mId = 0;
    foundation::UniqueFd mToChild;
};

// Opens the object by name instead of using lookup, so a changed header does not affect the
// answer. Any failure to open counts as absent.
bool surfaceExists(std::uint32_t id) {
    foundation::UniqueFd fd(::shm_open(sharing::surfaceObjectName(id).c_str(), O_RDONLY, 0));
    return fd.valid();
}

// Overwrites just the four bytes of the owner field at offset 52, in place. A failed ASSERT leaves
// this function only, not the calling test.
void setOwner(std::uint32_t id, pid_t owner) {
    foundation::UniqueFd fd(::shm_open(sharing::surfaceObjectName(id).c_str(), O_RDWR, 0));
    ASSERT_TRUE(fd);
    const std::uint32_t value = std::uint32_t(owner);
    ASSERT_EQ(::pwrite(fd.get(), &value, sizeof value, offsetof(SurfaceHeader, ownerPid)), ssize_t(sizeof value));
}

TEST(SharedSurface, ExistingSurfacesNameTheirOwner) {
    SurfaceInAnotherProcess other;
    ASSERT_GT(other.pid(), 0);
    ASSERT_NE(other.id(), 0u);
    auto own = makeSurface(2, 2);
    ASSERT_TRUE(own);

    // Taken after both surfaces were made. Other tests may have surfaces of their own at the same
    // time, so entries are looked up by id and not counted.
    const auto existing = sharing::existingSurfaces();
    auto ownerOf = [&](std::uint32_t id) -> pid_t {
        auto at = std::find_if(existing.begin(), existing.end(), [id](const auto& e) { return e.id == id; });
        // -1 stands for not listed and equals neither expected process id, so a missing entry
        // fails the check.
        return at == existing.end() ? -1 : at->owner;
    };
    EXPECT_EQ(ownerOf(other.id()), other.pid());
    EXPECT_EQ(ownerOf(own->id()), ::getpid());
}

// Which surfaces a later process removes: only those whose owner is surely
// gone.
struct OrphanCase {
    const char* what;
    // Whether the name must be gone after the sweep.
    bool removed;
    // Given a live process's surface (and a second live process that does
    // not map it), makes the situation.
    std::function<void(SurfaceInAnotherProcess& owner, SurfaceInAnotherProcess& bystander)> arrange;
};

TEST(SharedSurface, RemovesOnlySurfacesWhoseOwnerIsGone) {
    // In the third case the real owner still runs, but the header names the bystander, which is
    // alive without mapping the surface; a live process id alone must not keep a name. In the
    // fourth nothing tells who the owner was, so the name must stay.
    const OrphanCase cases[] = {
        {"owner alive in another process", false, [](auto&, auto&) {}},
        {"owner ended without removing it", true, [](auto& owner, auto&) { owner.end(); }},
        {"owner's process id now a process that does not map it", true,
         [](auto& owner, auto& bystander) { setOwner(owner.id(), bystander.pid()); }},
        {"owner not recorded, and ended", false,
         [](auto& owner, auto&) {
             // Done while the owner still runs. After its end, a sweep in another test process
             // could remove the name before the owner field is cleared.
             setOwner(owner.id(), 0);
             owner.end();
         }},
    };
    for (const OrphanCase& c : cases) {
        SCOPED_TRACE(c.what);
        SurfaceInAnotherProcess owner, bystander;
        ASSERT_NE(owner.id(), 0u);
        ASSERT_NE(bystander.id(), 0u);
        c.arrange(owner, bystander);
        // (Another process's sweep may take an orphan first: tests run side by side.)
        if (!c.removed) {
            // A surface that must stay has to be there beforehand, or the check after the sweep
            // would say nothing about the sweep.
            ASSERT_TRUE(surfaceExists(owner.id()));
        }

        sharing::removeOrphanedSurfaces();
        EXPECT_EQ(!surfaceExists(owner.id()), c.removed);
        EXPECT_TRUE(surfaceExists(bystander.id())) << "a live process's surface stays";
    }

    // This process's own surface: alive, and it maps it.
    auto own = makeSurface(2, 2);
    ASSERT_TRUE(own);
    sharing::removeOrphanedSurfaces();
    EXPECT_TRUE(surfaceExists(own->id()));
}

// The process-wide cleanups run once per process: the ending process is a
// child, which says by its status what went wrong.
TEST(SharedSurface, NamesGoWithTheExitCleanupsEvenForSurfacesMadeAfterThem) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Failures recorded by the test macros in a child would not reach the parent, so the child
    // reports through its exit status and leaves with _exit, which also keeps it from running the
    // remaining tests.
    if (child == 0) {
        auto before = SharedSurface::create(4, 4);
        if (!before) ::_exit(10);
        const std::uint32_t id = before.value()->id();
        if (!surfaceExists(id)) ::_exit(11);
        foundation::runExitCleanups();
        if (surfaceExists(id)) ::_exit(12);
        { auto write = before.value()->beginWrite(); }  // still the writer's
        // The cleanups remove the name but not the writer's mapping: the one write above must
        // still count.
        if (before.value()->seed() != 1) ::_exit(13);
        auto after = SharedSurface::create(4, 4);
        if (!after) ::_exit(14);
        // Checked while the surface is still held, so its destructor cannot be what removed the
        // name.
        if (surfaceExists(after.value()->id())) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 cannot make, 11 not there, 12 still there after the cleanups, "
                                         "13 not writable, 14 cannot make after, 15 made after and still there";
}

}  // namespace
