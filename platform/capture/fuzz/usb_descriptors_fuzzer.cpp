// libFuzzer target for the USB descriptor walks: the input is a device's
// raw descriptors (as its sysfs "descriptors" file gives them). Every
// descriptor a walk hands out lies inside the input, is at least three bytes
// long and as long as its own bLength, and follows the one before it without
// a gap; the video-control interface's descriptors are whole descriptors of
// that input up to the next interface; a unit found is the first of its kind.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "capture/UsbDescriptors.h"

namespace {

using capture::findUsbInterface;
using capture::findUvcUnits;
using capture::splitUsbDescriptors;

void check(bool ok) {
    if (!ok) std::abort();
}

// The descriptors of bytes must tile a prefix of it; checks that and
// answers them.
std::vector<std::span<const std::uint8_t>> checkedSplit(std::span<const std::uint8_t> bytes) {
    auto descriptors = splitUsbDescriptors(bytes);
    const std::uint8_t* next = bytes.data();
    for (auto d : descriptors) {
        check(d.data() == next);
        check(d.size() >= 3 && d.size() == d[0]);
        check(d.data() + d.size() <= bytes.data() + bytes.size());
        next = d.data() + d.size();
    }
    // The walk stops only where no further whole descriptor starts.
    const std::size_t rest = std::size_t(bytes.data() + bytes.size() - next);
    check(rest < 3 || next[0] < 3 || next[0] > rest);
    return descriptors;
}

// The first input terminal and processing unit among descriptors.
capture::UvcUnitIds firstUnits(const std::vector<std::span<const std::uint8_t>>& descriptors) {
    capture::UvcUnitIds units;
    for (auto d : descriptors) {
        if (d[1] != capture::kUsbClassInterfaceDescriptorType || d.size() < 4) continue;
        if (d[2] == 0x02 && units.inputTerminal == 0) units.inputTerminal = d[3];
        if (d[2] == 0x05 && units.processingUnit == 0) units.processingUnit = d[3];
    }
    return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto descriptors = checkedSplit(bytes);
    if (size > 0 && data[0] < 3) check(descriptors.empty());

    // A class-specific walk straight over the whole input, as over bytes
    // that claim to be one interface's.
    const capture::UvcUnitIds all = findUvcUnits(bytes);
    const capture::UvcUnitIds expected = firstUnits(descriptors);
    check(all.inputTerminal == expected.inputTerminal && all.processingUnit == expected.processingUnit);

    const auto match = findUsbInterface(bytes, capture::kUsbVideoClass, capture::kUsbVideoControlSubclass);
    if (!match) return 0;
    // The interface descriptor the match came from, and what follows it up
    // to the next interface.
    std::size_t at = 0;
    while (at < descriptors.size() &&
           !(descriptors[at][1] == capture::kUsbInterfaceDescriptorType && descriptors[at].size() >= 9 &&
             descriptors[at][5] == capture::kUsbVideoClass && descriptors[at][6] == capture::kUsbVideoControlSubclass))
        ++at;
    check(at < descriptors.size());
    check(match->interfaceNumber == descriptors[at][2]);
    std::vector<std::uint8_t> associated;
    for (std::size_t i = at + 1; i < descriptors.size() && descriptors[i][1] != capture::kUsbInterfaceDescriptorType;
         ++i)
        associated.insert(associated.end(), descriptors[i].begin(), descriptors[i].end());
    check(match->associatedDescriptors == associated);

    // The associated bytes are a copy of their own: walking them finds the
    // same units as walking those descriptors in place.
    const auto own = checkedSplit(match->associatedDescriptors);
    const capture::UvcUnitIds units = findUvcUnits(match->associatedDescriptors);
    const capture::UvcUnitIds ownExpected = firstUnits(own);
    check(units.inputTerminal == ownExpected.inputTerminal && units.processingUnit == ownExpected.processingUnit);
    return 0;
}
