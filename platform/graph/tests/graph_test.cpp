// Graph execution: dependency order, which patches run in a frame, the hook
// sequence, time-driven math and published ports with defaults and ranges.
#include "src/Graph.h"

#include <gtest/gtest.h>

#include <cmath>

#include "GraphTestSupport.h"
#include "graph/PublishedPorts.h"

using namespace graph;
using namespace graphtest;

namespace {

// The graph is built from this composition's own graph, so the two are kept together. Members are
// destroyed in reverse order, so the graph goes before the composition. Both stay null when
// loading failed.
struct Loaded {
    std::shared_ptr<const Composition> composition;
    std::unique_ptr<Graph> graph;
};

// Composes the entries, then builds a graph from the result. The checks are EXPECT because gtest's
// ASSERT macros can't be used in a function that returns a value. A failure instead comes back as
// an empty Loaded, so each caller has to assert on the graph before using it.
Loaded load(const std::string& entries) {
    registerRecorders();
    auto c = compose(entries);
    EXPECT_TRUE(c) << c.message();
    if (!c) return {};
    auto g = Graph::build((*c)->graph(), nullptr, (*c)->filePath());
    EXPECT_TRUE(g) << g.message();
    if (!g) return {};
    // The graph has a single owner, so it must be moved out of the result; the composition is
    // shared and can be copied.
    return {*c, std::move(*g)};
}

// Runs one frame at time t, with a null first argument and empty frame arguments, and returns
// whether the frame succeeded. Successive calls on one graph carry its state on, which is what the
// tests about changed inputs and hooks build on.
bool runFrame(Graph& g, double t) {
    foundation::Value args;
    ExecutionContext ctx(nullptr, t, args);
    return g.execute(ctx);
}

// Names compare by value and print readably when an order check fails, unlike the pointers.
std::vector<std::string> ids(const std::vector<Patch*>& patches) {
    std::vector<std::string> list;
    for (Patch* p : patches) list.push_back(p->identifier());
    return list;
}

// The source is written as "node.port", for example "c.outputValue".
std::string publishedOutput(const std::string& key, const std::string& type, const std::string& from) {
    return "<dict>" + str("key", key) + str("type", type) + str("from", from) + "</dict>";
}

}  // namespace

// z comes first in the expected order because it waits for nothing and stands ahead of a in the
// file. A depth-first walk starting at c would give a, b, c, z instead. The 10 fed to a is
// expected to leave c as 13, which fits one added by each of the three recorders in the chain.
TEST(GraphExecution, RunsEachPatchAfterThoseThatFeedIt) {
    // File order c, z, b, a; the chain is a -> b -> c, z stands alone.
    auto l = load("<key>outputs</key><array>" + publishedOutput("result", "Number", "c.outputValue") + "</array>" +
                  nodes(node("c", "Recorder") + node("z", "Recorder") + node("b", "Recorder") +
                        node("a", "Recorder", "<key>inputs</key><dict><key>inputValue</key><real>10</real></dict>")) +
                  connections(connection("b.outputValue", "c.inputValue") +
                              connection("a.outputValue", "b.inputValue")));
    ASSERT_TRUE(l.graph);
    EXPECT_EQ(ids(l.graph->executionOrder()), (std::vector<std::string>{"z", "a", "b", "c"}));
    // Sorting must not disturb this list: patches() keeps the order of the file.
    EXPECT_EQ(ids(l.graph->patches()), (std::vector<std::string>{"c", "z", "b", "a"}));
    // Taking the log also empties it, so the check below sees this frame's hooks and nothing from
    // loading.
    recorderLog().take();
    ASSERT_TRUE(runFrame(*l.graph, 0));
    std::vector<std::string> executed;
    // Log entries read "id:hook"; cutting at the colon leaves the id.
    for (const auto& e : recorderLog().take())
        if (e.ends_with(":execute")) executed.push_back(e.substr(0, e.find(':')));
    EXPECT_EQ(executed, (std::vector<std::string>{"z", "a", "b", "c"}));
    // The values went down the whole chain within the one frame.
    EXPECT_EQ(l.graph->publishedOutputs()[0].value.value(), foundation::Value(13.0));
}

// p depends on a published input and q on a provider, so the two ways an input can change, or stay
// the same, are watched side by side.
TEST(GraphExecution, ProcessorsRunOnlyWhenAnInputChanged) {
    auto l = load("<key>inputs</key><array><dict>" + str("key", "x") + str("type", "Number") +
                  "<key>connect</key><string>p.inputValue</string></dict></array>" +
                  nodes(node("p", "Recorder") + node("src", "RecorderProvider") + node("q", "Recorder")) +
                  connections(connection("src.outputValue", "q.inputValue")));
    ASSERT_TRUE(l.graph);
    recorderLog().take();
    // Each call drains the log, so it has to be made once after every frame; a skipped call would
    // mix two frames in the next list.
    auto executions = [] {
        std::vector<std::string> list;
        for (const auto& e : recorderLog().take())
            if (e.ends_with(":execute")) list.push_back(e);
        return list;
    };
    ASSERT_TRUE(runFrame(*l.graph, 0));
    // First frame: everybody.
    EXPECT_EQ(executions(), (std::vector<std::string>{"p:execute", "src:execute", "q:execute"}));
    ASSERT_TRUE(runFrame(*l.graph, 1));
    // The provider runs every frame; its output did not change, so q does not.
    EXPECT_EQ(executions(), (std::vector<std::string>{"src:execute"}));
    // Published inputs are addressed by position here; 0 is x, the only one.
    ASSERT_TRUE(l.graph->setPublishedInput(0, 5.0));
    ASSERT_TRUE(runFrame(*l.graph, 2));
    EXPECT_EQ(executions(), (std::vector<std::string>{"p:execute", "src:execute"}));
    // Setting the same value again is no change.
    ASSERT_TRUE(l.graph->setPublishedInput(0, 5));
    ASSERT_TRUE(runFrame(*l.graph, 3));
    // The integer 5 counts as equal to the 5.0 already held, so p stays out of the list.
    EXPECT_EQ(executions(), (std::vector<std::string>{"src:execute"}));
}

TEST(GraphExecution, HooksFollowTheLifecycle) {
    auto l = load("<key>inputs</key><array><dict>" + str("key", "show") + str("type", "Boolean") +
                  "<key>default</key><true/><key>connect</key><string>draw.enable</string></dict></array>" +
                  nodes(node("calc", "Recorder") + node("draw", "RecorderConsumer")));
    ASSERT_TRUE(l.graph);
    recorderLog().take();
    ASSERT_TRUE(runFrame(*l.graph, 0));
    // The whole log is compared, so an extra hook fails the test too. Both patches start before
    // either is enabled, and each is then enabled right before its first execute.
    EXPECT_EQ(recorderLog().take(),
              (std::vector<std::string>{"calc:start", "draw:start", "calc:enable", "calc:execute", "draw:enable",
                                        "draw:execute"}));
    ASSERT_TRUE(runFrame(*l.graph, 1));
    // calc has no changed input and stays silent, while a consumer runs in each frame as long as
    // it is enabled.
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"draw:execute"}));

    // A consumer switched off is disabled and no longer runs; on again, it is enabled first.
    ASSERT_TRUE(l.graph->setPublishedInput(0, false));
    ASSERT_TRUE(runFrame(*l.graph, 2));
    ASSERT_TRUE(runFrame(*l.graph, 3));
    // The log covers both frames since the switch: disable comes once, in the first, and the
    // second adds nothing.
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"draw:disable"}));
    ASSERT_TRUE(l.graph->setPublishedInput(0, true));
    ASSERT_TRUE(runFrame(*l.graph, 4));
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"draw:enable", "draw:execute"}));

    foundation::Value args;
    ExecutionContext ctx(nullptr, 5, args);
    // Stopping goes through the patches in reverse, and each is disabled before it is stopped.
    l.graph->stop(ctx);
    EXPECT_EQ(recorderLog().take(),
              (std::vector<std::string>{"draw:disable", "draw:stop", "calc:disable", "calc:stop"}));
    // A second stop finds nothing running and must call no hook again.
    l.graph->stop(ctx);
    EXPECT_TRUE(recorderLog().take().empty());
    // A stopped graph starts again at its next frame, and every processor runs once more.
    ASSERT_TRUE(runFrame(*l.graph, 6));
    EXPECT_EQ(recorderLog().take(),
              (std::vector<std::string>{"calc:start", "draw:start", "calc:enable", "calc:execute", "draw:enable",
                                        "draw:execute"}));
}

// The "fail" setting names the hook in which a recorder reports failure, so one patch type covers
// both an execute and a start that go wrong.
TEST(GraphExecution, AFailingPatchFailsTheFrameAndIsTriedAgain) {
    auto l = load(nodes(node("ok", "Recorder") +
                        node("bad", "Recorder", "<key>settings</key><dict>" + str("fail", "execute") + "</dict>") +
                        node("after", "Recorder")));
    ASSERT_TRUE(l.graph);
    recorderLog().take();
    EXPECT_FALSE(runFrame(*l.graph, 0));
    auto first = recorderLog().take();
    // "after" comes later in the file and isn't connected to "bad"; it is skipped because the
    // frame ends at the first failure.
    EXPECT_EQ(std::count(first.begin(), first.end(), "after:execute"), 0);
    // The failed processor saw no successful run, so it runs again although nothing changed.
    EXPECT_FALSE(runFrame(*l.graph, 1));
    auto second = recorderLog().take();
    // The recorder logs the hook even when it then fails, which makes the retry visible here.
    EXPECT_EQ(std::count(second.begin(), second.end(), "bad:execute"), 1);

    auto s = load(nodes(node("a", "Recorder") +
                        node("b", "Recorder", "<key>settings</key><dict>" + str("fail", "start") + "</dict>")));
    ASSERT_TRUE(s.graph);
    recorderLog().take();
    // The log isn't taken between these two frames, so the list below spans both.
    EXPECT_FALSE(runFrame(*s.graph, 0));
    EXPECT_FALSE(runFrame(*s.graph, 1));
    // "a" started once; "b" is asked again in each frame; nothing executes.
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"a:start", "b:start", "b:start"}));
}

TEST(GraphExecution, MathFollowsTheCompositionTime) {
    // value = interpolation(t) * 10, for each repeat mode and curve.
    struct Case {
        int repeat;
        int curve;
        double time;
        double expected;
    };
    // The ramp goes from 0 to 1 in one unit of time. Looping at 3.75 leaves 0.75, hence 7.5. There
    // and back, 1.25 is a quarter into the return, 1 - 0.25 = 0.75, and 2.25 is a quarter into the
    // next way up. Ease in and out fits 3t² - 2t³: at 0.25 that is 0.1875 - 0.03125 = 0.15625,
    // hence 1.5625. Its midpoint alone couldn't tell it from the straight line.
    const Case cases[] = {
        {0, 0, 0.0, 0.0},   {0, 0, 0.5, 5.0},   {0, 0, 2.0, 10.0},  // once: holds the end
        {1, 0, 1.25, 2.5},  {1, 0, 3.75, 7.5},                      // loop
        {2, 0, 1.25, 7.5},  {2, 0, 2.25, 2.5},                      // there and back
        {0, 1, 0.5, 5.0},   {0, 1, 0.25, 1.5625},                   // ease in and out
        {0, 2, 0.5, 2.5},   {0, 3, 0.5, 7.5},                       // ease in, ease out
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "repeat " << c.repeat << " curve " << c.curve << " t " << c.time);
        // scale is listed before ramp, so the value is right in this single frame only if the
        // connection decides the order.
        auto l = load("<key>outputs</key><array>" + publishedOutput("value", "Number", "scale.outputValue") +
                      "</array>" +
                      nodes(node("scale", "Math",
                                 "<key>settings</key><dict>" + str("operation", "multiply") +
                                     "</dict><key>inputs</key><dict><key>inputOperand</key><real>10</real></dict>") +
                            node("ramp", "Interpolation",
                                 "<key>inputs</key><dict><key>inputRepeat</key><integer>" + std::to_string(c.repeat) +
                                     "</integer><key>inputCurve</key><integer>" + std::to_string(c.curve) +
                                     "</integer></dict>")) +
                      connections(connection("ramp.outputValue", "scale.inputValue")));
        ASSERT_TRUE(l.graph);
        ASSERT_TRUE(runFrame(*l.graph, c.time));
        EXPECT_NEAR(l.graph->publishedOutputs()[0].value.value().toReal(), c.expected, 1e-9);
    }
}

// "sum" sets no operation, so this also relies on Math adding by default.
TEST(GraphExecution, TimeDrivesDownstreamPatchesInEveryFrame) {
    auto l = load("<key>outputs</key><array>" + publishedOutput("value", "Number", "sum.outputValue") + "</array>" +
                  nodes(node("clock", "Time") +
                        node("sum", "Math", "<key>inputs</key><dict><key>inputOperand</key><real>0.5</real></dict>")) +
                  connections(connection("clock.outputTime", "sum.inputValue")));
    ASSERT_TRUE(l.graph);
    // 2.5 comes twice: a frame in which the time stands still must still publish 3.0.
    for (double t : {0.0, 1.0, 2.5, 2.5, 7.0}) {
        ASSERT_TRUE(runFrame(*l.graph, t));
        EXPECT_DOUBLE_EQ(l.graph->publishedOutputs()[0].value.value().toReal(), t + 0.5);
    }
}

TEST(GraphExecution, MathOperations) {
    struct Case {
        const char* op;
        double a, b, expected;
    };
    // Operands apply as a, then b: 2 - 3 is -1. Modulo takes the sign of the divisor, so -1 modulo
    // 3 is 2, where std::fmod would give -1. Dividing by zero, or taking modulo zero, gives 0
    // rather than infinity or NaN.
    const Case cases[] = {
        {"add", 2, 3, 5},       {"subtract", 2, 3, -1}, {"multiply", 2, 3, 6}, {"divide", 3, 2, 1.5},
        {"divide", 3, 0, 0},    {"modulo", -1, 3, 2},   {"modulo", 7, 0, 0},   {"min", 2, 3, 2},
        {"max", 2, 3, 3},       {"power", 2, 10, 1024}, {"power", -8, 0.5, 0},  // NaN becomes 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.a << " " << c.b);
        // std::to_string writes six decimals, so operands for new cases must be exact within that.
        auto l = load("<key>outputs</key><array>" + publishedOutput("r", "Number", "m.outputValue") + "</array>" +
                      nodes(node("m", "Math",
                                 "<key>settings</key><dict>" + str("operation", c.op) +
                                     "</dict><key>inputs</key><dict><key>inputValue</key><real>" +
                                     std::to_string(c.a) + "</real><key>inputOperand</key><real>" +
                                     std::to_string(c.b) + "</real></dict>")));
        ASSERT_TRUE(l.graph);
        ASSERT_TRUE(runFrame(*l.graph, 0));
        EXPECT_DOUBLE_EQ(l.graph->publishedOutputs()[0].value.value().toReal(), c.expected);
    }
}

// The ports are made from the composition alone; no graph is built or run.
TEST(PublishedPorts, DefaultsConversionAndRanges) {
    auto c = compose(
        "<key>inputs</key><array>"
        "<dict>" + str("key", "level") + str("type", "Number") +
        "<key>default</key><real>0.5</real><key>min</key><real>0</real><key>max</key><real>1</real></dict>"
        "<dict>" + str("key", "count") + str("type", "Index") + "<key>max</key><integer>8</integer></dict>"
        "<dict>" + str("key", "label") + str("type", "String") + str("default", "none") + "</dict>"
        "<dict>" + str("key", "on") + str("type", "Boolean") + "</dict>"
        "<dict>" + str("key", "tint") + str("type", "Color") + "</dict>"
        "<dict>" + str("key", "picture") + str("type", "Image") + "</dict>"
        "<dict>" + str("key", "info") + str("type", "Structure") + "</dict>"
        "</array>");
    ASSERT_TRUE(c) << c.message();
    auto ports = PublishedPorts::create(*c);
    EXPECT_EQ(ports->inputKeys(),
              (std::vector<std::string>{"level", "count", "label", "on", "tint", "picture", "info"}));
    // Defaults.
    EXPECT_EQ(ports->valueForInputKey("level").value(), foundation::Value(0.5));
    // From here on, inputs without a default, other than label, start at a plain value of their
    // type: 0, false, opaque black, no image.
    EXPECT_EQ(ports->valueForInputKey("count").value(), foundation::Value(0));
    EXPECT_EQ(ports->valueForInputKey("label").value(), foundation::Value("none"));
    EXPECT_EQ(ports->valueForInputKey("on").value(), foundation::Value(false));
    EXPECT_EQ(ports->valueForInputKey("tint").value(), colorValue({0, 0, 0, 1}));
    EXPECT_TRUE(ports->valueForInputKey("picture").isNull());

    // accepted is what the setter returns. For a refused value, expected is ignored and the port
    // must keep what it had.
    struct Case {
        const char* key;
        PortValue set;
        bool accepted;
        PortValue expected;
    };
    const Image picture = Image::fromPixels(1, 1, 4, std::vector<std::uint8_t>{1, 2, 3, 4});
    // The cases share one set of ports and run in order, so values carry over: the picture refused
    // by "level" has to leave the 1.0 set just before it. Numbers are converted first and then
    // held to the range: 3.9 is cut to 3, not rounded, and 100 becomes 8. A color of three numbers
    // gets alpha 1, and each part is held to 0 to 1, so 2, 0.5, -1 becomes 1, 0.5, 0, 1.
    const Case cases[] = {
        {"level", 7.5, true, 1.0},
        {"level", -2, true, 0.0},
        {"level", "0.25", true, 0.25},
        {"level", true, true, 1.0},
        {"level", picture, false, {}},
        {"count", 3.9, true, 3},
        {"count", -4, true, 0},  // an index is never negative
        {"count", 100, true, 8},
        {"label", 42, true, "42"},
        {"on", "YES", true, true},
        {"on", 0.0, true, false},
        {"tint", foundation::Array{2.0, 0.5, -1.0}, true, colorValue({1, 0.5, 0, 1})},
        {"tint", 3.0, false, {}},
        {"picture", picture, true, picture},
        {"picture", 1, false, {}},
        {"info", foundation::Dictionary{{"a", 1}}, true, foundation::Dictionary{{"a", 1}}},
        {"missing", 1, false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        // Read before the set, since a refusal is checked against it; this works for the unknown
        // key as well.
        PortValue before = ports->valueForInputKey(k.key);
        EXPECT_EQ(ports->setValueForInputKey(k.set, k.key), k.accepted);
        if (k.accepted) EXPECT_EQ(ports->valueForInputKey(k.key), k.expected);
        else EXPECT_EQ(ports->valueForInputKey(k.key), before);
    }
    // A null value puts the default back.
    ASSERT_TRUE(ports->setValueForInputKey(foundation::Value(), "level"));
    // The last accepted case left 1.0 here, so 0.5 shows that the null had an effect.
    EXPECT_EQ(ports->valueForInputKey("level").value(), foundation::Value(0.5));
}

TEST(PublishedPorts, PendingInputsComeOnceInTheOrderFirstSet) {
    auto c = compose("<key>inputs</key><array>"
                     "<dict>" + str("key", "a") + str("type", "Number") + "</dict>"
                     "<dict>" + str("key", "b") + str("type", "Number") + "</dict>"
                     "</array>");
    ASSERT_TRUE(c) << c.message();
    auto ports = PublishedPorts::create(*c);
    // Defaults alone are not pending; only values that were set are handed over.
    EXPECT_TRUE(ports->takePendingInputs().empty());
    ports->setValueForInputKey(1, "b");
    ports->setValueForInputKey(2, "a");
    ports->setValueForInputKey(3, "b");
    // Each entry pairs an input's position in the composition with its value.
    auto pending = ports->takePendingInputs();
    ASSERT_EQ(pending.size(), 2u);
    // b, at position 1, stays first although it was set again after a; the second set replaces the
    // value but not the place in the queue.
    EXPECT_EQ(pending[0].first, 1u);
    EXPECT_EQ(pending[0].second.value(), foundation::Value(3.0));  // the latest value
    EXPECT_EQ(pending[1].first, 0u);
    // Taking the inputs clears them, so a value is delivered once.
    EXPECT_TRUE(ports->takePendingInputs().empty());

    // Ports handed out in key order reach the same values.
    auto list = ports->inputPorts();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].key(), "b");
    // The handle writes through to the ports it came from, with the same conversion: 9 reads back
    // as 9.0.
    EXPECT_TRUE(list[0].setValue(9));
    EXPECT_EQ(ports->valueForInputKey("a").value(), foundation::Value(9.0));
}
