// The agent controller's effect operations: the current effect by path, the
// application of a chosen effect to the root composition, the loaded
// effect's ports, and the release of the picture hold once its parameters
// panel is up.
#include <chrono>

#include "engine/AppController.h"
#include "engine/AppControllerSettings.h"
#include "shared/KestromLogger.h"

std::optional<std::string> AppController::compositionID() const {
    if (!mCurrentEffectsComposition) return std::nullopt;
    return mCurrentEffectsComposition->filePath();
}

void AppController::setCompositionID(const std::string& path) { mEffectPicker->selectCompositionWithID(path); }

void AppController::selectedComposition(std::shared_ptr<const graph::Composition> entry, bool userClicked) {
    KestromLog("selectedComposition:%s %s %d", entry ? entry->filePath() : std::string("(null)"),
               entry ? entry->identifier() : std::string(), userClicked ? 1 : 0);
    mCurrentEffectsComposition = entry;
    const std::string path = entry ? entry->filePath() : std::string();
    if (_renderer) _renderer->setInputValue("compositionIdentifier", foundation::Value(path));
    // The effect's position restarts centred, also when it is chosen again.
    auto* settings = dynamic_cast<controller::SettingsController*>(mSettingsPersistence.get());
    for (const char* key : {"compInputX", "compInputY"}) {
        if (settings)
            settings->setCompInput(key, foundation::Value(0.5));
        else if (_renderer)
            _renderer->setInputValue(key, foundation::Value(0.5));
    }
    if (_renderer) {
        // Hosts keep the last picture until the new effect is set up.
        if (entry) _renderer->displayIt(false);
        _renderer->setNeedsDisplay();
    }
    if (userClicked) mPresets->presetModified(true);
}

std::shared_ptr<graph::PublishedPorts> AppController::getSubPatchPatch() const {
    std::shared_ptr<graph::PublishedPorts> patch = _renderer ? _renderer->effectPatch() : nullptr;
    if (patch) KestromLog("subpatches: %s", compositionID().value_or(std::string()));
    return patch;
}

void AppController::startDisplaying() {
    afterDelay(std::chrono::milliseconds(10), [this] { doStartDisplaying(); });
}

void AppController::doStartDisplaying() {
    if (_renderer) _renderer->displayIt(true);
}
