// The stepping engine shared by the remote and the scripting interface: it
// knows twelve of the controller's picture properties with their step
// sizes and ranges, applies one step (or an absolute value) to a property
// with clamping or wrap-around, and repeats steps while a button is held,
// by a two-second hold on a thread of its own.
//
// A step is described by a button dictionary: "property" (name, required),
// "multiplier" (steps, times the row's "increment"), "animate" (repeat
// while held), "absolute-value" (the value to set instead of a step). Its
// entries win over the property's row, so a caller may also give "min",
// "max", "increment" or "loop-around".
//
// Owner: the agent controller (through Options::makeRemoteController and
// makeScriptingController), for the life of the process.
//
// Threads. Presses and releases come on the main thread; the marks of a
// hold step on the hold's own thread, so the delegate's setters are called
// from there too (they are made for it). Steps are serialised by
// mStepLock, so a press and a hold of one property never interleave their
// read and write. Locks: mStepLock, then mAnimationLock; neither is held
// while a hold is stopped and waited for, and a hold stopped from its own
// thread is not waited for (it finishes, and is joined later).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/Clock.h"
#include "foundation/Value.h"

namespace ui {

class LvInterfaceController : public controller::InterfaceController {
public:
    struct Options {
        // The clock of the holds' marks; tests move a virtual one.
        foundation::Clock* clock = &foundation::Clock::system();
    };

    // The length of a hold.
    static constexpr std::chrono::milliseconds kHoldDuration{2000};

    // delegate: the properties stepped (borrowed; outlives this).
    explicit LvInterfaceController(controller::PictureProperties& delegate);
    LvInterfaceController(controller::PictureProperties& delegate, Options options);
    ~LvInterfaceController() override;
    LvInterfaceController(const LvInterfaceController&) = delete;
    LvInterfaceController& operator=(const LvInterfaceController&) = delete;

    controller::PictureProperties& delegate() const { return mDelegate; }

    // The twelve rows: name -> {"increment", "min", "max", "type"
    // [, "loop-around"]}. Any thread.
    foundation::Dictionary propertyMapDict() const;
    void setPropertyMapDict(foundation::Dictionary map);
    static foundation::Dictionary defaultPropertyMap();

    // One step; starts a hold when the dictionary asks to animate. A step
    // whose property has no value, or whose numbers are not finite, is
    // refused (logged) and changes nothing. Main thread.
    void performControllerButtonPress(const foundation::Value& button);
    // Stops the hold of the dictionary's property. Main thread.
    void stopAnimationForControllerButtonRelease(const foundation::Value& button);
    // Whether a hold of the property runs. Any thread.
    bool isAnimating(const std::string& property) const;

    // (v - fromMin) / (fromMax - fromMin) x (toMax - toMin) + toMin.
    static float mapValue(float v, float fromMin, float fromMax, float toMin, float toMax);

    // The delegate's properties by name. Main thread.
    foundation::Value valueForKey(const std::string& key) const { return mDelegate.valueForKey(key); }
    void setValueForKey(const foundation::Value& value, const std::string& key) {
        mDelegate.setValueForKey(value, key);
    }

    // The base class has no remote.
    void startRemoteControl() override {}
    void stopRemoteControl() override {}

    // The marks of a hold, as fractions of its length: 0, 0.05, ... 0.95.
    static std::vector<float> progressMarks();

private:
    class Hold;
    enum class Caller { Outside, HoldThread };

    void step(const foundation::Value& button, Caller caller);
    void startHold(const std::string& property, foundation::Dictionary stored);
    void holdReachedMark(Hold& hold);
    void holdEnded(Hold& hold);
    // Takes the property's hold out of the table and stops it (waiting
    // for it unless called on its own thread).
    void stopHold(const std::string& property);
    void finish(std::shared_ptr<Hold> hold);
    void joinRetired();

    controller::PictureProperties& mDelegate;
    Options mOptions;
    mutable std::mutex mStepLock;
    mutable std::mutex mAnimationLock;
    foundation::Dictionary mPropertyMap;                    // guarded by mAnimationLock
    std::map<std::string, std::shared_ptr<Hold>> mAnimations;  // guarded by mAnimationLock
    // Holds that ended on their own thread, joined from outside them.
    std::vector<std::shared_ptr<Hold>> mRetired;            // guarded by mAnimationLock
};

}  // namespace ui
