// Patch base: port bookkeeping and the default hooks.
#include "graph/Patch.h"

#include "foundation/Format.h"
#include "NameRules.h"

namespace graph {

namespace {
// Has static lifetime because valueForInputKey returns it by reference for unknown keys.
const PortValue kNullPortValue;
}

std::string SetupContext::compositionFolder() const {
    // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives an empty string. The root slash is
    // kept so that it doesn't look like the case without a folder.
    auto slash = mCompositionPath.rfind('/');
    if (slash == std::string::npos) return {};
    return mCompositionPath.substr(0, slash == 0 ? 1 : slash);
}

// Consumers get their enable input here, before any subclass constructor runs, so it is their
// first input and a subclass that declares the same key gets an error.
Patch::Patch(ExecutionMode mode, TimeMode timeMode) : mMode(mode), mTimeMode(timeMode) {
    if (mode == ExecutionMode::Consumer) {
        PortInfo enable;
        enable.key = std::string(kEnableInputKey);
        enable.type = PortType::Boolean;
        enable.defaultValue = true;
        (void)addInputPort(std::move(enable));
    }
}

Patch::~Patch() = default;

foundation::Result<void> Patch::setup(const foundation::Dictionary&, SetupContext&) {
    return {};
}

// Refuses by default; a class that holds a graph must override it. The message uses mClassName,
// which PatchRegistry::create sets only after construction.
foundation::Result<void> Patch::setupGraph(const GraphDescription&, SetupContext&) {
    return foundation::Error{foundation::format("class %s holds no graph of its own", mClassName)};
}

bool Patch::startExecution(ExecutionContext&) {
    return true;
}

void Patch::enableExecution(ExecutionContext&) {}
void Patch::disableExecution(ExecutionContext&) {}
void Patch::stopExecution(ExecutionContext&) {}

// A linear search by key. The patch keeps ownership of the port; null means no such input.
InputPort* Patch::inputPort(std::string_view key) const {
    for (const auto& p : mInputs)
        if (p->key() == key) return p.get();
    return nullptr;
}

OutputPort* Patch::outputPort(std::string_view key) const {
    for (const auto& p : mOutputs)
        if (p->key() == key) return p.get();
    return nullptr;
}

// An unknown key reads as null, so callers can't tell it from a port that holds null.
const PortValue& Patch::valueForInputKey(std::string_view key) const {
    InputPort* p = inputPort(key);
    return p ? p->value() : kNullPortValue;
}

bool Patch::didValueForInputKeyChange(std::string_view key) const {
    InputPort* p = inputPort(key);
    return p && p->changed();
}

// False means either an unknown key or a value the port's type can't take.
bool Patch::setValueForOutputKey(const PortValue& value, std::string_view key) {
    OutputPort* p = outputPort(key);
    return p && p->setValue(value);
}

namespace {

// Validates a port declaration and returns its starting value, already converted to the port's
// type.
foundation::Result<PortValue> checkNewPort(const PortInfo& info, bool taken) {
    if (!isValidPortKey(info.key))
        return foundation::Error{foundation::format("\"%s\" is no valid port key", info.key)};
    if (taken)
        return foundation::Error{foundation::format("port \"%s\" is declared twice", info.key)};
    if (info.minimum && info.maximum && *info.minimum > *info.maximum)
        return foundation::Error{
            foundation::format("port \"%s\" has a minimum above its maximum", info.key)};
    // Conversion also clamps: a Number port with minimum 1 and default 0 starts at 1.
    auto initial = defaultForPort(info);
    if (!initial)
        return foundation::Error{foundation::format("port \"%s\": default %@ is no %s value",
                                                    info.key, info.defaultValue,
                                                    portTypeName(info.type))};
    return std::move(*initial);
}

}  // namespace

// Only inputs are searched for duplicates, so an input and an output may share a key.
foundation::Result<InputPort*> Patch::addInputPort(PortInfo info) {
    auto initial = checkNewPort(info, inputPort(info.key) != nullptr);
    if (!initial) return initial.error();
    // Ports live behind unique_ptr, so the returned pointer stays valid when mInputs grows. `info`
    // is moved only after checkNewPort has read it.
    mInputs.push_back(std::make_unique<InputPort>(std::move(info), std::move(*initial)));
    return mInputs.back().get();
}

// As addInputPort, but checks the key against the outputs only.
foundation::Result<OutputPort*> Patch::addOutputPort(PortInfo info) {
    auto initial = checkNewPort(info, outputPort(info.key) != nullptr);
    if (!initial) return initial.error();
    mOutputs.push_back(std::make_unique<OutputPort>(std::move(info), std::move(*initial)));
    return mOutputs.back().get();
}

}  // namespace graph
