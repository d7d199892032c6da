// The camera's own controls below the software adjustments, without a
// toolkit: up to three rows (exposure, white balance, focus), each a label,
// an automatic switch and a slider, that write the root composition's lock
// and value inputs; the rows' layout; and the model through which the
// camera's values, reported on the render thread, reach the rows on the
// main thread.
//
// The rows' controls are made through ToggleSliderRowView (Qt widgets in the
// agent, fakes in tests). Coordinates: the rows view's own, origin at its
// top-left corner, y down.
//
// Owner: HardwareParametersController (one view per camera feature set;
// the model for the life of the controller). Thread rules: main thread,
// except HardwareValues' setters (any thread).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/RunLoop.h"
#include "ui/WindowParts.h"

namespace ui {

// One row's controls as the toolkit draws them. Main thread.
class ToggleSliderRowView {
public:
    virtual ~ToggleSliderRowView() = default;
    virtual void setLabel(const std::string& text) = 0;
    virtual std::string label() const = 0;
    virtual void setSliderHidden(bool hidden) = 0;
    virtual void setSliderEnabled(bool enabled) = 0;
    virtual bool sliderEnabled() const = 0;
    // The slider's level, 0 to 1; setting it sends no action.
    virtual void setSliderValue(float value) = 0;
    virtual float sliderValue() const = 0;
    // The automatic switch: 1 automatic, 0 locked (manual); setting it
    // sends no action.
    virtual void setSwitchState(int state) = 0;
    virtual int switchState() const = 0;
    // The switch's picture: "on" while locked, "off" while automatic.
    virtual void setSwitchImage(const std::string& name) = 0;
    // The row's size, and its place in the rows view.
    virtual Rect bounds() const = 0;
    virtual void setOrigin(Point origin) = 0;
    // The user moved the slider, or pressed the row's reset button
    // (plainButton true); the user flipped the switch.
    virtual void setActions(std::function<void(bool plainButton)> slider, std::function<void()> lockButton) = 0;
};

// What the rows read and write.
struct HardwareRowsContext {
    // The renderer once it exists, else null (the rows then write nothing).
    std::function<controller::Renderer*()> renderer;
    // The user changed the picture: the selected preset is marked modified.
    std::function<void(bool modified)> presetModified;
    // A new row's controls, in the rows view that is being built.
    std::function<std::unique_ptr<ToggleSliderRowView>()> makeRow;
};

// One row: its switch and slider drive a lock input and a value input.
class LVToggleSliderViewController {
public:
    explicit LVToggleSliderViewController(std::unique_ptr<ToggleSliderRowView> view);
    LVToggleSliderViewController(const LVToggleSliderViewController&) = delete;
    LVToggleSliderViewController& operator=(const LVToggleSliderViewController&) = delete;

    // Label "<name>:", the slider hidden when there is no value input; the
    // view's actions come here from now on.
    void setupWithName(const std::string& name, const HardwareRowsContext* context, const std::string& lockInput,
                       std::optional<std::string> valueInput);
    // The label without its ":".
    std::string name() const;
    const std::optional<std::string>& valueInput() const { return mValueInput; }
    const std::string& lockedInput() const { return mLockInput; }
    ToggleSliderRowView& view() const { return *mView; }

    // What the camera reports: the slider shows the value; setVal(v,
    // locked) also sets the switch.
    void setVal(float value, bool locked);
    void setVal(float value);
    float val() const;
    void setLocked(bool locked);
    bool locked() const;
    // The slider is usable exactly while locked; the switch's picture.
    void setup();

    // The slider's action (or the reset button's: the level goes to 0).
    void slider(bool plainButton);
    // The value input = level; the preset is marked modified.
    void setLevel(float level);
    float level() const;
    // The switch's action.
    void lockButton();
    // The lock input = not automatic; the preset is marked modified.
    void setAutomatic(bool automatic);
    bool automatic() const;

private:
    controller::Renderer* renderer() const;

    std::unique_ptr<ToggleSliderRowView> mView;
    const HardwareRowsContext* mContext = nullptr;
    std::string mLockInput;
    std::optional<std::string> mValueInput;
};

// The camera controls a rows view is built for, as the renderer reports them.
struct HardwareCapabilities {
    bool exposureLock = false;
    bool exposure = false;
    bool whiteBalance = false;
    bool focus = false;
};

// The rows in display order and the size they need.
class HardwareParametersView {
public:
    // Builds a row for each control the camera offers, in the order
    // Exposure, White Balance, Focus, and places them from the top.
    HardwareParametersView(const HardwareCapabilities& capabilities, HardwareRowsContext context);
    HardwareParametersView(const HardwareParametersView&) = delete;
    HardwareParametersView& operator=(const HardwareParametersView&) = delete;

    // The first row's width + 48 by the rows' height + 10; zero without rows.
    Rect minimumSize() const { return mMinSize; }
    const std::vector<std::unique_ptr<LVToggleSliderViewController>>& hardwareParameters() const {
        return mHardwareParameters;
    }

    // A row by value key; "inputBrightness" also finds an exposure row that
    // has only its lock, which then takes the lock alone. Unknown keys do
    // nothing.
    void setValsFor(const std::string& valueKey, float value, bool locked);
    // The row whose value input is the key, without the fallback.
    void setValFor(const std::string& valueKey, float value);
    void setLockedFor(const std::string& valueKey, bool locked);

private:
    LVToggleSliderViewController& addControlsFor(const std::string& name, const std::string& lockInput,
                                                 std::optional<std::string> valueInput);
    // The row for a key, and whether it was found through the fallback.
    LVToggleSliderViewController* rowFor(const std::string& valueKey, bool& lockOnly) const;

    HardwareRowsContext mContext;
    std::vector<std::unique_ptr<LVToggleSliderViewController>> mHardwareParameters;
    Rect mMinSize;
    double mTotalHeight = 0;
};

// The camera's values on their way to the rows. The render thread sets
// them here under the lock; the first change since the last refresh queues
// one refresh on the main loop, which hands the latest value and lock of
// each key to the rows view then current. Nothing of the view is touched
// off the main thread.
class HardwareValues {
public:
    // view: the rows view now, or null (main thread).
    HardwareValues(foundation::RunLoop& mainLoop, std::function<HardwareParametersView*()> view);
    HardwareValues(const HardwareValues&) = delete;
    HardwareValues& operator=(const HardwareValues&) = delete;

    // Any thread.
    void setValFor(const std::string& valueKey, float value);
    void setLockedFor(const std::string& valueKey, bool locked);
    // Main thread: hands what is pending to the view now.
    void refresh();

private:
    struct Pending {
        std::string key;
        std::optional<float> value;
        std::optional<bool> locked;
    };
    Pending& pendingFor(const std::string& key);  // mLock held
    void queueRefresh();                          // mLock held

    foundation::RunLoop& mMainLoop;
    std::function<HardwareParametersView*()> mView;
    std::mutex mLock;
    std::vector<Pending> mPending;  // guarded by mLock; in the order keys first came
    bool mRefreshQueued = false;    // guarded by mLock
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
