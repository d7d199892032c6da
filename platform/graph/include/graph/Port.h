// Ports of patches and compositions: their types, their descriptions and the
// values they carry (a foundation::Value, or an Image on image ports).
// Thread rules: PortInfo and PortValue are plain value types (any thread);
// InputPort and OutputPort belong to their patch and are used on the render
// thread only.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/Value.h"
#include "graph/Image.h"

namespace graph {

enum class PortType { Boolean, Index, Number, String, Color, Image, Structure };

// "Boolean", "Index", ... as composition files spell them.
std::string_view portTypeName(PortType type);
std::optional<PortType> portTypeFromName(std::string_view name);

// What a port is: its key, type, display name, default and range. The range
// applies to Number and Index ports; an Index is never below 0.
struct PortInfo {
    std::string key;
    PortType type = PortType::Number;
    std::string name;               // display name; empty means the key
    foundation::Value defaultValue;  // null: the type's own default
    std::optional<double> minimum;
    std::optional<double> maximum;
};

// The value on a port: a foundation::Value (Boolean, Index, Number, String,
// Color, Structure ports) or an Image (Image ports). Colours are arrays of four
// reals, red, green, blue and alpha, each from 0 to 1.
class PortValue {
public:
    PortValue() = default;
    PortValue(foundation::Value value) : mData(std::move(value)) {}
    PortValue(Image image) : mData(std::move(image)) {}
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, PortValue> &&
                 !std::same_as<std::remove_cvref_t<T>, foundation::Value> &&
                 !std::same_as<std::remove_cvref_t<T>, Image> &&
                 std::constructible_from<foundation::Value, T>)
    PortValue(T&& value) : mData(foundation::Value(std::forward<T>(value))) {}

    bool isImage() const { return mData.index() == 1; }
    // The Value; a null Value when this holds an image.
    const foundation::Value& value() const;
    // The image; a null Image when this holds a Value.
    const Image& image() const;
    // Null Value or null image.
    bool isNull() const;

    // Images compare by identity, Values by content.
    friend bool operator==(const PortValue& a, const PortValue& b);
    friend bool operator!=(const PortValue& a, const PortValue& b) { return !(a == b); }

private:
    std::variant<foundation::Value, Image> mData;
};

// The value a port of this description holds for `value`: converted to the
// port's type (numbers <-> booleans <-> strings, as the platform converts
// them), Number and Index values clamped to the range, colours to 0..1. A null
// Value gives the port's default. Nullopt when the value cannot go on such a
// port at all (an image on a number port, a number on an image port, a colour
// that is no array of three or four numbers).
std::optional<PortValue> convertForPort(const PortValue& value, const PortInfo& info);

// The port's default value, already converted. Nullopt when the description's
// default cannot go on the port.
std::optional<PortValue> defaultForPort(const PortInfo& info);

// Whether an output of type `from` may feed an input of type `to`.
bool canConnect(PortType from, PortType to);

// Colours as port values.
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
};
foundation::Value colorValue(const Color& color);
// The colour of a Color port's value (opaque black for anything else).
Color colorFromValue(const foundation::Value& value);

// An input of a patch. Its value comes from a connection, a published input
// or a constant of the composition file.
class InputPort {
public:
    explicit InputPort(PortInfo info, PortValue initial);
    InputPort(const InputPort&) = delete;
    InputPort& operator=(const InputPort&) = delete;

    const PortInfo& info() const { return mInfo; }
    const std::string& key() const { return mInfo.key; }
    const PortValue& value() const { return mValue; }

    // Converts and stores; the port counts as changed when the stored value
    // differs. False when the value cannot go on this port (nothing changes).
    bool setValue(const PortValue& value);
    // The value changed since the patch last executed.
    bool changed() const { return mChanged; }
    void clearChanged() { mChanged = false; }

    // Typed reads, as the patch code wants them.
    bool boolValue() const { return mValue.value().toBool(); }
    std::int64_t indexValue() const { return mValue.value().toInteger(); }
    double numberValue() const { return mValue.value().toReal(); }
    std::string stringValue() const;
    const Image& imageValue() const { return mValue.image(); }
    Color colorValue() const { return colorFromValue(mValue.value()); }

private:
    PortInfo mInfo;
    PortValue mValue;
    bool mChanged = true;  // a patch's first execution sees every input as new
};

// An output of a patch. Each change bumps its serial, which is how the graph
// knows what to pass on.
class OutputPort {
public:
    explicit OutputPort(PortInfo info, PortValue initial);
    OutputPort(const OutputPort&) = delete;
    OutputPort& operator=(const OutputPort&) = delete;

    const PortInfo& info() const { return mInfo; }
    const std::string& key() const { return mInfo.key; }
    const PortValue& value() const { return mValue; }
    std::uint64_t serial() const { return mSerial; }

    // Converts and stores. False when the value cannot go on this port.
    bool setValue(const PortValue& value);

private:
    PortInfo mInfo;
    PortValue mValue;
    std::uint64_t mSerial = 1;
};

}  // namespace graph
