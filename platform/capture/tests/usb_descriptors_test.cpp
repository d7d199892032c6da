// Descriptor walks over untrusted bytes: whole descriptors only, no read
// past the end, no progress-free loop on a short bLength.
#include "capture/UsbDescriptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A nine-byte standard interface descriptor: class at offset 5 and subclass at offset 6, the two
// bytes the interface search has to match.
Bytes interfaceDescriptor(std::uint8_t number, std::uint8_t cls, std::uint8_t subclass) {
    return {9, 0x04, number, 0, 1, cls, subclass, 0, 0};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Class-specific video-control descriptors: header, input terminal 5,
// processing unit 9.
const Bytes kHeader = {13, 0x24, 0x01, 0x00, 0x01, 0x4d, 0x00, 0x00, 0x6c, 0xdc, 0x02, 0x01, 0x01};
// The identifier sits at offset 3 in terminals and units alike: 5 here, 9 in the processing unit
// below.
const Bytes kInputTerminal = {18, 0x24, 0x02, 5, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0x0e, 0x00};
const Bytes kProcessingUnit = {11, 0x24, 0x05, 9, 5, 0, 0, 2, 0xff, 0x06, 0};
const Bytes kOtherInputTerminal = {8, 0x24, 0x02, 7, 0x01, 0x02, 0, 0};

TEST(UsbDescriptors, SplitStopsAtShortOrOverrunningDescriptors) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<std::size_t> lengths;
    };
    // A descriptor needs at least three bytes and must fit in what is left; the first that does
    // not ends the walk, and those before it are kept. In the overrun case the 3-byte descriptor
    // is taken, then a bLength of 9 meets only 4 remaining bytes. A bLength of 0 could not be
    // stepped over at all, as the walk would never advance.
    const Case cases[] = {
        {"well formed", {3, 1, 0, 4, 2, 0, 0}, {3, 4}},
        {"bLength 0 ends the walk", {3, 1, 0, 0, 2, 0, 3, 1, 0}, {3}},
        {"bLength 1 ends the walk", {1, 2, 3, 1, 0}, {}},
        {"bLength 2 ends the walk", {3, 1, 0, 2, 2, 3, 1, 0}, {3}},
        {"runs past the end", {3, 1, 0, 9, 4, 0, 0}, {3}},
        {"trailing bytes too few for a descriptor", {3, 1, 0, 3, 1}, {3}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        auto descriptors = splitUsbDescriptors(c.bytes);
        std::vector<std::size_t> lengths;
        for (auto d : descriptors) lengths.push_back(d.size());
        EXPECT_EQ(lengths, c.lengths) << c.what;
    }
}

TEST(UsbDescriptors, FindsTheFirstVideoControlInterfaceAndOnlyItsDescriptors) {
    // The configuration's total-length field is 0 here, so the walk has to go by the bytes given.
    // Interface 4 matches as well as interface 2 but comes later, and the audio interface's 0x24
    // descriptor must not be taken for a video one.
    Bytes config = concat({{9, 0x02, 0, 0, 2, 1, 0, 0x80, 0xfa},
                           interfaceDescriptor(0, 1, 1),  // audio control
                           {5, 0x24, 0x01, 0x00, 0x01},
                           interfaceDescriptor(2, kUsbVideoClass, kUsbVideoControlSubclass),
                           kHeader, kInputTerminal, kProcessingUnit,
                           {7, 0x05, 0x83, 0x03, 0x10, 0x00, 0x06},  // endpoint
                           interfaceDescriptor(3, kUsbVideoClass, 2),  // streaming
                           {6, 0x24, 0x01, 0, 0, 0},
                           interfaceDescriptor(4, kUsbVideoClass, kUsbVideoControlSubclass)});
    auto match = findUsbInterface(config, kUsbVideoClass, kUsbVideoControlSubclass);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->interfaceNumber, 2);
    // The run starts after the matching interface descriptor, which is not part of it, and ends
    // before interface 3. The endpoint descriptor in between is kept, as the run is not filtered
    // by type.
    EXPECT_EQ(match->associatedDescriptors,
              concat({kHeader, kInputTerminal, kProcessingUnit, {7, 0x05, 0x83, 0x03, 0x10, 0x00, 0x06}}));
}

TEST(UsbDescriptors, NoInterfaceInBrokenOrForeignRuns) {
    Bytes video = interfaceDescriptor(2, kUsbVideoClass, kUsbVideoControlSubclass);
    Bytes shortInterface = {6, 0x04, 2, 0, 1, kUsbVideoClass};  // too short to hold a subclass
    // Seven bytes remain while bLength still says 9, so class and subclass are present but the
    // descriptor is not whole.
    Bytes truncated(video.begin(), video.end() - 2);
    Bytes afterZeroLength = concat({{3, 0x01, 0}, {0, 0x04}, video});
    for (const Bytes& bytes : {truncated, shortInterface, afterZeroLength, interfaceDescriptor(2, 1, 1)})
        EXPECT_FALSE(findUsbInterface(bytes, kUsbVideoClass, kUsbVideoControlSubclass));
}

TEST(UsbDescriptors, UnitsFirstFoundWinsAndShortDescriptorsNameNone) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::uint8_t inputTerminal;
        std::uint8_t processingUnit;
    };
    // An identifier of 0 means none was found. Where a bLength of 2 follows terminal 5, the walk
    // ends there, so the intact processing unit behind it stays unseen and the result is 5 and 0.
    const Case cases[] = {
        {"both", concat({kHeader, kInputTerminal, kProcessingUnit}), 5, 9},
        {"first input terminal wins", concat({kHeader, kInputTerminal, kOtherInputTerminal, kProcessingUnit}), 5, 9},
        {"no processing unit", concat({kHeader, kOtherInputTerminal}), 7, 0},
        {"not class-specific", {8, 0x04, 0x02, 7, 0, 0, 0, 0}, 0, 0},
        // Three bytes hold a subtype but no identifier.
        {"three-byte terminal", concat({{3, 0x24, 0x02}, kProcessingUnit}), 0, 9},
        {"bLength below 3 ends the walk", concat({kInputTerminal, {2, 0x24}, kProcessingUnit}), 5, 0},
        {"zero bLength ends the walk", concat({{0, 0x24, 0x05, 4}, kProcessingUnit}), 0, 0},
    };
    for (const auto& c : cases) {
        UvcUnitIds units = findUvcUnits(c.bytes);
        EXPECT_EQ(units.inputTerminal, c.inputTerminal) << c.what;
        EXPECT_EQ(units.processingUnit, c.processingUnit) << c.what;
    }
}

TEST(UsbDescriptors, NeverReadsPastTheEndOfTheGivenBytes) {
    // The bytes behind the end hold a whole processing unit; a walk that
    // looked past the end would find it.
    Bytes buffer = concat({kInputTerminal, kProcessingUnit});
    // Cuts run from 18, just the terminal, to 28, one byte short of the whole unit. From 22 on,
    // the unit's identifier at offset 21 is within the given bytes, yet a partial descriptor must
    // not name it.
    for (std::size_t cut = kInputTerminal.size(); cut < buffer.size(); ++cut) {
        std::span<const std::uint8_t> given(buffer.data(), cut);
        UvcUnitIds units = findUvcUnits(given);
        EXPECT_EQ(units.inputTerminal, 5) << "cut " << cut;
        EXPECT_EQ(units.processingUnit, 0) << "cut " << cut;
        EXPECT_EQ(splitUsbDescriptors(given).size(), 1u) << "cut " << cut;
    }
}

}  // namespace
}  // namespace capture
