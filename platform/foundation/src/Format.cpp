// printf-style formatting with "%@": each conversion is handed to snprintf
// with a rebuilt conversion directive and an argument of the type it expects, in
// the C locale, so that no argument can ever be read as the wrong type.
#include "foundation/Format.h"

#include <cstdio>

#include <algorithm>
#include <cstring>

#include "src/CLocale.h"

namespace foundation {

namespace {

// Widths and precisions above this are our own mistake, not a wish for a
// gigabyte of blanks.
constexpr int kMaxWidth = 100000;

// One parsed directive. Absent width and precision are -1 because 0 has its own meaning: "%.0f"
// prints no decimals, while a missing precision leaves snprintf its default of six.
struct Spec {
    std::string flags;
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    int lengthSize = 0;  // bytes named by a length modifier, 0: none
    char conversion = 0;
};

// Unsigned values above the signed maximum keep their 64 bits and come out negative; appendInteger
// casts them back to unsigned before it applies a width.
std::int64_t argToInteger(const FormatArg& arg) {
    struct Visitor {
        std::int64_t operator()(std::int64_t v) const { return v; }
        std::int64_t operator()(std::uint64_t v) const { return std::int64_t(v); }
        std::int64_t operator()(double v) const { return Value(v).toInteger(); }
        std::int64_t operator()(std::string_view v) const { return Value(v).toInteger(); }
        std::int64_t operator()(const Value* v) const { return v->toInteger(); }
        std::int64_t operator()(const void* v) const {
            return std::int64_t(reinterpret_cast<std::uintptr_t>(v));
        }
    };
    return std::visit(Visitor{}, arg.data());
}

double argToReal(const FormatArg& arg) {
    struct Visitor {
        double operator()(std::int64_t v) const { return double(v); }
        double operator()(std::uint64_t v) const { return double(v); }
        double operator()(double v) const { return v; }
        double operator()(std::string_view v) const { return Value(v).toReal(); }
        double operator()(const Value* v) const { return v->toReal(); }
        double operator()(const void* v) const { return double(reinterpret_cast<std::uintptr_t>(v)); }
    };
    return std::visit(Visitor{}, arg.data());
}

const void* argToPointer(const FormatArg& arg) {
    struct Visitor {
        const void* operator()(std::int64_t v) const { return reinterpret_cast<const void*>(std::uintptr_t(v)); }
        const void* operator()(std::uint64_t v) const { return reinterpret_cast<const void*>(std::uintptr_t(v)); }
        const void* operator()(double) const { return nullptr; }
        // Only the address is used, so the viewed text need not end in a NUL.
        const void* operator()(std::string_view v) const { return v.data(); }
        const void* operator()(const Value* v) const { return v; }
        const void* operator()(const void* v) const { return v; }
    };
    return std::visit(Visitor{}, arg.data());
}

std::string pointerText(const void* p) {
    char buf[32];
    // snprintf returns a negative count on failure, which max turns into an empty string instead
    // of a huge size.
    int n = std::snprintf(buf, sizeof buf, "%p", p);
    return std::string(buf, std::size_t(std::max(n, 0)));
}

// The text that "%s" and "%@" print for an argument.
std::string argToText(const FormatArg& arg) {
    struct Visitor {
        std::string operator()(std::int64_t v) const { return std::to_string(v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(double v) const { return Value(v).description(); }
        std::string operator()(std::string_view v) const { return std::string(v); }
        std::string operator()(const Value* v) const { return v->description(); }
        std::string operator()(const void* v) const { return pointerText(v); }
    };
    return std::visit(Visitor{}, arg.data());
}

// The directive handed to snprintf: flags, width, precision, then `length`
// and the conversion.
std::string rebuild(const Spec& spec, const char* length, char conversion) {
    // Absent parts are left out. A Spec with flag "-", width 8 and precision 3, no length and
    // conversion 'f' gives "%-8.3f".
    std::string out = "%" + spec.flags;
    if (spec.width >= 0) out += std::to_string(spec.width);
    if (spec.precision >= 0) out += "." + std::to_string(spec.precision);
    out += length;
    out += conversion;
    return out;
}

// Tries a stack buffer first. snprintf returns the full length even when it had to cut the text,
// so a second call with exactly that much room gets all of it. T must be the type that the
// conversion in cSpec expects; the callers pair the two.
template <class T>
void appendFormatted(std::string& out, const std::string& cSpec, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, cSpec.c_str(), value);
    if (n < 0) return;
    // n leaves out the terminator, so 127 characters still fit here and 128 take the heap path.
    if (std::size_t(n) < sizeof small) {
        out.append(small, std::size_t(n));
        return;
    }
    std::string big(std::size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), cSpec.c_str(), value);
    out.append(big.data(), std::size_t(n));
}

// Text is cut and padded here rather than by snprintf, so embedded NULs survive. Precision and
// width count bytes, and '-' is the only flag that matters. With width 6 and precision 3, "hello"
// becomes three blanks and "hel".
void appendPadded(std::string& out, const Spec& spec, std::string text) {
    if (spec.precision >= 0 && text.size() > std::size_t(spec.precision)) text.resize(std::size_t(spec.precision));
    std::size_t width = spec.width > 0 ? std::size_t(spec.width) : 0;
    std::size_t pad = width > text.size() ? width - text.size() : 0;
    bool left = spec.flags.find('-') != std::string::npos;
    if (!left) out.append(pad, ' ');
    out += text;
    if (left) out.append(pad, ' ');
}

void appendInteger(std::string& out, const Spec& spec, const FormatArg& arg) {
    std::uint64_t bits = std::uint64_t(argToInteger(arg));
    // A length modifier in the format wins over the argument's own size.
    int size = spec.lengthSize ? spec.lengthSize : arg.integerSize();
    bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
    // Eight bytes need no narrowing, and the shift below would be undefined for 64 bits.
    if (size < 8) {
        std::uint64_t mask = (std::uint64_t(1) << (size * 8)) - 1;
        bits &= mask;
        // For 200 under "%hhd" the masked bits are 0xC8; bit 7 is set, so the upper bits are
        // filled and -56 is printed. Under "%hhu" they stay clear and 200 is printed.
        if (isSigned && (bits >> (size * 8 - 1)) & 1) bits |= ~mask;  // sign-extend
    }
    // The value now fills 64 bits whatever modifier was written, so the directive always says
    // "ll": "%5hd" becomes "%5lld".
    std::string cSpec = rebuild(spec, "ll", spec.conversion);
    if (isSigned)
        appendFormatted(out, cSpec, static_cast<long long>(bits));
    else
        appendFormatted(out, cSpec, static_cast<unsigned long long>(bits));
}

void appendConversion(std::string& out, const Spec& spec, const FormatArg& arg) {
    switch (spec.conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        appendInteger(out, spec, arg);
        break;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        appendFormatted(out, rebuild(spec, "", spec.conversion), argToReal(arg));
        break;
    case 'c': {
        int c;
        // Text gives its first byte. Empty text gives 0, which "%c" writes as a real NUL byte into
        // the result.
        if (auto* text = std::get_if<std::string_view>(&arg.data()))
            c = text->empty() ? 0 : static_cast<unsigned char>(text->front());
        else
            c = static_cast<unsigned char>(argToInteger(arg));
        appendFormatted(out, rebuild(spec, "", 'c'), c);
        break;
    }
    case 'p':
        appendFormatted(out, rebuild(spec, "", 'p'), argToPointer(arg));
        break;
    case 's': case '@':
        appendPadded(out, spec, argToText(arg));
        break;
    default:
        break;
    }
}

// strchr also matches the terminator of its list, so without the first test a NUL in the format
// would count as a conversion.
bool isConversion(char c) { return c != '\0' && std::strchr("diuoxXfFeEgGaAcps@", c) != nullptr; }

}  // namespace

// Scans the format once, left to right: plain text is copied, and each directive is parsed into a
// fresh Spec and takes its arguments in order. Surplus arguments are ignored.
std::string formatArgs(std::string_view format, std::span<const FormatArg> args) {
    ScopedCLocale cLocaleForThisCall;
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    std::size_t next = 0;  // next unused argument
    // Returns null once the arguments run out. A '*' takes its argument before the value does, so
    // "%*d" with 5 and 42 prints 42 in five columns.
    auto takeArg = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };

    std::size_t i = 0;
    while (i < format.size()) {
        std::size_t percent = format.find('%', i);
        if (percent == std::string_view::npos) {
            out.append(format.substr(i));
            break;
        }
        out.append(format.substr(i, percent - i));
        // p reads ahead while percent stays put, so a directive that cannot be used can be copied
        // out as written.
        std::size_t p = percent + 1;
        Spec spec;
        while (p < format.size() && format[p] != '\0' && std::strchr("-+ 0#'", format[p])) spec.flags += format[p++];
        if (p < format.size() && format[p] == '*') {
            ++p;
            if (const FormatArg* a = takeArg()) {
                std::int64_t w = argToInteger(*a);
                // As in C, a negative '*' width means left alignment: -8 becomes flag '-' and
                // width 8.
                if (w < 0) {
                    spec.flags += '-';
                    w = -w;
                }
                spec.width = int(std::min<std::int64_t>(w, kMaxWidth));
            }
        } else {
            while (p < format.size() && format[p] >= '0' && format[p] <= '9') {
                // max turns the -1 for "none" into 0 before the first digit, so "12" goes from 1
                // to 12. Capping at every digit keeps the next multiplication within int.
                spec.width = std::min(std::max(spec.width, 0) * 10 + (format[p] - '0'), kMaxWidth);
                ++p;
            }
        }
        if (p < format.size() && format[p] == '.') {
            ++p;
            // A '.' without digits means precision zero, as in C.
            spec.precision = 0;
            if (p < format.size() && format[p] == '*') {
                ++p;
                const FormatArg* a = takeArg();
                std::int64_t v = a ? argToInteger(*a) : -1;
                // A negative or missing '*' precision counts as none given.
                spec.precision = v < 0 ? -1 : int(std::min<std::int64_t>(v, kMaxWidth));
            } else {
                while (p < format.size() && format[p] >= '0' && format[p] <= '9') {
                    spec.precision = std::min(spec.precision * 10 + (format[p] - '0'), kMaxWidth);
                    ++p;
                }
            }
        }
        // Length modifiers: the argument carries its type, so they only say
        // how wide an integer is.
        if (p < format.size()) {
            char c = format[p];
            if (c == 'h') {
                ++p;
                spec.lengthSize = 2;
                if (p < format.size() && format[p] == 'h') {
                    ++p;
                    spec.lengthSize = 1;
                }
            } else if (c == 'l') {
                ++p;
                spec.lengthSize = 8;
                if (p < format.size() && format[p] == 'l') ++p;
            } else if (c == 'q' || c == 'z' || c == 'j' || c == 't') {
                ++p;
                spec.lengthSize = 8;
            } else if (c == 'L') {
                // 'L' is accepted but has no effect, since reals are passed to snprintf as double.
                ++p;
            }
        }
        if (p >= format.size()) {
            // Copies from the percent sign on, so "50%" comes out unchanged.
            out.append(format.substr(percent));  // an unfinished directive
            break;
        }
        spec.conversion = format[p++];
        if (spec.conversion == '%') {
            out += '%';
        } else if (isConversion(spec.conversion)) {
            // With no argument left, the directive prints nothing.
            if (const FormatArg* a = takeArg()) appendConversion(out, spec, *a);
        } else {
            // An unknown conversion is echoed whole and takes no value argument, so "%y" stays
            // "%y".
            out.append(format.substr(percent, p - percent));
        }
        // Scanning resumes after the directive in the format, so a '%' inside an argument's text
        // is never parsed.
        i = p;
    }
    return out;
}

}  // namespace foundation
