/*
 * Passes V4L2 system calls to the kernel, opens each descriptor close-on-exec, and repeats ioctl
 * and write when a signal interrupts them; system() hands out one shared instance.
 */
#include "capture/V4l2Io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/NoDestructor.h"

namespace capture {

namespace {

class SystemV4l2Io final : public V4l2Io {
public:
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    // Not repeated on EINTR: Linux has already released the descriptor by then, and a second close
    // could hit one that another thread just opened.
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override {
        int r;
        do {
            r = ::ioctl(fd, request, arg);
        } while (r < 0 && errno == EINTR);
        return r;
    }
    void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) override {
        return ::mmap(addr, length, prot, flags, fd, offset);
    }
    int munmap(void* addr, std::size_t length) override { return ::munmap(addr, length); }
    // EINTR reaches the caller, since repeating here would restart the full timeout.
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
    ssize_t write(int fd, const void* bytes, std::size_t size) override {
        ssize_t n;
        do {
            n = ::write(fd, bytes, size);
        } while (n < 0 && errno == EINTR);
        return n;
    }
};

}  // namespace

V4l2Io& V4l2Io::system() {
    static foundation::NoDestructor<SystemV4l2Io> io;
    return io.get();
}

}  // namespace capture
