// The frame-sharing source patch ("Sluice Client"): shows the newest frame
// of the frame-sharing server that its server name and application name
// choose, bound through AgentSluiceNameboundClient while servers come and
// go. Each new frame is copied, through SluiceQCFBO, into a texture of the
// patch's own, which becomes the output image; the image's last holder
// deletes it. Without a bound client the output becomes the null image,
// once; a client without a new frame leaves the output as it is.
//
// The frame's size and rows come from another process: they are checked
// against the context's texture limits and the shared surface's real length
// before anything is copied (sluiceFrameFits).
//
// Thread rules: render thread (a patch of the root composition).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/AgentSluiceNameboundClient.h"
#include "engine/SluiceQCFBO.h"
#include "foundation/Result.h"
#include "graph/Image.h"
#include "graph/Patch.h"

// The geometry of a received frame as its surface describes it.
struct SluiceFrameGeometry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bytesPerRow = 0;
    std::uint32_t pixelFormat = 0;
};

// Whether a frame of that geometry, in a surface whose pixels are
// surfaceLength bytes, can be copied into a texture whose sides may be up to
// maxTextureSide: a size other than zero within the limit, BGRA pixels, rows
// that hold the width, and rows x height within the surface's length.
bool sluiceFrameFits(const SluiceFrameGeometry& frame, std::size_t surfaceLength, std::int64_t maxTextureSide);

class SluiceClientQCPlugIn final : public graph::Patch {
public:
    static constexpr char kClassName[] = "SluiceClientQCPlugIn";
    static constexpr char kName[] = "Sluice Client";
    static constexpr char kDescription[] = "SluiceClientQCPlugIn description";
    static constexpr char kInputServerName[] = "inputServerName";
    static constexpr char kInputServerApp[] = "inputServerApp";
    static constexpr char kOutputImage[] = "outputImage";

    struct Options {
        // Those of the name-bound client (the process's own when empty).
        AgentSluiceNameboundClient::Links links;
        // The framebuffer test's texture size.
        int fboTestWidth = SluiceQCFBO::kTestWidth;
        int fboTestHeight = SluiceQCFBO::kTestHeight;
        // A texture side limit below the context's own (0: the context's).
        std::int64_t maxTextureSide = 0;
    };

    // Registers the class with the graph engine; a second call does nothing.
    static foundation::Result<void> registerPatchClass();

    SluiceClientQCPlugIn();
    explicit SluiceClientQCPlugIn(Options options);
    ~SluiceClientQCPlugIn() override;

    // Makes the name-bound client and the framebuffer; without a
    // framebuffer logs "Cannot create FBO" and refuses.
    bool startExecution(graph::ExecutionContext& context) override;
    // Always true.
    bool execute(graph::ExecutionContext& context, double time, const foundation::Value& arguments) override;
    void stopExecution(graph::ExecutionContext& context) override;

    // The name-bound client while executing (tests).
    const std::shared_ptr<AgentSluiceNameboundClient>& nameboundClient() const { return slClient; }
    bool clearedOutput() const { return mClearedOutput; }
    // How many times the output was set (tests: a cleared output is set once).
    std::uint64_t outputSets() const { return mOutputSets; }
    // Frames refused for their geometry (tests).
    std::uint64_t refusedFrames() const { return mRefusedFrames; }

private:
    // The frame as a texture of the patch's own; null image when it cannot be copied.
    graph::Image copyFrame(graph::ExecutionContext& context, sharing::Client& client);

    const Options mOptions;
    std::shared_ptr<AgentSluiceNameboundClient> slClient;
    std::unique_ptr<SluiceQCFBO> clientFBO;
    bool mClearedOutput = true;
    std::uint64_t mOutputSets = 0;
    std::uint64_t mRefusedFrames = 0;
};
