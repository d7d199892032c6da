// The media patch: a movie or a still picture from a file, shown by the
// media-sharing effect in place of the camera picture. It opens the file
// named by its inputs, tells a movie (played, looping) from a still picture
// (shown as one picture at the still size of the current aspect), makes a
// thumbnail for the settings window once per opened file, and serves the
// window's transport controls (MediaTransport) with position reports four
// times a second.
//
// Ownership. The graph owns the patch; the patch owns its shared state (the
// movie, the pictures, the flags, the timers), which it hands out only as
// weak references: to the settings window in "LVPluginPush", and to its own
// timers, its main-thread calls and its decoder thread, so that none of them
// keeps a replaced effect's movie alive or touches it once it is gone.
//
// Threads. execute and the other graph hooks: render thread. Opening a file
// and decoding its thumbnail: the patch's decoder thread, never the render
// thread (which renders under the GL locks): execute asks for the open and
// shows no picture until it is done. Timers, the thumbnail and position
// notifications and the transport: main thread. The patch lock (one per
// patch, inside the shared state) guards the movie, the pictures, the flags
// and the timers; nothing is posted while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/MediaTransport.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "graph/Image.h"
#include "graph/Patch.h"
#include "media/MoviePlayer.h"

// Opens the local file at path as a movie or a still picture. Called on a
// patch's decoder thread.
using MoviePlayerFactory =
    std::function<foundation::Result<std::unique_ptr<media::MoviePlayer>>(const std::string& path)>;

class LVQuickTimePluginPlugIn final : public graph::Patch {
public:
    // The name in the controller's list of patch classes.
    static constexpr char kClassName[] = "LVQuickTimePluginPlugIn";
    // The name compositions use, and the class's description.
    static constexpr char kName[] = "LVQuickTimePlugin";
    static constexpr char kDescription[] = "LVQuickTimePlugin description";
    // A duration below this many units of the movie's time scale makes the
    // file a still picture.
    static constexpr std::int64_t kStillDurationLimit = 50;

    // Registers the class under kName with the graph engine, every patch
    // opening its files through openMovie; a second call does nothing.
    static foundation::Result<void> registerPatchClass(MoviePlayerFactory openMovie);

    explicit LVQuickTimePluginPlugIn(MoviePlayerFactory openMovie);
    // Posts "LVPluginDestroy", stops the movie and ends the decoder thread
    // (waiting for an open under way). Render thread.
    ~LVQuickTimePluginPlugIn() override;

    bool startExecution(graph::ExecutionContext& context) override;
    void enableExecution(graph::ExecutionContext& context) override;
    // Always true: a file that cannot be shown gives no picture.
    bool execute(graph::ExecutionContext& context, double time, const foundation::Value& arguments) override;
    void disableExecution(graph::ExecutionContext& context) override;
    void stopExecution(graph::ExecutionContext& context) override;

    // The transport that "LVPluginPush" hands out. Any thread.
    std::weak_ptr<MediaTransport> transport() const;
    // The identity number in "LVPluginPush" and "LVPluginDestroy". Any thread.
    std::int64_t identity() const;
    // The size a still picture is fitted into: 640 x 480, or 1280 x 720 under
    // the aspect code 17. Any thread.
    int widthToUse() const;
    int heightToUse() const;

    // Waits until the decoder thread has done everything asked of it so far
    // (tests). Not from the decoder thread.
    void waitForDecoder();

    class State;

private:
    // The size check: adopts gCurrentAspect when it differs from the aspect
    // this patch last adopted; true when it did. Render thread.
    bool checkWidthAndHeight();
    // The movie's current frame as an image, made again only for a new frame.
    graph::Image frameImage(graph::ExecutionContext& context, const media::MovieFrame& frame);
    // The frame in a rectangle texture of the pool that nothing else holds,
    // else a new one; null when GL refuses. The context current.
    graph::Image uploadFrame(graph::ExecutionContext& context, const media::PixelBuffer& frame);

    std::shared_ptr<State> mState;
    // The decoder thread; ended before the state is released, so that no
    // open finishes for a patch that is gone.
    std::unique_ptr<foundation::LoopThread> mDecoder;

    // Render thread only.
    int mOurAspect = 0;
    media::MovieFrame mLastFrame;
    graph::Image mLastFrameImage;
    // Texture images; one is written again only while nothing else holds it,
    // so a frame still held downstream never changes under its holder.
    std::vector<graph::Image> mTextures;
};
