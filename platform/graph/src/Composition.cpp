// Reading composition files: the property-list structure into descriptions.
#include "graph/Composition.h"

#include <set>

#include "NameRules.h"
#include "SettingsReader.h"
#include "foundation/Format.h"
#include "foundation/Plist.h"

namespace graph {

namespace {

using foundation::Error;
using foundation::format;
using foundation::Result;
using foundation::Value;

// Turns a property list into a read-only Composition: the attributes plus a tree of graph
// descriptions, or an error for the first problem met. Loading a file leads to fromValue(), which
// checks the attributes, parses the root graph and last tests what the declared protocol demands.
// parseGraph() and parseNode() call each other, so graphs nest inside nodes. Within a graph the
// nodes are read first, because published ports and connections are checked against their
// identifiers. Only the form of the description is judged here: whether a class exists or a node
// really has the named port is not looked at.
Result<void> checkKeys(const foundation::Dictionary& d, std::initializer_list<std::string_view> allowed,
                       std::string_view where) {
    // An entry outside the allowed list is an error, so a misspelt "conections" is reported
    // instead of silently leaving the graph unconnected.
    for (const auto& [key, value] : d) {
        bool known = false;
        for (std::string_view a : allowed) known = known || key == a;
        if (!known) return Error{format("%s has an unknown entry \"%s\"", where, key)};
    }
    return {};
}

// A missing entry and one of the wrong type give different messages. An empty string passes, so
// checking the content is up to the caller.
Result<std::string> requiredString(const foundation::Dictionary& d, std::string_view key,
                                   std::string_view where) {
    auto it = d.find(key);
    if (it == d.end()) return Error{format("%s has no \"%s\"", where, key)};
    const std::string* s = it->second.getString();
    if (!s) return wrongType(format("\"%s\" of %s", key, where), it->second, "a string");
    return *s;
}

Result<Endpoint> parseEndpoint(const Value& v, std::string_view where) {
    const std::string* s = v.getString();
    if (!s) return wrongType(where, v, "a string \"node.port\"");
    // The first dot separates the two parts, since a node identifier cannot contain one:
    // "blur.outputImage" gives node "blur" and port "outputImage".
    auto dot = s->find('.');
    Endpoint e;
    if (dot != std::string::npos) {
        e.node = s->substr(0, dot);
        e.port = s->substr(dot + 1);
    }
    // Text without a dot leaves both parts empty and is refused by the first test, before the name
    // rules are asked.
    if (dot == std::string::npos || !isValidNodeIdentifier(e.node) || !isValidPortKey(e.port))
        return Error{format("%s \"%s\" is not of the form \"node.port\"", where, *s)};
    return e;
}

// Declared ahead because parseNode() needs it for nested graphs while its definition in turn calls
// parseNode().
Result<std::shared_ptr<const GraphDescription>> parseGraph(const foundation::Dictionary& root,
                                                           std::string_view where, bool topLevel);

Result<NodeDescription> parseNode(const Value& v, std::size_t index) {
    // Until the identifier is known, the position in the array, counted from 0, is the only way to
    // name the node in a message.
    std::string where = format("node %zu", index);
    const foundation::Dictionary* d = v.getDictionary();
    if (!d) return wrongType(where, v, "a dictionary");
    auto id = requiredString(*d, "id", where);
    if (!id) return id.error();
    if (!isValidNodeIdentifier(*id))
        return Error{format("%s: \"%s\" is no valid node identifier (letters, digits, \"_\" and \"-\")",
                            where, *id)};
    NodeDescription node;
    // From here on messages name the node by its identifier. That is why the unknown-entry check
    // waits until the identifier has been read.
    node.identifier = *id;
    where = format("node \"%s\"", node.identifier);
    if (auto ok = checkKeys(*d, {"id", "class", "settings", "inputs", "graph"}, where); !ok)
        return ok.error();
    auto cls = requiredString(*d, "class", where);
    if (!cls) return cls.error();
    node.className = *cls;
    if (auto it = d->find("settings"); it != d->end()) {
        const foundation::Dictionary* s = it->second.getDictionary();
        if (!s) return wrongType(format("\"settings\" of %s", where), it->second, "a dictionary");
        node.settings = *s;
    }
    // These are constants for the node's input ports. They are copied as they stand; neither their
    // keys nor their types are compared with the ports here.
    if (auto it = d->find("inputs"); it != d->end()) {
        const foundation::Dictionary* s = it->second.getDictionary();
        if (!s) return wrongType(format("\"inputs\" of %s", where), it->second, "a dictionary");
        node.inputs = *s;
    }
    if (auto it = d->find("graph"); it != d->end()) {
        const foundation::Dictionary* g = it->second.getDictionary();
        if (!g) return wrongType(format("\"graph\" of %s", where), it->second, "a dictionary");
        // Passing false makes "attributes" an unknown entry: only the root of a composition may
        // have them.
        auto sub = parseGraph(*g, format("the graph of %s", where), false);
        // Each level puts its node in front of the inner message, so a fault deep down reads as a
        // path, such as node "a": node "b": and then the reason.
        if (!sub) return Error{format("%s: %s", where, sub.message())};
        node.graph = *sub;
    }
    return node;
}

// Null means either that the entry is absent or that it is no array; only the status tells the two
// apart. The status is written on failure alone, so one status can serve several calls and a later
// good call does not erase an earlier error.
const foundation::Array* optionalArray(const foundation::Dictionary& d, std::string_view key,
                                       Result<void>& status) {
    auto it = d.find(key);
    if (it == d.end()) return nullptr;
    const foundation::Array* a = it->second.getArray();
    if (!a) status = wrongType(format("\"%s\"", key), it->second, "an array");
    return a;
}

Result<std::shared_ptr<const GraphDescription>> parseGraph(const foundation::Dictionary& root,
                                                           std::string_view where, bool topLevel) {
    // Checked before anything is parsed, so an unknown entry is reported ahead of faults inside
    // the nodes.
    auto allowed = topLevel ? checkKeys(root, {"attributes", "inputs", "outputs", "nodes", "connections"},
                                        where)
                            : checkKeys(root, {"inputs", "outputs", "nodes", "connections"}, where);
    if (!allowed) return allowed.error();

    auto g = std::make_shared<GraphDescription>();
    Result<void> status;
    const foundation::Array* nodes = optionalArray(root, "nodes", status);
    const foundation::Array* inputs = optionalArray(root, "inputs", status);
    const foundation::Array* outputs = optionalArray(root, "outputs", status);
    const foundation::Array* connections = optionalArray(root, "connections", status);
    // Must come before the arrays are used: past this point a null pointer can only mean that the
    // entry was left out, which counts as an empty list.
    if (!status) return status.error();

    std::set<std::string, std::less<>> ids;
    if (nodes) {
        for (std::size_t i = 0; i < nodes->size(); ++i) {
            auto node = parseNode((*nodes)[i], i);
            if (!node) return node.error();
            // Endpoints refer to a node by identifier alone, so a duplicate would make them
            // ambiguous. The set belongs to this one graph, so a nested graph may use the same
            // identifiers again.
            if (!ids.insert(node->identifier).second)
                return Error{format("two nodes are called \"%s\"", node->identifier)};
            g->nodes.push_back(std::move(*node));
        }
    }
    // Looks only at the set filled above, so an endpoint cannot reach into a nested graph or out
    // to the enclosing one.
    auto checkNode = [&](const Endpoint& e, std::string_view what) -> Result<void> {
        if (!ids.contains(e.node))
            return Error{format("%s \"%s\" names no node of the graph", what, e.text())};
        return {};
    };

    // One set covers inputs and outputs together, because a published key is also used without
    // saying which side it is on, as in the observer path "patch.<key>.value".
    std::set<std::string, std::less<>> keys;
    if (inputs) {
        for (std::size_t i = 0; i < inputs->size(); ++i) {
            std::string pw = format("published input %zu", i);
            const foundation::Dictionary* d = (*inputs)[i].getDictionary();
            if (!d) return wrongType(pw, (*inputs)[i], "a dictionary");
            // "connect" is named as an additional entry because it is not part of a port
            // description; the code below reads it.
            auto info = readPortInfo(*d, pw, "default", std::nullopt, {"connect"});
            if (!info) return Error{format("published input: %s", info.message())};
            if (!keys.insert(info->key).second)
                return Error{format("the published key \"%s\" is used twice", info->key)};
            PublishedInputDescription in{std::move(*info), {}};
            // An input without "connect" is accepted and simply has no targets.
            if (auto it = d->find("connect"); it != d->end()) {
                std::string cw = format("\"connect\" of published input \"%s\"", in.info.key);
                foundation::Array targets;
                // A single string is treated as a list of one, so "blur.amount" and an array
                // holding just that string give the same result. One published input may feed
                // several ports.
                if (it->second.isString()) targets.push_back(it->second);
                else if (const foundation::Array* a = it->second.getArray()) targets = *a;
                else return wrongType(cw, it->second, "a string or an array of strings");
                for (const Value& t : targets) {
                    auto e = parseEndpoint(t, cw);
                    if (!e) return e.error();
                    if (auto ok = checkNode(*e, cw); !ok) return ok.error();
                    in.targets.push_back(std::move(*e));
                }
            }
            g->inputs.push_back(std::move(in));
        }
    }
    if (outputs) {
        for (std::size_t i = 0; i < outputs->size(); ++i) {
            std::string pw = format("published output %zu", i);
            const foundation::Dictionary* d = (*outputs)[i].getDictionary();
            if (!d) return wrongType(pw, (*outputs)[i], "a dictionary");
            auto info = readPortInfo(*d, pw, "default", std::nullopt, {"from"});
            if (!info) return Error{format("published output: %s", info.message())};
            if (!keys.insert(info->key).second)
                return Error{format("the published key \"%s\" is used twice", info->key)};
            std::string fw = format("\"from\" of published output \"%s\"", info->key);
            // Unlike "connect" on an input, "from" is required and names exactly one endpoint,
            // since an output takes its value from a single port.
            auto it = d->find("from");
            if (it == d->end()) return Error{format("published output \"%s\" has no \"from\"", info->key)};
            auto e = parseEndpoint(it->second, fw);
            if (!e) return e.error();
            if (auto ok = checkNode(*e, fw); !ok) return ok.error();
            g->outputs.push_back({std::move(*info), std::move(*e)});
        }
    }
    if (connections) {
        for (std::size_t i = 0; i < connections->size(); ++i) {
            std::string cw = format("connection %zu", i);
            const foundation::Dictionary* d = (*connections)[i].getDictionary();
            if (!d) return wrongType(cw, (*connections)[i], "a dictionary");
            if (auto ok = checkKeys(*d, {"from", "to"}, cw); !ok) return ok.error();
            ConnectionDescription c;
            // Both ends pass through the same checks; the first letter of the entry's name then
            // decides which member is filled. Whether the port types fit each other is not tested
            // at this stage.
            for (const char* end : {"from", "to"}) {
                auto it = d->find(end);
                if (it == d->end()) return Error{format("%s has no \"%s\"", cw, end)};
                auto e = parseEndpoint(it->second, format("\"%s\" of %s", end, cw));
                if (!e) return e.error();
                if (auto ok = checkNode(*e, cw); !ok) return ok.error();
                (end[0] == 'f' ? c.from : c.to) = std::move(*e);
            }
            g->connections.push_back(std::move(c));
        }
    }
    // The graph becomes const once it is complete, so compositions and renderers can share it
    // without copying.
    return std::shared_ptr<const GraphDescription>(std::move(g));
}

// The pointer leads into the graph's own list and is good only as long as that graph lives. Null
// means that no input has the key.
const PublishedInputDescription* findInput(const GraphDescription& g, std::string_view key) {
    for (const auto& in : g.inputs)
        if (in.info.key == key) return &in;
    return nullptr;
}

const PublishedOutputDescription* findOutput(const GraphDescription& g, std::string_view key) {
    for (const auto& out : g.outputs)
        if (out.info.key == key) return &out;
    return nullptr;
}

}  // namespace

Result<std::shared_ptr<const Composition>> Composition::loadFile(const std::string& path) {
    // Only a failure to read is wrapped here. Errors from fromValue() already begin with the same
    // words and the path, so they are passed on as they are.
    auto value = foundation::plist::readFile(path);
    if (!value) return Error{format("cannot load composition %s: %s", path, value.message())};
    return fromValue(*value, path);
}

Result<std::shared_ptr<const Composition>> Composition::fromValue(const Value& value, std::string path) {
    // A separate copy, because the path itself is moved into the composition below while fail()
    // still needs a name for later errors.
    std::string name = path.empty() ? std::string("(in memory)") : path;
    auto fail = [&](std::string_view why) {
        return Error{format("cannot load composition %s: %s", name, why)};
    };
    const foundation::Dictionary* root = value.getDictionary();
    if (!root) return fail(format("the file holds %s, not a dictionary", describeType(value)));

    // Filled through a non-const pointer and handed out as const at the end; an early return frees
    // the half-filled object.
    std::shared_ptr<Composition> c(new Composition());
    c->mFilePath = std::move(path);
    if (auto it = root->find("attributes"); it != root->end()) {
        const foundation::Dictionary* a = it->second.getDictionary();
        if (!a) return fail(wrongType("\"attributes\"", it->second, "a dictionary").message);
        c->mAttributes = *a;
    }
    // Null is let through and anything else must be a string, so name() later finds either text or
    // nothing.
    for (std::string_view textKey : {kAttributeName, kAttributeDescription}) {
        const Value& v = value["attributes"][textKey];
        if (!v.isNull() && !v.isString())
            return fail(wrongType(format("attribute \"%s\"", textKey), v, "a string").message);
    }
    if (const Value& p = value["attributes"][kAttributeProtocols]; !p.isNull()) {
        const foundation::Array* a = p.getArray();
        // Starts false when the value is no array, and a single element that is not a string turns
        // it false. An empty array passes.
        bool ok = a != nullptr;
        if (a)
            for (const Value& e : *a) ok = ok && e.isString();
        if (!ok) return fail(wrongType("attribute \"protocols\"", p, "an array of strings").message);
    }

    auto g = parseGraph(*root, "the composition", true);
    if (!g) return fail(g.message());
    c->mGraph = *g;

    // Has to come last, since it needs the stored attributes to know the protocols and the parsed
    // graph to look for the ports.
    if (c->conformsToProtocol(kProtocolImageFilter)) {
        const auto* in = findInput(*c->mGraph, kProtocolInputImage);
        const auto* out = findOutput(*c->mGraph, kProtocolOutputImage);
        // Both the presence and the type count: an input with the right key but of type Number is
        // refused as well.
        if (!in || in->info.type != PortType::Image || !out || out->info.type != PortType::Image)
            return fail(format("an image filter needs the Image input \"%s\" and the Image output \"%s\"",
                               kProtocolInputImage, kProtocolOutputImage));
    }
    return std::shared_ptr<const Composition>(std::move(c));
}

// An absent name and an empty one look the same to the caller.
std::string Composition::name() const {
    auto it = mAttributes.find(kAttributeName);
    if (it != mAttributes.end())
        if (const std::string* s = it->second.getString()) return *s;
    return {};
}

// Builds a new list at every call, in the order of the file; a composition without the attribute
// gives an empty list.
std::vector<std::string> Composition::protocols() const {
    std::vector<std::string> list;
    auto it = mAttributes.find(kAttributeProtocols);
    if (it != mAttributes.end())
        if (const foundation::Array* a = it->second.getArray())
            for (const Value& v : *a)
                if (const std::string* s = v.getString()) list.push_back(*s);
    return list;
}

// The comparison is exact, upper and lower case included.
bool Composition::conformsToProtocol(std::string_view protocol) const {
    for (const std::string& p : protocols())
        if (p == protocol) return true;
    return false;
}

// Keys come in the order of the file, so a position in this list is also the position in the
// graph's list of inputs.
std::vector<std::string> Composition::inputKeys() const {
    std::vector<std::string> keys;
    for (const auto& in : mGraph->inputs) keys.push_back(in.info.key);
    return keys;
}

std::vector<std::string> Composition::outputKeys() const {
    std::vector<std::string> keys;
    for (const auto& out : mGraph->outputs) keys.push_back(out.info.key);
    return keys;
}

// The pointer is borrowed from the graph description and must not outlive it. Since inputs and
// outputs share one set of keys, the key of an output gives null here.
const PortInfo* Composition::inputInfo(std::string_view key) const {
    const auto* in = findInput(*mGraph, key);
    return in ? &in->info : nullptr;
}

const PortInfo* Composition::outputInfo(std::string_view key) const {
    const auto* out = findOutput(*mGraph, key);
    return out ? &out->info : nullptr;
}

// Works on a copy, because the original may be shared and must not change. The graph is held
// through a shared pointer, so both compositions refer to the same description and the copy stays
// cheap.
std::shared_ptr<const Composition> Composition::withIdentifier(std::string identifier, bool builtIn) const {
    std::shared_ptr<Composition> c(new Composition(*this));
    // Overwrites an identifier that the file itself may have given; the same goes for the built-in
    // mark.
    c->mAttributes[std::string(kAttributeIdentifier)] = identifier;
    c->mAttributes[std::string(kAttributeBuiltIn)] = builtIn;
    // The move comes after the attribute has taken its copy; the other way round the attribute
    // would receive a moved-from string.
    c->mIdentifier = std::move(identifier);
    return c;
}

}  // namespace graph
