// Composition files: what reads, what is refused and how the error says why;
// graph building errors (classes, ports, connections, cycles).
#include "graph/Composition.h"

#include <gtest/gtest.h>

#include "GraphTestSupport.h"
#include "src/Graph.h"

using namespace graph;
using namespace graphtest;

namespace {

const std::string kNumberInput =
    "<key>inputs</key><array><dict>" + str("key", "amount") + str("type", "Number") + str("name", "Amount") +
    "<key>default</key><real>0.25</real><key>min</key><integer>0</integer><key>max</key><integer>2</integer>"
    "<key>connect</key><string>s.input</string></dict></array>";

// Supplies the real ends "s.input" and "s.output" for the refusal cases below, so that in a
// connection case only the other end is at fault. The "type" setting picks the type of the
// Splitter's ports, which is why other tests build their own with Image.
const std::string kSplitter =
    node("s", "Splitter", "<key>settings</key><dict>" + str("type", "Number") + "</dict>");

}  // namespace

// The composition declares the image filter protocol, so it must publish "_protocolInput_Image"
// and "_protocolOutput_Image"; without that input the read is refused, as a case of the next test
// shows.
TEST(CompositionRead, AttributesAndPublishedPortsInFileOrder) {
    auto c = compose(
        "<key>attributes</key><dict>" + str("name", "Glow") + str("description", "Soft light") +
        "<key>protocols</key><array><string>graph.protocol.imageFilter</string></array></dict>"
        "<key>inputs</key><array>"
        "<dict>" + str("key", "_protocolInput_Image") + str("type", "Image") + "<key>connect</key><string>i.input</string></dict>"
        "<dict>" + str("key", "zeta") + str("type", "Index") + "<key>default</key><integer>3</integer>"
        "<key>max</key><integer>10</integer></dict>"
        "<dict>" + str("key", "alpha") + str("type", "Color") +
        "<key>default</key><array><real>1</real><real>0.5</real><real>0</real></array></dict>"
        "</array>"
        "<key>outputs</key><array><dict>" + str("key", "_protocolOutput_Image") + str("type", "Image") +
        str("from", "i.output") + "</dict></array>" +
        nodes(node("i", "Splitter", "<key>settings</key><dict>" + str("type", "Image") + "</dict>")));
    ASSERT_TRUE(c) << c.message();
    // The first star opens the result, the second the pointer it holds, so this reference is good
    // only as long as c keeps the composition.
    const Composition& comp = **c;
    EXPECT_EQ(comp.name(), "Glow");
    // No path was handed to compose() here, so this is the name it gives by default.
    EXPECT_EQ(comp.filePath(), "test.qtz");
    EXPECT_TRUE(comp.conformsToProtocol(kProtocolImageFilter));
    // "zeta" stands before "alpha" in the file on purpose: keys sorted by name, as a map would
    // give them, would fail here.
    EXPECT_EQ(comp.inputKeys(), (std::vector<std::string>{"_protocolInput_Image", "zeta", "alpha"}));
    EXPECT_EQ(comp.outputKeys(), (std::vector<std::string>{"_protocolOutput_Image"}));
    const PortInfo* zeta = comp.inputInfo("zeta");
    ASSERT_NE(zeta, nullptr);
    EXPECT_EQ(zeta->type, PortType::Index);
    EXPECT_EQ(zeta->defaultValue, foundation::Value(3));
    // The file gives the bound as an integer and it is held as a real number. "zeta" has no "min"
    // entry, and a bound left out stays unset instead of becoming 0.
    EXPECT_EQ(zeta->maximum, 10.0);
    EXPECT_FALSE(zeta->minimum);
    // A colour of three components is opaque.
    EXPECT_EQ(defaultForPort(*comp.inputInfo("alpha"))->value(), colorValue({1, 0.5, 0, 1}));
    // The input's single "connect" string must have become an entry in its list of targets, split
    // into node and port and joined again by text().
    EXPECT_EQ(comp.graph().inputs[0].targets.at(0).text(), "i.input");
}

// One composition that must not read. Each string in expected has to occur somewhere in the
// message; their order and the words between them are left open.
struct ReadErrorCase {
    const char* name;
    std::string entries;
    std::vector<std::string> expected;  // substrings of the error
};

TEST(CompositionRead, RefusesMalformedStructureSayingWhy) {
    // Each case breaks one rule of the file format, and reading alone must catch it, before a
    // graph is built. Nodes and connections that cannot be named by an identifier are named by
    // their position from 0, hence "node 0" and "connection 0". Published inputs and outputs share
    // one set of keys, so "k" as an input and again as an output is a duplicate.
    const ReadErrorCase cases[] = {
        {"unknown top-level entry", "<key>nodez</key><array/>", {"unknown entry \"nodez\""}},
        {"nodes not an array", "<key>nodes</key><dict/>", {"\"nodes\"", "a dictionary, not an array"}},
        {"node without class", nodes("<dict>" + str("id", "a") + "</dict>"), {"node \"a\"", "no \"class\""}},
        {"node without id", nodes("<dict>" + str("class", "Math") + "</dict>"), {"node 0", "no \"id\""}},
        {"node id with a dot", nodes(node("a.b", "Math")), {"\"a.b\" is no valid node identifier"}},
        {"two nodes of one id", nodes(node("a", "Math") + node("a", "Time")), {"two nodes are called \"a\""}},
        {"unknown port type",
         "<key>inputs</key><array><dict>" + str("key", "x") + str("type", "Float") + "</dict></array>",
         {"port \"x\"", "unknown type \"Float\""}},
        {"default of the wrong type",
         "<key>inputs</key><array><dict>" + str("key", "c") + str("type", "Color") + str("default", "red") +
             "</dict></array>",
         {"port \"c\"", "is no Color value"}},
        {"minimum above maximum",
         "<key>inputs</key><array><dict>" + str("key", "n") + str("type", "Number") +
             "<key>min</key><integer>5</integer><key>max</key><integer>1</integer></dict></array>",
         {"port \"n\"", "minimum above its maximum"}},
        {"key used twice",
         "<key>inputs</key><array><dict>" + str("key", "k") + str("type", "Number") + "</dict></array>"
             "<key>outputs</key><array><dict>" + str("key", "k") + str("type", "Number") + str("from", "s.output") +
             "</dict></array>" + nodes(kSplitter),
         {"\"k\" is used twice"}},
        {"connection to a missing node", nodes(kSplitter) + connections(connection("s.output", "t.input")),
         {"connection 0", "\"t.input\" names no node"}},
        {"endpoint without a port", nodes(kSplitter) + connections(connection("s", "s.input")),
         {"\"s\" is not of the form \"node.port\""}},
        {"image filter without its ports",
         "<key>attributes</key><dict><key>protocols</key><array><string>graph.protocol.imageFilter</string>"
         "</array></dict>",
         {"image filter needs the Image input \"_protocolInput_Image\""}},
        {"name attribute not text", "<key>attributes</key><dict><key>name</key><integer>3</integer></dict>",
         {"attribute \"name\"", "an integer, not a string"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path differs from compose()'s default, so finding it in the message shows that the
        // caller's path is reported.
        auto r = compose(c.entries, "/effects/broken.qtz");
        // There is a message to look at only after a refusal, so an entry that reads ends the
        // whole test here and the later cases do not run. The checks below merely record a failure
        // and go on.
        ASSERT_FALSE(r);
        EXPECT_NE(r.message().find("/effects/broken.qtz"), std::string::npos) << r.message();
        for (const auto& e : c.expected) EXPECT_NE(r.message().find(e), std::string::npos) << r.message();
    }
}

TEST(CompositionRead, MalformedFilesNameTheFile) {
    TempDir dir;
    // The cut falls before the closing tags, so the XML itself is broken; what the entries say
    // does not matter.
    std::string truncated = dir.write("truncated.qtz", plistXml(kSplitter).substr(0, 120));
    // A well-formed property list whose root has the wrong type, to tell that failure from a parse
    // error.
    std::string array = dir.write("array.qtz",
                                  "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    std::string garbage = dir.write("garbage.qtz", "not a property list at all");
    // Nothing is written under this name, so opening the file is what fails.
    std::string missing = dir.path() + "/missing.qtz";
    for (const std::string& path : {truncated, array, garbage, missing}) {
        SCOPED_TRACE(path);
        auto r = Composition::loadFile(path);
        ASSERT_FALSE(r);
        EXPECT_NE(r.message().find(path), std::string::npos) << r.message();
    }
    // The loop asks only for the path; this asks for the reason too, since an array at the root
    // must not be reported as unreadable XML.
    EXPECT_NE(Composition::loadFile(array).message().find("not a dictionary"), std::string::npos);
}

TEST(CompositionRead, ReadsNestedGraphs) {
    auto c = compose(nodes(node("t", "Splitter",
                                "<key>graph</key><dict>" + nodes(node("inner", "Time")) + "</dict>")));
    ASSERT_TRUE(c) << c.message();
    // Has to hold before the next line follows the nested graph's pointer.
    ASSERT_TRUE((*c)->graph().nodes[0].graph);
    EXPECT_EQ((*c)->graph().nodes[0].graph->nodes[0].className, "Time");

    auto bad = compose(nodes(node("t", "Splitter",
                                  "<key>graph</key><dict>" + nodes(node("inner", "Time") + node("inner", "Time")) +
                                      "</dict>")));
    ASSERT_FALSE(bad);
    // Searched for as one string, so that the outer node's name must come directly before the
    // fault inside its graph. Without that prefix "inner" could not be traced to the graph it lies
    // in.
    EXPECT_NE(bad.message().find("node \"t\": two nodes are called \"inner\""), std::string::npos)
        << bad.message();
}

// One composition that reads well but gives no graph; expected works as in ReadErrorCase.
struct BuildErrorCase {
    const char* name;
    std::string entries;
    std::vector<std::string> expected;
};

TEST(GraphBuild, RefusesBadGraphsNamingTheNode) {
    registerRecorders();
    // These faults need the patch classes: which ports a class has, their types, its settings and
    // whether it holds a graph. An input takes one source at most, and a published input counts as
    // one just like a connection. In the cycle case a feeds b, b feeds c and c feeds a, while
    // "free" stays unconnected. The self loop returns to inputOperand.
    const BuildErrorCase cases[] = {
        {"unknown class", nodes(node("blur", "NoSuchBlur")), {"node \"blur\"", "unknown patch class \"NoSuchBlur\""}},
        {"unknown output", nodes(node("a", "Math") + node("b", "Math")) + connections(connection("a.nope", "b.inputValue")),
         {"connection a.nope -> b.inputValue", "node \"a\" (Math) has no output \"nope\""}},
        {"unknown input", nodes(node("a", "Math") + node("b", "Math")) + connections(connection("a.outputValue", "b.nope")),
         {"node \"b\" (Math) has no input \"nope\""}},
        {"image into number",
         nodes(node("d", "Splitter", "<key>settings</key><dict>" + str("type", "Image") + "</dict>") + node("m", "Math")) +
             connections(connection("d.output", "m.inputValue")),
         {"a Image output cannot feed a Number input"}},
        {"input fed twice",
         nodes(node("a", "Math") + node("b", "Math") + node("c", "Math")) +
             connections(connection("a.outputValue", "c.inputValue") + connection("b.outputValue", "c.inputValue")),
         {"the input c.inputValue is fed twice"}},
        {"published input onto a connected input",
         "<key>inputs</key><array><dict>" + str("key", "x") + str("type", "Number") +
             "<key>connect</key><string>b.inputValue</string></dict></array>" +
             nodes(node("a", "Math") + node("b", "Math")) + connections(connection("a.outputValue", "b.inputValue")),
         {"published input \"x\"", "fed twice"}},
        {"cycle",
         nodes(node("a", "Math") + node("b", "Math") + node("c", "Math") + node("free", "Math")) +
             connections(connection("a.outputValue", "b.inputValue") + connection("b.outputValue", "c.inputValue") +
                         connection("c.outputValue", "a.inputValue")),
         {"cycle", "\"a\"", "\"b\"", "\"c\""}},
        {"self loop", nodes(node("a", "Math")) + connections(connection("a.outputValue", "a.inputOperand")),
         {"cannot feed itself"}},
        {"constant for a missing input", nodes(node("a", "Math", "<key>inputs</key><dict><key>nope</key><real>1</real></dict>")),
         {"node \"a\" (Math) has no input \"nope\""}},
        {"constant of the wrong type",
         nodes(node("a", "Math", "<key>inputs</key><dict><key>inputValue</key><data>AAAA</data></dict>")),
         {"does not fit the Number input \"inputValue\""}},
        {"bad settings", nodes(node("a", "Math", "<key>settings</key><dict>" + str("operation", "cube") + "</dict>")),
         {"node \"a\" (Math)", "\"cube\", not one of add"}},
        {"unknown setting", nodes(node("a", "Math", "<key>settings</key><dict>" + str("colour", "red") + "</dict>")),
         {"unknown entry \"colour\""}},
        {"graph on a class without one", nodes(node("a", "Math", "<key>graph</key><dict/>")),
         {"class Math holds no graph"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto comp = compose(c.entries);
        // Reading must accept every case, even one with an unknown class or a graph on Math, so
        // that the refusal checked below comes from Graph::build. A case that the reader already
        // refuses belongs in the table of the read test.
        ASSERT_TRUE(comp) << comp.message();
        auto g = Graph::build((*comp)->graph(), nullptr, (*comp)->filePath());
        ASSERT_FALSE(g);
        for (const auto& e : c.expected) EXPECT_NE(g.message().find(e), std::string::npos) << g.message();
    }
}

// A sort that keeps taking nodes whose inputs are settled would take "up" and be left with b, c
// and "down", as "down" waits for c. Listing what is left would therefore name one node too many.
// The way back from c enters b by inputOperand because inputValue is already fed by "up", and a
// second source there would be refused for another reason.
TEST(GraphBuild, CycleMessageNamesOnlyTheCycle) {
    // "up" feeds the cycle b <-> c but is not part of it; "down" hangs below it.
    auto comp = compose(nodes(node("up", "Math") + node("b", "Math") + node("c", "Math") + node("down", "Math")) +
                        connections(connection("up.outputValue", "b.inputValue") +
                                    connection("b.outputValue", "c.inputValue") +
                                    connection("c.outputValue", "b.inputOperand") +
                                    connection("c.outputValue", "down.inputValue")));
    ASSERT_TRUE(comp) << comp.message();
    auto g = Graph::build((*comp)->graph(), nullptr, "");
    ASSERT_FALSE(g);
    // The path ends with the node it began with, and the test fixes the start: the same cycle told
    // from "c" would fail.
    EXPECT_NE(g.message().find("\"b\" -> \"c\" -> \"b\""), std::string::npos) << g.message();
    // This looks for the bare letters, not the quoted name, so a new wording of the message with a
    // word such as "duplicate" or "group" would fail here as well.
    EXPECT_EQ(g.message().find("up"), std::string::npos) << g.message();
    EXPECT_EQ(g.message().find("down"), std::string::npos) << g.message();
}
