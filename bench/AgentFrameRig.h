// The agent's frame for the benchmarks that measure it: the render object
// (AppView) on the root composition of the source tree, publishing through
// the real frame-sharing server as if a plug-in were connected, with the
// capture patch on a fake camera whose frames the benchmark hands in (so
// that each frame is a new camera picture of the size asked for, as a real
// camera's are). llvmpipe gets the agent's rasteriser thread count unless
// LP_NUM_THREADS says otherwise.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "capture/Registry.h"
#include "capture/testing/FakeCaptureBackend.h"
#include "engine/AppView.h"
#include "engine/InterceptImageQCPlugin.h"
#include "engine/QTKit3CaptureFeature.h"
#include "engine/RasterizerThreads.h"
#include "engine/SGPatchPlugIn.h"
#include "engine/SluiceClientQCPlugIn.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "gl/GLContext.h"
#include "graph/Image.h"
#include "ipc/DistributedNotificationCenter.h"
#include "sharing/ServerDirectory.h"

namespace bench {

// agent/resources of the source tree, or the built bundle's resources.
inline std::string agentResourceFolder() {
    namespace fs = std::filesystem;
    const fs::path inSources = fs::path(__FILE__).parent_path() / ".." / "agent" / "resources";
    if (fs::exists(inSources / "Composition.qtz")) return inSources.lexically_normal().string();
    std::error_code ignored;
    const fs::path inBundle = fs::read_symlink("/proc/self/exe", ignored).parent_path() / ".." / "bundles" /
                              "Lumivo.app" / "Contents" / "Resources";
    return inBundle.lexically_normal().string();
}

inline std::string rootCompositionPath() { return agentResourceFolder() + "/Composition.qtz"; }

// A picture (8-bit BGRA, top row first) as a camera's YUYV frame: BT.601
// video range, each pair of pixels sharing the mean of their chroma.
inline std::vector<std::uint8_t> yuyvFrame(const graph::Bitmap& picture) {
    const int w = picture.width & ~1, h = picture.height;
    std::vector<std::uint8_t> out(std::size_t(w) * std::size_t(h) * 2);
    auto clamp8 = [](double v) { return std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0)); };
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = picture.bytes.data() + picture.bytesPerRow * std::size_t(y);
        std::uint8_t* o = out.data() + std::size_t(w) * 2 * std::size_t(y);
        for (int x = 0; x < w; x += 2) {
            double u = 0, v = 0;
            for (int k = 0; k < 2; ++k) {
                const std::uint8_t* p = row + std::size_t(x + k) * 4;
                const double b = p[0], g = p[1], r = p[2];
                o[std::size_t(x + k) * 2] = clamp8(16 + 0.257 * r + 0.504 * g + 0.098 * b);
                u += 128 - 0.148 * r - 0.291 * g + 0.439 * b;
                v += 128 + 0.439 * r - 0.368 * g - 0.071 * b;
            }
            o[std::size_t(x) * 2 + 1] = clamp8(u / 2);
            o[std::size_t(x) * 2 + 3] = clamp8(v / 2);
        }
    }
    return out;
}

class AgentFrameRig {
public:
    static constexpr char kCamera[] = "bench-camera";

    // withCamera: the system has one camera, the fake one; else none.
    explicit AgentFrameRig(bool withCamera) {
        chooseSoftwareRasterizerThreads();  // as the agent does
        mDirectory = std::make_unique<sharing::ServerDirectory>(mDistributed, mCenter);
        mDefaults = std::make_unique<foundation::UserDefaults>("com.example.AgentFrameBench");
        if (withCamera) addCamera();
        auto made = gl::GLContext::create();
        if (!made) {
            error = made.message();
            return;
        }
        context = std::move(made.value());

        AppView::Options options;
        options.mainLoop = &mLoop;
        options.notificationCenter = &mCenter;
        options.defaults = mDefaults.get();
        options.forZandoro = [] { return false; };
        options.makeSharingServer =
            [real = AppView::sharingServersIn(*mDirectory)](
                const std::string& name, gl::GLContext& ctx,
                const foundation::Value& o) -> foundation::Result<std::unique_ptr<AppView::SharingServer>> {
            auto server = real(name, ctx, o);
            if (!server) return server.error();
            return std::unique_ptr<AppView::SharingServer>(std::make_unique<AlwaysWatched>(std::move(server).value()));
        };
        if (auto registered = InterceptImageQCPlugin::registerPatchClass(); !registered) {
            error = registered.message();
            return;
        }
        if (auto registered = SluiceClientQCPlugIn::registerPatchClass(); !registered) {
            error = registered.message();
            return;
        }
        if (auto registered = SGPatchPlugIn::registerPatchClass(); !registered) {
            error = registered.message();
            return;
        }
        auto created = AppView::create(*context, rootCompositionPath(), std::move(options));
        if (!created) {
            error = created.message();
            return;
        }
        view = std::move(created.value());
        view->setFrameServer(mFrameServer);
        view->setContext(*context);
        view->initMe({1280, 720});
    }
    ~AgentFrameRig() {
        view.reset();
        if (mRegistry) {
            SGPatchPlugIn::setCaptureRegistry(nullptr);
            SGPatchPlugIn::setUserDefaults(nullptr);
            foundation::RunLoop::setMain(nullptr);
        }
        gl::GLContext::clearCurrent();
    }

    // The frame's size; the camera is asked for pictures of that size.
    void setSize(int width, int height) {
        view->setFormatSize({double(width), double(height)});
        view->update();  // builds the texture and the surface for this size
        view->update();
    }

    // Every software adjustment active, or all at their defaults.
    void setAdjustments(bool active) {
        for (const char* key : {"wblevel", "exposure", "Saturation", "Contrast", "sharplevel", "tintlevel"})
            view->setValueForInputKey(foundation::Value(active ? 0.3 : 0.0), key);
        view->setValueForInputKey(foundation::Value(active ? 0.6 : 0.5), "gamma");
    }
    // The geometry active: a quarter turn, the mirror, a zoom of 0.5 and a
    // pan and tilt off centre (as the controller writes them), or none.
    void setGeometry(bool active) {
        view->setValueForInputKey(foundation::Value(active ? 90 : 0), "Rotation");
        view->setValueForInputKey(foundation::Value(active), "RotateAspect");
        view->setValueForInputKey(foundation::Value(active), "flip_horizontal");
        view->setValueForInputKey(foundation::Value(active ? 4.0 : 2.0), "Scale");
        view->setValueForInputKey(foundation::Value(active ? 0.4 : 0.0), "X_Position");
        view->setValueForInputKey(foundation::Value(active ? -0.3 : 0.0), "Y_Position");
    }

    // Starts the fake camera; frames handed in with cameraFrame are its
    // pictures from then on. False when it did not start.
    bool startCamera() {
        view->setValueForInputKey(foundation::Value(std::string(kCamera)), "inputDevice");
        view->setValueForInputKey(foundation::Value(true), "inputEnabled");
        for (int i = 0; i < 200; ++i) {
            view->update();
            drain();
            if (auto camera = mBackend->camera(kCamera); camera && camera->pushFrame(std::uint8_t(0x80))) return true;
        }
        return false;
    }
    // A camera frame (YUYV of the stream's size), shown from the next
    // frame on.
    bool cameraFrame(const std::vector<std::uint8_t>& yuyv) {
        auto camera = mBackend->camera(kCamera);
        return camera && camera->pushFrame(yuyv);
    }
    // One frame of the render object, then the main loop's work.
    void frame() {
        view->update();
        drain();
    }
    void drain() {
        while (mLoop.runOnce()) {
        }
    }

    std::unique_ptr<gl::GLContext> context;
    std::unique_ptr<AppView> view;
    std::string error;

private:
    void addCamera() {
        QTKit3CaptureFeature::load();
        foundation::RunLoop::setMain(&mLoop);
        SGPatchPlugIn::setUserDefaults(mDefaults.get());
        SGPatchPlugIn::setSelectedCamUniqueID(std::nullopt);
        auto backend = std::make_unique<capture::testing::FakeCaptureBackend>(
            mLoop, std::vector<capture::testing::FakeCaptureCameraSpec>{capture::testing::fakeCaptureCamera(kCamera)});
        mBackend = backend.get();
        std::vector<std::unique_ptr<capture::Backend>> backends;
        backends.push_back(std::move(backend));
        mRegistry = std::make_unique<capture::Registry>(std::move(backends), mLoop, mRegistryCenter);
        SGPatchPlugIn::setCaptureRegistry(mRegistry.get());
    }

    // The frame server as the render object sees it: one client.
    class OneClient final : public AppView::FrameServer {
    public:
        bool haveClients() const override { return true; }
        std::size_t numClients() const override { return 1; }
        void setSluiceStarted(std::string) override {}
    };
    // The real frame-sharing server, as if a plug-in were connected to it
    // (so the composition runs rather than a cleared frame going out).
    class AlwaysWatched final : public AppView::SharingServer {
    public:
        explicit AlwaysWatched(std::unique_ptr<AppView::SharingServer> real) : mReal(std::move(real)) {}
        bool hasClients() const override { return true; }
        int portConnectionPort() const override { return mReal->portConnectionPort(); }
        foundation::Result<void> publishFrameTexture(GLuint texture, GLenum target, sharing::PixelRect region,
                                                     sharing::PixelSize dimensions, sharing::Flip flip) override {
            return mReal->publishFrameTexture(texture, target, region, dimensions, flip);
        }

    private:
        std::unique_ptr<AppView::SharingServer> mReal;
    };

    // The program's settings and the server's port.
    PrivateFolders mFolders{{"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}};
    foundation::RunLoop mLoop;
    foundation::NotificationCenter mCenter;
    foundation::NotificationCenter mRegistryCenter;
    ipc::DistributedNotificationCenter mDistributed;
    std::unique_ptr<sharing::ServerDirectory> mDirectory;
    std::unique_ptr<foundation::UserDefaults> mDefaults;
    capture::testing::FakeCaptureBackend* mBackend = nullptr;
    std::unique_ptr<capture::Registry> mRegistry;
    OneClient mFrameServer;
};

}  // namespace bench
