// Port types, value conversion between port types, and the ports themselves.
#include "graph/Port.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace graph {

namespace {

// Serves both directions: portTypeName and portTypeFromName. A new PortType needs a row here and a
// larger array size; without one its name is "?". Names match case-sensitively.
constexpr std::array<std::pair<PortType, std::string_view>, 7> kTypeNames{{
    {PortType::Boolean, "Boolean"},
    {PortType::Index, "Index"},
    {PortType::Number, "Number"},
    {PortType::String, "String"},
    {PortType::Color, "Color"},
    {PortType::Image, "Image"},
    {PortType::Structure, "Structure"},
}};

// Returned by reference when a PortValue is asked for the kind it doesn't hold, so callers needn't
// check first.
const foundation::Value kNullValue;
const Image kNullImage;

bool isScalar(PortType type) {
    return type == PortType::Boolean || type == PortType::Index || type == PortType::Number ||
           type == PortType::String;
}

// A missing bound leaves that side open. NaN fails both comparisons and would pass through, so
// callers turn it into 0 beforehand.
double clampToRange(double v, const PortInfo& info) {
    if (info.minimum && v < *info.minimum) v = *info.minimum;
    if (info.maximum && v > *info.maximum) v = *info.maximum;
    return v;
}

// The value a port of the type holds when nothing was given.
foundation::Value typeDefault(PortType type) {
    // These go through the same conversion as given defaults, so an Index port with minimum 5 and
    // no default starts at 5, not 0.
    switch (type) {
        case PortType::Boolean: return false;
        case PortType::Index: return 0;
        case PortType::Number: return 0.0;
        case PortType::String: return "";
        case PortType::Color: return colorValue(Color{});
        case PortType::Image:
        case PortType::Structure: return {};
    }
    return {};
}

// Converts to the type and range in `info`; nullopt means that the port refuses the value.
std::optional<foundation::Value> convertScalar(const foundation::Value& v, const PortInfo& info) {
    // Data and dates have no meaning as numbers, flags or text.
    if (v.isData() || v.isDate()) return std::nullopt;
    bool collection = v.isArray() || v.isDictionary();
    switch (info.type) {
        case PortType::Boolean:
            // An array or dictionary counts as true when it has elements.
            if (collection) return foundation::Value(v.size() > 0);
            return foundation::Value(v.toBool());
        case PortType::Index: {
            if (collection) return std::nullopt;
            // Reals are read as reals so that NaN and huge values can be handled below before the
            // cast to an integer.
            double d = v.isReal() ? v.toReal() : double(v.toInteger());
            if (std::isnan(d)) d = 0;
            // Truncates toward zero, applies the range, then floors at 0: 2.9 gives 2 and -3.7
            // gives 0. The floor comes last, so even a negative maximum yields 0.
            d = std::max(0.0, clampToRange(std::trunc(d), info));
            // Casting a double beyond the int64 range is undefined, so the value is capped just
            // below the limit of about 9.22e18.
            constexpr double kMax = 9.2e18;
            return foundation::Value(std::int64_t(std::min(d, kMax)));
        }
        case PortType::Number: {
            if (collection) return std::nullopt;
            double d = v.toReal();
            if (std::isnan(d)) d = 0;
            return foundation::Value(clampToRange(d, info));
        }
        case PortType::String:
            if (v.isString()) return v;
            return foundation::Value(v.description());
        default: return std::nullopt;
    }
}

// Accepts arrays of three or four numbers and returns four clamped components.
std::optional<foundation::Value> convertColor(const foundation::Value& v) {
    const foundation::Array* a = v.getArray();
    if (!a || (a->size() != 3 && a->size() != 4)) return std::nullopt;
    // Alpha starts at 1, so three components make an opaque colour: [2, 0.5, -1] becomes [1, 0.5,
    // 0, 1].
    double c[4] = {0, 0, 0, 1};
    for (std::size_t i = 0; i < a->size(); ++i) {
        const foundation::Value& e = (*a)[i];
        // One element that isn't a number rejects the whole colour.
        if (!e.isNumber()) return std::nullopt;
        double d = e.toReal();
        if (std::isnan(d)) d = 0;
        c[i] = std::clamp(d, 0.0, 1.0);
    }
    return colorValue(Color{c[0], c[1], c[2], c[3]});
}

}  // namespace

std::string_view portTypeName(PortType type) {
    for (const auto& [t, name] : kTypeNames)
        if (t == type) return name;
    return "?";
}

std::optional<PortType> portTypeFromName(std::string_view name) {
    for (const auto& [t, n] : kTypeNames)
        if (n == name) return t;
    return std::nullopt;
}

const foundation::Value& PortValue::value() const {
    if (const auto* v = std::get_if<foundation::Value>(&mData)) return *v;
    return kNullValue;
}

const Image& PortValue::image() const {
    if (const auto* i = std::get_if<Image>(&mData)) return *i;
    return kNullImage;
}

bool PortValue::isNull() const {
    return isImage() ? image().isNull() : value().isNull();
}

bool operator==(const PortValue& a, const PortValue& b) {
    // An image and a plain value are equal only when both are null, so a null value replaced by
    // the null image is no change.
    if (a.isImage() != b.isImage()) return a.isNull() && b.isNull();
    if (a.isImage()) return a.image() == b.image();
    // Value's own equality treats 1 and 1.0 as equal; a port that changes
    // from true to 1 has not changed either.
    return a.value() == b.value() && a.value().type() == b.value().type();
}

// The gate for everything set on a port: InputPort and OutputPort store only what this returns.
// nullopt means refused.
std::optional<PortValue> convertForPort(const PortValue& value, const PortInfo& info) {
    if (info.type == PortType::Image) {
        if (value.isImage()) return value;
        // A null value clears an image port.
        if (value.value().isNull()) return PortValue(Image());
        return std::nullopt;
    }
    if (value.isImage()) return std::nullopt;
    const foundation::Value& v = value.value();
    // Null resets the port: a Number port with default 5 goes back to 5.
    if (v.isNull()) return defaultForPort(info);
    if (info.type == PortType::Structure) return value;
    if (info.type == PortType::Color) {
        auto c = convertColor(v);
        if (!c) return std::nullopt;
        return PortValue(std::move(*c));
    }
    auto s = convertScalar(v, info);
    if (!s) return std::nullopt;
    return PortValue(std::move(*s));
}

std::optional<PortValue> defaultForPort(const PortInfo& info) {
    if (info.type == PortType::Image) {
        // A default is a foundation::Value and can't carry an image, so anything but null is an
        // error.
        if (!info.defaultValue.isNull()) return std::nullopt;
        return PortValue(Image());
    }
    // Structure ports take their default as it is, null included.
    if (info.type == PortType::Structure) return PortValue(info.defaultValue);
    const foundation::Value& v = info.defaultValue.isNull() ? typeDefault(info.type) : info.defaultValue;
    std::optional<foundation::Value> converted =
        info.type == PortType::Color ? convertColor(v) : convertScalar(v, info);
    if (!converted) return std::nullopt;
    return PortValue(std::move(*converted));
}

// Judges by type alone, before any value is known. A Structure may be connected to a Number, yet
// convertForPort refuses an array that arrives there.
bool canConnect(PortType from, PortType to) {
    if (from == to) return true;
    // Must precede the String and Structure rules, which would otherwise let images through.
    if (from == PortType::Image || to == PortType::Image) return false;
    if (isScalar(from) && isScalar(to)) return true;
    if (to == PortType::String) return true;  // every value has a description
    if (to == PortType::Structure || from == PortType::Structure) return true;
    return false;
}

foundation::Value colorValue(const Color& c) {
    return foundation::Array{c.red, c.green, c.blue, c.alpha};
}

Color colorFromValue(const foundation::Value& value) {
    auto converted = convertColor(value);
    // A value that is no colour gives the default Color. On success convertColor has made exactly
    // four elements, so the indexing below holds.
    if (!converted) return Color{};
    const foundation::Array& a = *converted->getArray();
    return Color{a[0].toReal(), a[1].toReal(), a[2].toReal(), a[3].toReal()};
}

InputPort::InputPort(PortInfo info, PortValue initial)
    : mInfo(std::move(info)), mValue(std::move(initial)) {}

// The result tells whether the value was accepted, not whether it changed. A refused value leaves
// the old one in place.
bool InputPort::setValue(const PortValue& value) {
    auto converted = convertForPort(value, mInfo);
    if (!converted) return false;
    // Compared after conversion: 2.4 sent to an Index port that holds 2 converts to 2 and doesn't
    // raise mChanged.
    if (*converted != mValue) {
        mValue = std::move(*converted);
        mChanged = true;
    }
    return true;
}

// Null values, and images, which value() reports as null, give an empty string instead of a
// description.
std::string InputPort::stringValue() const {
    const foundation::Value& v = mValue.value();
    if (const std::string* s = v.getString()) return *s;
    return v.isNull() ? std::string() : v.description();
}

OutputPort::OutputPort(PortInfo info, PortValue initial)
    : mInfo(std::move(info)), mValue(std::move(initial)) {}

bool OutputPort::setValue(const PortValue& value) {
    auto converted = convertForPort(value, mInfo);
    if (!converted) return false;
    if (*converted != mValue) {
        mValue = std::move(*converted);
        // Counts real changes only, so a reader that remembers the last serial can tell whether
        // the value has changed since.
        ++mSerial;
    }
    return true;
}

}  // namespace graph
