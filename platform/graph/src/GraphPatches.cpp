// Patches that hold graphs: transform, render-in-image, image feedback and
// the nested renderer.
#include "BuiltinPatches.h"
#include "GLUtil.h"
#include "Graph.h"
#include "SettingsReader.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "graph/PatchRenderer.h"

namespace graph {

namespace {

using foundation::Error;
using foundation::format;
using foundation::Result;

// A patch whose node holds a graph ("graph" in the file): the graph's
// published inputs and outputs become ports of the node after the class's
// own ports.
class GraphPatch : public Patch {
public:
    using Patch::Patch;

    Result<void> setupGraph(const GraphDescription& description, SetupContext& context) override {
        return buildGraph(description, context, {});
    }

    Graph* subgraph() const override { return mGraph.get(); }

    void disableExecution(ExecutionContext& context) override {
        if (mGraph) mGraph->disable(context);
    }
    void stopExecution(ExecutionContext& context) override {
        if (mGraph) mGraph->stop(context);
    }

protected:
    // Builds the graph; every published input but `innerInput` (none when
    // empty) becomes a port of the node.
    Result<void> buildGraph(const GraphDescription& description, SetupContext& context, std::string_view innerInput) {
        auto built = Graph::build(description, context.glContext(), context.compositionPath());
        if (!built) return Error{format("its graph: %s", built.message())};
        mGraph = std::move(*built);
        for (std::size_t i = 0; i < mGraph->publishedInputs().size(); ++i) {
            const auto& in = mGraph->publishedInputs()[i];
            if (!innerInput.empty() && in.info.key == innerInput) continue;
            auto added = addInputPort(in.info);
            if (!added) return Error{format("its graph's published input: %s", added.message())};
            mGraphInputs.emplace_back(*added, i);
        }
        for (const auto& out : mGraph->publishedOutputs()) {
            auto added = addOutputPort(out.info);
            if (!added) return Error{format("its graph's published output: %s", added.message())};
            mGraphOutputs.push_back(*added);
        }
        return {};
    }

    Graph* graph() const { return mGraph.get(); }

    // Passes changed inputs in, runs the graph, passes its outputs out.
    bool runGraph(ExecutionContext& context) {
        if (!mGraph) return true;
        for (const auto& [port, index] : mGraphInputs)
            if (port->changed()) mGraph->setPublishedInput(index, port->value());
        bool ok = mGraph->execute(context);
        for (std::size_t i = 0; i < mGraphOutputs.size(); ++i)
            mGraphOutputs[i]->setValue(mGraph->publishedOutputs()[i].value);
        return ok;
    }

private:
    std::unique_ptr<Graph> mGraph;
    std::vector<std::pair<InputPort*, std::size_t>> mGraphInputs;  // node port, published input index
    std::vector<OutputPort*> mGraphOutputs;
};

// Runs its graph under a changed model-view matrix: translated, then turned
// about x, y and z (degrees), then scaled, in the composition's units.
class TransformPatch final : public GraphPatch {
public:
    TransformPatch() : GraphPatch(ExecutionMode::Consumer, TimeMode::Idle) {
        for (const char* k : {"inputTranslateX", "inputTranslateY", "inputTranslateZ", "inputRotateX",
                              "inputRotateY", "inputRotateZ"})
            mValues.push_back(*addInputPort(port(k, PortType::Number, 0.0)));
        for (const char* k : {"inputScaleX", "inputScaleY", "inputScaleZ"})
            mValues.push_back(*addInputPort(port(k, PortType::Number, 1.0)));
    }

    bool execute(ExecutionContext& context, double, const foundation::Value&) override {
        auto v = [&](std::size_t i) { return mValues[i]->numberValue(); };
        GLint mode = 0;
        glGetIntegerv(GL_MATRIX_MODE, &mode);
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glTranslated(v(0), v(1), v(2));
        glRotated(v(3), 1, 0, 0);
        glRotated(v(4), 0, 1, 0);
        glRotated(v(5), 0, 0, 1);
        glScaled(v(6), v(7), v(8));
        bool ok = runGraph(context);
        glMatrixMode(GL_MODELVIEW);
        glPopMatrix();
        glMatrixMode(GLenum(mode));
        return ok;
    }

private:
    std::vector<InputPort*> mValues;
};

// Renders its graph into an image of inputWidth x inputHeight pixels (the
// current viewport's size where they are 0), cleared to transparent black
// first, in the composition's units for that size; outputImage is the result.
class RenderInImagePatch final : public GraphPatch {
public:
    RenderInImagePatch() : GraphPatch(ExecutionMode::Processor, TimeMode::Idle) {
        mWidth = *addInputPort(port("inputWidth", PortType::Index, 0));
        mHeight = *addInputPort(port("inputHeight", PortType::Index, 0));
        mOutput = *addOutputPort(port("outputImage", PortType::Image));
    }

    bool execute(ExecutionContext& context, double, const foundation::Value&) override {
        if (!context.glContext()) return false;
        int w = int(mWidth->indexValue()), h = int(mHeight->indexValue());
        if (w <= 0 || h <= 0) {
            GLint viewport[4] = {0, 0, 0, 0};
            glGetIntegerv(GL_VIEWPORT, viewport);
            if (w <= 0) w = viewport[2];
            if (h <= 0) h = viewport[3];
        }
        Image image = mPool.acquire(context, w, h, TextureTarget::Rectangle);
        auto texture = detail::ownTexture(image);
        if (!texture) {
            mOutput->setValue(Image());
            return true;
        }
        bool ok = false;
        {
            detail::FramebufferScope framebuffer;
            if (!mTarget.bind(*context.glContext(), *texture, true)) return false;
            detail::MatrixScope matrices;
            detail::loadUnitMatrices(w, h);
            glPushAttrib(GL_ALL_ATTRIB_BITS);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
            ok = runGraph(context);
            glPopAttrib();
        }
        mOutput->setValue(image);
        return ok;
    }

private:
    InputPort* mWidth;
    InputPort* mHeight;
    OutputPort* mOutput;
    detail::RenderTarget mTarget;
    detail::ImagePool mPool;
};

// Runs its graph every frame with the graph's own last picture: the graph's
// published Image input "inputFeedback" is no port of the node; in each
// frame it holds what the graph's published Image output "outputImage" was
// at the end of the previous frame (no image in the first frame, after a
// frame that failed to run it, and after the patch was stopped). So a GLSL
// filter inside can mix a new picture into a trail, or warp the last frame.
class ImageFeedbackPatch final : public GraphPatch {
public:
    static constexpr std::string_view kFeedbackKey = "inputFeedback";
    static constexpr std::string_view kOutputKey = "outputImage";

    ImageFeedbackPatch() : GraphPatch(ExecutionMode::Processor, TimeMode::Idle) {}

    Result<void> setupGraph(const GraphDescription& description, SetupContext& context) override {
        if (auto built = buildGraph(description, context, kFeedbackKey); !built) return built;
        mFeedback = graph()->publishedInputIndex(kFeedbackKey);
        mOutput = graph()->publishedOutputIndex(kOutputKey);
        auto isImage = [](const PortInfo& info) { return info.type == PortType::Image; };
        if (mFeedback < 0 || !isImage(graph()->publishedInputs()[std::size_t(mFeedback)].info))
            return Error{format("its graph must publish an Image input \"%s\"", kFeedbackKey)};
        if (mOutput < 0 || !isImage(graph()->publishedOutputs()[std::size_t(mOutput)].info))
            return Error{format("its graph must publish an Image output \"%s\"", kOutputKey)};
        return {};
    }

    bool execute(ExecutionContext& context, double, const foundation::Value&) override {
        if (!graph()) return true;
        graph()->setPublishedInput(std::size_t(mFeedback), mLast);
        const bool ok = runGraph(context);
        // A frame that failed leaves no trail to go on from.
        mLast = ok ? graph()->publishedOutputs()[std::size_t(mOutput)].value.image() : Image();
        return ok;
    }

    void stopExecution(ExecutionContext& context) override {
        mLast = Image();
        GraphPatch::stopExecution(context);
    }

private:
    int mFeedback = -1;
    int mOutput = -1;
    Image mLast;  // the graph's last picture
};

// How deep nested renderers are inside each other on this thread, against
// a composition that loads itself.
thread_local int tNesting = 0;

}  // namespace

PatchRenderer::PatchRenderer() : Patch(ExecutionMode::Consumer, TimeMode::Idle) {
    mPath = *addInputPort(port(std::string(kCompositionInputKey), PortType::String));
}

PatchRenderer::~PatchRenderer() = default;

std::shared_ptr<PublishedPorts> PatchRenderer::compositionPatch() const {
    std::lock_guard lock(mMutex);
    return mPorts;
}

std::string PatchRenderer::loadError() const {
    std::lock_guard lock(mMutex);
    return mLoadError;
}

Result<void> PatchRenderer::setup(const foundation::Dictionary& settings, SetupContext& context) {
    SettingsReader reader(settings);
    auto inputs = reader.portList("inputs");
    if (!inputs) return inputs.error();
    auto outputs = reader.portList("outputs");
    if (!outputs) return outputs.error();
    if (auto ok = reader.finish(); !ok) return ok;
    for (PortInfo& info : *inputs) {
        auto added = addInputPort(std::move(info));
        if (!added) return added.error();
        mForwardInputs.push_back(*added);
    }
    for (PortInfo& info : *outputs) {
        auto added = addOutputPort(std::move(info));
        if (!added) return added.error();
        mForwardOutputs.push_back(*added);
    }
    mFolder = context.compositionFolder();
    return {};
}

void PatchRenderer::unload(ExecutionContext& context) {
    if (mGraph) {
        mGraph->stop(context);
        mGraph.reset();
    }
    std::lock_guard lock(mMutex);
    mPorts.reset();
    mLoadError.clear();
}

void PatchRenderer::load(const std::string& path, ExecutionContext& context) {
    auto fail = [&](std::string why) {
        foundation::systemLog(format("%s \"%s\": %s", kClassName, identifier(), why));
        std::lock_guard lock(mMutex);
        mLoadError = std::move(why);
    };
    if (tNesting >= kMaximumNesting) {
        fail(format("cannot load composition %s: compositions nest deeper than %d", path, kMaximumNesting));
        return;
    }
    auto composition = Composition::loadFile(path);
    if (!composition) return fail(composition.message());
    auto built = Graph::buildComposition(**composition, context.glContext());
    if (!built) return fail(built.message());
    mGraph = std::move(*built);
    mFreshLoad = true;
    std::lock_guard lock(mMutex);
    mPorts = PublishedPorts::create(*composition);
}

bool PatchRenderer::execute(ExecutionContext& context, double, const foundation::Value&) {
    if (mPath->changed()) {
        unload(context);
        std::string path = mPath->stringValue();
        if (!path.empty() && path.front() != '/' && !mFolder.empty()) path = mFolder + "/" + path;
        if (!path.empty()) load(path, context);
    }
    std::shared_ptr<PublishedPorts> ports = compositionPatch();
    if (!mGraph || !ports) {
        for (OutputPort* out : mForwardOutputs) out->setValue(PortValue());
        return true;
    }
    for (InputPort* in : mForwardInputs)
        if (in->changed() || mFreshLoad) ports->setValueForInputKey(in->value(), in->key());
    mFreshLoad = false;
    for (auto& [index, value] : ports->takePendingInputs()) mGraph->setPublishedInput(index, value);

    ++tNesting;
    bool ok = mGraph->execute(context);
    --tNesting;

    std::vector<PortValue> values;
    for (const auto& out : mGraph->publishedOutputs()) values.push_back(out.value);
    (void)ports->publishOutputs(values);
    for (OutputPort* out : mForwardOutputs) {
        int i = mGraph->publishedOutputIndex(out->key());
        out->setValue(i < 0 ? PortValue() : mGraph->publishedOutputs()[std::size_t(i)].value);
    }
    return ok;
}

void PatchRenderer::disableExecution(ExecutionContext& context) {
    if (mGraph) mGraph->disable(context);
}

void PatchRenderer::stopExecution(ExecutionContext& context) {
    if (mGraph) mGraph->stop(context);
}

void addGraphPatchClasses(std::vector<std::pair<std::string, PatchRegistry::Factory>>& classes) {
    classes.emplace_back("Transform", [] { return std::make_unique<TransformPatch>(); });
    classes.emplace_back("RenderInImage", [] { return std::make_unique<RenderInImagePatch>(); });
    classes.emplace_back("ImageFeedback", [] { return std::make_unique<ImageFeedbackPatch>(); });
    classes.emplace_back(std::string(PatchRenderer::kClassName), [] { return std::make_unique<PatchRenderer>(); });
}

}  // namespace graph
