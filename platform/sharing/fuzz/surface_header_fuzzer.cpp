// libFuzzer target for a reader's validation of a shared surface: the input
// becomes the whole shared-memory object of a surface (mode 0600, ours) and
// is looked up. A view that is handed out must describe a picture that lies
// inside the object, and copying it out must stay inside both. An input
// whose id field is 0 gets the id the object is named by, so the checks
// past the id are reached.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sharing/SharedSurface.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// One id per process, so parallel runs never meet in shared memory.
std::uint32_t fuzzId() { return 0x40000000u | std::uint32_t(::getpid()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t id = fuzzId();
    const std::string name = sharing::surfaceObjectName(id);
    std::vector<std::uint8_t> object(data, data + size);
    constexpr std::size_t kIdOffset = offsetof(sharing::SurfaceHeader, id);
    if (object.size() >= kIdOffset + 4) {
        std::uint32_t given = 0;
        std::memcpy(&given, object.data() + kIdOffset, 4);
        if (given == 0) std::memcpy(object.data() + kIdOffset, &id, 4);
    }

    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::fchmod(fd, 0600) == 0);
    check(::write(fd, object.data(), object.size()) == ssize_t(object.size()));
    ::close(fd);

    auto view = sharing::SharedSurface::lookup(id);
    ::shm_unlink(name.c_str());
    if (!view) {
        check(!view.message().empty());
        return 0;
    }
    const sharing::SurfaceView& v = **view;
    check(v.id() == id && v.width() > 0 && v.height() > 0);
    check(v.width() <= sharing::kMaxSurfaceSide && v.height() <= sharing::kMaxSurfaceSide);
    check(std::uint64_t(v.bytesPerRow()) >= std::uint64_t(v.width()) * 4);
    check(v.pixels().size() == std::size_t(v.bytesPerRow()) * v.height());
    // The pixels lie inside the object as it was written (the mapping's own
    // bounds are page-rounded, so check them against the input's size).
    sharing::SurfaceHeader header{};
    std::memcpy(static_cast<void*>(&header), object.data(), sizeof header);
    check(header.payloadOffset >= sizeof header);
    check(header.payloadOffset + v.pixels().size() <= object.size());
    // Reading every pixel touches only the object.
    std::uint32_t sum = 0;
    for (std::uint8_t byte : v.pixels()) sum += byte;
    (void)sum;

    std::vector<std::uint8_t> tight(std::size_t(v.width()) * 4 * v.height());
    auto seed = v.copyPixels(tight, std::size_t(v.width()) * 4);
    check(seed.has_value() == (header.sequence.load() % 2 == 0));
    if (seed) check(*seed == header.sequence.load() / 2);
    // A destination one byte short is refused, never overrun.
    std::vector<std::uint8_t> shortBuffer(tight.size() - 1);
    check(!v.copyPixels(shortBuffer, std::size_t(v.width()) * 4));
    return 0;
}
