// The agent controller's answer to "UpdatePatch": the parameters panel of the
// effect the root composition has just loaded, the retries while the effect
// is still loading, and the release of the display hold that a new effect
// put on the hosts' picture.
#include "engine/AppController.h"

#include <chrono>
#include <utility>

#include "shared/KestromLogger.h"

using namespace std::chrono_literals;

namespace {

// A composition's path: the key of its "CompParams" entry.
std::string pathOf(const graph::Composition* c) {
    if (!c) return {};
    return c->filePath().empty() ? c->identifier() : c->filePath();
}

}  // namespace

void AppController::dropParametersPanel() {
    if (!mCustomParametersView) return;
    mCustomParametersView->remove();
    mCustomParametersView.reset();
}

void AppController::scheduleUpdatePatchRetry(const std::string& path) {
    if (mUpdatePatchRetries >= kMaxUpdatePatchRetries) {
        // An effect that never loads would otherwise keep the hosts' picture
        // held for good.
        KestromErrorLog("giving up on the parameters of %@: its ports did not appear in %d tries; showing the picture "
                        "without them",
                        path, mUpdatePatchRetries);
        startDisplaying();
        return;
    }
    ++mUpdatePatchRetries;
    mUpdatePatchRetry = afterDelay(1s, [this] {
        // The notice is delivered at once; its handler sees that it is a retry.
        mRetryingUpdatePatch = true;
        mCenter.post("UpdatePatch");
        mRetryingUpdatePatch = false;
    });
}

void AppController::doUpdatePatch() {
    // A fresh notice (a newly chosen effect) starts the count of retries
    // again; whatever retry was pending, this run decides afresh.
    if (!std::exchange(mRetryingUpdatePatch, false)) mUpdatePatchRetries = 0;
    if (mUpdatePatchRetry) {
        mUpdatePatchRetry->invalidate();
        mUpdatePatchRetry.reset();
    }
    const std::shared_ptr<const graph::Composition> c = currentEffectsComposition();
    if (!_renderer || !_renderer->haveClients()) {
        startDisplaying();
        return;
    }

    const std::shared_ptr<graph::PublishedPorts> patch = getSubPatchPatch();
    if (!patch) {
        KestromLog("no comppatch");
        dropParametersPanel();
        if (c) {
            KestromLog("retry");
            // Without a camera the effect has no frame to load on: no retry,
            // and the picture is not held for one.
            if (mCameraChoice->videoDeviceCount() > 0)
                scheduleUpdatePatchRetry(pathOf(c.get()));
            else
                startDisplaying();
        } else {
            startDisplaying();
        }
        mSettingsWindow->updateWindowSize(true);
        return;
    }
    mUpdatePatchRetries = 0;

    // The panel on screen keeps its values: saved before the new effect's
    // entry is read, so an effect chosen again comes back with the values
    // just set rather than those of the last save.
    mSettingsPersistence->saveCompParams();

    // A restored setting may have loaded the effect before the picker chose
    // it again: its own path then.
    const std::string path = c ? pathOf(c.get()) : pathOf(patch->composition().get());
    foundation::Value stored;
    if (std::optional<foundation::Dictionary> all = mDefaults.dictionaryForKey("CompParams")) {
        if (auto found = all->find(path); found != all->end()) stored = found->second;
    }

    std::unique_ptr<controller::ParametersPanel> panel;
    if (mOptions.makeParametersPanel) {
        controller::ParametersPanelSpec spec;
        spec.composition = patch->composition();
        spec.patch = patch;
        spec.stored = stored;
        spec.setCompInput = [this](const std::string& key, const foundation::Value& value) {
            if (_renderer) _renderer->setInputValue(key, value);
        };
        spec.presetModified = [this](bool modified) { mPresets->presetModified(modified); };
        panel = mOptions.makeParametersPanel(std::move(spec));
    }

    if (!panel || panel->minimumSize() == controller::Size{}) {
        // The effect has nothing to set.
        panel.reset();
        dropParametersPanel();
    } else {
        dropParametersPanel();
        mCustomParametersView = std::move(panel);
        mCustomParametersView->setCompositionID(path);
        mCustomParametersView->setParameters(stored);
    }
    startDisplaying();
    mSettingsWindow->updateWindowSize(true);
}
