// The controller's side of the hardware rows: it builds the rows view for
// the camera's features (again whenever they change), watches the root
// composition's six hardware outputs, and carries the camera's values into
// the rows and, while a control is locked, into its value input.
//
// The outputs' change notices come on the render thread after the frame
// that changed them; the update operations run there, read the outputs,
// write the inputs and hand what the rows must show to HardwareValues,
// which refreshes the rows on the main thread. Values below 0.001 count as
// absent.
//
// Owner: the agent's display (it lives as long as the process); the
// picture controls forward their camera-feature notice, the renderer's
// set-up and the grab of the camera's values here. Thread rules: each
// method says; the renderer outlives it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "engine/AppControllerLinks.h"
#include "foundation/RunLoop.h"
#include "ui/HardwareParametersView.h"

namespace ui {

class HardwareParametersController final : public controller::PictureControls {
public:
    struct Context {
        foundation::RunLoop* mainLoop = nullptr;  // required: the rows' thread
        // The renderer once it exists, else null (any thread). Empty: the
        // one observeRenderer was given.
        std::function<controller::Renderer*()> renderer;
        // Any thread: the selected preset is marked modified.
        std::function<void(bool modified)> presetModified;
        // Main thread: a new row's controls, in the view being built.
        std::function<std::unique_ptr<ToggleSliderRowView>()> makeRow;
        // Main thread: the rows view goes into the window (null: none).
        std::function<void(HardwareParametersView* view)> showRows;
        // Main thread, after the rows were built again for new camera
        // features: the controls from the composition's inputs, then the
        // window's size.
        std::function<void()> updateWindow;
    };

    explicit HardwareParametersController(Context context);
    ~HardwareParametersController() override;
    HardwareParametersController(const HardwareParametersController&) = delete;
    HardwareParametersController& operator=(const HardwareParametersController&) = delete;

    // Posting thread: "LumivoCameraFeaturesChanged"; the rows are built
    // again on the main thread, without waiting, and the window updated.
    void cameraFeaturesChanged(const foundation::Notification& notification) override;
    // Render thread, once: the six outputs' notices.
    void observeRenderer(controller::Renderer& renderer) override;
    // Main thread, 3 s after video started: the camera's values now.
    void grabLatestHardwareSettings() override;
    // Main thread: the refresh from the composition's inputs.
    void setValsFor(const std::string& valueKey, float value, bool locked) override;

    // Main thread: a new rows view for the renderer's features; a camera
    // without any of the three controls leaves none.
    void setupHardwareParametersView();
    HardwareParametersView* hardwareParametersView() const { return mView.get(); }
    // Main thread: what the camera's values left pending, into the rows now.
    void refreshRows() { mValues.refresh(); }

    // The thread of the output's change (the render thread, or the main
    // thread in the grab).
    void updateExposureToCurrent();
    void updateWhiteBalanceToCurrent();
    void updateFocusToCurrent();
    void updateExposureLockToCurrent();
    void updateWhiteBalanceLockToCurrent();
    void updateFocusLockToCurrent();

private:
    void updateToCurrent(const char* outputKey, const char* valueKey, const char* lockedKey,
                         void (*log)(double value));
    void updateLockToCurrent(const char* outputKey, const char* valueKey, const char* lockInput);
    controller::Renderer* renderer() const;

    Context mContext;
    std::atomic<controller::Renderer*> mObserved{nullptr};
    HardwareRowsContext mRowsContext;
    std::unique_ptr<HardwareParametersView> mView;  // main thread
    HardwareValues mValues;
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
