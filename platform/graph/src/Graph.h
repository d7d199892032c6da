// Graph: the patches of one graph description, wired together and run in
// dependency order. A renderer runs the root graph of its composition; patches
// that hold a graph (transforms, render-in-image, nested renderers) run theirs.
// Thread rules: render thread, with the renderer's GL context current.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "graph/Composition.h"
#include "graph/Patch.h"

namespace graph {

class Graph {
public:
    // Creates every node's patch (by class name), sets it up, applies the
    // constants, wires the connections and orders the nodes so that every
    // patch runs after those that feed it; ties keep file order. The error
    // names the node and what is wrong: an unknown class, a port that does not
    // exist, an input fed twice, types that cannot be connected, a cycle.
    static foundation::Result<std::unique_ptr<Graph>> build(const GraphDescription& description,
                                                            gl::GLContext* context,
                                                            const std::string& compositionPath);
    // The root graph of a composition; errors start "cannot load composition <file>: ".
    static foundation::Result<std::unique_ptr<Graph>> buildComposition(const Composition& composition,
                                                                       gl::GLContext* context);
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    struct PublishedInput {
        PortInfo info;
        PortValue value;
        std::vector<InputPort*> targets;
        bool changed = true;  // passed to the targets at the next execution
    };
    struct PublishedOutput {
        PortInfo info;
        const OutputPort* source = nullptr;
        PortValue value;
    };

    const std::vector<PublishedInput>& publishedInputs() const { return mInputs; }
    const std::vector<PublishedOutput>& publishedOutputs() const { return mOutputs; }
    // Index of a published key, or -1.
    int publishedInputIndex(std::string_view key) const;
    int publishedOutputIndex(std::string_view key) const;
    // Converts and stores; passed on at the next execution. False when the
    // value cannot go on the port.
    bool setPublishedInput(std::size_t index, const PortValue& value);

    // One frame: starts patches not started yet, passes changed published
    // inputs and connections on, runs what must run, then reads the published
    // outputs. False when a patch failed to start or execute (the frame
    // stops there; the next frame tries again).
    bool execute(ExecutionContext& context);
    // Disables the enabled patches, last node first (they are enabled again
    // when they next run).
    void disable(ExecutionContext& context);
    // Disables the enabled patches and stops the started ones, last node
    // first. Safe to call more than once; a later execute starts them again.
    void stop(ExecutionContext& context);

    // Patches in file order, and the order they run in.
    std::vector<Patch*> patches() const;
    std::vector<Patch*> executionOrder() const;
    Patch* patch(std::string_view identifier) const;

private:
    struct Wire {
        const OutputPort* source = nullptr;
        InputPort* target = nullptr;
        std::uint64_t seenSerial = 0;
    };
    struct Node {
        std::unique_ptr<Patch> patch;
        std::size_t fileIndex = 0;
        std::vector<Wire> wires;
        bool started = false;
        bool enabled = false;
        bool executedOnce = false;
    };

    Graph() = default;

    std::vector<Node> mNodes;  // in execution order
    std::vector<PublishedInput> mInputs;
    std::vector<PublishedOutput> mOutputs;
};

}  // namespace graph
