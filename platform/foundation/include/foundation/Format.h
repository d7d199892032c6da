// printf-style formatting with the platform's "%@" (a Value's or a string's
// description). The format must be a string literal of our own code: the
// consteval constructor of FormatString refuses anything else at compile time,
// so outside text can only ever be an argument.
// Thread rules: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "foundation/Value.h"

namespace foundation {

struct FormatString {
    template <std::size_t N>
    consteval FormatString(const char (&s)[N]) : text(s, N - 1) {}
    std::string_view text;
};

// One argument, captured with its type; "%d" of a string or "%s" of a number
// prints the argument converted as best it can, never undefined behaviour.
class FormatArg {
public:
    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
    FormatArg(T v) : mData(std::int64_t(v)) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    FormatArg(T v) : mData(std::uint64_t(v)) {}
    template <class T>
        requires std::is_enum_v<T>
    FormatArg(T v) : mData(std::int64_t(v)) {}
    FormatArg(bool v) : mData(std::int64_t(v)) {}
    FormatArg(double v) : mData(v) {}
    FormatArg(const char* v) : mData(std::string_view(v ? v : "(null)")) {}
    FormatArg(std::string_view v) : mData(v) {}
    FormatArg(const std::string& v) : mData(std::string_view(v)) {}
    FormatArg(const Value& v) : mData(&v) {}
    FormatArg(const void* v) : mData(v) {}

    using Data = std::variant<std::int64_t, std::uint64_t, double, std::string_view,
                              const Value*, const void*>;
    const Data& data() const { return mData; }

private:
    Data mData;
};

// Formats with arguments already captured. Conversions: %@ %d %i %u %ld %lu
// %lld %llu %zu %s %c %f %g %e %x %X %o %p %%, with flags (-+ 0#), width,
// precision and "*". A missing argument prints nothing for its conversion.
std::string formatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string format(FormatString fmt, const A&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(std::int64_t(0))};
    return formatArgs(fmt.text, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace foundation
