// Arrow keys as held remote buttons.
#include "ui/LvTestWindow.h"

#include "ui/LvInterfaceAppleRemote.h"

namespace ui {

LvTestWindow::LvTestWindow(Target target) : mTarget(std::move(target)) {
    // An empty target falls back to the global remote, fetched anew at each button event, so
    // mTarget can be called without a test.
    if (!mTarget) mTarget = [] { return static_cast<LvInterfaceController*>(LvInterfaceAppleRemote::globalRemote()); };
}

std::optional<foundation::Dictionary> LvTestWindow::arrowKeyMap(int keyCode) {
    const char* property = nullptr;
    int multiplier = 0;
    switch (keyCode) {
        case kLeftArrow: property = "pan", multiplier = -1; break;
        case kRightArrow: property = "pan", multiplier = 1; break;
        case kDownArrow: property = "tilt", multiplier = -1; break;
        case kUpArrow: property = "tilt", multiplier = 1; break;
        default: return std::nullopt;
    }
    return foundation::Dictionary{{"property", property}, {"multiplier", multiplier}, {"animate", true}};
}

void LvTestWindow::keyDown(int keyCode) {
    // One latch serves all keys: after a first press, repeats and other keys are dropped until a
    // key comes up. An unmapped key sets it too.
    if (mKeysDown) return;
    mKeysDown = true;
    button(true, keyCode);
}

void LvTestWindow::keyUp(int keyCode) {
    button(false, keyCode);
    mKeysDown = false;
}

void LvTestWindow::button(bool pressed, int keyCode) {
    const std::optional<foundation::Dictionary> entry = arrowKeyMap(keyCode);
    LvInterfaceController* target = mTarget();
    // The entry is nullopt for a key that is not an arrow, and the target may be null; either way
    // nothing is sent.
    if (!entry || !target) return;
    if (pressed)
        target->performControllerButtonPress(foundation::Value(*entry));
    else
        target->stopAnimationForControllerButtonRelease(foundation::Value(*entry));
}

}  // namespace ui
