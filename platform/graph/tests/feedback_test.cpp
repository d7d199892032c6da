// The image feedback patch: its graph sees its own last picture, frame after
// frame, and starts without one.
#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GraphTestSupport.h"
#include "graph/Renderer.h"

using namespace graph;
using namespace graphtest;

namespace {

std::string port(const std::string& key, const std::string& type, const std::string& extra = "") {
    return "<dict>" + str("key", key) + str("type", type) + extra + "</dict>";
}

std::string connectTo(const std::string& target) { return str("connect", target); }

// A feedback node whose graph adds a quarter of red to its last picture
// (through a GLSL filter of 4 x 2 pixels), and publishes that last picture
// as "previous" beside its new one.
std::string accumulator(const std::string& graphInputs = port("inputFeedback", "Image", connectTo("add.last")),
                        const std::string& outputKey = "outputImage") {
    return node("acc", "ImageFeedback",
                "<key>graph</key><dict><key>inputs</key><array>" + graphInputs +
                    "</array><key>outputs</key><array>" +
                    port(outputKey, "Image", str("from", "add.outputImage")) +
                    port("previous", "Image", str("from", "last.output")) + "</array>" +
                    nodes(node("add", "GLSLFilter",
                               "<key>settings</key><dict><key>fragmentSource</key><string>#version 120\n"
                               "#extension GL_ARB_texture_rectangle : enable\n"
                               "uniform sampler2DRect last;\n"
                               "void main() {\n"
                               "  vec4 p = texture2DRect(last, gl_TexCoord[0].st);\n"
                               "  gl_FragColor = vec4(min(p.r + 0.25, 1.0), 0.0, 0.0, 1.0);\n}\n"
                               "</string><key>inputs</key><array>" +
                                   port("last", "Image") +
                                   "</array></dict><key>inputs</key><dict><key>outputWidth</key><integer>4"
                                   "</integer><key>outputHeight</key><integer>2</integer></dict>") +
                          node("last", "Splitter", "<key>settings</key><dict>" + str("type", "Image") + "</dict>")) +
                    "</dict>");
}

}  // namespace

TEST(ImageFeedback, EachFrameBuildsOnTheLastOne) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // "previous" shows the graph's inputFeedback through a splitter.
    auto c = compose("<key>outputs</key><array>" + port("sum", "Image", str("from", "acc.outputImage")) +
                     port("previous", "Image", str("from", "acc.previous")) + "</array>" +
                     nodes(accumulator(port("inputFeedback", "Image",
                                            "<key>connect</key><array><string>add.last</string><string>last.input"
                                            "</string></array>"))));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Framebuffer fb(*context, 4, 2);
    fb.bind();
    Image before;
    // No picture in the first frame (the filter reads transparent black),
    // then a quarter of red more in each frame, up to full red.
    for (int frame = 1; frame <= 5; ++frame) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE((*r)->renderAtTime(frame));
        const Image previous = (*r)->valueForOutputKey("previous").image();
        if (frame == 1)
            EXPECT_TRUE(previous.isNull());
        else
            EXPECT_TRUE(previous == before) << "the last frame's own picture, not a copy";
        const Image sum = (*r)->valueForOutputKey("sum").image();
        auto pixels = sum.readPixels();
        ASSERT_TRUE(pixels) << pixels.message();
        for (std::uint32_t p : argbOf(*pixels)) EXPECT_NEAR(double((p >> 16) & 0xFF), 255 * std::min(1.0, frame * 0.25), 1);
        before = sum;
    }
    fb.unbind();
}

TEST(ImageFeedback, RunsEveryFrameWithoutAChangedInput) {
    GRAPHTEST_MAKE_CONTEXT(context);
    // Nothing outside feeds it; only its own picture changes.
    auto c = compose("<key>outputs</key><array>" + port("sum", "Image", str("from", "acc.outputImage")) + "</array>" +
                     nodes(accumulator()));
    ASSERT_TRUE(c) << c.message();
    auto r = Renderer::create(*context, *c);
    ASSERT_TRUE(r) << r.message();
    Framebuffer fb(*context, 4, 2);
    fb.bind();
    for (int frame = 0; frame < 3; ++frame) ASSERT_TRUE((*r)->renderAtTime(0));
    auto pixels = (*r)->valueForOutputKey("sum").image().readPixels();
    ASSERT_TRUE(pixels) << pixels.message();
    EXPECT_NEAR(double((argbOf(*pixels)[0] >> 16) & 0xFF), 255 * 0.75, 1);
    fb.unbind();
}

TEST(ImageFeedback, RefusesAGraphWithoutItsTwoImages) {
    GRAPHTEST_MAKE_CONTEXT(context);
    struct Case {
        const char* what;
        std::string node;
        const char* error;
    };
    const Case cases[] = {
        {"no feedback input", accumulator(port("other", "Image", connectTo("add.last"))), "\"inputFeedback\""},
        {"a feedback input of another type", accumulator(port("inputFeedback", "Number")), "\"inputFeedback\""},
        {"no picture output", accumulator(port("inputFeedback", "Image", connectTo("add.last")), "picture"),
         "\"outputImage\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto c = compose(nodes(k.node));
        ASSERT_TRUE(c) << c.message();
        auto r = Renderer::create(*context, *c);
        ASSERT_FALSE(r);
        EXPECT_NE(r.message().find(k.error), std::string::npos) << r.message();
    }
    // The feedback input is the graph's own, not a port of the node.
    auto c = compose(
        "<key>inputs</key><array>" + port("outside", "Image", connectTo("acc.inputFeedback")) + "</array>" +
        nodes(accumulator()));
    ASSERT_TRUE(c) << c.message();
    EXPECT_FALSE(Renderer::create(*context, *c));
}
