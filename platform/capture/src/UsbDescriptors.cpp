#include "capture/UsbDescriptors.h"

namespace capture {

namespace {

// Every descriptor starts with bLength and bDescriptorType; the walks read
// a third byte (subtype or interface number), so anything shorter is
// treated as the end of usable data.
constexpr std::size_t kMinDescriptorLength = 3;

constexpr std::uint8_t kUvcInputTerminalSubtype = 0x02;
constexpr std::uint8_t kUvcProcessingUnitSubtype = 0x05;

}  // namespace

std::vector<std::span<const std::uint8_t>> splitUsbDescriptors(std::span<const std::uint8_t> bytes) {
    std::vector<std::span<const std::uint8_t>> descriptors;
    std::size_t offset = 0;
    while (bytes.size() - offset >= kMinDescriptorLength) {
        std::size_t length = bytes[offset];
        if (length < kMinDescriptorLength || length > bytes.size() - offset) break;
        descriptors.push_back(bytes.subspan(offset, length));
        offset += length;
    }
    return descriptors;
}

std::optional<UsbInterfaceMatch> findUsbInterface(std::span<const std::uint8_t> bytes, std::uint8_t interfaceClass,
                                                  std::uint8_t interfaceSubclass) {
    // An interface descriptor is nine bytes: number at 2, class at 5,
    // subclass at 6.
    std::optional<UsbInterfaceMatch> match;
    for (auto descriptor : splitUsbDescriptors(bytes)) {
        bool isInterface = descriptor[1] == kUsbInterfaceDescriptorType;
        if (match) {
            if (isInterface) break;
            match->associatedDescriptors.insert(match->associatedDescriptors.end(), descriptor.begin(),
                                                descriptor.end());
            continue;
        }
        if (isInterface && descriptor.size() >= 9 && descriptor[5] == interfaceClass &&
            descriptor[6] == interfaceSubclass)
            match = UsbInterfaceMatch{descriptor[2], {}};
    }
    return match;
}

UvcUnitIds findUvcUnits(std::span<const std::uint8_t> associatedDescriptors) {
    UvcUnitIds units;
    for (auto descriptor : splitUsbDescriptors(associatedDescriptors)) {
        // The identifier is the fourth byte; a descriptor too short to hold
        // it names no unit.
        if (descriptor[1] != kUsbClassInterfaceDescriptorType || descriptor.size() < 4) continue;
        if (descriptor[2] == kUvcInputTerminalSubtype && units.inputTerminal == 0)
            units.inputTerminal = descriptor[3];
        else if (descriptor[2] == kUvcProcessingUnitSubtype && units.processingUnit == 0)
            units.processingUnit = descriptor[3];
    }
    return units;
}

}  // namespace capture
