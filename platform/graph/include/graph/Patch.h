// Patch: a node of a composition graph. A patch class declares typed input
// and output ports and computes its outputs from its inputs when the graph
// executes it; patch classes are registered by name (PatchRegistry).
//
// Life of a patch inside a renderer, always on the render thread with the
// renderer's GL context current:
//   setup (once, at load: ports from the node's settings)
//   startExecution (when the renderer begins rendering)
//   enableExecution, execute..., disableExecution (consumers: while their
//     "enable" input is on; others: enabled from their first execution until
//     the renderer stops)
//   stopExecution (when the renderer is destroyed, or an enclosing nested
//     renderer unloads the composition)
// Thread rules: render thread (thread-bound to its renderer's thread);
// identifier() and className() may be read from any thread once loaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "graph/Port.h"

namespace gl {
class GLContext;
}

namespace graph {

class Graph;
struct GraphDescription;

// How the graph decides to run a patch in a frame. Providers and consumers
// run in every frame (consumers only while enabled); processors run when an
// input changed, in their first frame, and in every frame when their time
// mode is not None.
enum class ExecutionMode { Provider = 1, Processor = 2, Consumer = 3 };
enum class TimeMode { None = 0, Idle = 1, TimeBase = 2 };

namespace detail {
class TextureTrash;
}

// What a patch sees while it executes.
class ExecutionContext {
public:
    ExecutionContext(gl::GLContext* context, double time, const foundation::Value& arguments,
                     std::shared_ptr<detail::TextureTrash> trash = {})
        : mContext(context), mTime(time), mArguments(arguments), mTrash(std::move(trash)) {}

    // The renderer's context; current on this thread. Null only in graph runs
    // without GL (the engine's own tests of its logic).
    gl::GLContext* glContext() const { return mContext; }
    double time() const { return mTime; }
    const foundation::Value& arguments() const { return mArguments; }

    // The same context at another time (nested graphs with a time of their own).
    ExecutionContext atTime(double time) const { return ExecutionContext(mContext, time, mArguments, mTrash); }

    // Where textures of images that die away from the render thread wait for
    // their deletion (the engine's; see Image).
    const std::shared_ptr<detail::TextureTrash>& textureTrash() const { return mTrash; }

private:
    gl::GLContext* mContext;
    double mTime;
    const foundation::Value& mArguments;
    std::shared_ptr<detail::TextureTrash> mTrash;
};

// What a patch sees while it is set up from its node in a composition file.
class SetupContext {
public:
    SetupContext(gl::GLContext* context, std::string compositionPath, std::string nodeIdentifier)
        : mContext(context),
          mCompositionPath(std::move(compositionPath)),
          mNodeIdentifier(std::move(nodeIdentifier)) {}

    // Current on this thread; null only for graphs built without GL.
    gl::GLContext* glContext() const { return mContext; }
    // The composition file; empty for a composition made in memory.
    const std::string& compositionPath() const { return mCompositionPath; }
    // The folder of the composition file ("" when in memory).
    std::string compositionFolder() const;
    const std::string& nodeIdentifier() const { return mNodeIdentifier; }

private:
    gl::GLContext* mContext;
    std::string mCompositionPath;
    std::string mNodeIdentifier;
};

class Patch {
public:
    explicit Patch(ExecutionMode mode, TimeMode timeMode = TimeMode::None);
    virtual ~Patch();
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;

    // The node's identifier in its composition file and the registered class name.
    const std::string& identifier() const { return mIdentifier; }
    const std::string& className() const { return mClassName; }
    ExecutionMode executionMode() const { return mMode; }
    TimeMode timeMode() const { return mTimeMode; }

    // Reads the node's "settings" dictionary and adds the ports it describes.
    // The error names what is wrong; the engine adds the file and node.
    virtual foundation::Result<void> setup(const foundation::Dictionary& settings,
                                           SetupContext& context);
    // A patch class that holds a graph of its own (a node with "graph" in the
    // file) builds it here, after setup; the others refuse.
    virtual foundation::Result<void> setupGraph(const GraphDescription& graph, SetupContext& context);

    virtual bool startExecution(ExecutionContext& context);
    virtual void enableExecution(ExecutionContext& context);
    // Computes the outputs. False fails the frame (the renderer reports it).
    virtual bool execute(ExecutionContext& context, double time, const foundation::Value& arguments) = 0;
    virtual void disableExecution(ExecutionContext& context);
    virtual void stopExecution(ExecutionContext& context);

    // Ports in the order the patch declared them.
    const std::vector<std::unique_ptr<InputPort>>& inputPorts() const { return mInputs; }
    const std::vector<std::unique_ptr<OutputPort>>& outputPorts() const { return mOutputs; }
    InputPort* inputPort(std::string_view key) const;
    OutputPort* outputPort(std::string_view key) const;

    // The style of custom patch code: ports by key.
    const PortValue& valueForInputKey(std::string_view key) const;
    bool didValueForInputKeyChange(std::string_view key) const;
    bool setValueForOutputKey(const PortValue& value, std::string_view key);

    // The graph of a patch that holds one (setupGraph), else null.
    virtual Graph* subgraph() const { return nullptr; }

protected:
    // Adds a port; the error says why not (a key already used, a default that
    // does not fit the type). Keys are made of letters, digits and "_".
    foundation::Result<InputPort*> addInputPort(PortInfo info);
    foundation::Result<OutputPort*> addOutputPort(PortInfo info);

private:
    friend class Graph;
    friend class PatchRegistry;

    ExecutionMode mMode;
    TimeMode mTimeMode;
    std::string mIdentifier;
    std::string mClassName;
    std::vector<std::unique_ptr<InputPort>> mInputs;
    std::vector<std::unique_ptr<OutputPort>> mOutputs;
};

// The key of the input that every consumer has: while false the consumer
// does not run.
inline constexpr std::string_view kEnableInputKey = "enable";

}  // namespace graph
