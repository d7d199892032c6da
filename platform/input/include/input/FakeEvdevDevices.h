// Input devices for tests: each is a pipe that the test writes raw input
// events into, as the kernel would write them to an event node.
//
// Thread rules: any thread for the test's calls; the remote calls it on its
// loop's thread. Owner: the remote it is given to; the test keeps a
// borrowed pointer (or a shared state, see state()).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "input/EvdevRemoteControl.h"

namespace input {

class FakeEvdevDevices final : public EvdevDevices {
public:
    struct State;

    FakeEvdevDevices();
    ~FakeEvdevDevices() override;

    // Plugs in a device with these keys.
    void add(const std::string& node, KeySet keys, RemoteHardware hardware = {});
    // Writes one event (type EV_KEY unless told) followed by nothing else.
    void write(const std::string& node, std::uint16_t type, std::uint16_t code, std::int32_t value);
    void key(const std::string& node, std::uint16_t code, std::int32_t value);
    // Unplugs it: its stream ends.
    void remove(const std::string& node);
    // What grab() answers for the device from now (0: success).
    void setGrabError(const std::string& node, int error);
    // What open() fails with for the device from now (0: it opens).
    void setOpenError(const std::string& node, int error);
    bool isGrabbed(const std::string& node) const;
    int opens(const std::string& node) const;

    std::vector<EvdevCandidate> scan() override;
    foundation::UniqueFd open(const std::string& node) override;
    int grab(int fd) override;

private:
    std::unique_ptr<State> mState;
};

// Keys for a device: KeySet from a list of key codes.
KeySet keySet(std::initializer_list<std::uint16_t> codes);

}  // namespace input
