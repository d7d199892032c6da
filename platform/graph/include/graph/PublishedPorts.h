// PublishedPorts: the published inputs and outputs of a loaded composition,
// as other threads see them. Inputs set here are converted (type, range) at
// once and reach the graph at the start of its next frame; outputs are those
// of the last frame. A renderer has one for its composition; a nested
// renderer patch has one for the composition it has loaded, and hands it out
// so that a parameters panel can read and set the effect's ports.
// Thread rules: any thread. takePendingInputs and publishOutputs are for the
// engine on the render thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/Composition.h"
#include "graph/Port.h"

namespace graph {

class PublishedPorts;

// One published input, by position; stays valid while a copy exists.
class PublishedPort {
public:
    PublishedPort(std::shared_ptr<PublishedPorts> owner, std::size_t index)
        : mOwner(std::move(owner)), mIndex(index) {}
    const std::string& key() const;
    const PortInfo& info() const;
    PortValue value() const;
    bool setValue(const PortValue& value);

private:
    std::shared_ptr<PublishedPorts> mOwner;
    std::size_t mIndex;
};

class PublishedPorts : public std::enable_shared_from_this<PublishedPorts> {
public:
    // Inputs start at their defaults, outputs at theirs.
    static std::shared_ptr<PublishedPorts> create(std::shared_ptr<const Composition> composition);
    PublishedPorts(const PublishedPorts&) = delete;
    PublishedPorts& operator=(const PublishedPorts&) = delete;

    const std::shared_ptr<const Composition>& composition() const { return mComposition; }
    const std::vector<PortInfo>& inputInfos() const { return mInputInfos; }
    const std::vector<PortInfo>& outputInfos() const { return mOutputInfos; }
    std::vector<std::string> inputKeys() const;
    std::vector<std::string> outputKeys() const;
    int inputIndex(std::string_view key) const;
    int outputIndex(std::string_view key) const;

    // False for an unknown key or a value that cannot go on the port.
    bool setValueForInputKey(const PortValue& value, std::string_view key);
    bool setInput(std::size_t index, const PortValue& value);
    // The last value set (already converted), or the default. Null for an unknown key.
    PortValue valueForInputKey(std::string_view key) const;
    PortValue input(std::size_t index) const;
    // The value after the last frame, or the default. Null for an unknown key.
    PortValue valueForOutputKey(std::string_view key) const;

    // The inputs in key order.
    std::vector<PublishedPort> inputPorts();

    // Engine: inputs set since the last call, in the order they were first set.
    std::vector<std::pair<std::size_t, PortValue>> takePendingInputs();
    // Engine: stores the frame's outputs; answers the indices that changed.
    std::vector<std::size_t> publishOutputs(const std::vector<PortValue>& values);

private:
    explicit PublishedPorts(std::shared_ptr<const Composition> composition);

    const std::shared_ptr<const Composition> mComposition;
    std::vector<PortInfo> mInputInfos;   // immutable after creation
    std::vector<PortInfo> mOutputInfos;  // immutable after creation

    mutable std::mutex mMutex;
    std::vector<PortValue> mInputs;            // guarded by mMutex
    std::vector<bool> mPending;                // guarded by mMutex
    std::vector<std::size_t> mPendingOrder;    // guarded by mMutex
    std::vector<PortValue> mOutputs;           // guarded by mMutex
};

}  // namespace graph
