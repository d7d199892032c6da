// The capture patch's process-wide state for one test: its defaults, no
// chosen camera, a clean class side, and cameras of a fake backend behind a
// registry of their own, given to the patch. All of it is handed back when
// the helper goes; declare it before the patch or controller under test, so
// that those go first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/Registry.h"
#include "capture/testing/FakeCaptureBackend.h"
#include "engine/SGPatchPlugIn.h"
#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"

namespace agenttest {

class PatchCameras {
public:
    // loop: the run loop the backend and the registry post on.
    PatchCameras(foundation::RunLoop& loop, const std::string& defaultsDomain)
        : mLoop(loop), mDefaults(std::make_unique<foundation::UserDefaults>(defaultsDomain)) {
        SGPatchPlugIn::setUserDefaults(mDefaults.get());
        SGPatchPlugIn::setSelectedCamUniqueID(std::nullopt);
        SGPatchPlugIn::resetClassStateForTesting();
    }
    ~PatchCameras() {
        SGPatchPlugIn::setCaptureRegistry(nullptr);
        SGPatchPlugIn::setUserDefaults(nullptr);
        SGPatchPlugIn::setSelectedCamUniqueID(std::nullopt);
        SGPatchPlugIn::resetClassStateForTesting();
    }
    PatchCameras(const PatchCameras&) = delete;
    PatchCameras& operator=(const PatchCameras&) = delete;

    // The system's cameras from now on: a new fake backend with these, behind
    // a new registry that the patch lists from.
    capture::testing::FakeCaptureBackend& makeCameras(std::vector<capture::testing::FakeCaptureCameraSpec> cameras) {
        SGPatchPlugIn::setCaptureRegistry(nullptr);
        mRegistry.reset();
        auto backend = std::make_unique<capture::testing::FakeCaptureBackend>(mLoop, std::move(cameras));
        mBackend = backend.get();
        std::vector<std::unique_ptr<capture::Backend>> backends;
        backends.push_back(std::move(backend));
        mRegistry = std::make_unique<capture::Registry>(std::move(backends), mLoop, mRegistryCenter);
        SGPatchPlugIn::setCaptureRegistry(mRegistry.get());
        return *mBackend;
    }

    foundation::UserDefaults& defaults() { return *mDefaults; }
    // Null until makeCameras.
    capture::Registry* registry() { return mRegistry.get(); }
    capture::testing::FakeCaptureBackend* backend() { return mBackend; }

private:
    foundation::RunLoop& mLoop;
    std::unique_ptr<foundation::UserDefaults> mDefaults;
    foundation::NotificationCenter mRegistryCenter;
    capture::testing::FakeCaptureBackend* mBackend = nullptr;
    std::unique_ptr<capture::Registry> mRegistry;
};

}  // namespace agenttest
