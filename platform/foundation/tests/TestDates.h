// Dates of the calendar, in UTC, for value and property-list tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

#include "foundation/Value.h"

namespace foundation::test {

inline Date utc(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::int64_t seconds = timegm(&tm);
    return Date(std::chrono::microseconds(seconds * 1000000 + micros));
}

}  // namespace foundation::test
