// PatchRenderer: the nested renderer patch (class "PatchRenderer"). It loads
// the composition file named by its String input "compositionIdentifier"
// (an absolute path, or one relative to the enclosing composition's folder)
// and runs it in place, in the current framebuffer and matrices, at the
// enclosing graph's time. A new path unloads the old composition (its
// patches are disabled and stopped) and loads the new one at the next
// execution; an empty path runs nothing.
//
// The node's settings name the ports it passes through: "inputs" (port
// descriptions) become inputs of the node whose values go to the loaded
// composition's published input of the same key (when it has one; at every
// change and once after each load); "outputs" become outputs of the node
// showing the loaded composition's published output of the same key (the
// port's default when it has none).
//
// A composition that does not load leaves the patch running nothing; the
// reason is in loadError() and the system log. Compositions nest at most 8
// deep.
//
// Thread rules: the patch runs on the render thread like every patch;
// compositionPatch() and loadError() may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "graph/Composition.h"
#include "graph/Patch.h"
#include "graph/PublishedPorts.h"

namespace graph {

class PatchRenderer final : public Patch {
public:
    static constexpr std::string_view kClassName = "PatchRenderer";
    static constexpr std::string_view kCompositionInputKey = "compositionIdentifier";
    static constexpr int kMaximumNesting = 8;

    PatchRenderer();
    ~PatchRenderer() override;

    // The loaded composition's published ports (its inputs in key order,
    // settable from any thread; they reach the composition at its next
    // frame), or null while nothing is loaded.
    std::shared_ptr<PublishedPorts> compositionPatch() const;
    // Why the last load failed; empty after a good load.
    std::string loadError() const;

    foundation::Result<void> setup(const foundation::Dictionary& settings, SetupContext& context) override;
    bool execute(ExecutionContext& context, double time, const foundation::Value& arguments) override;
    void disableExecution(ExecutionContext& context) override;
    void stopExecution(ExecutionContext& context) override;
    Graph* subgraph() const override { return mGraph.get(); }

private:
    void unload(ExecutionContext& context);
    void load(const std::string& path, ExecutionContext& context);

    InputPort* mPath = nullptr;
    std::vector<InputPort*> mForwardInputs;
    std::vector<OutputPort*> mForwardOutputs;
    std::string mFolder;  // of the enclosing composition, for relative paths

    // Render thread only.
    std::unique_ptr<Graph> mGraph;
    bool mFreshLoad = false;

    mutable std::mutex mMutex;
    std::shared_ptr<PublishedPorts> mPorts;  // guarded by mMutex
    std::string mLoadError;                  // guarded by mMutex
};

}  // namespace graph
