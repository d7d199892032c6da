// libFuzzer target for the installer-to-tool channel's reader and the
// tool's request checks: the bytes an unprivileged installer hands a root
// tool. A message the reader accepts is a dictionary nested no deeper than
// the cap, re-encodes, and reads back as itself; the checks never crash on it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "InstallRequest.h"
#include "installer/InstallMessage.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

int depthOf(const foundation::Value& value) {
    int deepest = 0;
    if (const auto* dict = value.getDictionary())
        for (const auto& [key, element] : *dict) deepest = std::max(deepest, depthOf(element));
    else if (const auto* array = value.getArray())
        for (const auto& element : *array) deepest = std::max(deepest, depthOf(element));
    else
        return 0;
    return deepest + 1;
}

int channelWith(const std::uint8_t* data, size_t size) {
    const int fd = ::memfd_create("message", MFD_CLOEXEC);
    check(fd >= 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        check(n > 0);
        done += size_t(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const int fd = channelWith(data, size);
    foundation::Value message;
    const int status = installer::readInstallMessage(fd, &message);
    ::close(fd);
    if (status != 0) return 0;
    check(message.isDictionary());
    check(depthOf(message) <= installer::kMaxInstallMessageDepth);

    installer::InvokingUser user;
    user.uid = 1000;
    user.gid = 1000;
    user.name = "user";
    user.home = "/home/user";
    installer::InstallRequest request;
    if (installer::checkInstallRequest(message, user, "", &request) == 0) {
        check(request.sourceFolder.ends_with("/Contents/Resources/"));
        check(request.userDir == "/home/user");
    }

    // What was accepted goes out and comes back unchanged (unless it holds
    // what a property list cannot carry, which the writer refuses).
    const int out = ::memfd_create("reply", MFD_CLOEXEC);
    check(out >= 0);
    const int written = installer::writeInstallMessage(message, out);
    if (written == 0) {
        ::lseek(out, 0, SEEK_SET);
        foundation::Value back;
        check(installer::readInstallMessage(out, &back) == 0);
        check(back == message);
    } else {
        check(written == -4960);
    }
    ::close(out);
    return 0;
}
