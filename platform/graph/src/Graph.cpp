// Graph building (patches, constants, wires, order) and per-frame execution.
#include "Graph.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <set>

#include "foundation/Format.h"
#include "graph/PatchRegistry.h"

namespace graph {

namespace {

using foundation::Error;
using foundation::format;

// Turns a graph description into wired patches and runs them one frame at a time. Building works
// on nodes indexed by file position, records wires as direct port pointers, and moves the nodes
// into dependency order at the end. A frame then goes through that order once: each node pulls
// changed values from its sources just before it may run, so a value crosses the whole graph
// within one frame. Per-node flags for started, enabled and executed once are shared by execute,
// disable and stop, and decide which lifecycle calls are still due.
std::string nodeName(const Patch& p) {
    return format("node \"%s\" (%s)", p.identifier(), p.className());
}

}  // namespace

foundation::Result<std::unique_ptr<Graph>> Graph::build(const GraphDescription& description,
                                                        gl::GLContext* context,
                                                        const std::string& compositionPath) {
    std::unique_ptr<Graph> graph(new Graph());
    std::vector<Node> nodes;
    // Identifier to file index. The lookups below use at(), which throws for an unknown
    // identifier, so endpoints must name nodes of this description.
    std::map<std::string, std::size_t, std::less<>> byId;

    // Patches, in file order.
    for (std::size_t i = 0; i < description.nodes.size(); ++i) {
        const NodeDescription& nd = description.nodes[i];
        auto created = PatchRegistry::create(nd.className);
        if (!created) return Error{format("node \"%s\": %s", nd.identifier, created.message())};
        std::unique_ptr<Patch> patch = std::move(*created);
        patch->mIdentifier = nd.identifier;
        SetupContext setup(context, compositionPath, nd.identifier);
        if (auto ok = patch->setup(nd.settings, setup); !ok)
            return Error{format("%s: %s", nodeName(*patch), ok.message())};
        // Patches that hold a graph build it here by calling build again, so nesting recurses.
        // This and setup come before the constants because both can add ports, which the inputs
        // below may name.
        if (nd.graph) {
            if (auto ok = patch->setupGraph(*nd.graph, setup); !ok)
                return Error{format("%s: %s", nodeName(*patch), ok.message())};
        }
        for (const auto& [key, value] : nd.inputs) {
            InputPort* port = patch->inputPort(key);
            if (!port) return Error{format("%s has no input \"%s\"", nodeName(*patch), key)};
            if (!port->setValue(PortValue(value)))
                return Error{format("%s: the value %@ does not fit the %s input \"%s\"", nodeName(*patch),
                                    value, portTypeName(port->info().type), key)};
        }
        Node node;
        // The patch stays at its heap address when its node moves, so the port pointers taken
        // below survive the final reordering.
        node.patch = std::move(patch);
        node.fileIndex = i;
        byId.emplace(nd.identifier, i);
        nodes.push_back(std::move(node));
    }

    auto inputOf = [&](const Endpoint& e, std::string_view what) -> foundation::Result<InputPort*> {
        Patch& p = *nodes[byId.at(e.node)].patch;
        InputPort* port = p.inputPort(e.port);
        if (!port) return Error{format("%s: %s has no input \"%s\"", what, nodeName(p), e.port)};
        return port;
    };
    auto outputOf = [&](const Endpoint& e, std::string_view what) -> foundation::Result<OutputPort*> {
        Patch& p = *nodes[byId.at(e.node)].patch;
        OutputPort* port = p.outputPort(e.port);
        if (!port) return Error{format("%s: %s has no output \"%s\"", what, nodeName(p), e.port)};
        return port;
    };
    // Shared by connections and published inputs, so one input cannot be driven by both.
    std::set<const InputPort*> fed;
    auto feed = [&](InputPort* port, const Endpoint& e, std::string_view what) -> foundation::Result<void> {
        if (!fed.insert(port).second)
            return Error{format("%s: the input %s is fed twice", what, e.text())};
        return {};
    };

    // Connections, and the dependency edges they make.
    std::vector<std::set<std::size_t>> downstream(nodes.size());
    for (const ConnectionDescription& c : description.connections) {
        std::string what = format("connection %s -> %s", c.from.text(), c.to.text());
        auto from = outputOf(c.from, what);
        if (!from) return from.error();
        auto to = inputOf(c.to, what);
        if (!to) return to.error();
        PortType ft = (*from)->info().type, tt = (*to)->info().type;
        if (!canConnect(ft, tt))
            return Error{format("%s: a %s output cannot feed a %s input", what, portTypeName(ft),
                                portTypeName(tt))};
        if (auto ok = feed(*to, c.to, what); !ok) return ok.error();
        std::size_t fi = byId.at(c.from.node), ti = byId.at(c.to.node);
        if (fi == ti) return Error{format("%s: a node cannot feed itself (a cycle)", what)};
        // A seen serial of 0 means nothing was passed yet. While the source's serial is still 0,
        // the target keeps its constant.
        nodes[ti].wires.push_back(Wire{*from, *to, 0});
        downstream[fi].insert(ti);
    }

    // Published ports.
    for (const PublishedInputDescription& in : description.inputs) {
        PublishedInput pi;
        pi.info = in.info;
        // A published input starts out marked as changed, so this default goes to the targets in
        // the first frame, over a constant set on them, unless setPublishedInput replaces it
        // before.
        pi.value = *defaultForPort(in.info);
        for (const Endpoint& t : in.targets) {
            std::string what = format("published input \"%s\"", in.info.key);
            auto to = inputOf(t, what);
            if (!to) return to.error();
            PortType tt = (*to)->info().type;
            if (!canConnect(in.info.type, tt))
                return Error{format("%s: a %s port cannot feed the %s input %s", what,
                                    portTypeName(in.info.type), portTypeName(tt), t.text())};
            if (auto ok = feed(*to, t, what); !ok) return ok.error();
            pi.targets.push_back(*to);
        }
        graph->mInputs.push_back(std::move(pi));
    }
    for (const PublishedOutputDescription& out : description.outputs) {
        std::string what = format("published output \"%s\"", out.info.key);
        auto from = outputOf(out.source, what);
        if (!from) return from.error();
        PortType ft = (*from)->info().type;
        if (!canConnect(ft, out.info.type))
            return Error{format("%s: the %s output %s cannot feed a %s port", what, portTypeName(ft),
                                out.source.text(), portTypeName(out.info.type))};
        graph->mOutputs.push_back(PublishedOutput{out.info, *from, *defaultForPort(out.info)});
    }

    // Dependency order (Kahn), the lowest file index first among the ready.
    std::vector<std::size_t> indegree(nodes.size(), 0);
    for (const auto& ds : downstream)
        for (std::size_t t : ds) ++indegree[t];
    // A min-heap of file indices. With nodes 0, 1, 2 and one wire from 2 to 0, it starts with 1
    // and 2 and the order becomes 1, 2, 0.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (indegree[i] == 0) ready.push(i);
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        std::size_t i = ready.top();
        ready.pop();
        order.push_back(i);
        for (std::size_t t : downstream[i])
            if (--indegree[t] == 0) ready.push(t);
    }
    // Nodes left over sit on a cycle or downstream of one, and still have an indegree above 0.
    if (order.size() != nodes.size()) {
        // Walk upstream among the unordered nodes until one repeats: that
        // stretch is a cycle.
        std::vector<std::vector<std::size_t>> upstream(nodes.size());
        for (std::size_t f = 0; f < nodes.size(); ++f)
            for (std::size_t t : downstream[f])
                if (indegree[t] > 0 && indegree[f] > 0) upstream[t].push_back(f);
        // An unordered node has at least one unordered node upstream, so front() below has an
        // element, and the walk must come back to a node it has seen.
        std::size_t at = 0;
        while (indegree[at] == 0) ++at;
        std::vector<std::size_t> path;
        // Position of a node in path, or -1. It tells where the cycle starts and cuts off the
        // nodes that merely hang below it.
        std::vector<int> seen(nodes.size(), -1);
        while (seen[at] < 0) {
            seen[at] = int(path.size());
            path.push_back(at);
            at = upstream[at].front();
        }
        // With wires 1 to 2, 2 to 3, 3 to 1 and 1 to 0, the walk from 0 gives path 0, 1, 3, 2 and
        // returns to 1 at position 1. The cycle 1, 3, 2 reverses to 2, 3, 1 and rotates to 1, 2,
        // 3.
        std::vector<std::size_t> cycle(path.begin() + seen[at], path.end());
        std::reverse(cycle.begin(), cycle.end());  // now in the direction values flow
        // Starting at the lowest file index makes the message independent of where the walk
        // entered the cycle.
        std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
        std::string names;
        for (std::size_t i : cycle) names += format("\"%s\" -> ", nodes[i].patch->identifier());
        names += format("\"%s\"", nodes[cycle.front()].patch->identifier());
        return Error{format("the connections make a cycle: %s", names)};
    }
    // Wires and published ports hold pointers, not node indices, so reordering leaves them valid.
    for (std::size_t i : order) graph->mNodes.push_back(std::move(nodes[i]));
    return graph;
}

foundation::Result<std::unique_ptr<Graph>> Graph::buildComposition(const Composition& composition,
                                                                   gl::GLContext* context) {
    auto built = build(composition.graph(), context, composition.filePath());
    if (!built) {
        std::string name = composition.filePath().empty() ? std::string("(in memory)") : composition.filePath();
        return Error{format("cannot load composition %s: %s", name, built.message())};
    }
    return built;
}

// Calls no stopExecution. An owner that needs it calls stop with a context first, as
// PatchRenderer::unload does.
Graph::~Graph() = default;

int Graph::publishedInputIndex(std::string_view key) const {
    for (std::size_t i = 0; i < mInputs.size(); ++i)
        if (mInputs[i].info.key == key) return int(i);
    return -1;
}

int Graph::publishedOutputIndex(std::string_view key) const {
    for (std::size_t i = 0; i < mOutputs.size(); ++i)
        if (mOutputs[i].info.key == key) return int(i);
    return -1;
}

bool Graph::setPublishedInput(std::size_t index, const PortValue& value) {
    if (index >= mInputs.size()) return false;
    PublishedInput& in = mInputs[index];
    auto converted = convertForPort(value, in.info);
    if (!converted) return false;
    // Compared after conversion, so setting an equal value again does not wake the targets. Of
    // several different values set between two frames, the last one is passed on.
    if (*converted != in.value) {
        in.value = std::move(*converted);
        in.changed = true;
    }
    return true;
}

bool Graph::execute(ExecutionContext& context) {
    // All patches start before any value moves. After a failed start the published inputs stay
    // marked as changed, and the next frame resumes with the patches not started yet.
    for (Node& node : mNodes) {
        if (node.started) continue;
        if (!node.patch->startExecution(context)) return false;
        node.started = true;
    }
    for (PublishedInput& in : mInputs) {
        if (!in.changed) continue;
        for (InputPort* t : in.targets) t->setValue(in.value);
        in.changed = false;
    }
    for (Node& node : mNodes) {
        // Sources have already run in this pass. Wires are read before the enable test because the
        // enable input may itself be wired.
        for (Wire& w : node.wires) {
            if (w.source->serial() == w.seenSerial) continue;
            w.target->setValue(w.source->value());
            w.seenSerial = w.source->serial();
        }
        Patch& p = *node.patch;
        if (p.executionMode() == ExecutionMode::Consumer && !p.inputPort(kEnableInputKey)->boolValue()) {
            if (node.enabled) {
                p.disableExecution(context);
                node.enabled = false;
            }
            // The changed flags are left set while a consumer is disabled, so it still sees those
            // changes when it runs again. PatchRenderer relies on this for a path set in the
            // meantime.
            continue;
        }
        if (!node.enabled) {
            p.enableExecution(context);
            node.enabled = true;
        }
        // A processor without a time mode is skipped unless an input changed or it has not run
        // since it was started. Consumers and patches with a time mode run each frame.
        bool run = p.executionMode() != ExecutionMode::Processor || p.timeMode() != TimeMode::None ||
                   !node.executedOnce;
        for (const auto& in : p.inputPorts()) run = run || in->changed();
        if (!run) continue;
        // On failure the changed flags stay set, so the patch sees the same changes in the next
        // frame. Later nodes and the published outputs keep what they had.
        if (!p.execute(context, context.time(), context.arguments())) return false;
        node.executedOnce = true;
        for (const auto& in : p.inputPorts()) in->clearChanged();
    }
    for (PublishedOutput& out : mOutputs) {
        // A value that does not convert leaves the previous published value in place.
        if (auto v = convertForPort(out.source->value(), out.info)) out.value = std::move(*v);
    }
    return true;
}

// Leaves started and executedOnce alone, so a processor without a time mode whose inputs have not
// changed is enabled again by the next execute without running.
void Graph::disable(ExecutionContext& context) {
    for (auto it = mNodes.rbegin(); it != mNodes.rend(); ++it) {
        if (!it->enabled) continue;
        it->patch->disableExecution(context);
        it->enabled = false;
    }
}

void Graph::stop(ExecutionContext& context) {
    for (auto it = mNodes.rbegin(); it != mNodes.rend(); ++it) {
        if (it->enabled) {
            it->patch->disableExecution(context);
            it->enabled = false;
        }
        if (it->started) {
            it->patch->stopExecution(context);
            it->started = false;
            // Makes processors run once after a restart even when no input changed, since stopping
            // may have dropped what they had made.
            it->executedOnce = false;
        }
    }
}

std::vector<Patch*> Graph::patches() const {
    std::vector<const Node*> byFile;
    for (const Node& n : mNodes) byFile.push_back(&n);
    // mNodes is in execution order, so file order has to be restored from the stored index.
    std::sort(byFile.begin(), byFile.end(),
              [](const Node* a, const Node* b) { return a->fileIndex < b->fileIndex; });
    std::vector<Patch*> list;
    for (const Node* n : byFile) list.push_back(n->patch.get());
    return list;
}

std::vector<Patch*> Graph::executionOrder() const {
    std::vector<Patch*> list;
    for (const Node& n : mNodes) list.push_back(n.patch.get());
    return list;
}

Patch* Graph::patch(std::string_view identifier) const {
    for (const Node& n : mNodes)
        if (n.patch->identifier() == identifier) return n.patch.get();
    return nullptr;
}

}  // namespace graph
