// Walking USB descriptor runs (a device's sysfs "descriptors" file, the
// class-specific descriptors of one interface) without trusting them: a
// walk stops at a descriptor shorter than three bytes or one that runs past
// the end, so it neither loops nor reads outside the bytes it was given.
//
// Thread rules: any thread (pure functions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capture {

inline constexpr std::uint8_t kUsbInterfaceDescriptorType = 0x04;
inline constexpr std::uint8_t kUsbClassInterfaceDescriptorType = 0x24;
inline constexpr std::uint8_t kUsbVideoClass = 14;
inline constexpr std::uint8_t kUsbVideoControlSubclass = 1;

// The whole descriptors of a run, in order, each bLength bytes long.
std::vector<std::span<const std::uint8_t>> splitUsbDescriptors(std::span<const std::uint8_t> bytes);

// The first interface of the given class and subclass (any protocol and
// alternate setting): its number and the descriptors that follow it up to
// the next interface descriptor, concatenated.
struct UsbInterfaceMatch {
    std::uint8_t interfaceNumber = 0;
    std::vector<std::uint8_t> associatedDescriptors;
};
std::optional<UsbInterfaceMatch> findUsbInterface(std::span<const std::uint8_t> bytes, std::uint8_t interfaceClass,
                                                  std::uint8_t interfaceSubclass);

// The unit identifiers of a video-control interface's class-specific
// descriptors: the first input terminal and the first processing unit; 0
// where none is described.
struct UvcUnitIds {
    std::uint8_t inputTerminal = 0;
    std::uint8_t processingUnit = 0;
};
UvcUnitIds findUvcUnits(std::span<const std::uint8_t> associatedDescriptors);

}  // namespace capture
