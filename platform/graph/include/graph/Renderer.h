// Renderer: runs one composition on a GL context. Each renderAtTime draws a
// frame into the framebuffer bound by the caller, within its viewport and
// under its projection and model-view matrices (in pixels of the viewport),
// in the composition's units (x from -1 to 1 across the viewport, y from
// -h/w to h/w, origin in the middle).
//
// Inputs set from any thread are converted at once (type, range) and reach
// the composition at the start of the next frame, never in the middle of
// one. Outputs are those of the last frame. Observers of "patch.<key>.value"
// (an input or output key) are called on the render thread after the frame
// in which the value changed.
//
// Several renderers may share one context; each restores the GL state it
// changes.
//
// Thread rules: create, renderAtTime and the destructor: the render thread
// (thread-bound: the thread that created the renderer). The context is made
// current (and locked) for each of them. Inputs, outputs and observers: any
// thread. subpatches(): any thread (the root patches live as long as the
// renderer; reading their ports is for the render thread).
// Lock order: the context's lock, then the renderer's observer lock, then
// the published ports' lock. No lock is held while an observer runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "gl/GLContext.h"
#include "graph/Composition.h"
#include "graph/Patch.h"
#include "graph/PublishedPorts.h"

namespace graph {

class Graph;
namespace detail {
class TextureTrash;
}

class Renderer {
public:
    // Loads the composition on the context: every patch is created and set
    // up (fragment programs compiled) now. The error names the file, the node
    // and what is wrong.
    static foundation::Result<std::unique_ptr<Renderer>> create(gl::GLContext& context, const std::string& path);
    static foundation::Result<std::unique_ptr<Renderer>> create(gl::GLContext& context,
                                                                std::shared_ptr<const Composition> composition);
    // Stops the patches (disable, stop) and frees their GL objects.
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    const std::shared_ptr<const Composition>& composition() const { return mComposition; }
    gl::GLContext& context() const { return mContext; }
    std::vector<std::string> inputKeys() const { return mPorts->inputKeys(); }
    std::vector<std::string> outputKeys() const { return mPorts->outputKeys(); }

    // False for an unknown key or a value that cannot go on that port.
    bool setValueForInputKey(const PortValue& value, std::string_view key);
    // The last value set (converted), or the default; null for an unknown key.
    PortValue valueForInputKey(std::string_view key) const;
    // The value after the last frame, or the default; null for an unknown key.
    PortValue valueForOutputKey(std::string_view key) const;
    const std::shared_ptr<PublishedPorts>& publishedPorts() const { return mPorts; }

    using Observer = std::function<void(const std::string& keyPath, const PortValue& value)>;
    using ObserverId = std::uint64_t;
    // Observes "patch.<key>.value"; refused for another form or an unknown key.
    foundation::Result<ObserverId> addObserver(const std::string& keyPath, Observer observer);
    // After it returns the observer is not called again; when called from
    // another thread while the observer runs, it waits for the call to end.
    void removeObserver(ObserverId id);

    // Renders one frame at time t (seconds) with an arguments dictionary (or
    // null), passed to every patch. False when the context cannot be made
    // current or a patch failed; the next frame tries again.
    bool renderAtTime(double time, const foundation::Value& arguments = {});

    // The root patches in file order.
    std::vector<Patch*> subpatches() const;

private:
    struct ObserverEntry {
        std::string keyPath;
        bool isOutput = false;
        std::size_t index = 0;
        Observer callback;
        std::mutex callMutex;  // held while the callback runs
        bool active = true;    // guarded by callMutex (and by the home thread)
    };

    Renderer(gl::GLContext& context, std::shared_ptr<const Composition> composition);
    void notify(bool isOutput, const std::vector<std::pair<std::size_t, PortValue>>& changed);

    gl::GLContext& mContext;
    const std::shared_ptr<const Composition> mComposition;
    const std::shared_ptr<PublishedPorts> mPorts;
    const std::thread::id mHomeThread;
    std::shared_ptr<detail::TextureTrash> mTrash;
    std::unique_ptr<Graph> mGraph;  // render thread

    mutable std::mutex mObserverMutex;
    std::map<ObserverId, std::shared_ptr<ObserverEntry>> mObservers;  // guarded by mObserverMutex
    ObserverId mNextObserverId = 1;                                    // guarded by mObserverMutex
};

}  // namespace graph
