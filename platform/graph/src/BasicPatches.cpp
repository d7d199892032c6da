// The engine's patches that only compute: splitter, constant, math,
// interpolation, time and image dimensions.
#include <algorithm>
#include <cmath>
#include <string>

#include "BuiltinPatches.h"
#include "SettingsReader.h"
#include "foundation/Format.h"

namespace graph {

// Computes values without drawing: the patch classes here read numbers, strings or images from
// their input ports and store results in their output ports. Where the port types are fixed, the
// constructor creates the ports; where the settings choose the type, setup() does, and execute()
// then works through the port pointers kept from that step. Ports created in setup() are null
// before it, so it must succeed before the first execute(). The list built at the end pairs class
// names with factories and also collects the drawing and graph-holding classes. The port() helper
// fills in the port descriptions for all of them.
PortInfo port(std::string key, PortType type, foundation::Value def, std::optional<double> min,
              std::optional<double> max) {
    PortInfo info;
    info.key = std::move(key);
    info.type = type;
    info.defaultValue = std::move(def);
    info.minimum = min;
    info.maximum = max;
    return info;
}

namespace {

using foundation::Error;
using foundation::format;
using foundation::Result;

// Passes its input on unchanged (after the conversion to its type and range):
// a named stop for a value that several nodes read, or a published port's
// way into a graph.
class SplitterPatch final : public Patch {
public:
    SplitterPatch() : Patch(ExecutionMode::Processor) {}

    // One port description is read from the settings and used twice, so input and output share
    // type, default and range and differ only in their key.
    Result<void> setup(const foundation::Dictionary& settings, SetupContext&) override {
        SettingsReader reader(settings);
        auto info = reader.portInfo("input");
        if (!info) return info.error();
        if (auto ok = reader.finish(); !ok) return ok;
        // The copy has to be made before the input port takes the original by move two steps
        // later.
        PortInfo out = *info;
        out.key = "output";
        auto in = addInputPort(std::move(*info));
        if (!in) return in.error();
        auto o = addOutputPort(std::move(out));
        if (!o) return o.error();
        mIn = *in;
        mOut = *o;
        return {};
    }

    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        mOut->setValue(mIn->value());
        return true;
    }

private:
    InputPort* mIn = nullptr;
    OutputPort* mOut = nullptr;
};

// One of two inputs of a type, by index: 0 gives source_0, any other
// index source_1 (so a length or a count chooses by being zero or not).
class MultiplexerPatch final : public Patch {
public:
    MultiplexerPatch() : Patch(ExecutionMode::Processor) {}

    // One description serves as the pattern for both sources and the output, so whichever source
    // is chosen already fits the output's type and range.
    Result<void> setup(const foundation::Dictionary& settings, SetupContext&) override {
        SettingsReader reader(settings);
        auto info = reader.portInfo("source_0");
        if (!info) return info.error();
        if (auto ok = reader.finish(); !ok) return ok;
        auto index = addInputPort(port("inputIndex", PortType::Index));
        if (!index) return index.error();
        mIndex = *index;
        for (int i = 0; i < 2; ++i) {
            PortInfo in = *info;
            // The key is overwritten on a copy, which leaves the pattern whole for the second
            // source and for the output below.
            in.key = "source_" + std::to_string(i);
            auto added = addInputPort(std::move(in));
            if (!added) return added.error();
            mSources[i] = *added;
        }
        PortInfo out = *info;
        out.key = "output";
        auto o = addOutputPort(std::move(out));
        if (!o) return o.error();
        mOut = *o;
        return {};
    }

    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        // Testing for zero instead of using the number as a subscript keeps the access inside the
        // two-element array: an index of 7 reads source_1.
        mOut->setValue(mSources[mIndex->indexValue() == 0 ? 0 : 1]->value());
        return true;
    }

private:
    InputPort* mIndex = nullptr;
    InputPort* mSources[2] = {nullptr, nullptr};
    OutputPort* mOut = nullptr;
};

// A fixed value of a type, from its settings.
class ConstantPatch final : public Patch {
public:
    ConstantPatch() : Patch(ExecutionMode::Provider) {}

    // The constant travels as part of the output port's own description, read from the "value"
    // setting, so the port carries it from the moment it is added.
    Result<void> setup(const foundation::Dictionary& settings, SetupContext&) override {
        SettingsReader reader(settings);
        auto info = reader.portInfo("output", "value");
        if (!info) return info.error();
        if (auto ok = reader.finish(); !ok) return ok;
        auto o = addOutputPort(std::move(*info));
        if (!o) return o.error();
        return {};
    }

    // Nothing to compute: setup() has already given the output its value, and no input can alter
    // it.
    bool execute(ExecutionContext&, double, const foundation::Value&) override { return true; }
};

// One arithmetic operation on two numbers.
class MathPatch final : public Patch {
public:
    // The order is tied to the list of names in setup(), whose position is cast straight to this
    // type: "divide" is at position 3 in both. A new operation must go to the same place in both
    // lists.
    enum class Op { Add, Subtract, Multiply, Divide, Modulo, Min, Max, Power };

    // The ports are the same for every operation, so they are made here and their pointers are
    // valid before setup() picks the operation.
    MathPatch() : Patch(ExecutionMode::Processor) {
        mValue = *addInputPort(port("inputValue", PortType::Number));
        mOperand = *addInputPort(port("inputOperand", PortType::Number));
        mOut = *addOutputPort(port("outputValue", PortType::Number));
    }

    Result<void> setup(const foundation::Dictionary& settings, SetupContext&) override {
        SettingsReader reader(settings);
        auto op = reader.choice("operation",
                                {"add", "subtract", "multiply", "divide", "modulo", "min", "max", "power"}, 0);
        if (!op) return op.error();
        mOp = Op(*op);
        return reader.finish();
    }

    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        double a = mValue->numberValue(), b = mOperand->numberValue(), r = 0;
        switch (mOp) {
            case Op::Add: r = a + b; break;
            case Op::Subtract: r = a - b; break;
            case Op::Multiply: r = a * b; break;
            // Division and remainder by zero give 0, so a zero operand never
            // sends infinities down the graph.
            case Op::Divide: r = b == 0 ? 0 : a / b; break;
            // Rounding the quotient down gives the result the sign of the operand, unlike
            // std::fmod: -1 modulo 3 is -1 - 3 * -1 = 2. A value that falls below zero therefore
            // still wraps into the range from 0 up to the operand.
            case Op::Modulo: r = b == 0 ? 0 : a - b * std::floor(a / b); break;
            case Op::Min: r = std::min(a, b); break;
            case Op::Max: r = std::max(a, b); break;
            case Op::Power: r = std::pow(a, b); break;
        }
        // Catches what the zero tests above do not: an overflowing product such as 1e308 * 10, or
        // the NaN from raising -8 to the power 0.5. Both become 0.
        if (!std::isfinite(r)) r = 0;
        mOut->setValue(r);
        return true;
    }

private:
    Op mOp = Op::Add;
    InputPort* mValue;
    InputPort* mOperand;
    OutputPort* mOut;
};

// A value moving from a start to an end over a duration of composition time.
class InterpolationPatch final : public Patch {
public:
    InterpolationPatch() : Patch(ExecutionMode::Processor, TimeMode::TimeBase) {
        mStart = *addInputPort(port("inputStart", PortType::Number, 0.0));
        mEnd = *addInputPort(port("inputEnd", PortType::Number, 1.0));
        // The minimum of 0 keeps negative durations out, so execute() has only zero to treat
        // specially.
        mDuration = *addInputPort(port("inputDuration", PortType::Number, 1.0, 0.0));
        // 0: once (then holds the end), 1: loop, 2: there and back.
        mRepeat = *addInputPort(port("inputRepeat", PortType::Index, 1, 0.0, 2.0));
        // 0: linear, 1: ease in and out, 2: ease in, 3: ease out.
        mCurve = *addInputPort(port("inputCurve", PortType::Index, 0, 0.0, 3.0));
        mOut = *addOutputPort(port("outputValue", PortType::Number));
    }

    bool execute(ExecutionContext&, double time, const foundation::Value&) override {
        double d = mDuration->numberValue();
        // p is the progress from 0 to 1. A duration of 0 leaves it at 1, which every curve below
        // maps to 1, so the end value is put out and nothing is divided by zero.
        double p = 1;
        if (d > 0) {
            double cycles = time / d;
            switch (mRepeat->indexValue()) {
                case 0: p = std::clamp(cycles, 0.0, 1.0); break;
                // Keeps the fraction of the cycle: 2.25 cycles give 0.25. A whole number of cycles
                // gives 0, so the value jumps back to the start at that instant. Rounding down
                // also works before time zero, where -0.25 cycles give 0.75.
                case 1: p = cycles - std::floor(cycles); break;
                default: {
                    // m is the position within a double cycle, from 0 up to 2. With a duration of
                    // 2, time 5 is 2.5 cycles, so m = 0.5 and p = 0.5 on the way out; time 7 is
                    // 3.5 cycles, so m = 1.5 and p = 0.5 on the way back.
                    double m = cycles - 2 * std::floor(cycles / 2);
                    p = m <= 1 ? m : 2 - m;
                }
            }
        }
        // Each curve leaves 0 and 1 where they are and bends only what lies between. For p = 0.25
        // the results are 0.15625 for ease in and out, 0.0625 for ease in and 0.4375 for ease out.
        switch (mCurve->indexValue()) {
            case 1: p = p * p * (3 - 2 * p); break;
            case 2: p = p * p; break;
            case 3: p = 1 - (1 - p) * (1 - p); break;
            default: break;
        }
        double a = mStart->numberValue(), b = mEnd->numberValue();
        // The end may lie below the start: from 10 to 4 at p = 0.5 gives 7.
        mOut->setValue(a + (b - a) * p);
        return true;
    }

private:
    InputPort* mStart;
    InputPort* mEnd;
    InputPort* mDuration;
    InputPort* mRepeat;
    InputPort* mCurve;
    OutputPort* mOut;
};

// The composition time of the frame.
class TimePatch final : public Patch {
public:
    // Without any input port, the output changes only through the time handed to execute().
    TimePatch() : Patch(ExecutionMode::Provider, TimeMode::TimeBase) {
        mOut = *addOutputPort(port("outputTime", PortType::Number));
    }
    bool execute(ExecutionContext&, double time, const foundation::Value&) override {
        mOut->setValue(time);
        return true;
    }

private:
    OutputPort* mOut;
};

// Width and height of an image in pixels (0 without an image).
class ImageDimensionsPatch final : public Patch {
public:
    ImageDimensionsPatch() : Patch(ExecutionMode::Processor) {
        mImage = *addInputPort(port("inputImage", PortType::Image));
        mWidth = *addOutputPort(port("outputWidth", PortType::Index));
        mHeight = *addOutputPort(port("outputHeight", PortType::Index));
    }
    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        // A reference to the image held by the input port, good until that port's value is set
        // again.
        const Image& image = mImage->imageValue();
        mWidth->setValue(image.isNull() ? 0 : image.width());
        mHeight->setValue(image.isNull() ? 0 : image.height());
        return true;
    }

private:
    InputPort* mImage;
    OutputPort* mWidth;
    OutputPort* mHeight;
};

// The number of characters (code points) of a string: 0 says it is empty.
class StringLengthPatch final : public Patch {
public:
    StringLengthPatch() : Patch(ExecutionMode::Processor) {
        mString = *addInputPort(port("inputString", PortType::String));
        mLength = *addOutputPort(port("outputLength", PortType::Index));
    }
    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        std::int64_t length = 0;
        // In UTF-8 each byte after the first of a character has the form 10xxxxxx, so only the
        // other bytes are counted: "é" is C3 A9 and adds 1. The unsigned type keeps bytes above
        // 0x7F from turning negative. A letter followed by a combining accent counts as 2.
        for (unsigned char c : mString->stringValue()) length += (c & 0xC0) != 0x80;
        mLength->setValue(length);
        return true;
    }

private:
    InputPort* mString;
    OutputPort* mLength;
};

// The factory captures nothing and makes a new patch at each call, owned by the caller.
template <class T>
PatchRegistry::Factory factoryOf() {
    return [] { return std::make_unique<T>(); };
}

}  // namespace

// The names are the spelling that nodes use in composition files, so renaming one here breaks the
// files that mention it.
std::vector<std::pair<std::string, PatchRegistry::Factory>> builtinPatchClasses() {
    std::vector<std::pair<std::string, PatchRegistry::Factory>> classes{
        {"Splitter", factoryOf<SplitterPatch>()},
        {"Multiplexer", factoryOf<MultiplexerPatch>()},
        {"Constant", factoryOf<ConstantPatch>()},
        {"Math", factoryOf<MathPatch>()},
        {"Interpolation", factoryOf<InterpolationPatch>()},
        {"Time", factoryOf<TimePatch>()},
        {"ImageDimensions", factoryOf<ImageDimensionsPatch>()},
        {"StringLength", factoryOf<StringLengthPatch>()},
    };
    // Both calls extend the same list through a reference, so their classes follow the ones named
    // above.
    addDrawingPatchClasses(classes);
    addGraphPatchClasses(classes);
    return classes;
}

}  // namespace graph
