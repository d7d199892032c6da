// Published ports shared between the render thread and the others.
#include "graph/PublishedPorts.h"

namespace graph {

// Holds the values of a composition's published ports between the thread that renders and the
// threads that set or read them. The infos are copied once in the constructor, so lookups by key
// or index read them without a lock, while values and pending marks are shared state under mMutex.
// An input set here is converted, stored and marked pending until takePendingInputs hands it over;
// outputs arrive through publishOutputs, which reports the indices that changed. A PublishedPort
// is just an owner and an index into it.
const std::string& PublishedPort::key() const {
    return mOwner->inputInfos()[mIndex].key;
}

const PortInfo& PublishedPort::info() const {
    return mOwner->inputInfos()[mIndex];
}

PortValue PublishedPort::value() const {
    return mOwner->input(mIndex);
}

bool PublishedPort::setValue(const PortValue& value) {
    return mOwner->setInput(mIndex, value);
}

// inputPorts calls shared_from_this, which works only on an object that a shared_ptr already owns,
// so instances are handed out in one from the start.
std::shared_ptr<PublishedPorts> PublishedPorts::create(std::shared_ptr<const Composition> composition) {
    return std::shared_ptr<PublishedPorts>(new PublishedPorts(std::move(composition)));
}

PublishedPorts::PublishedPorts(std::shared_ptr<const Composition> composition)
    : mComposition(std::move(composition)) {
    for (const auto& in : mComposition->graph().inputs) {
        mInputInfos.push_back(in.info);
        // A port without a default gets an empty PortValue rather than no entry, so that mInputs
        // and mInputInfos keep the same indices.
        mInputs.push_back(defaultForPort(in.info).value_or(PortValue()));
    }
    for (const auto& out : mComposition->graph().outputs) {
        mOutputInfos.push_back(out.info);
        mOutputs.push_back(defaultForPort(out.info).value_or(PortValue()));
    }
    mPending.assign(mInputs.size(), false);
}

std::vector<std::string> PublishedPorts::inputKeys() const {
    std::vector<std::string> keys;
    for (const auto& info : mInputInfos) keys.push_back(info.key);
    return keys;
}

std::vector<std::string> PublishedPorts::outputKeys() const {
    std::vector<std::string> keys;
    for (const auto& info : mOutputInfos) keys.push_back(info.key);
    return keys;
}

int PublishedPorts::inputIndex(std::string_view key) const {
    for (std::size_t i = 0; i < mInputInfos.size(); ++i)
        if (mInputInfos[i].key == key) return int(i);
    return -1;
}

int PublishedPorts::outputIndex(std::string_view key) const {
    for (std::size_t i = 0; i < mOutputInfos.size(); ++i)
        if (mOutputInfos[i].key == key) return int(i);
    return -1;
}

bool PublishedPorts::setValueForInputKey(const PortValue& value, std::string_view key) {
    int i = inputIndex(key);
    return i >= 0 && setInput(std::size_t(i), value);
}

bool PublishedPorts::setInput(std::size_t index, const PortValue& value) {
    if (index >= mInputInfos.size()) return false;
    // Conversion needs only the info, so it runs before the lock; if it fails, the old value and
    // its pending mark stay as they were.
    auto converted = convertForPort(value, mInputInfos[index]);
    if (!converted) return false;
    std::lock_guard lock(mMutex);
    mInputs[index] = std::move(*converted);
    // A port is queued once however often it is set: setting ports 2, 0 and 2 again queues 2, 0,
    // and port 2 delivers its latest value.
    if (!mPending[index]) {
        mPending[index] = true;
        mPendingOrder.push_back(index);
    }
    return true;
}

PortValue PublishedPorts::valueForInputKey(std::string_view key) const {
    int i = inputIndex(key);
    return i < 0 ? PortValue() : input(std::size_t(i));
}

PortValue PublishedPorts::input(std::size_t index) const {
    std::lock_guard lock(mMutex);
    return index < mInputs.size() ? mInputs[index] : PortValue();
}

PortValue PublishedPorts::valueForOutputKey(std::string_view key) const {
    int i = outputIndex(key);
    if (i < 0) return {};
    std::lock_guard lock(mMutex);
    return mOutputs[std::size_t(i)];
}

std::vector<PublishedPort> PublishedPorts::inputPorts() {
    std::vector<PublishedPort> ports;
    for (std::size_t i = 0; i < mInputInfos.size(); ++i) ports.emplace_back(shared_from_this(), i);
    return ports;
}

std::vector<std::pair<std::size_t, PortValue>> PublishedPorts::takePendingInputs() {
    std::lock_guard lock(mMutex);
    std::vector<std::pair<std::size_t, PortValue>> taken;
    for (std::size_t i : mPendingOrder) {
        // The mark is cleared under the same lock that reads the value, so a later setInput queues
        // the port again.
        taken.emplace_back(i, mInputs[i]);
        mPending[i] = false;
    }
    mPendingOrder.clear();
    return taken;
}

std::vector<std::size_t> PublishedPorts::publishOutputs(const std::vector<PortValue>& values) {
    std::lock_guard lock(mMutex);
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < values.size() && i < mOutputs.size(); ++i) {
        if (values[i] == mOutputs[i]) continue;
        mOutputs[i] = values[i];
        changed.push_back(i);
    }
    return changed;
}

}  // namespace graph
