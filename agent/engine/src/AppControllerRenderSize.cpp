// The agent controller's render size and forced aspect: the aspect the
// clients ask for, or the one the user forces, becomes the size the renderer
// renders and the capture patch captures; the forced-aspect item of the
// corner and status menus.
#include "engine/AppController.h"

#include <algorithm>
#include <cassert>
#include <optional>

#include "engine/Globals.h"
#include "engine/LumivoFrameSender.h"
#include "engine/RenderSize.h"
#include "engine/SGPatchPlugIn.h"

namespace {

constexpr std::int32_t kAspect4x3 = 13;
constexpr std::int32_t kAspect16x9 = 17;
constexpr controller::Size kSize4x3{640, 480};
constexpr controller::Size kSize16x9{1280, 720};

struct AspectChoice {
    controller::Size size;
    bool is169 = false;
};

// The size for a requested code under a forced mode. Only the two codes
// name a shape; anything else (the capture patch's 0 for a frame of neither
// shape, a peer's stray number) chooses nothing, whatever the mode: a
// forced mode must not turn a meaningless code into gCurrentAspect.
std::optional<AspectChoice> chooseSize(std::int32_t mode, std::int32_t code) {
    if (code != kAspect4x3 && code != kAspect16x9) return std::nullopt;
    switch (mode) {
        case 0: return code == kAspect4x3 ? AspectChoice{kSize4x3, false} : AspectChoice{kSize16x9, true};
        case 1: return AspectChoice{kSize4x3, false};
        case 2: return AspectChoice{kSize16x9, true};
        default: return std::nullopt;
    }
}

bool offers(const std::vector<std::int32_t>& codes, std::int32_t code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// ---- Requested aspect to render size ----

void AppController::appRequestedFormatWidthChanged() {
    if (!mFrameSender) return;
    const std::int32_t code = mFrameSender->appRequestedFormatWidthChanged();
    if (code == kAspect16x9) KestromLog("app requested switch to HD");
    if (code == kAspect4x3) KestromLog("app requested switch to SD");
    changeAspect(code);
}

void AppController::changeAspect(std::int32_t newAspect) {
    // One change at a time: the decision, the size, the renderer's request,
    // gCurrentAspect and the navigator move together (see the lock order in
    // the header).
    std::lock_guard aspect(mAspectLock);
    const std::int32_t mode = gForcedAspect.load();
    const std::optional<AspectChoice> choice = chooseSize(mode, newAspect);
    if (!choice) {
        KestromLog("Unexpected change of aspect to %d (gForcedAspect == %d)", newAspect, mode);
        return;
    }
    // The size matters as well as the code: after forcing is turned off the
    // same code asks for another size than the one forced before.
    if (gCurrentAspect.load() == newAspect && mRendererSize == choice->size) return;
    if (!makeFormatChangeTo(choice->size)) return;
    gCurrentAspect = newAspect;
    mPictureControls->setIs169(choice->is169);
    mPictureControls->setupRotation();
}

bool AppController::makeFormatChangeTo(controller::Size size) {
    if (mSizedRenderer) {
        const std::size_t clients = mSizedRenderer->numClients();
        const bool helperConnected =
            mFrameSender && mFrameSender->anAppShouldBeIgnoredWhenConsideringSizeChanges();
        if (clients >= (helperConnected ? 3u : 2u)) {
            KestromLog("Already running at %@ with %d clients. stay as we are", controller::sizeText(mRendererSize),
                       int(clients));
            return false;
        }
    }
    mRendererSize = size;
    if (mSizedRenderer) mSizedRenderer->setFormatSize(size);
    return true;
}

controller::Size AppController::rendererSize() const {
    std::lock_guard aspect(mAspectLock);
    return mRendererSize;
}

std::vector<std::int32_t> AppController::availableFormats() const {
    return mOptions.availableFormats ? mOptions.availableFormats() : SGPatchPlugIn::availableFormats();
}

unsigned AppController::currentKeyModifiers() const {
    return mOptions.currentKeyModifiers ? mOptions.currentKeyModifiers() : 0u;
}

// ---- Forced-aspect menu ----

controller::Menu AppController::makeAspectRatioMenu() {
    controller::Menu menu;
    menu.title = "Force Aspect Ratio";
    for (auto [title, tag] : {std::pair{"None", 0}, std::pair{"4:3", 1}, std::pair{"16:9", 2}}) {
        controller::MenuItem item(title, tag);
        item.action = [this](const controller::MenuItem& chosen) { changeForceAspect(chosen); };
        menu.addItem(std::move(item));
    }
    return menu;
}

void AppController::menuNeedsUpdate(controller::Menu& menu) {
    assert(mMainLoop.isCurrent());
    if (&menu != &mCornerMenu && &menu != &mStatusbarPopupMenu) return;
    const bool optionHeld = (currentKeyModifiers() & kOptionKeyMask) != 0;

    if (shouldDebugLog(mDefaults) || optionHeld) {
        mSettingsWindow->addDebugItemsToMenu(menu);
    } else if (menu.itemWithTag(kDebugLogItemTag)) {
        // The three debug items are the menu's last three.
        for (int i = 0; i < 3 && menu.size() > 0; ++i) menu.removeItemAtIndex(menu.size() - 1);
    }

    if (optionHeld || currentAspectMode(mDefaults) > 0 || forZandoro(mDefaults, mBundle)) {
        addAspectOptionToMenu(menu);
    } else if (const int index = menu.indexOfItemWithTag(kForceAspectItemTag); index >= 0) {
        menu.removeItemAtIndex(std::size_t(index));
    }
}

void AppController::addAspectOptionToMenu(controller::Menu& menu) {
    assert(mMainLoop.isCurrent());
    if (!menu.itemWithTag(kForceAspectItemTag)) {
        controller::MenuItem item("Force Aspect Ratio", kForceAspectItemTag);
        item.submenu = std::make_unique<controller::Menu>(mAspectRatioMenu);
        // Right after the camera item (at the top when there is none).
        menu.insertItem(std::move(item), menu.indexOfItemWithTag(kCameraItemTag) + 1);
    }
    updateAspectRatioMenu();
}

void AppController::updateAspectRatioMenu() {
    assert(mMainLoop.isCurrent());
    for (controller::Menu* menu : {&mCornerMenu, &mStatusbarPopupMenu}) {
        controller::MenuItem* item = menu->itemWithTag(kForceAspectItemTag);
        if (item && item->submenu) updateAspectRatioMenuInMenu(*item->submenu);
    }
}

void AppController::updateAspectRatioMenuInMenu(controller::Menu& menu) {
    assert(mMainLoop.isCurrent());
    const std::vector<std::int32_t> codes = availableFormats();
    const bool offers4x3 = offers(codes, kAspect4x3);
    const bool offers16x9 = offers(codes, kAspect16x9);
    if (controller::MenuItem* item = menu.itemWithTag(1)) item->enabled = offers4x3;
    if (controller::MenuItem* item = menu.itemWithTag(2)) item->enabled = offers16x9;

    // A shape the camera cannot give is not forced any more in this
    // process; the stored choice stays for a camera that can.
    std::int32_t mode = gForcedAspect.load();
    if ((mode == 1 && !offers4x3) || (mode == 2 && !offers16x9)) {
        if (gForcedAspect.compare_exchange_strong(mode, 0)) mode = 0;
    }
    for (controller::MenuItem& item : menu.items) {
        if (item.separator) continue;
        item.state = item.tag == mode ? controller::MenuItemState::On : controller::MenuItemState::Off;
    }
}

void AppController::changeForceAspect(const controller::MenuItem& item) {
    assert(mMainLoop.isCurrent());
    // The render size stays: the mode takes effect when the clients next ask
    // for their formats and report their aspect.
    gForcedAspect = std::int32_t(item.tag);
    mDefaults.setInteger("AspectOverride", item.tag);
    mDefaults.synchronize();
    explainAboutAspectRatioForcing();
}

void AppController::explainAboutAspectRatioForcing() {
    assert(mMainLoop.isCurrent());
    mSettingsWindow->openButton();
    mSettingsWindow->showInformationSheet(
        "Aspect Ratio Forcing", "OK",
        "Refresh or restart video in your application to see the results of forcing the aspect ratio.");
}
