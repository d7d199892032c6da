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
// Integers remember their size after C's default promotions (at least an
// int), so "%x" of an int -1 prints "ffffffff" as C does.
class FormatArg {
public:
    template <class T>
        requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>)
    FormatArg(T v) : mData(std::int64_t(v)), mIntegerSize(promotedSize(sizeof(T))) {}
    template <class T>
        requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
    FormatArg(T v) : mData(std::uint64_t(v)), mIntegerSize(promotedSize(sizeof(T))) {}
    template <class T>
        requires std::is_enum_v<T>
    FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}
    FormatArg(bool v) : mData(std::int64_t(v)), mIntegerSize(sizeof(int)) {}
    FormatArg(double v) : mData(v) {}
    FormatArg(const char* v) : mData(std::string_view(v ? v : "(null)")) {}
    FormatArg(std::string_view v) : mData(v) {}
    FormatArg(const std::string& v) : mData(std::string_view(v)) {}
    FormatArg(const Value& v) : mData(&v) {}
    FormatArg(const void* v) : mData(v) {}
    // A collection, data or date would become a temporary Value that dies
    // before the text is made; pass a Value that outlives the call instead.
    FormatArg(const Array&) = delete;
    FormatArg(const Dictionary&) = delete;
    FormatArg(const foundation::Data&) = delete;
    FormatArg(const Date&) = delete;

    using Data = std::variant<std::int64_t, std::uint64_t, double, std::string_view,
                              const Value*, const void*>;
    const Data& data() const { return mData; }
    // Bytes of an integer argument after promotion (4 or 8); 8 otherwise.
    int integerSize() const { return mIntegerSize; }

private:
    static constexpr int promotedSize(std::size_t size) { return size < sizeof(int) ? int(sizeof(int)) : int(size); }

    Data mData;
    int mIntegerSize = 8;
};

// Formats with arguments already captured. Conversions: %@ %d %i %u %ld %lu
// %lld %llu %zu %s %c %f %g %e %x %X %o %p %% (also %F %G %E %a %A), with
// flags (-+ 0#), width, precision and "*", as C's printf in the C locale
// whatever the process locale. Length modifiers (hh h l ll q z j t L) set the
// width of an integer as in C; without one the argument's own width counts.
// "%@" and "%s" print a string bare and any other argument as its Value
// description. A missing argument prints nothing for its conversion; an
// unknown conversion (and "%n") is copied to the output as written.
std::string formatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... A>
std::string format(FormatString fmt, const A&... args) {
    const FormatArg list[] = {FormatArg(args)..., FormatArg(std::int64_t(0))};
    return formatArgs(fmt.text, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace foundation
