// Time: a rational time (value / timescale seconds) with validity and
// infinity flags, as sample buffers carry it, and its exact rescaling.
// Thread rules: a plain value type; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace media {

// How convertScale rounds a result that is not a whole number of new units.
enum class Rounding {
    HalfAwayFromZero,  // the default: 2.5 -> 3, -2.5 -> -3
    TowardZero,
    AwayFromZero,
    TowardPositiveInfinity,
    TowardNegativeInfinity,
};

// A plain struct with a fixed layout, so it can cross a C interface as it is.
struct Time {
    enum Flags : std::uint32_t {
        kValid = 1u << 0,
        kHasBeenRounded = 1u << 1,
        kPositiveInfinity = 1u << 2,
        kNegativeInfinity = 1u << 3,
        kIndefinite = 1u << 4,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;  // Flags; 0 is an invalid time

    // value / timescale seconds; a timescale of 0 or less gives an invalid time.
    static constexpr Time make(std::int64_t value, std::int32_t timescale) {
        if (timescale <= 0) return invalid();
        return Time{value, timescale, kValid};
    }
    static constexpr Time invalid() { return Time{}; }
    static constexpr Time positiveInfinity() { return Time{0, 0, kValid | kPositiveInfinity}; }
    static constexpr Time negativeInfinity() { return Time{0, 0, kValid | kNegativeInfinity}; }
    static constexpr Time indefinite() { return Time{0, 0, kValid | kIndefinite}; }

    // `ns` nanoseconds in units of 1 / timescale s.
    static Time fromNanoseconds(std::int64_t ns, std::int32_t timescale,
                                Rounding rounding = Rounding::HalfAwayFromZero);

    bool isValid() const { return (flags & kValid) != 0; }
    bool isPositiveInfinity() const { return isValid() && (flags & kPositiveInfinity) != 0; }
    bool isNegativeInfinity() const { return isValid() && (flags & kNegativeInfinity) != 0; }
    bool isIndefinite() const { return isValid() && (flags & kIndefinite) != 0; }
    // Valid and neither infinite nor indefinite: value and timescale mean something.
    bool isNumeric() const { return isValid() && (flags & (kPositiveInfinity | kNegativeInfinity | kIndefinite)) == 0; }
    bool hasBeenRounded() const { return (flags & kHasBeenRounded) != 0; }

    // The same time in units of 1 / newTimescale s. The product is computed
    // in 128 bits, so no value and timescale overflow on the way; a result
    // outside the 64-bit range becomes the infinity of its sign. A result
    // that needed rounding is marked kHasBeenRounded. Non-numeric times keep
    // what they are; a new timescale of 0 or less gives an invalid time.
    Time convertScale(std::int32_t newTimescale, Rounding rounding = Rounding::HalfAwayFromZero) const;

    // Seconds as a double: +/- infinity for the infinities, NaN for invalid
    // and indefinite times.
    double seconds() const;

    // Nanoseconds (rounded half away from zero), or nothing for a time that
    // is not numeric or does not fit in 64 bits.
    std::optional<std::int64_t> nanoseconds() const;

    // The same fields (1/2 and 2/4 are different Times here).
    friend bool operator==(const Time&, const Time&) = default;
};

// What a sample's time stamps are; an invalid time for one that is unknown.
struct SampleTiming {
    Time duration;
    Time presentationTimeStamp;
    Time decodeTimeStamp;

    friend bool operator==(const SampleTiming&, const SampleTiming&) = default;
};

}  // namespace media
