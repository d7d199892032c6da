// The camera patch in each composition frame: the start and stop decisions,
// the hardware step, and the output picture (the camera's newest frame as a
// BGRA texture, the last picture held, none, or the no-camera picture).
#include <algorithm>
#include <cstring>

#include "capture/CaptureTypes.h"
#include "capture/Convert.h"
#include "BgraTexturePool.h"
#include "engine/AppController.h"
#include "engine/SGPatchPlugIn.h"
#include "foundation/Format.h"
#include "foundation/SystemLog.h"
#include "gl/GL.h"
#include "gl/Objects.h"
#include "graph/ImageFile.h"
#include "graph/PatchRegistry.h"
#include "shared/KestromLogger.h"

using foundation::Value;

namespace {

constexpr int kNoCameraWidth = 640;
constexpr int kNoCameraHeight = 480;
constexpr std::size_t kNoCameraBytesPerRow = 2560;
// The second partner edition's plain grey.
constexpr std::uint8_t kPartnerGrey = 0x70;

graph::PortInfo port(std::string key, graph::PortType type, std::string name = {},
                     std::optional<double> minimum = {}, std::optional<double> maximum = {}) {
    graph::PortInfo info;
    info.key = std::move(key);
    info.type = type;
    info.name = std::move(name);
    info.minimum = minimum;
    info.maximum = maximum;
    return info;
}

// src (premultiplied BGRA) stretched over dst, over black; bilinear, which
// is as much care as a stand-in picture needs.
void stretchOnto(const graph::Bitmap& src, graph::Bitmap& dst) {
    const double sx = double(src.width) / dst.width;
    const double sy = double(src.height) / dst.height;
    for (int y = 0; y < dst.height; ++y) {
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
        const int y0 = int(fy);
        const int y1 = std::min(y0 + 1, src.height - 1);
        const double wy = fy - y0;
        const std::uint8_t* r0 = src.bytes.data() + std::size_t(y0) * src.bytesPerRow;
        const std::uint8_t* r1 = src.bytes.data() + std::size_t(y1) * src.bytesPerRow;
        std::uint8_t* out = dst.bytes.data() + std::size_t(y) * dst.bytesPerRow;
        for (int x = 0; x < dst.width; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(src.width - 1));
            const int x0 = int(fx);
            const int x1 = std::min(x0 + 1, src.width - 1);
            const double wx = fx - x0;
            for (int c = 0; c < 3; ++c) {
                const double top = r0[x0 * 4 + c] * (1 - wx) + r0[x1 * 4 + c] * wx;
                const double bottom = r1[x0 * 4 + c] * (1 - wx) + r1[x1 * 4 + c] * wx;
                out[x * 4 + c] = std::uint8_t(top * (1 - wy) + bottom * wy + 0.5);
            }
            out[x * 4 + 3] = 255;
        }
    }
}

void fill(graph::Bitmap& bitmap, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (std::size_t i = 0; i + 3 < bitmap.bytes.size(); i += 4) {
        bitmap.bytes[i] = b;
        bitmap.bytes[i + 1] = g;
        bitmap.bytes[i + 2] = r;
        bitmap.bytes[i + 3] = 255;
    }
}

}  // namespace


namespace {

// BGRA rows (width * 4 bytes each) as a pooled texture image; null, with
// the failure in the system log, when GL refuses.
graph::Image uploadBgra(graph::ExecutionContext& context, const std::uint8_t* bytes, int width, int height,
                        std::vector<graph::Image>& images) {
    GLenum error = GL_NO_ERROR;
    graph::Image image =
        engine_detail::uploadBgra(context, bytes, width, height, std::size_t(width) * 4, images, &error);
    if (image.isNull())
        foundation::systemLog(foundation::format("CVOpenGLTextureCacheCreateTextureFromImage: %d", int(error)));
    return image;
}

}  // namespace

// Render thread only.
struct SGPatchPlugIn::Conversion {
    std::optional<std::string> lastDescription;
    capture::Converter converter;
    // mCurrentBuffer2: the newest frame as BGRA, made again only when the
    // frame's description or size changes.
    std::vector<std::uint8_t> bgra;
    // The frame the last picture was made from (not kept alive: a held
    // frame would keep a driver buffer out of the camera's queue).
    std::weak_ptr<const capture::PixelBuffer> lastFrame;
    graph::Image lastPicture;
    // Texture images; one is written again only while nothing else holds it,
    // so a picture still held downstream (an intercept, a port) never has
    // its texture changed or freed under it.
    std::vector<graph::Image> pool;
};

foundation::Result<void> SGPatchPlugIn::registerPatchClass() {
    if (graph::PatchRegistry::hasClass(kClassName)) return {};
    return graph::PatchRegistry::registerClass(kClassName, [] { return std::make_unique<SGPatchPlugIn>(); });
}

void SGPatchPlugIn::addPorts() {
    using graph::PortType;
    const std::vector<graph::PortInfo> inputs = {
        port("inputBrightness", PortType::Number, "Exposure", 0.0, 1.0),
        port("inputFocus", PortType::Number, "Focus", 0.0, 1.0),
        port("inputFocusLock", PortType::Boolean),
        port("inputExposureLock", PortType::Boolean),
        port("inputWhiteBalance", PortType::Number, "White Balance", 0.0, 1.0),
        port("inputWhiteBalanceLock", PortType::Boolean),
        port("inputEnabled", PortType::Boolean),
        port("inputOtherSource", PortType::Boolean),
        port("inputCameraPaused", PortType::Boolean),
        port("inputDevice", PortType::String),
        port("inputTargetWidth", PortType::Index),
        port("inputTargetHeight", PortType::Index),
    };
    const std::vector<graph::PortInfo> outputs = {
        port("outputImage", PortType::Image, "Output Image"),
        port("outputDigitizer", PortType::Index, "outputDigitizer"),
        port("outputTDevice", PortType::Index),
        port("outputDeviceSupportsFocus", PortType::Boolean),
        port("outputDeviceSupportsExposureLock", PortType::Boolean),
        port("outputDeviceSupportsExposure", PortType::Boolean),
        port("outputDeviceSupportsWhiteBalanceLock", PortType::Boolean),
        port("outputDeviceSupportsWhiteBalance", PortType::Boolean),
        port("outputFocusLocked", PortType::Boolean),
        port("outputExposureLocked", PortType::Boolean),
        port("outputBrightness", PortType::Number),
        port("outputFocus", PortType::Number),
        port("outputWhiteBalanceLocked", PortType::Boolean),
        port("outputWhiteBalance", PortType::Number),
        port("outputVideoWidth", PortType::Number),
        port("outputVideoHeight", PortType::Number),
    };
    // Fixed keys and types of our own: adding them cannot fail.
    for (const auto& info : inputs) (void)addInputPort(info);
    for (const auto& info : outputs) (void)addOutputPort(info);
}

foundation::Result<void> SGPatchPlugIn::setup(const foundation::Dictionary&, graph::SetupContext& context) {
    mResourceFolder = context.compositionFolder();
    return {};
}

graph::Image SGPatchPlugIn::outputImage() const {
    std::lock_guard lock(mImageLock);
    return mOutputImage;
}

void SGPatchPlugIn::setOutputImage(graph::Image image) {
    std::lock_guard lock(mImageLock);
    mOutputImage = std::move(image);
}

bool SGPatchPlugIn::execute(graph::ExecutionContext& context, double, const Value&) {
    Inputs in;
    std::set<std::string> changed;
    for (const auto& p : inputPorts()) {
        if (p->changed()) changed.insert(p->key());
    }
    auto number = [&](std::string_view key) { return inputPort(key)->numberValue(); };
    auto flag = [&](std::string_view key) { return inputPort(key)->boolValue(); };
    auto size = [&](std::string_view key) {
        return std::uint32_t(std::clamp<std::int64_t>(inputPort(key)->indexValue(), 0, UINT32_MAX));
    };
    in.inputBrightness = number("inputBrightness");
    in.inputFocus = number("inputFocus");
    in.inputFocusLock = flag("inputFocusLock");
    in.inputExposureLock = flag("inputExposureLock");
    in.inputWhiteBalance = number("inputWhiteBalance");
    in.inputWhiteBalanceLock = flag("inputWhiteBalanceLock");
    in.inputEnabled = flag("inputEnabled");
    in.inputOtherSource = flag("inputOtherSource");
    in.inputCameraPaused = flag("inputCameraPaused");
    in.inputDevice = inputPort("inputDevice")->stringValue();
    in.inputTargetWidth = size("inputTargetWidth");
    in.inputTargetHeight = size("inputTargetHeight");
    setInputs(in, std::move(changed));

    executeFrame(context);

    const Outputs out = outputs();
    setValueForOutputKey(outputImage(), "outputImage");
    setValueForOutputKey(Value(std::int64_t(out.outputDigitizer)), "outputDigitizer");
    setValueForOutputKey(Value(std::int64_t(out.outputTDevice)), "outputTDevice");
    setValueForOutputKey(Value(out.outputDeviceSupportsFocus), "outputDeviceSupportsFocus");
    setValueForOutputKey(Value(out.outputDeviceSupportsExposureLock), "outputDeviceSupportsExposureLock");
    setValueForOutputKey(Value(out.outputDeviceSupportsExposure), "outputDeviceSupportsExposure");
    setValueForOutputKey(Value(out.outputDeviceSupportsWhiteBalanceLock), "outputDeviceSupportsWhiteBalanceLock");
    setValueForOutputKey(Value(out.outputDeviceSupportsWhiteBalance), "outputDeviceSupportsWhiteBalance");
    setValueForOutputKey(Value(out.outputFocusLocked), "outputFocusLocked");
    setValueForOutputKey(Value(out.outputExposureLocked), "outputExposureLocked");
    setValueForOutputKey(Value(out.outputBrightness), "outputBrightness");
    setValueForOutputKey(Value(out.outputFocus), "outputFocus");
    setValueForOutputKey(Value(out.outputWhiteBalanceLocked), "outputWhiteBalanceLocked");
    setValueForOutputKey(Value(out.outputWhiteBalance), "outputWhiteBalance");
    setValueForOutputKey(Value(out.outputVideoWidth), "outputVideoWidth");
    setValueForOutputKey(Value(out.outputVideoHeight), "outputVideoHeight");
    return true;
}

void SGPatchPlugIn::executeFrame(graph::ExecutionContext& context) {
    if (mFirstExec.load()) {
        {
            std::lock_guard lock(mPortLock);
            mOutputs.outputWhiteBalanceLocked = false;
            mOutputs.outputFocusLocked = false;
            mOutputs.outputExposureLocked = false;
            mOutputs.outputBrightness = -1.0;
            mOutputs.outputWhiteBalance = -1.0;
            mOutputs.outputFocus = -1.0;
            mOutputs.outputDeviceSupportsWhiteBalanceLock = false;
            mOutputs.outputDeviceSupportsWhiteBalance = false;
            mOutputs.outputDeviceSupportsFocus = false;
            mOutputs.outputDeviceSupportsExposureLock = false;
            mOutputs.outputDeviceSupportsExposure = false;
        }
        mFirstExec.store(false);
    }
    const foundation::TimePoint now = mMainLoop.clock().now();
    const Inputs in = inputs();

    if (checkWidthAndHeight() && in.inputEnabled && hasCaptureSession()) onMain([this] { restartGrabbing(); });
    hardwareStep(now);

    const bool enabledChanged = didValueForInputKeyChange("inputEnabled");
    const bool otherChanged = didValueForInputKeyChange("inputOtherSource");
    const bool deviceChanged = didValueForInputKeyChange("inputDevice");
    const bool pausedChanged = didValueForInputKeyChange("inputCameraPaused");
    auto noCameraChosen = [this] {
        const std::optional<std::string> id = deviceUniqueID();
        return !id || id->empty();
    };

    if (otherChanged) KestromLog("otherSourceChanged to %d", int(in.inputOtherSource));
    if (deviceChanged) {
        KestromLog("inputDevice: %@", in.inputDevice);
        setDeviceUniqueID(in.inputDevice);
        if (!enabledChanged && in.inputEnabled && !in.inputCameraPaused) {
            if (!noCameraChosen()) {
                onMain([this] { restartGrabbing(); });
            } else {
                stopGrabbing();
            }
        }
        freeBuffers();
        pictureWithoutSession(context);
        return;
    }

    auto noCameras = [] {
        const DeviceListRef list = globalQTCaptureDeviceList(false);
        return !list || list->empty();
    };
    // With no camera at all, every frame counts as a change of "enabled"
    // until a start has left its idle session.
    const bool enabled = enabledChanged || (noCameraChosen() && !hasCaptureSession() && noCameras());
    if (!enabled && !pausedChanged && !otherChanged) {
        if (hasCaptureSession() || waiting() || waitingNoBlack() || noCameraChosen() || in.inputOtherSource) {
            pictureWithSessionCheck(context);
            return;
        }
        // No session, nothing pending, a camera chosen: a new attempt after a
        // failed start, once the retry has cleared mWaiting.
    }
    if (enabled) {
        KestromLog("SGPatch: inputEnabled changed to %d", int(in.inputEnabled));
        if (!in.inputEnabled) {
            // The camera keeps running: "StopCamera" stops it with the hold.
            pictureWithoutSession(context);
            return;
        }
    }
    if (pausedChanged) KestromLog("SGPatch: pausechanged changed to %d", int(in.inputCameraPaused));
    if (in.inputEnabled && !in.inputCameraPaused && !in.inputOtherSource) {
        onMain([this] { startGrabbing(); });
        pictureWithSessionCheck(context);
        return;
    }
    if (enabled || pausedChanged || in.inputOtherSource) {
        stopGrabbing();
        pictureWithoutSession(context);
        return;
    }
    pictureWithSessionCheck(context);
}

void SGPatchPlugIn::pictureWithSessionCheck(graph::ExecutionContext& context) {
    // The idle session of a start that found no camera delivers nothing: it
    // counts as none, so that after a camera was lost the rules without a
    // session end in the no-camera picture instead of keeping the lost
    // camera's last frame for as long as that session lasts.
    if (hasCaptureSession() && !mIdleSession.load()) {
        pictureFromCamera(context);
    } else {
        pictureWithoutSession(context);
    }
}

void SGPatchPlugIn::pictureFromCamera(graph::ExecutionContext& context) {
    {
        std::lock_guard lock(mPortLock);
        mOutputs.outputDeviceSupportsExposureLock = mSupportsExposureLock.load();
        mOutputs.outputDeviceSupportsExposure = mSupportsExposure.load();
        mOutputs.outputDeviceSupportsFocus = mSupportsFocus.load();
        mOutputs.outputDeviceSupportsWhiteBalanceLock = mSupportsWhiteBalanceLock.load();
        mOutputs.outputDeviceSupportsWhiteBalance = mSupportsWhiteBalance.load();
    }
    // The frame is shared: taking our reference under the monitor is enough,
    // the conversion reads it after the capture thread has moved on.
    if (capture::PixelBufferRef frame = currentBuffer()) {
        graph::Image picture = convert(context, frame);
        if (!picture.isNull()) setOutputImage(std::move(picture));
    }
    std::lock_guard lock(mPortLock);
    mOutputs.outputVideoWidth = mActualWidth.load();
    mOutputs.outputVideoHeight = mActualHeight.load();
}

void SGPatchPlugIn::pictureWithoutSession(graph::ExecutionContext& context) {
    {
        std::lock_guard lock(mPortLock);
        mOutputs.outputVideoWidth = mActualWidth.load();
        mOutputs.outputVideoHeight = mActualHeight.load();
    }
    // A hold, a pause or a failed start keeps the last picture. With none to
    // keep (a stop came before any picture was set) that would be black for
    // as long as the idle session of a system without cameras lasts, so the
    // rules below choose one instead.
    if ((isHolding() || inputs().inputCameraPaused || waiting()) && !outputImage().isNull()) return;
    const DeviceListRef list = globalQTCaptureDeviceList(false);
    if (list && !list->empty()) {
        setOutputImage({});
    } else {
        setOutputImage(noCameraPicture(context));
    }
}

graph::Image SGPatchPlugIn::convert(graph::ExecutionContext& context, const capture::PixelBufferRef& frame) {
    if (!mConversion) mConversion = std::make_shared<Conversion>();
    Conversion& c = *mConversion;
    const std::uint32_t w = frame->width();
    const std::uint32_t h = frame->height();
    const std::uint32_t s = frame->pixelFormat();
    if (w == 0 || h == 0) return {};
    const std::string description =
        s > 40 ? foundation::format("%s, %dx%d", capture::pixelFormatText(s), w, h)
               : foundation::format("%ld %dx%d", s, w, h);
    // The description holds the size, so a new one is all that makes the
    // converted buffer again.
    const std::size_t stride = std::size_t(w) * 4;
    if (c.lastDescription != description) {
        c.lastDescription = description;
        KestromLog("new decompressed format from camera is %@ converting to kCVPixelFormatType_32BGRA", description);
        c.bgra.assign(stride * h, 0);
        c.lastPicture = {};
        c.lastFrame.reset();
    }
    // A frame already shown gives the same picture again.
    if (!c.lastPicture.isNull() && c.lastFrame.lock() == frame) return c.lastPicture;

    if (foundation::Result<void> converted = frame->convertToBgra(c.converter, c.bgra.data(), stride); !converted) {
        KestromLog("Error %@!", converted.message());
    }
    c.lastFrame = frame;

    if (!context.glContext()) {
        c.lastPicture = graph::Image::fromPixels(int(w), int(h), stride, c.bgra);
        return c.lastPicture;
    }
    graph::Image target = uploadBgra(context, c.bgra.data(), int(w), int(h), c.pool);
    if (target.isNull()) {
        c.lastPicture = {};
        c.lastFrame.reset();
        return {};
    }
    c.lastPicture = target;
    return target;
}

const graph::Image& SGPatchPlugIn::noCameraPicture(graph::ExecutionContext& context) {
    if (!mBlackImage.isNull()) return mBlackImage;
    graph::Bitmap picture;
    picture.width = kNoCameraWidth;
    picture.height = kNoCameraHeight;
    picture.bytesPerRow = kNoCameraBytesPerRow;
    picture.bytes.assign(kNoCameraBytesPerRow * kNoCameraHeight, 0);
    foundation::UserDefaults& prefs = userDefaults();
    if (AppController::forFenno(prefs)) {
        fill(picture, kPartnerGrey, kPartnerGrey, kPartnerGrey);
    } else {
        std::vector<std::string> candidates;
        if (std::optional<std::string> chosen = prefs.stringForKey(kStandInKey); chosen && !chosen->empty()) {
            candidates.push_back(*chosen);
        }
        if (!mResourceFolder.empty()) candidates.push_back(mResourceFolder + "/standin.png");
        bool drawn = false;
        for (const std::string& path : candidates) {
            foundation::Result<graph::Bitmap> read = graph::readImageFile(path);
            if (!read) {
                KestromLog("no-camera picture: %@", read.message());
                continue;
            }
            stretchOnto(*read, picture);
            drawn = true;
            break;
        }
        // A dark slate rather than black, so that nobody takes it for a
        // camera with its lens covered.
        if (!drawn) fill(picture, 0x50, 0x40, 0x38);
    }
    // Uploaded once: drawn each frame, a picture in memory would be sent to
    // GL again whenever it is read in a second way.
    if (context.glContext()) {
        std::vector<graph::Image> once;  // made once: nothing to recycle
        mBlackImage = uploadBgra(context, picture.bytes.data(), picture.width, picture.height, once);
    }
    if (mBlackImage.isNull()) mBlackImage = graph::Image::fromBitmap(std::move(picture));
    return mBlackImage;
}
