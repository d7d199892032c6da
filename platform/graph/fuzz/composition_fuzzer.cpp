// libFuzzer target for composition files: the input is read as a property
// list and then as a composition. Whatever reads must hold together: every
// published port has a default that fits it, keys are unique, and every
// endpoint names a node of its graph.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "foundation/Plist.h"
#include "graph/Composition.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkGraph(const graph::GraphDescription& g) {
    std::set<std::string> ids, keys;
    for (const auto& n : g.nodes) {
        check(ids.insert(n.identifier).second);
        if (n.graph) checkGraph(*n.graph);
    }
    for (const auto& in : g.inputs) {
        check(keys.insert(in.info.key).second);
        check(graph::defaultForPort(in.info).has_value());
        for (const auto& t : in.targets) check(ids.contains(t.node));
    }
    for (const auto& out : g.outputs) {
        check(keys.insert(out.info.key).second);
        check(graph::defaultForPort(out.info).has_value());
        check(ids.contains(out.source.node));
    }
    for (const auto& c : g.connections) check(ids.contains(c.from.node) && ids.contains(c.to.node));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = foundation::plist::decode(std::span<const std::uint8_t>(data, size));
    if (!value) return 0;
    auto composition = graph::Composition::fromValue(*value, "fuzz.qtz");
    if (!composition) {
        check(!composition.message().empty());
        return 0;
    }
    checkGraph((*composition)->graph());
    for (const std::string& key : (*composition)->inputKeys()) {
        const graph::PortInfo* info = (*composition)->inputInfo(key);
        check(info != nullptr);
        // Converting the default again changes nothing.
        auto once = graph::defaultForPort(*info);
        check(once.has_value());
        auto twice = graph::convertForPort(*once, *info);
        check(twice.has_value() && *twice == *once);
    }
    return 0;
}
