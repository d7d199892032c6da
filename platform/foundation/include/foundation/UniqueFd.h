// UniqueFd: the one owner of a file descriptor; closes it when destroyed.
#pragma once

#include <unistd.h>

#include <utility>

namespace foundation {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : mFd(fd) {}
    // Leaves -1 in the source, so its destructor closes nothing and the descriptor keeps one
    // owner.
    UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.mFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing; from here on the caller must close the descriptor.
    int release() { return std::exchange(mFd, -1); }
    // Closes the held descriptor before adopting fd, so fd must not be the one already held.
    void reset(int fd = -1) {
        if (mFd >= 0) ::close(mFd);
        mFd = fd;
    }

private:
    int mFd = -1;
};

}  // namespace foundation
