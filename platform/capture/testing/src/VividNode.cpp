#include "capture/testing/VividNode.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <cstring>

namespace capture::testing {

std::string findVividNode(V4l2Io& io) {
    for (int n = 0; n < 64; ++n) {
        const std::string path = "/dev/video" + std::to_string(n);
        const int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) continue;
        v4l2_capability cap{};
        const bool vivid = io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                           std::strncmp(reinterpret_cast<const char*>(cap.driver), "vivid", sizeof cap.driver) == 0;
        io.close(fd);
        if (vivid) return path;
    }
    return {};
}

}  // namespace capture::testing
