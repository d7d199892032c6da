/*
 * Finds a vivid capture node by asking each candidate for its driver name, and prepares it for
 * streaming tests by setting a size and a long frame interval. The other helpers look up a control
 * by part of its name and check delivered sequence numbers for breaks.
 */
#include "capture/testing/VividNode.h"

#include <fcntl.h>
#include <linux/videodev2.h>

#include <cstring>

#include "capture/V4l2Device.h"

namespace capture::testing {

std::string findVividNode(V4l2Io& io) {
    for (int n = 0; n < 64; ++n) {
        const std::string path = "/dev/video" + std::to_string(n);
        const int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
        // Numbering may have holes, so a node that fails to open doesn't end the search.
        if (fd < 0) continue;
        v4l2_capability cap{};
        // The comparison takes in the terminator, so a longer name that starts with "vivid"
        // doesn't match.
        const bool vivid = io.ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
                           std::strncmp(reinterpret_cast<const char*>(cap.driver), "vivid", sizeof cap.driver) == 0;
        io.close(fd);
        if (vivid) return path;
    }
    return {};
}

foundation::Result<void> slowVividDown(V4l2Io& io, const std::string& path, std::uint32_t width,
                                       std::uint32_t height) {
    auto device = V4l2Device::open(io, path);
    if (!device) return device.error();
    auto format = device->setFormat(width, height, V4L2_PIX_FMT_YUYV);
    if (!format) return format.error();
    // V4L2 offers intervals per format and size, so the format is set first.
    auto interval = device->setFrameInterval({1, 5});
    if (!interval) return interval.error();
    return {};
}

foundation::Result<std::uint32_t> vividControlNamed(BackendCamera& camera, const std::string& part) {
    auto controls = camera.controls();
    if (!controls) return controls.error();
    std::string names;
    for (const auto& c : *controls) {
        if (c.name.find(part) != std::string::npos) return c.id;
        // Collected only for the error text, to show what the camera offers instead.
        names += " '" + c.name + "'";
    }
    return foundation::Error{"no control named like '" + part + "' among:" + names};
}

// Gives the number after each break: 4, 5, 8, 9 yields 8. A repeated or falling number counts too;
// fewer than two numbers yield nothing.
std::vector<std::uint64_t> sequenceGaps(const std::vector<std::uint64_t>& sequences) {
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < sequences.size(); ++i)
        if (sequences[i] != sequences[i - 1] + 1) gaps.push_back(sequences[i]);
    return gaps;
}

}  // namespace capture::testing
