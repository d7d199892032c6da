// The frame-sharing source patch.
#include "engine/SluiceClientQCPlugIn.h"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "gl/GL.h"
#include "graph/PatchRegistry.h"
#include "sharing/SharedSurface.h"
#include "shared/KestromLogger.h"

// Decides from the header fields alone whether a shared frame can be copied, before copyFrame
// allocates or reads anything. Each check narrows what the later ones handle: a zero side, a side
// over the texture limit, another pixel format, a row too short for its pixels, then the total
// size.
bool sluiceFrameFits(const SluiceFrameGeometry& frame, std::size_t surfaceLength, std::int64_t maxTextureSide) {
    if (frame.width == 0 || frame.height == 0) return false;
    if (std::int64_t(frame.width) > maxTextureSide || std::int64_t(frame.height) > maxTextureSide) return false;
    if (frame.pixelFormat != sharing::kPixelFormatBGRA) return false;
    // 64-bit products of 32-bit values cannot overflow.
    const std::uint64_t rowBytes = std::uint64_t(frame.width) * 4;
    // Rows may be padded but not short: a width of 1920 needs at least 7680 bytes a row, so 7744
    // passes and 7679 fails.
    if (std::uint64_t(frame.bytesPerRow) < rowBytes) return false;
    // The total counts the padding of each row, the last included: 7744 bytes by 1080 rows needs a
    // surface of at least 8363520 bytes.
    const std::uint64_t length = std::uint64_t(frame.bytesPerRow) * frame.height;
    return length <= std::uint64_t(surfaceLength);
}

foundation::Result<void> SluiceClientQCPlugIn::registerPatchClass() {
    // A repeated call succeeds without registering the class again.
    if (graph::PatchRegistry::hasClass(kClassName)) return {};
    return graph::PatchRegistry::registerClass(kClassName, [] { return std::make_unique<SluiceClientQCPlugIn>(); });
}

SluiceClientQCPlugIn::SluiceClientQCPlugIn() : SluiceClientQCPlugIn(Options{}) {}

SluiceClientQCPlugIn::SluiceClientQCPlugIn(Options options)
    : graph::Patch(graph::ExecutionMode::Provider, graph::TimeMode::TimeBase), mOptions(std::move(options)) {
    graph::PortInfo name;
    name.key = kInputServerName;
    name.type = graph::PortType::String;
    name.name = "Server Name";
    (void)addInputPort(std::move(name));
    graph::PortInfo app;
    app.key = kInputServerApp;
    app.type = graph::PortType::String;
    app.name = "Application Name";
    (void)addInputPort(std::move(app));
    graph::PortInfo image;
    image.key = kOutputImage;
    image.type = graph::PortType::Image;
    image.name = "Image";
    (void)addOutputPort(std::move(image));
}

SluiceClientQCPlugIn::~SluiceClientQCPlugIn() = default;

bool SluiceClientQCPlugIn::startExecution(graph::ExecutionContext& context) {
    gl::GLContext* gl = context.glContext();
    std::unique_ptr<SluiceQCFBO> fbo =
        gl ? SluiceQCFBO::initWithContext(*gl, mOptions.fboTestWidth, mOptions.fboTestHeight) : nullptr;
    // The FBO is tried before anything is stored, so a missing GL context or a failed FBO leaves
    // both members as they were.
    if (!fbo) {
        KestromLog("Cannot create FBO");
        return false;
    }
    clientFBO = std::move(fbo);
    slClient = AgentSluiceNameboundClient::create(mOptions.links);
    return true;
}

void SluiceClientQCPlugIn::stopExecution(graph::ExecutionContext&) {
    // After this, execute returns at its first check until startExecution has built both objects
    // again.
    clientFBO.reset();
    slClient.reset();
}

bool SluiceClientQCPlugIn::execute(graph::ExecutionContext& context, double, const foundation::Value&) {
    if (!slClient || !clientFBO) return true;
    auto text = [this](const char* key) {
        // A port holding something other than a string reads as an empty name.
        const std::string* value = valueForInputKey(key).value().getString();
        return value ? *value : std::string();
    };
    if (didValueForInputKeyChange(kInputServerName)) slClient->setName(text(kInputServerName));
    if (didValueForInputKeyChange(kInputServerApp)) slClient->setAppName(text(kInputServerApp));

    slClient->lockClient();
    // Unlocks on every way out, early returns included. The client pointer is declared later, so
    // it is released while the lock is still held.
    struct Unlock {
        AgentSluiceNameboundClient& client;
        ~Unlock() { client.unlockClient(); }
    } unlock{*slClient};
    const std::shared_ptr<sharing::Client> client = slClient->client();

    if (!client || !client->hasNewFrame()) {
        // With no client the output is emptied once, not on each pass. A client that merely has no
        // new frame keeps the last image showing.
        if (!client && !mClearedOutput) {
            setValueForOutputKey(graph::Image{}, kOutputImage);
            ++mOutputSets;
            mClearedOutput = true;
        }
        return true;
    }
    graph::Image image = copyFrame(context, *client);
    // A null image means the frame was refused, torn or not drawn; the previous output then stays
    // in place.
    if (!image.isNull()) {
        setValueForOutputKey(std::move(image), kOutputImage);
        ++mOutputSets;
        mClearedOutput = false;
    }
    return true;
}

graph::Image SluiceClientQCPlugIn::copyFrame(graph::ExecutionContext& context, sharing::Client& client) {
    gl::GLContext& gl = *context.glContext();
    const std::shared_ptr<sharing::ClientImage> frame = client.newFrameImageNoContext();
    if (!frame || !frame->surface()) return {};
    const sharing::SurfaceView& surface = *frame->surface();

    GLint maxRectangle = 0, maxTexture = 0;
    glGetIntegerv(GL_MAX_RECTANGLE_TEXTURE_SIZE, &maxRectangle);
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTexture);
    // The frame must fit both GL limits, and a positive option can only lower the result: 16384
    // and 8192 with an option of 4096 give 4096, while 0 leaves 8192.
    std::int64_t limit = std::min<std::int64_t>(maxRectangle, maxTexture);
    if (mOptions.maxTextureSide > 0) limit = std::min(limit, mOptions.maxTextureSide);
    const SluiceFrameGeometry geometry{surface.width(), surface.height(), surface.bytesPerRow(),
                                       surface.pixelFormat()};
    if (!sluiceFrameFits(geometry, surface.pixels().size(), limit)) {
        if (geometry.width != 0 && geometry.height != 0) {
            // Every refused frame with nonzero sides is counted, but only the first is logged, so
            // a bad source does not fill the log at frame rate.
            if (mRefusedFrames++ == 0)
                KestromErrorLog("refusing a shared frame of %d x %d (%d bytes a row, %@ bytes in all)",
                                int(geometry.width), int(geometry.height), int(geometry.bytesPerRow), std::to_string(surface.pixels().size()));
        }
        return {};
    }
    const int w = int(geometry.width);
    const int h = int(geometry.height);
    // The copy is packed without row padding, which is what the unpack settings below expect.
    const std::size_t rowBytes = std::size_t(w) * 4;
    std::vector<std::uint8_t> pixels(rowBytes * std::size_t(h));
    // A copy the writer wrote into meanwhile may mix two frames: skip it,
    // the next frame comes soon.
    if (!surface.copyPixels(pixels, rowBytes)) return {};

    graph::Image image;
    // No return may be added between here and popAttributes, or the host's GL state would stay
    // changed.
    clientFBO->pushAttributes();
    {
        // Both textures are owned here: whatever path leaves this scope
        // deletes the frame's, and the output's unless the image took it.
        gl::Texture frameTexture = gl::Texture::generate(gl);
        glBindTexture(GL_TEXTURE_RECTANGLE, frameTexture.name());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        // Zero means rows are as long as the texture is wide; a value left by other code would
        // skew the picture.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, pixels.data());
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

        gl::Texture output = gl::Texture::generate(gl);
        glBindTexture(GL_TEXTURE_RECTANGLE, output.name());
        // A null pointer only allocates storage; the draw below fills it.
        glTexImage2D(GL_TEXTURE_RECTANGLE, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_RECTANGLE, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_RECTANGLE, 0);

        clientFBO->pushFBO();
        clientFBO->attachFBO(output.name(), w, h);
        const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        if (complete) {
            // The fixed-function texture setup below takes effect only with no shader program
            // bound.
            glUseProgram(0);
            glActiveTexture(GL_TEXTURE0);
            glEnable(GL_TEXTURE_RECTANGLE);
            glBindTexture(GL_TEXTURE_RECTANGLE, frameTexture.name());
            // Blending, depth or scissor state left on by the host could change or cut off the
            // copied pixels.
            glDisable(GL_BLEND);
            glDisable(GL_DEPTH_TEST);
            glDisable(GL_SCISSOR_TEST);
            glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
            const GLfloat fw = GLfloat(w), fh = GLfloat(h);
            glBegin(GL_TRIANGLE_FAN);
            // Rectangle textures are addressed in texels, not 0 to 1, so each corner uses the same
            // numbers for texture and vertex and the copy is one to one.
            glTexCoord2f(fw, fh);
            glVertex2f(fw, fh);
            glTexCoord2f(0, fh);
            glVertex2f(0, fh);
            glTexCoord2f(0, 0);
            glVertex2f(0, 0);
            glTexCoord2f(fw, 0);
            glVertex2f(fw, 0);
            glEnd();
            glBindTexture(GL_TEXTURE_RECTANGLE, 0);
            glDisable(GL_TEXTURE_RECTANGLE);
        }
        // Detaching and popping also run for an incomplete framebuffer, keeping the push balanced;
        // the image is then left null.
        clientFBO->detachFBO();
        clientFBO->popFBO();
        // The texture's first row is the frame's top row (surfaces hold the
        // top row first, and the copy keeps rows where they are).
        if (complete)
            image = graph::Image::fromTexture(std::move(output), graph::TextureTarget::Rectangle, w, h,
                                              /*flipped=*/true, context);
    }
    clientFBO->popAttributes();
    return image;
}
