// Composition: a composition file read into memory (attributes, published
// ports, the graph of nodes and connections). The file format is described in
// platform/graph/README.md. Reading checks the structure (ports, names,
// references between nodes); patch classes and port types of the nodes are
// checked when a renderer loads the composition.
// Thread rules: a Composition is immutable once read; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "graph/Port.h"

namespace graph {

// Attribute keys of a composition.
inline constexpr std::string_view kAttributeName = "name";
inline constexpr std::string_view kAttributeDescription = "description";
inline constexpr std::string_view kAttributeProtocols = "protocols";
inline constexpr std::string_view kAttributeIdentifier = "identifier";
inline constexpr std::string_view kAttributeBuiltIn = "builtIn";

// The image-filter protocol: an Image input "_protocolInput_Image" and an
// Image output "_protocolOutput_Image"; optional "_protocolInput_X",
// "_protocolInput_Y" (0 to 1), "_protocolInput_PreviewMode" (Boolean) and
// "_protocolInput_Time" (Number).
inline constexpr std::string_view kProtocolImageFilter = "graph.protocol.imageFilter";
inline constexpr std::string_view kProtocolInputImage = "_protocolInput_Image";
inline constexpr std::string_view kProtocolOutputImage = "_protocolOutput_Image";

// "node.port"
struct Endpoint {
    std::string node;
    std::string port;
    std::string text() const { return node + "." + port; }
};

struct PublishedInputDescription {
    PortInfo info;
    std::vector<Endpoint> targets;  // node inputs fed by this published input
};

struct PublishedOutputDescription {
    PortInfo info;
    Endpoint source;  // the node output it shows
};

struct GraphDescription;

struct NodeDescription {
    std::string identifier;
    std::string className;
    foundation::Dictionary settings;
    foundation::Dictionary inputs;  // constant values by input key
    std::shared_ptr<const GraphDescription> graph;  // a node's own graph, or null
};

struct ConnectionDescription {
    Endpoint from;  // an output
    Endpoint to;    // an input
};

struct GraphDescription {
    std::vector<PublishedInputDescription> inputs;
    std::vector<PublishedOutputDescription> outputs;
    std::vector<NodeDescription> nodes;  // file order is layer order
    std::vector<ConnectionDescription> connections;
};

class Composition {
public:
    // Reads a composition file; the error names the file and what is wrong.
    static foundation::Result<std::shared_ptr<const Composition>> loadFile(const std::string& path);
    // From a property-list value; `path` only names it in errors and anchors
    // relative file references ("" for none).
    static foundation::Result<std::shared_ptr<const Composition>> fromValue(
        const foundation::Value& value, std::string path = {});

    // The file it was read from; empty when made in memory.
    const std::string& filePath() const { return mFilePath; }
    // The repository identifier (for example "/sepia"); empty outside a repository.
    const std::string& identifier() const { return mIdentifier; }
    // The attributes dictionary: name, description, protocols and any other.
    const foundation::Dictionary& attributes() const { return mAttributes; }
    std::string name() const;
    std::vector<std::string> protocols() const;
    bool conformsToProtocol(std::string_view protocol) const;

    // Published keys in file order.
    std::vector<std::string> inputKeys() const;
    std::vector<std::string> outputKeys() const;
    const PortInfo* inputInfo(std::string_view key) const;
    const PortInfo* outputInfo(std::string_view key) const;

    const GraphDescription& graph() const { return *mGraph; }

    // A copy with a repository identifier and the attributes identifier and
    // builtIn set (the repository's entries).
    std::shared_ptr<const Composition> withIdentifier(std::string identifier, bool builtIn) const;

private:
    Composition() = default;

    std::string mFilePath;
    std::string mIdentifier;
    foundation::Dictionary mAttributes;
    std::shared_ptr<const GraphDescription> mGraph;
};

}  // namespace graph
