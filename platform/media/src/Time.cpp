// Rational time: rescaling in 128-bit arithmetic, seconds and nanoseconds.
#include "media/Time.h"

#include <cmath>
#include <limits>

namespace media {

namespace {

// Fits in 32 bits, so it can serve directly as a timescale: one tick is one nanosecond.
constexpr std::int32_t kNanosecondsPerSecond = 1'000'000'000;

// Rounds numerator / denominator (denominator > 0) to an integer.
__int128 divideRounded(__int128 numerator, __int128 denominator, Rounding rounding, bool& inexact) {
    __int128 quotient = numerator / denominator;  // toward zero
    const __int128 remainder = numerator % denominator;
    inexact = remainder != 0;
    if (!inexact) return quotient;
    // Taken from the numerator because the truncated quotient may be 0 and lose the sign: -1 / 2
    // gives 0, and HalfAwayFromZero must still turn that into -1.
    const int sign = numerator < 0 ? -1 : 1;
    const __int128 twiceRemainder = (remainder < 0 ? -remainder : remainder) * 2;
    switch (rounding) {
    case Rounding::HalfAwayFromZero:
        // Comparing twice the remainder with the denominator finds the half without fractions. For
        // 7 / 2 the quotient is 3 and the remainder 1; 2 >= 2, so the result is 4.
        if (twiceRemainder >= denominator) quotient += sign;
        break;
    case Rounding::TowardZero:
        break;
    case Rounding::AwayFromZero:
        quotient += sign;
        break;
    case Rounding::TowardPositiveInfinity:
        // For a negative value, truncation has already moved it up, so only positive ones need a
        // step. The next case mirrors this.
        if (sign > 0) quotient += 1;
        break;
    case Rounding::TowardNegativeInfinity:
        if (sign < 0) quotient -= 1;
        break;
    }
    return quotient;
}

}  // namespace

Time Time::fromNanoseconds(std::int64_t ns, std::int32_t timescale, Rounding rounding) {
    return make(ns, kNanosecondsPerSecond).convertScale(timescale, rounding);
}

Time Time::convertScale(std::int32_t newTimescale, Rounding rounding) const {
    if (!isValid()) return invalid();
    // Infinities have no ticks to rescale and come back unchanged, even when newTimescale is not
    // positive, as that is checked afterwards.
    if (!isNumeric()) return *this;
    if (newTimescale <= 0) return invalid();
    if (newTimescale == timescale) return *this;
    // |value| <= 2^63 and newTimescale < 2^31: the product fits in 95 bits.
    bool inexact = false;
    // 1001 ticks at 30000 become 600600 / 30000 at a timescale of 600, which is 20 with a
    // remainder, so the result is marked as rounded.
    const __int128 scaled = divideRounded(__int128(value) * newTimescale, timescale, rounding, inexact);
    // A result too large for 64 bits becomes an infinity instead of wrapping to a wrong time.
    if (scaled > std::numeric_limits<std::int64_t>::max()) return positiveInfinity();
    if (scaled < std::numeric_limits<std::int64_t>::min()) return negativeInfinity();
    // The old flags are carried over, so a time rounded once keeps that mark even if this
    // conversion is exact.
    Time result{std::int64_t(scaled), newTimescale, flags};
    if (inexact) result.flags |= kHasBeenRounded;
    return result;
}

double Time::seconds() const {
    if (isPositiveInfinity()) return std::numeric_limits<double>::infinity();
    if (isNegativeInfinity()) return -std::numeric_limits<double>::infinity();
    if (!isNumeric()) return std::numeric_limits<double>::quiet_NaN();
    // A double holds 53 significant bits, so very large tick counts lose their lowest digits here.
    return double(value) / double(timescale);
}

std::optional<std::int64_t> Time::nanoseconds() const {
    if (!isNumeric()) return std::nullopt;
    const Time ns = convertScale(kNanosecondsPerSecond);
    // Checked again because scaling can overflow to an infinity: 10^10 seconds is 10^19
    // nanoseconds, above the 64-bit limit of about 9.22 * 10^18.
    if (!ns.isNumeric()) return std::nullopt;
    return ns.value;
}

}  // namespace media
