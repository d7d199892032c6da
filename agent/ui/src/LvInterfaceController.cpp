// The stepping engine: property rows, one step with clamp or wrap, and
// the two-second hold that repeats steps on a thread of its own.
#include "ui/LvInterfaceController.h"

#include <atomic>
#include <cmath>
#include <optional>

#include "foundation/RunLoop.h"
#include "shared/KestromLogger.h"

namespace ui {

namespace {

// Applies button dictionaries to properties of the delegate, once or repeatedly while a button is
// held. A press goes to step, which lays the button's keys over the property's row, computes and
// limits the new value and sets it; with "animate" it then starts a hold. The hold's timers call
// step again from the hold's own thread until a release, a limit, a newer hold or the end of its
// time stops it. mStepLock keeps each read and write of a value together, mAnimationLock guards
// the map and the lists of holds, and a hold's thread is joined with neither lock held.
foundation::Dictionary row(double increment, double min, double max, const char* type) {
    return {{"increment", increment}, {"min", min}, {"max", max}, {"type", type}};
}

// A number of the merged step dictionary: missing counts as 0; anything
// else that is no finite number refuses the step.
std::optional<float> number(const foundation::Dictionary& d, const char* key, bool& refused) {
    auto it = d.find(key);
    // A missing or null key is no error: the caller puts 0 in its place, or for "absolute-value"
    // makes a relative step.
    if (it == d.end() || it->second.isNull()) return std::nullopt;
    const std::optional<double> value = it->second.isBool() ? std::nullopt : it->second.getReal();
    // Tested as a float because the step is computed in float; a double too large for that becomes
    // infinite and is refused.
    if (!value || !std::isfinite(float(*value))) {
        refused = true;
        return std::nullopt;
    }
    return float(*value);
}

bool flag(const foundation::Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return false;
    if (auto b = it->second.getBool()) return *b;
    // Numbers work as flags too: 0 is false and anything else true. Other types count as false.
    if (auto n = it->second.getReal()) return *n != 0;
    return false;
}

}  // namespace

// One hold: timers for its marks and its end on a thread of its own.
class LvInterfaceController::Hold {
public:
    Hold(std::string property, foundation::Dictionary stored, foundation::Clock& clock)
        : property(std::move(property)), stored(std::move(stored)), mThread("LvHold", clock) {}

    // Arms the marks and the end. The callbacks run on the hold's thread.
    void start(std::function<void(Hold&)> mark, std::function<void(Hold&)> end) {
        using Nanoseconds = std::chrono::nanoseconds;
        const double length = double(Nanoseconds(kHoldDuration).count());
        // The first mark is due at once and may run while later timers are still being added. A
        // stop() that comes then waits here and afterwards invalidates the full list.
        std::lock_guard lock(mTimerLock);
        for (float progress : progressMarks()) {
            mTimers.push_back(mThread.loop().addTimer(
                Nanoseconds(std::llround(double(progress) * length)), foundation::TimerRepeat::Once,
                [this, mark](foundation::Timer&) {
                    // Invalidating a timer may come too late for a callback that is already on its
                    // way, so the flag is tested again here.
                    if (!mStopped.load()) mark(*this);
                }));
        }
        mTimers.push_back(mThread.loop().addTimer(kHoldDuration, foundation::TimerRepeat::Once,
                                                  [this, end](foundation::Timer&) {
                                                      // If stop() came first, the exchange returns true
                                                      // and the end is not reported.
                                                      if (!mStopped.exchange(true)) end(*this);
                                                  }));
    }

    // No more marks. Any thread; it does not wait for a mark that runs
    // (destroying the hold does).
    void stop() {
        // Set before taking the lock, so marks that have not begun are held back even while
        // start() is still adding timers.
        mStopped.store(true);
        std::lock_guard lock(mTimerLock);
        for (auto& timer : mTimers) timer->invalidate();
    }

    bool isOwnThread() const { return mThread.loop().isCurrent(); }

    const std::string property;
    const foundation::Dictionary stored;  // the step of each mark (animate false)

private:
    std::atomic<bool> mStopped{false};
    std::mutex mTimerLock;
    std::vector<foundation::TimerRef> mTimers;  // guarded by mTimerLock
    // Last: destroyed first, so the thread has stopped before the rest goes.
    mutable foundation::LoopThread mThread;
};

LvInterfaceController::LvInterfaceController(controller::PictureProperties& delegate)
    : LvInterfaceController(delegate, Options{}) {}

LvInterfaceController::LvInterfaceController(controller::PictureProperties& delegate, Options options)
    : mDelegate(delegate), mOptions(options), mPropertyMap(defaultPropertyMap()) {}

LvInterfaceController::~LvInterfaceController() {
    std::map<std::string, std::shared_ptr<Hold>> running;
    {
        // Only the swap is done under the lock. A running mark takes this lock in step, so joining
        // its thread while holding it would deadlock.
        std::lock_guard lock(mAnimationLock);
        running.swap(mAnimations);
    }
    // All holds are told to stop before the first is joined, so the others do not go on stepping
    // during that wait.
    for (auto& [property, hold] : running) hold->stop();
    running.clear();
    joinRetired();
}

foundation::Dictionary LvInterfaceController::defaultPropertyMap() {
    foundation::Dictionary map;
    foundation::Dictionary rotation = row(1, 0, 360, "int");
    // Rotation is the one default row that wraps; the others stop at their ends.
    rotation["loop-around"] = true;
    map["rotation"] = rotation;
    map["pan"] = row(0.01, 0, 1, "float");
    map["tilt"] = row(0.01, 0, 1, "float");
    // Zoom's ends are the other way round: a smaller zoom approaches "max".
    map["zoom"] = row(0.01, 1, 0.1, "float");
    map["whiteBalance"] = row(0.01, -0.3, 0.3, "float");
    map["exposure"] = row(0.01, -2, 2, "float");
    map["contrast"] = row(0.01, -0.1, 0.1, "float");
    map["saturation"] = row(0.01, -2, 2, "float");
    map["focus"] = row(0.01, 0, 1, "float");
    map["gamma"] = row(0.01, 0, 1, "float");
    map["tint"] = row(0.01, -0.3, 0.3, "float");
    map["sharpness"] = row(0.01, -0.5, 0.5, "float");
    return map;
}

foundation::Dictionary LvInterfaceController::propertyMapDict() const {
    std::lock_guard lock(mAnimationLock);
    return mPropertyMap;
}

void LvInterfaceController::setPropertyMapDict(foundation::Dictionary map) {
    std::lock_guard lock(mAnimationLock);
    // A hold that is already running carries its merged row with it, and those values win over the
    // new map.
    mPropertyMap = std::move(map);
}

std::vector<float> LvInterfaceController::progressMarks() {
    // Summed in single precision, as the marks have always been: twenty of
    // them, the last at 0.95 (the next sum passes 1.0).
    std::vector<float> marks;
    for (float progress = 0.0f; progress <= 1.0f; progress += 0.05f) marks.push_back(progress);
    return marks;
}

float LvInterfaceController::mapValue(float v, float fromMin, float fromMax, float toMin, float toMax) {
    return (v - fromMin) / (fromMax - fromMin) * (toMax - toMin) + toMin;
}

bool LvInterfaceController::isAnimating(const std::string& property) const {
    std::lock_guard lock(mAnimationLock);
    return mAnimations.count(property) != 0;
}

void LvInterfaceController::performControllerButtonPress(const foundation::Value& button) {
    // Joins a thread, so this entry is for callers outside the holds; marks call step directly
    // instead.
    joinRetired();
    step(button, Caller::Outside);
}

void LvInterfaceController::stopAnimationForControllerButtonRelease(const foundation::Value& button) {
    joinRetired();
    const foundation::Dictionary* d = button.getDictionary();
    if (!d) return;
    auto it = d->find("property");
    if (it == d->end() || !it->second.getString()) return;
    // Only the property name counts: a release of Left also ends a pan hold that Right began.
    stopHold(*it->second.getString());
}

void LvInterfaceController::step(const foundation::Value& button, Caller caller) {
    const foundation::Dictionary* d = button.getDictionary();
    if (!d) return;
    auto named = d->find("property");
    if (named == d->end() || !named->second.getString()) return;
    const std::string property = *named->second.getString();

    foundation::Dictionary e;
    {
        std::lock_guard lock(mAnimationLock);
        auto rowIt = mPropertyMap.find(property);
        if (rowIt != mPropertyMap.end() && rowIt->second.getDictionary()) e = *rowIt->second.getDictionary();
    }
    // The button's keys win over the row, so a press can bring its own increment or limits. A
    // property without a row works with the button's keys alone.
    for (const auto& [key, value] : *d) e[key] = value;

    bool refused = false;
    const bool animate = flag(e, "animate");
    const bool loopAround = flag(e, "loop-around");
    const float increment = number(e, "increment", refused).value_or(0.0f);
    const std::optional<float> absolute = number(e, "absolute-value", refused);
    const float min = number(e, "min", refused).value_or(0.0f);
    const float max = number(e, "max", refused).value_or(0.0f);
    const float multiplier = number(e, "multiplier", refused).value_or(0.0f);
    if (refused) {
        KestromLog("Refusing a step of %@: a number in %@ is not finite", property, button);
        return;
    }

    // Only noted here and acted on after mStepLock is released: stopHold may join a thread whose
    // mark is waiting for that same lock.
    bool stopRunningHold = false;
    {
        // A press and a hold's mark can step the same property from two threads. Without the lock
        // both could read the same value and one step would be lost.
        std::lock_guard lock(mStepLock);
        const foundation::Value current = mDelegate.valueForKey(property);
        if (current.isNull()) return;
        const std::optional<double> read = current.getReal();
        if (!read || !std::isfinite(float(*read))) {
            KestromLog("Refusing a step of %@: its value %@ is no finite number", property, current);
            return;
        }
        // An absolute value replaces the sum. Otherwise rotation 350 with increment 1 and
        // multiplier 90 gives 440, which the wrap below turns into 80. If min equals max, as when
        // both are missing, no limit applies.
        float v = absolute ? *absolute : float(*read) + increment * multiplier;
        if (min < max) {
            if (v > max) {
                if (loopAround) {
                    v = v - max;
                } else {
                    v = max;
                    stopRunningHold = true;
                }
            } else if (v < min) {
                if (loopAround) {
                    v = v + max;
                } else {
                    v = min;
                    stopRunningHold = true;
                }
            }
        } else if (min > max) {
            // Reversed range, such as zoom from 1 to 0.1: stepping 0.1 down by 0.01 is set back to
            // 0.1. Loop-around plays no part here.
            if (v < max) {
                v = max;
                stopRunningHold = true;
            } else if (v > min) {
                v = min;
                stopRunningHold = true;
            }
        }
        // Two finite floats can still add up to infinity, so the result needs its own test.
        if (!std::isfinite(v)) {
            KestromLog("Refusing a step of %@: the result is not finite", property);
            return;
        }
        mDelegate.setValueForKey(foundation::Value(v), property);
    }

    if (stopRunningHold) stopHold(property);
    if (animate && caller == Caller::Outside) {
        // The marks repeat this dictionary, so it must describe a single step. A full hold adds up
        // to twenty steps to the one just made: pan at 0.01 moves by about 0.21.
        e["animate"] = false;
        startHold(property, std::move(e));
    }
}

void LvInterfaceController::startHold(const std::string& property, foundation::Dictionary stored) {
    // A newer hold of the property replaces the running one, which stops:
    // two holds must never step one property at once.
    stopHold(property);
    auto hold = std::make_shared<Hold>(property, std::move(stored), *mOptions.clock);
    {
        std::lock_guard lock(mAnimationLock);
        // Registered before the start, because the first mark is due at once and must find the
        // hold here if it has to end it.
        mAnimations[property] = hold;
    }
    hold->start([this](Hold& h) { holdReachedMark(h); }, [this](Hold& h) { holdEnded(h); });
}

void LvInterfaceController::holdReachedMark(Hold& hold) { step(foundation::Value(hold.stored), Caller::HoldThread); }

void LvInterfaceController::holdEnded(Hold& hold) {
    std::shared_ptr<Hold> ended;
    {
        std::lock_guard lock(mAnimationLock);
        auto it = mAnimations.find(hold.property);
        // A newer hold may have taken this property's place in the meantime; comparing the
        // pointers keeps an old one from removing it.
        if (it == mAnimations.end() || it->second.get() != &hold) return;
        ended = std::move(it->second);
        mAnimations.erase(it);
    }
    finish(std::move(ended));
}

void LvInterfaceController::stopHold(const std::string& property) {
    std::shared_ptr<Hold> hold;
    {
        std::lock_guard lock(mAnimationLock);
        auto it = mAnimations.find(property);
        if (it == mAnimations.end()) return;
        // Taken out of the map under the lock, so of several threads ending the same hold only one
        // gets to finish it.
        hold = std::move(it->second);
        mAnimations.erase(it);
    }
    finish(std::move(hold));
}

void LvInterfaceController::finish(std::shared_ptr<Hold> hold) {
    hold->stop();
    if (hold->isOwnThread()) {
        // Ending inside its own mark: it cannot join its own thread, so it
        // is joined from outside later.
        std::lock_guard lock(mAnimationLock);
        mRetired.push_back(std::move(hold));
        return;
    }
    hold.reset();  // joins its thread, after a mark that runs now
}

void LvInterfaceController::joinRetired() {
    // Declared outside the locked block, so the holds are destroyed, and their threads joined,
    // after the lock is released.
    std::vector<std::shared_ptr<Hold>> retired;
    {
        std::lock_guard lock(mAnimationLock);
        retired.swap(mRetired);
    }
}

}  // namespace ui
