// The media patch: its ports, its execution on the render thread and the
// opening of files on its decoder thread. The shared state and the
// transport live in LVQuickTimePluginPlugInState.cpp.
#include "engine/LVQuickTimePluginPlugIn.h"

#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include "BgraTexturePool.h"
#include "LVQuickTimePluginPlugInState.h"
#include "engine/RenderSize.h"
#include "foundation/NotificationCenter.h"
#include "gl/GL.h"
#include "gl/Objects.h"
#include "graph/PatchRegistry.h"
#include "shared/KestromLogger.h"

using foundation::Value;

namespace {

constexpr char kMoviePathKey[] = "inputMoviePath";
constexpr char kMoviePathRefKey[] = "inputMoviePathRef";
constexpr char kMuteKey[] = "inputMute";
constexpr char kOutputImageKey[] = "outputImage";

graph::PortInfo port(std::string key, graph::PortType type, std::string name = {}) {
    graph::PortInfo info;
    info.key = std::move(key);
    info.type = type;
    info.name = std::move(name);
    return info;
}

std::string textOf(const graph::PortValue& value) {
    const std::string* text = value.value().getString();
    return text ? *text : std::string();
}

bool fileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

foundation::Result<void> LVQuickTimePluginPlugIn::registerPatchClass(MoviePlayerFactory openMovie) {
    if (graph::PatchRegistry::hasClass(kName)) return {};
    return graph::PatchRegistry::registerClass(kName, [openMovie = std::move(openMovie)] {
        return std::make_unique<LVQuickTimePluginPlugIn>(openMovie);
    });
}

LVQuickTimePluginPlugIn::LVQuickTimePluginPlugIn(MoviePlayerFactory openMovie)
    : graph::Patch(graph::ExecutionMode::Processor, graph::TimeMode::TimeBase),
      mState(std::make_shared<State>(std::move(openMovie))),
      mDecoder(std::make_unique<foundation::LoopThread>("LVMediaDecoder")) {
    mState->setDecoder(&mDecoder->loop());
    using graph::PortType;
    for (graph::PortInfo info : {port(kMoviePathKey, PortType::String, "Movie Path"),
                                 port(kMoviePathRefKey, PortType::String, "Movie Path Ref"),
                                 port(kMuteKey, PortType::Boolean, "Mute"),
                                 port("inputNoPIP", PortType::Boolean),
                                 port("inputRate", PortType::Number),
                                 port("inputTargetWidth", PortType::Index),
                                 port("inputTargetHeight", PortType::Index)})
        (void)addInputPort(std::move(info));
    (void)addOutputPort(port(kOutputImageKey, PortType::Image, "Image"));
}

LVQuickTimePluginPlugIn::~LVQuickTimePluginPlugIn() {
    // The decoder first: an open under way ends here, and none is adopted
    // afterwards.
    mState->setDecoder(nullptr);
    mDecoder.reset();
    foundation::Dictionary info;
    info["plugin"] = Value(identity());
    foundation::NotificationCenter::defaultCenter().post(kLVPluginDestroyNotification, Value(std::move(info)));
    mState->stopObserving();
    mState->stopPlayingMovie();
    // Whatever still holds the state (a timer firing on the main thread at
    // this moment) finds no movie and lets it go.
}

std::weak_ptr<MediaTransport> LVQuickTimePluginPlugIn::transport() const { return mState; }

std::int64_t LVQuickTimePluginPlugIn::identity() const {
    return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(mState.get()));
}

int LVQuickTimePluginPlugIn::widthToUse() const { return mState->stillSize().first; }
int LVQuickTimePluginPlugIn::heightToUse() const { return mState->stillSize().second; }

void LVQuickTimePluginPlugIn::waitForDecoder() {
    if (mDecoder) mDecoder->loop().postAndWait([] {});
}

bool LVQuickTimePluginPlugIn::startExecution(graph::ExecutionContext&) { return true; }

void LVQuickTimePluginPlugIn::enableExecution(graph::ExecutionContext&) {}

void LVQuickTimePluginPlugIn::disableExecution(graph::ExecutionContext&) { mState->stopPlayingMovie(); }

void LVQuickTimePluginPlugIn::stopExecution(graph::ExecutionContext&) { mState->stopPlayingMovie(); }

bool LVQuickTimePluginPlugIn::checkWidthAndHeight() {
    // Each patch adopts the aspect itself: a patch made while the agent
    // already renders 16:9 starts at 0 and so takes the wide still size at
    // once, rather than keeping 4:3 until the next change.
    const int current = gCurrentAspect.load();
    if (current == mOurAspect) return false;
    mOurAspect = current;
    const int width = current == 17 ? 1280 : 640;
    const int height = current == 17 ? 720 : 480;
    mState->setStillSize(width, height);
    KestromLog("LVQuickTimePluginPlugIn context width/height change to %d x %d", width, height);
    return true;
}

graph::Image LVQuickTimePluginPlugIn::frameImage(graph::ExecutionContext& context, const media::MovieFrame& frame) {
    if (frame == mLastFrame) return mLastFrameImage;
    mLastFrame = frame;
    mLastFrameImage = {};  // so that its texture counts as free again
    if (!frame) return {};
    if (context.glContext()) mLastFrameImage = uploadFrame(context, *frame);
    // Without GL (a graph run of the logic alone), or when GL refused: the
    // pixels themselves, uploaded wherever the picture is used.
    if (mLastFrameImage.isNull())
        mLastFrameImage = graph::Image::fromPixels(int(frame->width()), int(frame->height()), frame->bytesPerRow(),
                                                   std::span(frame->baseAddress(), frame->dataSize()));
    return mLastFrameImage;
}

graph::Image LVQuickTimePluginPlugIn::uploadFrame(graph::ExecutionContext& context, const media::PixelBuffer& frame) {
    const int width = int(frame.width()), height = int(frame.height());
    if (width <= 0 || height <= 0 || frame.bytesPerRow() % 4 != 0) return {};
    GLenum error = GL_NO_ERROR;
    graph::Image image = engine_detail::uploadBgra(context, frame.baseAddress(), width, height, frame.bytesPerRow(),
                                                   mTextures, &error);
    if (image.isNull())
        KestromErrorLog("cannot upload the movie frame (%d x %d): GL error 0x%x", width, height, unsigned(error));
    return image;
}

bool LVQuickTimePluginPlugIn::execute(graph::ExecutionContext& context, double, const Value&) {
    const bool sizeChanged = checkWidthAndHeight();
    const bool inputChanged =
        didValueForInputKeyChange(kMoviePathKey) || didValueForInputKeyChange(kMoviePathRefKey) || sizeChanged;
    const bool mute = valueForInputKey(kMuteKey).value().toBool();
    State::Frame frame = mState->executeFrame(inputChanged, textOf(valueForInputKey(kMoviePathKey)), mute,
                                              didValueForInputKeyChange(kMuteKey), fileExists);
    graph::Image picture = frame.still;
    if (frame.showsMovieFrame) picture = frameImage(context, frame.movieFrame);
    else frameImage(context, nullptr);
    setValueForOutputKey(graph::PortValue(picture), kOutputImageKey);
    return true;
}
