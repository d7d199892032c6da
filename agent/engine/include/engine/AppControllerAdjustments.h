// The agent controller's picture adjustments and geometry: the software
// adjustments (white balance, exposure, saturation, contrast, gamma,
// sharpness, tint), the mirrors of the camera's hardware values (white
// balance, focus, brightness), the rotation, pan, tilt, zoom and the mirror,
// as properties that reach the root composition's inputs through the
// renderer link, and the same properties by name for the remote, scripting
// and the refresh from the composition's inputs.
//
// Owner: the agent controller, through its picture-controls link, for the
// life of the process.
//
// Threads. The setters and the access by name run on the main thread
// (controls, the refresh) and on the remote's animation thread; they write
// the renderer's input table from the calling thread (applied at the next
// frame). The rotation and the geometry inputs are written holding mDrawLock,
// which the render object holds while it takes a frame's inputs, so a frame
// never sees half of such a change; setupRotation and setIs169 also run
// under the controller's aspect lock and never wait for another thread. The
// widgets are touched on the main thread only: updates asked for elsewhere
// are queued onto the main loop without waiting.
//
// Locks. mLock guards the properties and is a leaf: it is taken after the
// aspect lock and mDrawLock and never held while the renderer or the widgets
// are called.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/AppControllerLinks.h"
#include "foundation/RunLoop.h"
#include "foundation/Value.h"

namespace controller {

// The software adjustments, in the order of their sliders' tags.
enum class Adjustment { SoftwareWhiteBalance, Exposure, Saturation, Contrast, Gamma, Sharpness, Tint };

// What an adjustment is called: its property name, its input key and the
// value its reset button gives.
struct AdjustmentInfo {
    const char* property;
    const char* inputKey;
    float resetValue;
};
const AdjustmentInfo& adjustmentInfo(Adjustment adjustment);

// The sliders that recenter moves (the seven adjustments, focus and the
// hardware exposure).
enum class PictureSlider {
    SoftwareWhiteBalance,
    Exposure,
    Saturation,
    Contrast,
    Gamma,
    Sharpness,
    Tint,
    Focus,
    HardwareExposure,
};

// The settings window's controls these properties keep in step. Main
// thread. Every call has a default that does nothing, for a build without
// the window.
class PictureWidgets {
public:
    virtual ~PictureWidgets() = default;
    // The slider's displayed value, without sending its action.
    virtual void setSliderValue(PictureSlider /*slider*/, float /*value*/) {}
    // The rotate button's picture: highlighted while the picture is turned.
    virtual void setRotateButtonHighlighted(bool /*on*/) {}
    // The mirror button: its state, and its picture (highlighted when on).
    virtual void setMirrorButtonState(bool /*on*/) {}
    virtual void setMirrorButtonHighlighted(bool /*on*/) {}
    // The pan, tilt and zoom navigator's shape.
    virtual void setNavigatorDrawVertical(bool /*vertical*/) {}
    virtual void setNavigatorIs169(bool /*is169*/) {}
};

// The pan, tilt and zoom navigator as the picture controls drive it. It
// lives as long as the controller (the display's or the agent's own).
class NavigatorLink {
public:
    virtual ~NavigatorLink() = default;
    // The thread that changed the property: the change notice of "pan",
    // "tilt" or "zoom". The navigator confines the box and answers with
    // panTiltZoomChanged; it may change pan and tilt again from here.
    virtual void geometryChanged(const std::string& key) = 0;
    // Any thread, without waiting: redraw (a new zoom thumbnail).
    virtual void needsDisplay() = 0;
    // Main thread: the client mirrors its preview.
    virtual void setAppShowsMirrored(bool mirrored) = 0;
    // Any thread, under the controller's aspect lock (never waits): the
    // frame is 16:9, and the rotation's vertical flag.
    virtual void setIs169(bool is169) = 0;
    virtual void setDrawVertical(bool vertical) = 0;
};

class PictureAdjustments final : public PictureControls, public PictureProperties {
public:
    // What the adjustments read and drive. Empty functions answer "none".
    struct Context {
        foundation::RunLoop* mainLoop = nullptr;  // required: the widgets' thread
        // The renderer once it exists (any thread), else null: inputs set
        // before then are dropped (the composition's own values stand).
        std::function<Renderer*()> renderer;
        // The render size (any thread; not called under the aspect lock).
        std::function<Size()> rendererSize;
        // Any thread: the user changed the picture, so the selected preset
        // is marked modified.
        std::function<void()> presetModified;
        // The client application mirrors its preview, and the edition.
        std::function<bool()> shouldFlip;
        std::function<bool()> forZandoro;
        // The change notice of "pan", "tilt" or "zoom" (the navigator
        // observes them and answers with panTiltZoomChanged), on the thread
        // that changed the property. Empty: no navigator, so the controller
        // applies the geometry itself.
        std::function<void(const std::string& key)> geometryChanged;
        PictureWidgets* widgets = nullptr;  // null: no window
        // The camera's hardware rows, which take the camera-feature notice,
        // the renderer's set-up and the grab of the camera's values; null:
        // no rows.
        PictureControls* hardwareRows = nullptr;
    };

    explicit PictureAdjustments(Context context);
    ~PictureAdjustments() override;
    PictureAdjustments(const PictureAdjustments&) = delete;
    PictureAdjustments& operator=(const PictureAdjustments&) = delete;

    // ---- Software adjustments (any thread) ----
    // A value equal to the stored one does nothing; another is stored,
    // written to the adjustment's input and marks the preset modified.
    void setAdjustment(Adjustment adjustment, float value);
    float adjustment(Adjustment adjustment) const;
    // The slider's action: the input gets the value and the preset is
    // marked; the property follows at the next refresh from the inputs.
    void sliderMoved(Adjustment adjustment, float value);
    // The reset button's action: the slider and the input get the reset value.
    void resetPressed(Adjustment adjustment);
    // By tag: 1 exposure, 2 white balance, 3 saturation, 4 contrast, 5 gamma,
    // 6 focus, 7 tint, 8 sharpness, 9 hardware exposure. The slider shows 0
    // (focus 0.5); no input changes. Other tags do nothing. Main thread.
    void recenter(int tag);

    // ---- Rotation (any thread) ----
    // Degrees, kept as the remainder by 360 truncated toward zero.
    void setRotation(int degrees);
    void setRotation(double degrees) override { setRotation(int(degrees)); }
    int rotation() const;
    int lastRotation() const;
    // The rotate buttons: a step in degrees (negated for a mirroring client
    // in the first partner edition) to the next multiple of the step. 0
    // changes nothing. Main thread.
    void rotateByStep(int stepDegrees);
    // The rotation text field and its stepper. Main thread.
    void rotateTo(int degrees);
    void setupRotation() override;
    void setRotateImage() override {}
    // The quarter-turn rule: 46 to 134 and 226 to 314 degrees, a negative
    // turn counted as its positive equivalent (-90 as 270).
    static bool isQuarterTurn(int degrees);

    // ---- Pan, tilt and zoom (any thread) ----
    // Writes "X_Position", "Y_Position" and "Scale" from pan, tilt and zoom.
    void panTiltZoomChanged();
    // Stores both without a change notice.
    void setPanTilt(float pan, float tilt);
    // Each stores its value and sends its change notice.
    void setPan(float pan);
    void setTilt(float tilt);
    void setZoom(float zoom);
    float pan() const { return mPan.load(); }
    float tilt() const { return mTilt.load(); }
    float zoom() const { return mZoom.load(); }
    // Main thread, at wake-up before the remote and scripting run: the
    // navigator that takes the change notices from now on (null: none; the
    // geometry is then applied at once). Borrowed; it outlives the
    // controller's use of it.
    void setNavigator(NavigatorLink* navigator) { mNavigator.store(navigator); }
    // The navigator's redraw and the client's mirroring, handed on.
    void navigatorNeedsDisplay() override;
    void setAppShowsMirrored(bool mirrored) override;
    // "Scale" = the scale times the rotation's scale factor.
    void setScale();
    void setIs169(bool is169) override;

    // ---- The hardware rows (handed on to them) ----
    void cameraFeaturesChanged(const foundation::Notification& notification) override;
    void observeRenderer(Renderer& renderer) override;
    void grabLatestHardwareSettings() override;
    void setValsFor(const std::string& valueKey, float value, bool locked) override;

    // ---- Mirror (any thread) ----
    // The mirror button's action and state: "flip_horizontal", the button's
    // picture, the preset marked.
    void flip(bool on);
    void setMirrorButtonState(bool on);
    bool mirrorButtonState() const;

    // ---- By name ----
    // "softwareWhiteBalance", "exposure", "saturation", "contrast", "gamma",
    // "sharpness", "tint", "whiteBalance", "focus", "brightness",
    // "rotation", "lastRotation", "pan", "tilt", "zoom", "rotateZoomRegion",
    // "mirrorButtonState". Another name is logged and answers null (reading)
    // or is ignored (writing). A value that is not a finite number, or a
    // zoom of 0 or below, is logged and ignored.
    foundation::Value valueForKey(const std::string& key) const override;
    void setValueForKey(const foundation::Value& value, const std::string& key) override;
    void refreshValueForKey(const foundation::Value& value, const std::string& key) override;

private:
    enum class Mark { UserChange, Refresh };
    struct State;

    void setValue(const foundation::Value& value, const std::string& key, Mark mark);
    void setAdjustment(Adjustment adjustment, float value, Mark mark);
    void setRotation(int degrees, Mark mark);
    // Writes "Rotation", "RotateAspect" and "Scale"; answers the widgets'
    // update, to be run once no render lock is held.
    std::function<void(PictureWidgets&)> writeRotation();
    void setGeometry(const std::string& key, float value);
    void setMirror(bool on, Mark mark);
    void writeInput(const char* key, const foundation::Value& value);
    void markModified(Mark mark);
    // Runs on the main thread: now when called there, else queued.
    void onWidgets(std::function<void(PictureWidgets&)> update);

    Context mContext;
    mutable std::mutex mLock;
    std::unique_ptr<State> mState;  // guarded by mLock
    // Pan, tilt and zoom are set from the main thread and the remote's
    // animation thread at once, and read by the navigator on either.
    std::atomic<float> mPan{0.5f};
    std::atomic<float> mTilt{0.5f};
    std::atomic<float> mZoom{1.0f};
    std::atomic<NavigatorLink*> mNavigator{nullptr};
    // Checked by queued widget updates before they run.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace controller
