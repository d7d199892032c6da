// The current effect's parameters panel without a toolkit: one labelled row
// per published input a user sets (a check box, a slider or a number field,
// a colour well, an image well with its "Remove Image" button, a hidden text
// field, the media well), laid out in one column of right-aligned labels,
// filled from the effect's stored parameters and writing every change
// straight into the effect's ports ("_protocolInput_X" and "_protocolInput_Y"
// go to the root composition's "compInputX" and "compInputY").
//
// The controls are made through ParameterViews (the Qt widgets in the agent,
// fakes in tests), so every rule of the rows and the layout is tested
// without a display. Coordinates: the panel's own, origin at its top-left
// corner, y down (rows run downward).
//
// Owner: the toolkit's panel, which also owns the views it is built on (they
// outlive it). Thread rules: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/Value.h"
#include "graph/Composition.h"
#include "graph/Port.h"
#include "graph/PublishedPorts.h"
#include "ui/WindowParts.h"

namespace ui {

// A control of a row, or a row's label, as the toolkit draws it.
class ParameterControl {
public:
    virtual ~ParameterControl() = default;
    virtual Rect frame() const = 0;
    virtual void setFrame(Rect frame) = 0;
    // What it shows: a number (slider, number field), a boolean (check box),
    // text (label, text field), a colour (colour well: four numbers, red,
    // green, blue, alpha), a picture (image well, media well; the null
    // image: none).
    virtual graph::PortValue value() const = 0;
    virtual void setValue(const graph::PortValue& value) = 0;
    // Runs when the user changes what it shows.
    virtual void setAction(std::function<void()> action) = 0;
};

// Makes the panel's controls inside the panel's view and places that view.
class ParameterViews {
public:
    virtual ~ParameterViews() = default;
    // A right-aligned grey label, fitted to its text (the width changes).
    virtual std::unique_ptr<ParameterControl> makeLabel(const std::string& text, Rect frame) = 0;
    // A small switch-style check box without a title, fitted to its content.
    virtual std::unique_ptr<ParameterControl> makeCheckBox(Rect frame) = 0;
    // Sliders and number fields widen with the panel.
    virtual std::unique_ptr<ParameterControl> makeSlider(Rect frame, double minimum, double maximum) = 0;
    virtual std::unique_ptr<ParameterControl> makeNumberField(Rect frame, std::optional<double> minimum,
                                                              std::optional<double> maximum) = 0;
    virtual std::unique_ptr<ParameterControl> makeHiddenTextField(Rect frame) = 0;
    virtual std::unique_ptr<ParameterControl> makeColorWell(Rect frame) = 0;
    virtual std::unique_ptr<ParameterControl> makeImageWell(Rect frame) = 0;
    // "Remove Image", small and fitted to its title.
    virtual std::unique_ptr<ParameterControl> makeRemoveImageButton(Rect frame) = 0;
    // The media drop well; its frame is that of the view holding it, whose
    // size the toolkit chooses.
    virtual std::unique_ptr<ParameterControl> makeMediaWell() = 0;
    // The panel's own frame (its minimum size at the origin).
    virtual void setPanelFrame(Rect frame) = 0;
    // Takes the panel out of the window.
    virtual void removeFromSuperview() = 0;
};

enum class ParameterRowKind { CheckBox, Slider, NumberField, HiddenTextField, ColorWell, ImageWell, MediaWell };

// The label of a port's row: its display name (else its key), capitalised,
// with ":" appended; "moviePath" and "moviePathRef" get none, "mute" and
// "showCamera" their own.
std::string parameterLabel(const std::string& key, const std::string& name);
// The range of a Number or Index port's row: "_protocolInput_X" and
// "_protocolInput_Y" 0 to 1, else the port's own, else for a port without a
// maximum the fixed ranges of "angle", "hue", "levels" and "colorization".
struct ParameterRange {
    std::optional<double> minimum;
    std::optional<double> maximum;
};
ParameterRange parameterRange(const graph::PortInfo& info);
// The face effects, which get no panel though they publish inputs.
bool isFaceEffect(std::string_view compositionPath);

class CompositionParametersView final : public controller::ParametersPanel {
public:
    // Builds the rows for the effect the description names (its stored
    // parameters give the controls their first values; setParameters applies
    // them to the ports).
    CompositionParametersView(controller::ParametersPanelSpec spec, ParameterViews& views);
    ~CompositionParametersView() override;
    CompositionParametersView(const CompositionParametersView&) = delete;
    CompositionParametersView& operator=(const CompositionParametersView&) = delete;

    // ---- controller::ParametersPanel ----
    controller::Size minimumSize() const override { return mMinSize; }
    const std::string& compositionID() const override { return mCompID; }
    void setCompositionID(const std::string& path) override { mCompID = path; }
    void setParameters(const foundation::Value& stored) override;
    foundation::Value parameters(bool storedForms) const override;
    void remove() override { mViews.removeFromSuperview(); }

    // The action of every row control: the port takes the control's value,
    // the control shows what the port kept, the preset is marked modified.
    void controlAction(std::size_t row);
    // The port at that index of the effect's inputs takes the value (the
    // position ports go to the root composition).
    void setPort(std::size_t portIndex, const graph::PortValue& value);
    // Every picture of the panel is cleared and sent to its port.
    void removeImages();

    // The rows in order: the kind, the port's index (the control's tag),
    // the label and the control.
    struct Row {
        ParameterRowKind kind;
        std::size_t tag;
        std::unique_ptr<ParameterControl> label;
        std::unique_ptr<ParameterControl> control;
    };
    const std::vector<Row>& rows() const { return mRows; }
    // The "Remove Image" buttons (one per image row).
    const std::vector<std::unique_ptr<ParameterControl>>& removeImageButtons() const { return mResetButtons; }

private:
    void build(const foundation::Value& stored);
    void layOut();
    // The stored form of a value as a port of that type takes it: a picture
    // from TIFF data, a colour from colour text, else the value.
    graph::PortValue portValueFromStored(const foundation::Value& stored, graph::PortType type) const;

    controller::ParametersPanelSpec mSpec;
    ParameterViews& mViews;
    std::vector<std::string> mKeys;  // the composition's input keys
    std::vector<Row> mRows;
    std::vector<std::unique_ptr<ParameterControl>> mResetButtons;
    double mWidestLabel = 0;
    double mWidestControl = 0;
    controller::Size mMinSize;
    std::string mCompID;
    bool mParamsSet = false;
};

}  // namespace ui
