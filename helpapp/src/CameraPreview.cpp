// The help app's live preview through the device layer.
#include "help/CameraPreview.h"

#include <mutex>
#include <optional>
#include <utility>

#include "Picture.h"
#include "StreamQueue.h"
#include "dal/Host.h"
#include "foundation/SystemLog.h"
#include "media/SampleBuffer.h"

namespace help {
namespace {

// Where the plug-in's thread leaves the newest picture for the main thread.
// Once closed it takes nothing more.
// Thread rules: any thread.
class FrameSlot {
public:
    // Answers whether the slot was empty, so that the caller posts one hand-off.
    bool put(PreviewFrame&& frame) {
        std::lock_guard lock(mMutex);
        if (mClosed) return false;
        const bool wasEmpty = !mFrame.has_value();
        // A picture that was not taken yet is overwritten, so the main thread gets the newest one.
        // The answer is then false, because the hand-off posted for the older picture will take
        // this one instead.
        mFrame = std::move(frame);
        return wasEmpty;
    }
    std::optional<PreviewFrame> take() {
        std::lock_guard lock(mMutex);
        // Moving out of the optional would leave it engaged. The exchange empties it, so the next
        // put() finds the slot empty and asks for a new hand-off.
        return std::exchange(mFrame, std::nullopt);
    }
    void close() {
        std::lock_guard lock(mMutex);
        mClosed = true;
        // Dropping the waiting picture makes a hand-off that is already posted find nothing to
        // show.
        mFrame.reset();
    }
    bool closed() const {
        std::lock_guard lock(mMutex);
        return mClosed;
    }

private:
    mutable std::mutex mMutex;
    std::optional<PreviewFrame> mFrame;  // guarded by mMutex
    bool mClosed = false;                // guarded by mMutex
};

std::optional<PreviewFrame> pictureOf(const media::SampleBuffer& sample) {
    const media::PixelBuffer* buffer = sample.imageBuffer().get();
    if (!buffer) return std::nullopt;
    const hosttool::PictureView view = hosttool::PictureView::of(*buffer);
    auto rgb = hosttool::rgbPixels(view);
    if (!rgb) return std::nullopt;
    return PreviewFrame{view.width, view.height, std::move(*rgb)};
}

}  // namespace

struct CameraPreview::Impl {
    Impl(foundation::RunLoop& loop, std::string identifier)
        : mainLoop(loop), host(loop, dal::HostOptions{std::move(identifier)}) {}

    foundation::RunLoop& mainLoop;
    dal::Host host;
    // Shared with the queue callback and the posted hand-offs, because a hand-off can still wait
    // in the loop after stop() has destroyed this Impl.
    std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
    DalObjectID device = kDalObjectUnknown;
    DalObjectID stream = kDalObjectUnknown;
    // Set once startStream() has succeeded; stop() relies on it to decide whether there is a
    // stream to end.
    bool streaming = false;
};

CameraPreview::CameraPreview(foundation::RunLoop& mainLoop, std::string bundleIdentifier)
    : mImpl(std::make_unique<Impl>(mainLoop, std::move(bundleIdentifier))) {}

CameraPreview::~CameraPreview() { stop(); }

foundation::Result<void> CameraPreview::start(const std::string& plugInFolder, const std::string& uid,
                                              WillDisplay willDisplay, FrameReady frameReady) {
    // One object serves one run: stop() destroys mImpl, so a later start() is refused by the
    // second check. A start that fails further down leaves mImpl in place and may be tried again.
    if (mRunning) return foundation::Error{"the preview runs already"};
    if (!mImpl) return foundation::Error{"the preview was stopped for good"};
    dal::Host& host = mImpl->host;
    const dal::LoadReport report = host.loadFolder(plugInFolder);
    // Load errors are logged and the search goes on, since the wanted camera may come from another
    // plug-in.
    for (const std::string& error : report.errors) foundation::systemLog("preview: " + error);

    std::optional<dal::DeviceInfo> chosen;
    for (DalObjectID id : host.devices()) {
        auto info = host.describeDevice(id);
        if (info && info->uid == uid) {
            chosen = *info;
            break;
        }
    }
    if (!chosen) return foundation::Error{"no camera with the unique id \"" + uid + "\" in " + plugInFolder};
    if (chosen->inputStreams.empty()) return foundation::Error{"camera \"" + chosen->name + "\" has no input stream"};
    mImpl->device = chosen->id;
    mImpl->stream = chosen->inputStreams.front().id;

    // The lambdas copy the shared pointer and do not hold this. The loop is held by reference and
    // must outlive them.
    std::shared_ptr<FrameSlot> slot = mImpl->slot;
    foundation::RunLoop& loop = mImpl->mainLoop;
    auto handOff = [slot, frameReady] {
        if (auto frame = slot->take(); frame && frameReady) frameReady(*frame);
    };
    auto queue = host.copyBufferQueue(mImpl->stream, [slot, willDisplay, handOff, &loop](const dal::StreamEvent& event) {
        hosttool::SampleBufferQueue* samples = hosttool::sampleBufferQueue(event.queue);
        if (!samples) return;
        std::optional<PreviewFrame> newest;
        // Empties the queue at each event and keeps the last picture that could be converted. With
        // samples A, B and C, where C has no pixel buffer, B is handed over.
        while (auto sample = samples->dequeue()) {
            if (!*sample) continue;
            if (slot->closed()) continue;  // released here, unshown
            if (willDisplay) willDisplay();
            if (auto picture = pictureOf(**sample)) newest = std::move(picture);
        }
        if (newest && slot->put(std::move(*newest))) loop.post(handOff);
    });
    if (!queue) return queue.error();
    if (auto started = host.startStream(mImpl->device, mImpl->stream); !started) return started.error();
    mImpl->streaming = true;
    mRunning = true;
    return {};
}

void CameraPreview::stop() {
    if (!mImpl) return;
    // Closed before the stream stops, so that samples arriving during the shutdown are drained
    // without being shown.
    mImpl->slot->close();
    if (mImpl->streaming) {
        if (auto stopped = mImpl->host.stopStream(mImpl->device, mImpl->stream); !stopped)
            foundation::systemLog("preview: " + stopped.message());
        mImpl->streaming = false;
    }
    std::vector<DalObjectID> plugIns = mImpl->host.plugIns();
    // Goes backwards through the list the host gave. A failed unload is logged and the remaining
    // plug-ins are still unloaded before the host itself goes.
    for (auto it = plugIns.rbegin(); it != plugIns.rend(); ++it)
        if (auto unloaded = mImpl->host.unload(*it); !unloaded) foundation::systemLog("preview: " + unloaded.message());
    mImpl.reset();
    mRunning = false;
}

}  // namespace help
