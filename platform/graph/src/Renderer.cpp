// Renderer: loading, frames, inputs across threads, observers.
#include "graph/Renderer.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "GLUtil.h"
#include "Graph.h"
#include "TextureTrash.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"

namespace graph {

using foundation::Error;
using foundation::format;

// Runs a composition's graph frame by frame in the caller's GL context and carries port values
// into and out of it. Inputs set through mPorts wait there until renderAtTime, on the thread that
// built the renderer, moves them into the graph, executes it, publishes the outputs and calls the
// observers of ports that changed. The graph is built after the constructor, and create returns a
// renderer only once mGraph is filled. Observer entries are shared between threads: mObserverMutex
// guards the map, and each entry's callMutex covers its callback.
foundation::Result<std::unique_ptr<Renderer>> Renderer::create(gl::GLContext& context, const std::string& path) {
    auto composition = Composition::loadFile(path);
    if (!composition) return composition.error();
    return create(context, *composition);
}

foundation::Result<std::unique_ptr<Renderer>> Renderer::create(gl::GLContext& context,
                                                               std::shared_ptr<const Composition> composition) {
    if (!composition) return Error{"cannot load a composition that is null"};
    gl::ContextScope scope(context);
    if (!scope.ok())
        return Error{format("cannot load composition %s: %s", composition->filePath(), scope.error())};
    std::unique_ptr<Renderer> renderer(new Renderer(context, composition));
    auto graph = Graph::buildComposition(*composition, &context);
    // A failure here destroys the renderer while mGraph is still null, which the destructor allows
    // for. The scope was declared earlier and so is still open at that point.
    if (!graph) return graph.error();
    renderer->mGraph = std::move(*graph);
    return renderer;
}

// The parameter is moved into mComposition and mPorts then reads the member, so mComposition must
// stay declared before mPorts in the class. The thread that runs this becomes the home thread.
Renderer::Renderer(gl::GLContext& context, std::shared_ptr<const Composition> composition)
    : mContext(context),
      mComposition(std::move(composition)),
      mPorts(PublishedPorts::create(mComposition)),
      mHomeThread(std::this_thread::get_id()),
      mTrash(std::make_shared<detail::TextureTrash>(context)) {}

Renderer::~Renderer() {
    assert(std::this_thread::get_id() == mHomeThread);
    gl::ContextScope scope(mContext);
    if (!scope.ok())
        foundation::systemLog(format("renderer of %s: cannot stop its patches: %s", mComposition->filePath(),
                                     scope.error()));
    // Patches are stopped only with the context current; otherwise the graph is destroyed without
    // their stop hooks being run from here.
    if (mGraph && scope.ok()) {
        foundation::Value none;
        ExecutionContext context(&mContext, 0, none, mTrash);
        mGraph->stop(context);
    }
    // The graph goes before the trash is emptied, so that textures put there while its images die
    // are included.
    mGraph.reset();
    mTrash->empty();
}

bool Renderer::setValueForInputKey(const PortValue& value, std::string_view key) {
    return mPorts->setValueForInputKey(value, key);
}

PortValue Renderer::valueForInputKey(std::string_view key) const {
    return mPorts->valueForInputKey(key);
}

PortValue Renderer::valueForOutputKey(std::string_view key) const {
    return mPorts->valueForOutputKey(key);
}

foundation::Result<Renderer::ObserverId> Renderer::addObserver(const std::string& keyPath, Observer observer) {
    constexpr std::string_view kPrefix = "patch.", kSuffix = ".value";
    // The length test demands a key of at least one character: "patch..value" has 12, the two
    // affixes alone, and is refused, while "patch.a.value" has 13 and gives "a". It also refuses
    // "patch.value", where both affixes would share the dot.
    if (keyPath.size() <= kPrefix.size() + kSuffix.size() || !keyPath.starts_with(kPrefix) ||
        !keyPath.ends_with(kSuffix))
        return Error{format("cannot observe \"%s\": key paths are \"patch.<key>.value\"", keyPath)};
    if (!observer) return Error{format("cannot observe \"%s\" without an observer", keyPath)};
    std::string key = keyPath.substr(kPrefix.size(), keyPath.size() - kPrefix.size() - kSuffix.size());
    auto entry = std::make_shared<ObserverEntry>();
    entry->keyPath = keyPath;
    entry->callback = std::move(observer);
    // Outputs are searched first, so a key published on both sides observes the output.
    if (int i = mPorts->outputIndex(key); i >= 0) {
        entry->isOutput = true;
        entry->index = std::size_t(i);
    } else if (int j = mPorts->inputIndex(key); j >= 0) {
        entry->index = std::size_t(j);
    } else {
        return Error{format("cannot observe \"%s\": %s has no published port \"%s\"", keyPath,
                            mComposition->filePath(), key)};
    }
    std::lock_guard lock(mObserverMutex);
    ObserverId id = mNextObserverId++;
    mObservers.emplace(id, std::move(entry));
    return id;
}

void Renderer::removeObserver(ObserverId id) {
    // Keeps the entry alive past the erase, so that mObserverMutex is released before callMutex is
    // waited for. Holding both could deadlock with a running callback that itself adds or removes
    // an observer.
    std::shared_ptr<ObserverEntry> entry;
    {
        std::lock_guard lock(mObserverMutex);
        auto it = mObservers.find(id);
        if (it == mObservers.end()) return;
        entry = std::move(it->second);
        mObservers.erase(it);
    }
    if (std::this_thread::get_id() == mHomeThread) {
        // Callbacks only run on this thread, so none runs now unless it is
        // the caller itself: the flag is enough.
        entry->active = false;
        return;
    }
    // Waits for a callback in progress to return. A notify that still has the entry in its list
    // then finds the flag cleared and skips it.
    std::lock_guard call(entry->callMutex);
    entry->active = false;
}

void Renderer::notify(bool isOutput, const std::vector<std::pair<std::size_t, PortValue>>& changed) {
    if (changed.empty()) return;
    // The entries are collected under the lock but called without it, so callbacks may add and
    // remove observers. An observer added by one is not in this list and waits for a later change.
    // The value pointers refer into changed, which outlives the loop.
    std::vector<std::pair<std::shared_ptr<ObserverEntry>, const PortValue*>> due;
    {
        std::lock_guard lock(mObserverMutex);
        for (const auto& [id, entry] : mObservers) {
            if (entry->isOutput != isOutput) continue;
            for (const auto& [index, value] : changed)
                if (index == entry->index) due.emplace_back(entry, &value);
        }
    }
    for (const auto& [entry, value] : due) {
        std::lock_guard call(entry->callMutex);
        if (entry->active) entry->callback(entry->keyPath, *value);
    }
}

bool Renderer::renderAtTime(double time, const foundation::Value& arguments) {
    assert(std::this_thread::get_id() == mHomeThread);
    // The values each observer gets: those of this frame.
    std::vector<std::pair<std::size_t, PortValue>> inputsChanged, outputsChanged;
    bool ok = false;
    {
        gl::ContextScope scope(mContext);
        // Leaving before takePendingInputs keeps the pending inputs queued for the next frame.
        if (!scope.ok()) {
            foundation::systemLog(format("renderer of %s: %s", mComposition->filePath(), scope.error()));
            return false;
        }
        mTrash->empty();

        for (auto& [index, value] : mPorts->takePendingInputs()) {
            // A copy, because setPublishedInput may overwrite the value. Observers hear of what
            // the graph ends up holding: an input at 3 that is set to 5 and back to 3 between
            // frames notifies nobody.
            PortValue before = mGraph->publishedInputs()[index].value;
            mGraph->setPublishedInput(index, value);
            const PortValue& now = mGraph->publishedInputs()[index].value;
            if (now != before) inputsChanged.emplace_back(index, now);
        }

        // The caller's viewport and matrices frame ours.
        GLint viewport[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_VIEWPORT, viewport);
        std::array<GLdouble, 16> projection{}, modelView{};
        glGetDoublev(GL_PROJECTION_MATRIX, projection.data());
        glGetDoublev(GL_MODELVIEW_MATRIX, modelView.data());
        {
            detail::FramebufferScope framebuffer;
            detail::MatrixScope matrices;
            glPushAttrib(GL_ALL_ATTRIB_BITS);
            // A viewport of zero width or height is passed on as 1, so no zero size reaches the
            // matrix setup.
            detail::loadUnitMatrices(viewport[2] > 0 ? viewport[2] : 1, viewport[3] > 0 ? viewport[3] : 1,
                                     projection.data(), modelView.data());
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_BLEND);
            ExecutionContext context(&mContext, time, arguments, mTrash);
            ok = mGraph->execute(context);
            // The attribute stack does not hold the current program, so glPopAttrib would leave a
            // patch's program bound.
            glUseProgram(0);
            glPopAttrib();
        }

        std::vector<PortValue> outputs;
        for (const auto& out : mGraph->publishedOutputs()) outputs.push_back(out.value);
        // Outputs are published and observed even when execute returned false; only the return
        // value tells the caller.
        for (std::size_t i : mPorts->publishOutputs(outputs)) outputsChanged.emplace_back(i, outputs[i]);
    }
    // After the frame and outside every lock.
    notify(false, inputsChanged);
    notify(true, outputsChanged);
    return ok;
}

std::vector<Patch*> Renderer::subpatches() const {
    return mGraph->patches();
}

}  // namespace graph
