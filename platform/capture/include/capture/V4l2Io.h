// V4l2Io: the system calls that the V4L2 code makes, behind one narrow
// interface, so that the same code runs against the kernel's drivers and,
// in tests, against a scripted fake driver.
//
// Every call answers as the system call of its name does: -1 (MAP_FAILED
// for mmap) with errno set on failure.
//
// Thread rules: any thread; an implementation is shared by every device
// that uses it and must be safe to call from several threads at once.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace capture {

class V4l2Io {
public:
    virtual ~V4l2Io() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, std::size_t length) = 0;
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
    // A producer's frame into an output node (a loopback device's write I/O).
    virtual ssize_t write(int fd, const void* bytes, std::size_t size) = 0;

    // The kernel's: plain system calls (ioctl retried on EINTR).
    static V4l2Io& system();
};

}  // namespace capture
