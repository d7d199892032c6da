// The image intercept: a patch of the root composition that copies its input
// picture, at most once a second, into a process-wide exchange whenever the
// render object has asked for the patch's name ("zoom": the navigator's
// thumbnail; "pre" / "preFlipped": the effect picker's input picture, as
// rendered and mirrored). The render object's intercept pass (AppViewIntercept)
// sets the requests and collects the pictures.
//
// Threads. The patch: render thread, inside a composition render (the
// render object's or the effect picker's, both under mGlobalGLLock). The
// exchange: any thread; it has a lock of its own, taken last of all (after
// qLock), so that a graph rendered outside the agent's locks (a test, a
// second renderer) cannot race the pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Clock.h"
#include "foundation/Result.h"
#include "graph/Image.h"
#include "graph/Patch.h"

// A captured picture: 8-bit BGRA, alpha premultiplied, top row first.
using InterceptPicture = std::shared_ptr<const graph::Bitmap>;

// The two process-wide dictionaries of the intercept: request flags by
// intercept name (written by the pass, read by the patches) and captured
// pictures by name (written by the patches, read and emptied by the pass).
// Thread rules: any thread.
class InterceptExchange {
public:
    // The agent's, living for the whole process.
    static InterceptExchange& shared();

    // gDoGlobalIntercept.
    void setRequested(const std::string& name, bool requested);
    bool isRequested(const std::string& name) const;

    // gGlobalIntercept. store replaces an earlier picture of the name.
    void store(const std::string& name, InterceptPicture picture);
    // The picture under name (null when there is none); it stays stored.
    InterceptPicture picture(const std::string& name) const;
    void remove(const std::string& name);

private:
    mutable std::mutex mMutex;
    std::map<std::string, bool, std::less<>> mDoGlobalIntercept;  // guarded by mMutex
    std::map<std::string, InterceptPicture, std::less<>> mGlobalIntercept;  // guarded by mMutex
};

// The byte count of rows x bytesPerRow, or nullopt when it does not fit a
// size_t (a picture of that size cannot be copied).
std::optional<std::size_t> interceptByteCount(std::size_t bytesPerRow, std::size_t rows);

enum class InterceptMirror { No, Yes };

// A copy of bitmap's pixels, mirrored left to right when asked. Nullopt for
// an empty bitmap, one whose size overflows, or one whose bytes are fewer
// than its rows need.
std::optional<graph::Bitmap> copyInterceptBitmap(const graph::Bitmap& bitmap, InterceptMirror mirror);

class InterceptImageQCPlugin final : public graph::Patch {
public:
    static constexpr char kClassName[] = "InterceptImageQCPlugin";
    static constexpr char kDescription[] = "InterceptImageQCPlugin description";
    // The name whose picture is mirrored as it is copied: the root
    // composition gives the same picture to "pre" and "preFlipped", so the
    // mirror pass runs only for the picture taken, not for every frame.
    static constexpr char kMirroredName[] = "preFlipped";

    // Registers the class (the agent's exchange and the system clock) with
    // the graph engine; a second call does nothing.
    static foundation::Result<void> registerPatchClass();

    // clock: the wall clock of the one-second wait. Both borrowed; they
    // outlive the patch.
    InterceptImageQCPlugin(InterceptExchange& exchange, foundation::Clock& clock);

    bool startExecution(graph::ExecutionContext& context) override;
    bool execute(graph::ExecutionContext& context, double time, const foundation::Value& arguments) override;

    // Seconds on the clock of the last evaluation that had a picture; -1.0
    // after startExecution.
    double lastEvaluation() const { return _time; }

private:
    double seconds() const;

    InterceptExchange& mExchange;
    foundation::Clock& mClock;
    double _time = -1.0;
};
