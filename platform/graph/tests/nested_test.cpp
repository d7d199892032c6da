// The nested renderer patch: loading an inner composition from a path input,
// its published inputs in key order, passing ports through, switching and
// failing compositions.
#include "graph/PatchRenderer.h"

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GraphTestSupport.h"
#include "graph/Renderer.h"
#include "foundation/SystemLog.h"
#include "src/Graph.h"

using namespace graph;
using namespace graphtest;

namespace {

// Checks a patch that loads a composition file named by one of its inputs and runs it inside an
// outer renderer. The helpers build property list text: an inner effect that adds two numbers, and
// a root that wires its own inputs to the nested patch and publishes the result. The tests set the
// path on the root and render, because loading happens within a frame, then look at values, the
// load error and the recorder's log. That log outlives single steps, so it is emptied before each
// step whose entries are to be compared.
std::string port(const std::string& key, const std::string& type, const std::string& extra = "") {
    return "<dict>" + str("key", key) + str("type", type) + extra + "</dict>";
}

// The target is written as node.port; the result is passed as the extra part of port(), which ties
// a published input to an inner one.
std::string connectTo(const std::string& target) {
    return "<key>connect</key><string>" + target + "</string>";
}

std::string output(const std::string& key, const std::string& type, const std::string& from) {
    return "<dict>" + str("key", key) + str("type", type) + str("from", from) + "</dict>";
}

// An effect: "result" = angle + _protocolInput_X; a recording consumer shows its life.
std::string effectFile() {
    // With the default angle of 10 and an X of 0.5 the result is 10.5. The image input is
    // connected to nothing and only takes part in the check of the key order. The angle has a
    // maximum but no minimum.
    return plistXml(
        "<key>attributes</key><dict>" + str("name", "Twirl") + "</dict>"
        "<key>inputs</key><array>" + port("_protocolInput_Image", "Image") +
        port("angle", "Number",
             "<key>default</key><real>10</real><key>max</key><real>180</real>" + connectTo("sum.inputValue")) +
        port("_protocolInput_X", "Number", connectTo("sum.inputOperand")) + "</array>"
        "<key>outputs</key><array>" + output("result", "Number", "sum.outputValue") + "</array>" +
        nodes(node("sum", "Math") + node("life", "RecorderConsumer")));
}

// The root: "compositionIdentifier" and "compInputX" go into the nested
// renderer; its "result" comes out as "effectResult".
std::string rootFile() {
    // The nested node declares _protocolInput_X and result in its settings, so the root's
    // connections resolve while no inner composition is loaded yet. The effect's angle is not
    // declared here and is reached only through the loaded composition's own ports.
    return plistXml(
        "<key>inputs</key><array>" + port("compositionIdentifier", "String", connectTo("effect.compositionIdentifier")) +
        port("compInputX", "Number", connectTo("effect._protocolInput_X")) + "</array>"
        "<key>outputs</key><array>" + output("effectResult", "Number", "effect.result") + "</array>" +
        nodes(node("effect", "PatchRenderer",
                   "<key>settings</key><dict><key>inputs</key><array>" + port("_protocolInput_X", "Number") +
                       "</array><key>outputs</key><array>" + port("result", "Number") + "</array></dict>")));
}

// Looks at direct subpatches only and returns the first match, or null when there is none. The
// renderer keeps ownership, so the pointer must not be used after the renderer is gone.
PatchRenderer* nestedOf(Renderer& r) {
    for (Patch* p : r.subpatches())
        if (p->className() == PatchRenderer::kClassName) return dynamic_cast<PatchRenderer*>(p);
    return nullptr;
}

}  // namespace

TEST(PatchRenderer, LoadsTheCompositionAtItsPathAndShowsItsInputsInOrder) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // The effect names the recorder class, so that class must be registered before the effect is
    // loaded.
    registerRecorders();
    TempDir dir;
    std::string effect = dir.write("twirl.qtz", effectFile());
    auto r = Renderer::create(*context, dir.write("root.qtz", rootFile()));
    ASSERT_TRUE(r) << r.message();
    Renderer& root = **r;
    PatchRenderer* nested = nestedOf(root);
    ASSERT_NE(nested, nullptr);
    ASSERT_TRUE(root.renderAtTime(0));
    EXPECT_EQ(nested->compositionPatch(), nullptr);  // no path yet
    // The declared output exists without a composition behind it and reads 0.
    EXPECT_EQ(root.valueForOutputKey("effectResult").value(), foundation::Value(0.0));

    ASSERT_TRUE(root.setValueForInputKey(effect, "compositionIdentifier"));
    ASSERT_TRUE(root.setValueForInputKey(0.5, "compInputX"));
    EXPECT_EQ(nested->compositionPatch(), nullptr);  // loads at the next frame
    // Empties the log so that the later comparison sees only what the loading frame adds.
    recorderLog().take();
    ASSERT_TRUE(root.renderAtTime(1));
    auto ports = nested->compositionPatch();
    ASSERT_NE(ports, nullptr) << nested->loadError();
    EXPECT_EQ(ports->composition()->name(), "Twirl");
    // The order is that of the effect's inputs array, not alphabetical.
    EXPECT_EQ(ports->inputKeys(), (std::vector<std::string>{"_protocolInput_Image", "angle", "_protocolInput_X"}));
    auto inputs = ports->inputPorts();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[1].key(), "angle");
    EXPECT_EQ(inputs[1].info().maximum, 180.0);
    EXPECT_EQ(inputs[1].value().value(), foundation::Value(10.0));
    EXPECT_EQ(inputs[2].value().value(), foundation::Value(0.5));  // passed through from the root
    EXPECT_EQ(root.valueForOutputKey("effectResult").value(), foundation::Value(10.5));
    // One frame both loads the composition and runs it, so start, enable and execute appear
    // together, once each.
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"life:start", "life:enable", "life:execute"}));

    // The effect's port set from another thread is clamped and reaches it at the next frame.
    std::thread([&] { EXPECT_TRUE(inputs[1].setValue(500)); }).join();
    // The port shows the clamped value at once, 500 becoming 180, while the outputs keep the last
    // frame's 10 + 0.5. The next frame gives 180 + 0.5.
    EXPECT_EQ(inputs[1].value().value(), foundation::Value(180.0));
    EXPECT_EQ(root.valueForOutputKey("effectResult").value(), foundation::Value(10.5));
    ASSERT_TRUE(root.renderAtTime(2));
    EXPECT_EQ(root.valueForOutputKey("effectResult").value(), foundation::Value(180.5));
    EXPECT_EQ(ports->valueForOutputKey("result").value(), foundation::Value(180.5));
}

TEST(PatchRenderer, SwitchingStopsTheOldCompositionAndFailuresLeaveNothingLoaded) {
    GRAPHTEST_MAKE_CONTEXT(context);
    registerRecorders();
    TempDir dir;
    dir.write("twirl.qtz", effectFile());
    // This file is well formed and fails only because its node class is unknown.
    dir.write("broken.qtz", plistXml(nodes(node("x", "NoSuchPatch"))));
    std::vector<std::string> logLines;
    // The sink writes to a local vector by reference, so it is replaced at the end of the test,
    // before the vector goes away.
    foundation::setSystemLogSink([&](std::string_view line) { logLines.emplace_back(line); });
    auto r = Renderer::create(*context, dir.write("root.qtz", rootFile()));
    ASSERT_TRUE(r) << r.message();
    Renderer& root = **r;
    PatchRenderer* nested = nestedOf(root);
    ASSERT_NE(nested, nullptr);

    // A path relative to the root composition's folder.
    ASSERT_TRUE(root.setValueForInputKey("twirl.qtz", "compositionIdentifier"));
    ASSERT_TRUE(root.renderAtTime(0));
    // This handle is kept across the switch, to show that it can outlive the composition's time in
    // the patch.
    auto first = nested->compositionPatch();
    ASSERT_NE(first, nullptr) << nested->loadError();
    recorderLog().take();

    ASSERT_TRUE(root.setValueForInputKey(dir.path() + "/broken.qtz", "compositionIdentifier"));
    ASSERT_TRUE(root.renderAtTime(1));  // the root still renders
    // The old composition is disabled and stopped even though its successor fails to load, and no
    // start follows because nothing took its place.
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"life:disable", "life:stop"}));
    EXPECT_EQ(nested->compositionPatch(), nullptr);
    std::string why = nested->loadError();
    EXPECT_NE(why.find(dir.path() + "/broken.qtz"), std::string::npos) << why;
    EXPECT_NE(why.find("unknown patch class \"NoSuchPatch\""), std::string::npos) << why;
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find("NoSuchPatch"), std::string::npos);
    // The output falls back to 0; it does not hold on to the effect's last result of 10 + 0 = 10.
    EXPECT_EQ(root.valueForOutputKey("effectResult").value(), foundation::Value(0.0));
    // A handle kept from before still answers, but reaches nothing.
    EXPECT_TRUE(first->setValueForInputKey(3, "angle"));

    ASSERT_TRUE(root.setValueForInputKey(dir.path() + "/missing.qtz", "compositionIdentifier"));
    ASSERT_TRUE(root.renderAtTime(2));
    EXPECT_NE(nested->loadError().find("missing.qtz"), std::string::npos);

    // Back to the effect: a fresh load, started again, and the error is gone.
    ASSERT_TRUE(root.setValueForInputKey("twirl.qtz", "compositionIdentifier"));
    ASSERT_TRUE(root.renderAtTime(3));
    ASSERT_NE(nested->compositionPatch(), nullptr);
    // The first handle is still held, so its address cannot have been reused, and differing
    // pointers prove a second load of the same path.
    EXPECT_NE(nested->compositionPatch(), first);
    EXPECT_TRUE(nested->loadError().empty());
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"life:start", "life:enable", "life:execute"}));

    // An empty path unloads.
    ASSERT_TRUE(root.setValueForInputKey("", "compositionIdentifier"));
    ASSERT_TRUE(root.renderAtTime(4));
    EXPECT_EQ(nested->compositionPatch(), nullptr);
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"life:disable", "life:stop"}));
    foundation::setSystemLogSink({});
}

TEST(PatchRenderer, DestroyingTheRendererStopsTheInnerComposition) {
    GRAPHTEST_MAKE_CONTEXT(context);
    registerRecorders();
    TempDir dir;
    dir.write("twirl.qtz", effectFile());
    {
        // The renderer lives in this inner block, so it is destroyed at the closing brace, while
        // the context still exists and before the log is read.
        auto r = Renderer::create(*context, dir.write("root.qtz", rootFile()));
        ASSERT_TRUE(r) << r.message();
        ASSERT_TRUE((*r)->setValueForInputKey("twirl.qtz", "compositionIdentifier"));
        ASSERT_TRUE((*r)->renderAtTime(0));
        // Drops the entries of loading and running, leaving only what destruction adds.
        recorderLog().take();
    }
    EXPECT_EQ(recorderLog().take(), (std::vector<std::string>{"life:disable", "life:stop"}));
}

TEST(PatchRenderer, ACompositionThatLoadsItselfStopsAtTheNestingLimit) {
    GRAPHTEST_MAKE_CONTEXT(context);
    TempDir dir;
    // The file names itself by a relative path, so each level finds the same file again in the
    // same folder.
    std::string self = dir.write(
        "self.qtz", plistXml(nodes(node("again", "PatchRenderer",
                                        "<key>inputs</key><dict>" + str("compositionIdentifier", "self.qtz") +
                                            "</dict>"))));
    auto r = Renderer::create(*context, self);
    ASSERT_TRUE(r) << r.message();
    // Creation succeeds because nothing nested is loaded by then. This single frame loads all the
    // levels, and the refusal at the bottom does not make it fail.
    ASSERT_TRUE((*r)->renderAtTime(0));
    // Walk down the loaded levels to the one that refused.
    Patch* level = (*r)->subpatches().at(0);
    int depth = 0;
    while (auto* nested = dynamic_cast<PatchRenderer*>(level)) {
        // A level without a subgraph is the one that was refused. If a level had no patch "again",
        // the cast would give null and end the loop instead.
        if (!nested->subgraph()) {
            EXPECT_NE(nested->loadError().find("nest deeper than 8"), std::string::npos) << nested->loadError();
            break;
        }
        ++depth;
        level = nested->subgraph()->patch("again");
    }
    // Only levels that did load are counted, beginning with the patch inside the root; the
    // refusing one is not.
    EXPECT_EQ(depth, PatchRenderer::kMaximumNesting);
}
