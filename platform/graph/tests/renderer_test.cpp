// Renderer on a real (llvmpipe) context: load errors, published ports across
// threads, observers, state restoration, image lifetimes.
#include "graph/Renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "GLTestSupport.h"
#include "GraphTestSupport.h"
#include "foundation/SystemLog.h"

using namespace graph;
using namespace graphtest;

namespace {

// Drives a renderer on a real GL context through compositions built as text. The helpers produce
// pieces of property list that the tests join: published inputs and outputs, nodes, and the
// connections between them. The load test runs a table of faulty files, while the others create a
// renderer, set inputs, render a frame and compare outputs, observer calls, GL state or textures.
// Inputs may be set from other threads, but the frames are rendered on the test's own thread, and
// a set value reaches the outputs only with the next frame.
std::string input(const std::string& key, const std::string& type, const std::string& extra = "") {
    return "<dict>" + str("key", key) + str("type", type) + extra + "</dict>";
}

std::string inputs(const std::string& list) {
    return "<key>inputs</key><array>" + list + "</array>";
}

std::string outputs(const std::string& list) {
    return "<key>outputs</key><array>" + list + "</array>";
}

std::string output(const std::string& key, const std::string& type, const std::string& from) {
    return "<dict>" + str("key", key) + str("type", type) + str("from", from) + "</dict>";
}

std::string connect(const std::string& target) {
    return "<key>connect</key><string>" + target + "</string>";
}

// The type setting fixes what the node carries from its input to its output, so a published output
// can echo a published input.
std::string splitter(const std::string& id, const std::string& type) {
    return node(id, "Splitter", "<key>settings</key><dict>" + str("type", type) + "</dict>");
}

// "Probe": a consumer with a Number input whose executions call the hook.
std::function<void(double)>& probeHook() {
    // One hook serves all probes in the process. A test that installs a lambda capturing its
    // locals has to clear the hook before those locals go away.
    static std::function<void(double)> hook;
    return hook;
}

// Lets a test look into the middle of a frame: the hook runs while the patch executes, on the
// rendering thread, and receives the value the input has in that frame.
class ProbePatch : public Patch {
public:
    ProbePatch() : Patch(ExecutionMode::Consumer) {
        mIn = *addInputPort(PortInfo{"inputValue", PortType::Number, {}, {}, {}, {}});
    }
    bool execute(ExecutionContext&, double, const foundation::Value&) override {
        // Without a hook the patch still succeeds, so it may be rendered when no test is
        // listening.
        if (probeHook()) probeHook()(mIn->numberValue());
        return true;
    }

private:
    InputPort* mIn;
};

// A second registration of the name would be refused as a duplicate, so the static makes it happen
// once however often this is called.
void registerProbe() {
    static bool done = [] {
        return PatchRegistry::registerClass("Probe", [] { return std::make_unique<ProbePatch>(); }).ok();
    }();
    ASSERT_TRUE(done);
}

}  // namespace

// Each expected text is searched for on its own, in no set order. An empty list, as for the
// malformed XML, asks only that the path be named.
struct LoadErrorCase {
    const char* name;
    std::string file;                   // contents of the composition file
    std::vector<std::string> expected;  // in the error, besides the file's path
};

TEST(RendererLoad, ErrorsNameTheFileTheNodeAndTheLine) {
    GRAPHTEST_MAKE_CONTEXT(context);
    registerRecorders();
    TempDir dir;
    dir.write("broken.frag", "#version 120\nuniform sampler2D inputImage;\nvoid main() {\n  gl_FragColor = vec4(1.0) +;\n}\n");
    dir.write("vec2.frag", "#version 120\nuniform vec2 amount;\nvoid main() { gl_FragColor = vec4(amount, 0.0, 1.0); }\n");
    const std::string inlineError =
        "<key>fragmentSource</key><string>#version 120\nvoid main() {\n  gl_FragColor = vec4(1.0)\n}\n</string>";
    auto variants = [](const std::string& entries) { return "<key>variants</key><array>" + entries + "</array>"; };
    // The second argument is the list of entries of the "when" dictionary; an empty one gives a
    // variant without values.
    auto variant = [](const std::string& define, const std::string& when) {
        return "<dict>" + str("define", define) + "<key>when</key><dict>" + when + "</dict></dict>";
    };
    auto num = [](const std::string& key, double v) {
        return "<key>" + key + "</key><real>" + std::to_string(v) + "</real>";
    };
    // The settings go to a single filter node called "invert", which is the name the program
    // errors must carry.
    auto filter = [](const std::string& settings) {
        return nodes(node("invert", "GLSLFilter", "<key>settings</key><dict>" + settings + "</dict>"));
    };
    // The cases go from the file's syntax through node classes and connections to programs and
    // their variants. "2X" is refused because a preprocessor name cannot begin with a digit. In
    // the last case the program compiles as it stands and fails only with X defined, so variants
    // must be compiled during loading, before any frame selects them.
    const LoadErrorCase cases[] = {
        {"malformed XML", "<?xml version=\"1.0\"?><plist><dict><key>nodes</key>", {}},
        {"unknown node class", plistXml(nodes(node("blur", "NoSuchBlur"))),
         {"node \"blur\"", "unknown patch class \"NoSuchBlur\""}},
        {"bad connection",
         plistXml(nodes(splitter("img", "Image") + node("m", "Math")) + connections(connection("img.output", "m.inputValue"))),
         {"connection img.output -> m.inputValue", "cannot feed a Number input"}},
        {"connection to a missing port",
         plistXml(nodes(node("a", "Math") + node("b", "Math")) + connections(connection("a.outputValue", "b.inputSpeed"))),
         {"node \"b\" (Math) has no input \"inputSpeed\""}},
        {"cycle",
         plistXml(nodes(node("a", "Math") + node("b", "Math")) +
                  connections(connection("a.outputValue", "b.inputValue") + connection("b.outputValue", "a.inputValue"))),
         {"cycle", "\"a\" -> \"b\" -> \"a\""}},
        {"inline shader syntax error", plistXml(filter(inlineError)),
         {"node \"invert\" (GLSLFilter)", "does not compile: line 4:"}},
        {"shader file syntax error", plistXml(filter(str("fragmentFile", "broken.frag"))),
         {"node \"invert\" (GLSLFilter)", dir.path() + "/broken.frag does not compile: line 4:"}},
        {"missing shader file", plistXml(filter(str("fragmentFile", "gone.frag"))),
         {"cannot read the fragment program " + dir.path() + "/gone.frag"}},
        {"shader file outside the folder", plistXml(filter(str("fragmentFile", "../etc/x.frag"))),
         {"must be a path below the composition's folder"}},
        {"uniform of another type",
         plistXml(filter(str("fragmentFile", "vec2.frag") + "<key>inputs</key><array>" +
                         input("amount", "Number") + "</array>")),
         {"the uniform \"amount\" does not fit a Number input"}},
        {"both program forms", plistXml(filter(inlineError + str("fragmentFile", "broken.frag"))),
         {"either \"fragmentFile\" or \"fragmentSource\""}},
        {"variants that are no array", plistXml(filter(str("fragmentFile", "vec2.frag") + str("variants", "x"))),
         {"\"variants\" is a string, not an array"}},
        {"a variant without a define",
         plistXml(filter(str("fragmentFile", "vec2.frag") + variants("<dict><key>when</key><dict>" +
                                                                    num("amount", 0) + "</dict></dict>"))),
         {"a variant needs a \"define\""}},
        {"a define that is no name",
         plistXml(filter(str("fragmentFile", "vec2.frag") + variants(variant("2X", num("amount", 0))))),
         {"variant \"2X\": the define must be a preprocessor name"}},
        {"a variant without values", plistXml(filter(str("fragmentFile", "vec2.frag") + variants(variant("X", "")))),
         {"variant X needs a \"when\""}},
        {"a variant on an input the program lacks",
         plistXml(filter(str("fragmentFile", "vec2.frag") + variants(variant("X", num("level", 0))))),
         {"variant X: \"level\" is not a Number, Index or Boolean input"}},
        {"a variant value that is text",
         plistXml(filter(str("fragmentFile", "vec2.frag") + variants(variant("X", str("amount", "0"))))),
         {"variant X: \"amount\" is a string, not a number or a Boolean"}},
        {"a pass-through with a define too",
         plistXml(filter(str("fragmentFile", "vec2.frag") +
                         variants("<dict>" + str("define", "X") + str("passThrough", "inputImage") +
                                  "<key>when</key><dict>" + num("amount", 0) + "</dict></dict>"))),
         {"a \"define\" or a \"passThrough\", not both"}},
        {"a pass-through of an input that is no image",
         plistXml(filter(str("fragmentSource", "#version 120\nuniform float level;\nvoid main() { gl_FragColor = "
                                               "vec4(level); }\n") +
                         "<key>inputs</key><array>" + input("level", "Number") + "</array>" +
                         variants("<dict>" + str("passThrough", "level") + "<key>when</key><dict>" +
                                  num("level", 0) + "</dict></dict>"))),
         {"variant level: \"passThrough\" must name an Image input"}},
        {"a pass-through in a GLSL billboard",
         plistXml(nodes(node("show", "GLSLBillboard",
                             "<key>settings</key><dict>" +
                                 str("fragmentSource", "#version 120\nuniform sampler2D inputImage;\nuniform float "
                                                       "level;\nvoid main() { gl_FragColor = vec4(level); }\n") +
                                 "<key>inputs</key><array>" + input("inputImage", "Image") +
                                 input("level", "Number") + "</array>" +
                                 variants("<dict>" + str("passThrough", "inputImage") + "<key>when</key><dict>" +
                                          num("level", 0) + "</dict></dict>") +
                                 "</dict>"))),
         {"a pass-through has no place in a patch that draws"}},
        {"a variant that does not compile",
         plistXml(filter("<key>fragmentSource</key><string>#version 120\nuniform float level;\nvoid main() {\n"
                         "#ifdef X\n  gl_FragColor = vec4(1.0) +;\n#else\n  gl_FragColor = vec4(level);\n#endif\n}\n"
                         "</string><key>inputs</key><array>" + input("level", "Number") + "</array>" +
                         variants(variant("X", num("level", 0))))),
         {"with X defined does not compile"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file. It lies beside the two shader files, so their bare
        // names resolve.
        std::string path = dir.write("case.qtz", c.file);
        auto r = Renderer::create(*context, path);
        ASSERT_FALSE(r);
        EXPECT_NE(r.message().find(path), std::string::npos) << r.message();
        for (const auto& e : c.expected) EXPECT_NE(r.message().find(e), std::string::npos) << r.message();
    }
}

TEST(RendererPorts, DefaultsClampingAndOutputsAfterTheFrame) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // The input "level" has a default of 0.5 and a range of 0 to 1, and comes back out through the
    // splitter as "echo". The input "name" is connected to nothing and must be readable all the
    // same.
    auto c = compose(inputs(input("level", "Number",
                                  "<key>default</key><real>0.5</real><key>min</key><real>0</real>"
                                  "<key>max</key><real>1</real>" + connect("s.input")) +
                            input("name", "String", str("default", "plain"))) +
                     outputs(output("echo", "Number", "s.output")) + nodes(splitter("s", "Number")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Renderer& renderer = **r;
    EXPECT_EQ(renderer.inputKeys(), (std::vector<std::string>{"level", "name"}));
    EXPECT_EQ(renderer.outputKeys(), (std::vector<std::string>{"echo"}));
    // Inputs show their defaults as soon as the renderer exists, whereas the output stays 0 until
    // a frame has run.
    EXPECT_EQ(renderer.valueForInputKey("level").value(), foundation::Value(0.5));
    EXPECT_EQ(renderer.valueForInputKey("name").value(), foundation::Value("plain"));
    EXPECT_EQ(renderer.valueForOutputKey("echo").value(), foundation::Value(0.0));  // before any frame
    // An unknown key gives a null value, not a failure.
    EXPECT_TRUE(renderer.valueForOutputKey("nope").isNull());

    ASSERT_TRUE(renderer.renderAtTime(0));
    EXPECT_EQ(renderer.valueForOutputKey("echo").value(), foundation::Value(0.5));
    // A number outside the range is accepted and clamped, 3 becoming 1, so the call returns true.
    // Only an unknown key or a value of the wrong kind, as at the end of this test, returns false.
    EXPECT_TRUE(renderer.setValueForInputKey(3, "level"));
    EXPECT_EQ(renderer.valueForInputKey("level").value(), foundation::Value(1.0));  // clamped at once
    EXPECT_EQ(renderer.valueForOutputKey("echo").value(), foundation::Value(0.5));  // not before the frame
    ASSERT_TRUE(renderer.renderAtTime(1));
    EXPECT_EQ(renderer.valueForOutputKey("echo").value(), foundation::Value(1.0));
    EXPECT_FALSE(renderer.setValueForInputKey(1, "nope"));
    EXPECT_FALSE(renderer.setValueForInputKey(Image(), "level"));
}

TEST(RendererPorts, InputsSetFromAnotherThreadWaitForTheNextFrame) {
    GRAPHTEST_MAKE_CONTEXT(context);
    registerProbe();
    // The published input feeds the probe directly, so the hook sees exactly what a frame works
    // with.
    auto c = compose(inputs(input("x", "Number", connect("probe.inputValue"))) + nodes(node("probe", "Probe")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Renderer& renderer = **r;
    std::vector<double> seen;
    // In the middle of the first frame another thread sets the input.
    probeHook() = [&](double v) {
        // The value is stored first, so a size of 1 marks the first frame in the lines below.
        seen.push_back(v);
        // The thread is joined while the frame is still running. If setting an input waited for
        // the frame to end, this would hang.
        if (seen.size() == 1) std::thread([&] { EXPECT_TRUE(renderer.setValueForInputKey(7, "x")); }).join();
        // The frame goes on with the value it started with.
        EXPECT_EQ(v, seen.size() == 1 ? 0.0 : 7.0);
    };
    ASSERT_TRUE(renderer.renderAtTime(0));
    ASSERT_TRUE(renderer.renderAtTime(1));
    // The 7 set during the first frame is not lost; the second frame picks it up.
    EXPECT_EQ(seen, (std::vector<double>{0.0, 7.0}));

    // Many threads at once: every frame sees one whole value that some thread set.
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 1; t <= 3; ++t)
        writers.emplace_back([&, t] {
            // The value tells who wrote it: thread 2 at i = 37 writes 2007, which the check splits
            // into 2 and 7. A number mixed from two writes would be likely to fall outside these
            // ranges.
            for (int i = 0; !stop; ++i) renderer.setValueForInputKey(t * 1000 + i % 10, "x");
        });
    seen.clear();
    // The hook runs only on the rendering thread and the writers touch nothing but the input, so
    // the vector needs no lock.
    probeHook() = [&](double v) { seen.push_back(v); };
    for (int f = 0; f < 50; ++f) ASSERT_TRUE(renderer.renderAtTime(2 + f));
    // The writers loop until this is set, so it must come before the joins.
    stop = true;
    for (auto& w : writers) w.join();
    for (double v : seen) {
        int t = int(v) / 1000, i = int(v) % 1000;
        // The 7 left from the first part is allowed, since a frame may run before any writer has
        // set its first value.
        EXPECT_TRUE((t >= 1 && t <= 3 && i < 10) || v == 7.0) << v;
    }
    // The installed lambda refers to a local vector, so it is removed before the test ends.
    probeHook() = nullptr;
}

TEST(RendererObservers, CalledOnTheRenderThreadAfterTheFrameOfAChange) {
    GRAPHTEST_MAKE_CONTEXT(context);
    auto c = compose(inputs(input("level", "Number", connect("s.input"))) +
                     outputs(output("outputBrightness", "Number", "s.output")) + nodes(splitter("s", "Number")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Renderer& renderer = **r;

    // Keeps what a callback was given and the thread it ran on, so order, values and thread can be
    // checked after the frame.
    struct Call {
        std::string keyPath;
        double value;
        std::thread::id thread;
    };
    std::vector<Call> calls;
    auto record = [&](const std::string& keyPath, const PortValue& v) {
        // The renderer's outputs already show the frame's values.
        if (keyPath == "patch.outputBrightness.value") {
            // The output is read back from inside the callback, so the renderer must allow such
            // calls while it notifies and must have published the new values before it does.
            EXPECT_EQ(renderer.valueForOutputKey("outputBrightness"), v);
        }
        calls.push_back({keyPath, v.value().toReal(), std::this_thread::get_id()});
    };
    // A key path has the form patch, key, value, joined by dots, and the key may be that of a
    // published input or output.
    auto out = renderer.addObserver("patch.outputBrightness.value", record);
    ASSERT_TRUE(out) << out.message();
    auto in = renderer.addObserver("patch.level.value", record);
    ASSERT_TRUE(in) << in.message();

    // In turn these have an unknown key, no prefix or suffix, no suffix, an empty key and a wrong
    // prefix.
    for (const char* bad : {"patch.nothing.value", "outputBrightness", "patch.outputBrightness", "patch..value",
                            "other.level.value"}) {
        auto refused = renderer.addObserver(bad, record);
        EXPECT_FALSE(refused) << bad;
    }
    EXPECT_FALSE(renderer.addObserver("patch.level.value", nullptr));

    ASSERT_TRUE(renderer.renderAtTime(0));
    // Adding an observer does not report the current value, and a first frame that leaves it at 0
    // is no change.
    EXPECT_TRUE(calls.empty());  // 0 stayed 0
    std::thread([&] { renderer.setValueForInputKey(0.75, "level"); }).join();
    EXPECT_TRUE(calls.empty());  // nothing before the frame
    ASSERT_TRUE(renderer.renderAtTime(1));
    ASSERT_EQ(calls.size(), 2u);
    // The input's observer was added second but is called first.
    EXPECT_EQ(calls[0].keyPath, "patch.level.value");
    EXPECT_EQ(calls[1].keyPath, "patch.outputBrightness.value");
    for (const Call& call : calls) {
        // 0.75 is exact in binary, so the doubles can be compared for equality.
        EXPECT_EQ(call.value, 0.75);
        EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
    calls.clear();
    ASSERT_TRUE(renderer.renderAtTime(2));
    EXPECT_TRUE(calls.empty());  // no change, no call

    renderer.removeObserver(*in);
    renderer.setValueForInputKey(0.25, "level");
    ASSERT_TRUE(renderer.renderAtTime(3));
    // The input changed as well, but only the output's observer is left to hear of the frame.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].keyPath, "patch.outputBrightness.value");

    // An observer that removes itself is not called again.
    int selfCalls = 0;
    // The id is known only once addObserver has returned. The callback runs in a later frame, so
    // it finds the real id here and not the 0.
    Renderer::ObserverId self = 0;
    auto added = renderer.addObserver("patch.outputBrightness.value", [&](const std::string&, const PortValue&) {
        ++selfCalls;
        // Removal from within the observer's own call has to return at once; waiting for the
        // running call to finish would never end.
        renderer.removeObserver(self);
    });
    ASSERT_TRUE(added);
    self = *added;
    // Both values differ from the one before, so the output changes twice, yet a single call is
    // expected.
    for (double v : {0.1, 0.2}) {
        renderer.setValueForInputKey(v, "level");
        ASSERT_TRUE(renderer.renderAtTime(4 + v));
    }
    EXPECT_EQ(selfCalls, 1);
}

TEST(RendererObservers, RemovalFromAnotherThreadWaitsForARunningCall) {
    GRAPHTEST_MAKE_CONTEXT(context);
    auto c = compose(inputs(input("level", "Number", connect("s.input"))) +
                     outputs(output("out", "Number", "s.output")) + nodes(splitter("s", "Number")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Renderer& renderer = **r;
    // The flags order the three threads: inCall says the callback has begun, release lets it end,
    // and removed says that removeObserver has returned.
    std::atomic<bool> inCall{false}, release{false}, removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    auto id = renderer.addObserver("patch.out.value", [&](const std::string&, const PortValue&) {
        // The flag is set only after the removal has returned, so a call that finds it set has
        // come too late.
        if (removed) calledAfterRemoval = true;
        inCall = true;
        while (!release) std::this_thread::yield();
    });
    ASSERT_TRUE(id);
    renderer.setValueForInputKey(1, "level");
    // Waits for the callback to begin, so the removal is sure to meet a call in progress.
    std::thread remover([&] {
        while (!inCall) std::this_thread::yield();
        renderer.removeObserver(*id);
        removed = true;
    });
    // A third thread is needed because the rendering thread is held in the callback and the
    // remover in removeObserver. The 1000 rounds give a removal that fails to wait the time to
    // show itself.
    std::thread releaser([&] {
        while (!inCall) std::this_thread::yield();
        // The remover cannot finish while the call runs.
        for (int i = 0; i < 1000; ++i) {
            EXPECT_FALSE(removed);
            std::this_thread::yield();
        }
        release = true;
    });
    // This frame cannot return until the releaser has let the callback go.
    ASSERT_TRUE(renderer.renderAtTime(0));
    remover.join();
    releaser.join();
    EXPECT_TRUE(removed);
    // The output goes from 1 to 2, which would call an observer still registered, so silence
    // proves the removal.
    renderer.setValueForInputKey(2, "level");
    ASSERT_TRUE(renderer.renderAtTime(1));
    EXPECT_FALSE(calledAfterRemoval);
}

TEST(RendererState, SeveralRenderersOnOneContextLeaveTheCallersStateAlone) {
    GRAPHTEST_MAKE_CONTEXT(context);
    auto clear = [&](const std::string& rgb) {
        // Builds a composition whose only node clears to the given colour. The argument is three
        // reals, and alpha is always 1.
        return compose(nodes(node("c", "Clear", "<key>inputs</key><dict><key>inputColor</key><array>" + rgb +
                                                "<real>1</real></array></dict>")));
    };
    auto redComp = clear("<real>1</real><real>0</real><real>0</real>");
    auto greenComp = clear("<real>0</real><real>1</real><real>0</real>");
    ASSERT_TRUE(redComp && greenComp);
    auto red = Renderer::create(*context, *redComp);
    auto green = Renderer::create(*context, *greenComp);
    ASSERT_TRUE(red && green);
    // Each renderer gets a framebuffer of its own, so a clear that went to the wrong one would
    // show in the pixels.
    Framebuffer a(*context, 16, 8), b(*context, 16, 8);
    ASSERT_TRUE(a.complete() && b.complete());
    for (int round = 0; round < 3; ++round) {
        a.bind();
        glMatrixMode(GL_MODELVIEW);
        // Starting from the identity in each round keeps the translation at 3, 4; otherwise it
        // would add up to 6, 8 in the second round.
        glLoadIdentity();
        glTranslated(3, 4, 0);
        ASSERT_TRUE((*red)->renderAtTime(round));
        b.bind();
        ASSERT_TRUE((*green)->renderAtTime(round));
        // The caller's framebuffer, viewport and matrices are as they were.
        GLint bound = 0, viewport[4] = {0, 0, 0, 0}, mode = 0;
        // The state is read after both renderers have run, so a change left behind by either would
        // be seen.
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
        glGetIntegerv(GL_VIEWPORT, viewport);
        glGetIntegerv(GL_MATRIX_MODE, &mode);
        GLdouble m[16];
        glGetDoublev(GL_MODELVIEW_MATRIX, m);
        // Zero is the default framebuffer, so any other number means that a framebuffer object is
        // still bound.
        EXPECT_NE(bound, 0);
        EXPECT_EQ(viewport[2], 16);
        EXPECT_EQ(mode, GL_MODELVIEW);
        // GL stores matrices by columns, so elements 12 and 13 hold the x and y of the translation
        // set before the first renderer ran.
        EXPECT_EQ(m[12], 3.0);
        EXPECT_EQ(m[13], 4.0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        // Pixels read as alpha, red, green, blue from the highest byte down: opaque red in the
        // first framebuffer, opaque green in the second.
        EXPECT_EQ(a.pixel(3, 3), 0xFFFF0000u);
        EXPECT_EQ(b.pixel(3, 3), 0xFF00FF00u);
    }
}

TEST(RendererImages, TexturesOfImagesDroppedElsewhereGoAtTheNextFrame) {
    GRAPHTEST_MAKE_CONTEXT(context);
    std::vector<std::string> logLines;
    // Collects log lines for the whole test, because the delayed release of the texture must not
    // log anything.
    foundation::setSystemLogSink([&](std::string_view line) { logLines.emplace_back(line); });
    auto c = compose(inputs(input("picture", "Image", connect("draw.inputImage"))) +
                     nodes(node("draw", "Billboard")));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Framebuffer fb(*context, 8, 8);
    fb.bind();
    // Held by pointer so that the test can choose the moment and the thread in which this copy is
    // destroyed.
    auto held = std::make_unique<Image>(imageOf(2, 2, {0xFFFF0000, 0xFFFF0000, 0xFFFF0000, 0xFFFF0000}));
    ASSERT_TRUE((*r)->setValueForInputKey(*held, "picture"));
    ASSERT_TRUE((*r)->renderAtTime(0));  // uploads the pixels
    EXPECT_EQ(fb.pixel(4, 4), 0xFFFF0000u);
    foundation::Value none;
    // Asks the kept copy for its texture, to learn the GL name that is followed from here on.
    auto uploaded = held->texture(ExecutionContext(context.get(), 0, none));
    ASSERT_TRUE(uploaded);
    GLuint name = uploaded->name;
    ASSERT_TRUE(glIsTexture(name));

    // The renderer lets go; the last copy dies on another thread while the
    // context is current here.
    ASSERT_TRUE((*r)->setValueForInputKey(Image(), "picture"));
    // The empty image reaches the patch only with this frame, so before it the renderer may still
    // hold the old picture.
    ASSERT_TRUE((*r)->renderAtTime(1));
    std::thread([&] { held.reset(); }).join();
    // A texture can be deleted only where its context is current, which is not so on the thread
    // that dropped the image. The name must therefore stay valid until a later frame here.
    EXPECT_TRUE(glIsTexture(name));  // kept for the render thread
    ASSERT_TRUE((*r)->renderAtTime(2));
    // The frame just rendered has deleted the texture, though nothing in it used the picture.
    EXPECT_FALSE(glIsTexture(name));
    foundation::setSystemLogSink({});
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(logLines.empty()) << logLines.front();
}
