// Pipe-backed input devices for tests.
#include "input/FakeEvdevDevices.h"

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace input {

// Plays input devices through pipes, one per node: events written by a test go into the write end,
// and open() hands out duplicates of the read end, so a reader waits on and reads a real
// descriptor. scan() lists what was added, and grab() accepts just the fds that open() gave out.
// One mutex guards both the device map and the fd map. The public methods lock it themselves, so
// code that already holds it must not call them, while State::at() takes no lock and relies on its
// caller for that.
struct FakeEvdevDevices::State {
    struct Device {
        EvdevCandidate candidate;
        foundation::UniqueFd readEnd;
        foundation::UniqueFd writeEnd;
        int grabError = 0;
        int openError = 0;
        int opens = 0;
        int grabbedFd = -1;
    };
    mutable std::mutex lock;
    std::map<std::string, Device> devices;
    std::map<int, std::string> openFds;  // fds handed out by open()

    Device& at(const std::string& node) {
        auto it = devices.find(node);
        if (it == devices.end()) throw std::logic_error("no fake input device " + node);
        return it->second;
    }
};

KeySet keySet(std::initializer_list<std::uint16_t> codes) {
    KeySet keys;
    for (std::uint16_t code : codes) keys.set(code);
    return keys;
}

FakeEvdevDevices::FakeEvdevDevices() : mState(std::make_unique<State>()) {}
FakeEvdevDevices::~FakeEvdevDevices() = default;

void FakeEvdevDevices::add(const std::string& node, KeySet keys, RemoteHardware hardware) {
    int fds[2];
    // With O_NONBLOCK a full pipe makes write() throw instead of hanging the test, and a reader
    // that has drained the pipe gets EAGAIN.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    std::lock_guard lock(mState->lock);
    // Adding a node again replaces its candidate and its pipe, but its error settings, open count
    // and grab mark carry over.
    State::Device& device = mState->devices[node];
    device.candidate = EvdevCandidate{node, keys, std::move(hardware)};
    device.readEnd.reset(fds[0]);
    device.writeEnd.reset(fds[1]);
}

void FakeEvdevDevices::write(const std::string& node, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    std::lock_guard lock(mState->lock);
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    if (::write(mState->at(node).writeEnd.get(), &event, sizeof event) != ssize_t(sizeof event))
        throw std::runtime_error("cannot write to fake input device " + node);
}

void FakeEvdevDevices::key(const std::string& node, std::uint16_t code, std::int32_t value) {
    write(node, EV_KEY, code, value);
}

void FakeEvdevDevices::remove(const std::string& node) {
    std::lock_guard lock(mState->lock);
    // Erasing closes both pipe ends held here. An fd handed out earlier stays valid, and its
    // reader gets end of file once the events still queued are read, which is how an unplugged
    // device shows itself.
    mState->devices.erase(node);
}

void FakeEvdevDevices::setGrabError(const std::string& node, int error) {
    std::lock_guard lock(mState->lock);
    mState->at(node).grabError = error;
}

void FakeEvdevDevices::setOpenError(const std::string& node, int error) {
    std::lock_guard lock(mState->lock);
    mState->at(node).openError = error;
}

bool FakeEvdevDevices::isGrabbed(const std::string& node) const {
    std::lock_guard lock(mState->lock);
    auto it = mState->devices.find(node);
    if (it == mState->devices.end() || it->second.grabbedFd < 0) return false;
    // The grab lasts while the fd that took it is open.
    return ::fcntl(it->second.grabbedFd, F_GETFD) != -1 && mState->openFds.count(it->second.grabbedFd);
}

int FakeEvdevDevices::opens(const std::string& node) const {
    std::lock_guard lock(mState->lock);
    auto it = mState->devices.find(node);
    return it == mState->devices.end() ? 0 : it->second.opens;
}

std::vector<EvdevCandidate> FakeEvdevDevices::scan() {
    std::lock_guard lock(mState->lock);
    std::vector<EvdevCandidate> found;
    // The order is that of the node strings, not of their numbers: "/dev/input/event10" comes
    // before "/dev/input/event7".
    for (const auto& [node, device] : mState->devices) found.push_back(device.candidate);
    return found;
}

foundation::UniqueFd FakeEvdevDevices::open(const std::string& node) {
    std::lock_guard lock(mState->lock);
    auto it = mState->devices.find(node);
    if (it == mState->devices.end()) {
        errno = ENOENT;
        return {};
    }
    if (it->second.openError) {
        errno = it->second.openError;
        return {};
    }
    // Counted after the checks above, so an open refused for a missing node or a set error leaves
    // the count alone.
    ++it->second.opens;
    // The duplicate shares the pipe and its non-blocking mode with readEnd, so two fds of one node
    // draw from the same queue of events.
    const int fd = ::fcntl(it->second.readEnd.get(), F_DUPFD_CLOEXEC, 0);
    // A closed fd's number may come back: forget what it meant before.
    for (auto& [name, device] : mState->devices) {
        if (device.grabbedFd == fd) device.grabbedFd = -1;
    }
    mState->openFds[fd] = node;
    return foundation::UniqueFd(fd);
}

int FakeEvdevDevices::grab(int fd) {
    std::lock_guard lock(mState->lock);
    auto it = mState->openFds.find(fd);
    if (it == mState->openFds.end()) return EBADF;
    State::Device& device = mState->at(it->second);
    if (device.grabError) return device.grabError;
    device.grabbedFd = fd;
    return 0;
}

}  // namespace input
