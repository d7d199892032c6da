// Test harness for the parameters panel: effect compositions written in a
// few lines, and fake controls that keep their frames, values and actions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Value.h"
#include "graph/Composition.h"
#include "graph/PublishedPorts.h"
#include "ui/CompositionParametersView.h"

namespace paramtest {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// One published input of a test composition.
struct PortSpec {
    std::string key;
    std::string type;
    std::string name = {};
    // An unset bound leaves its entry out of the composition, so a test can have a port with one
    // bound or none.
    std::optional<double> min = std::nullopt;
    std::optional<double> max = std::nullopt;
    Value defaultValue = {};
};

// Builds the composition as a value tree and passes it through the real loader, so the path is
// only a label here and no file is written by this function.
inline std::shared_ptr<const graph::Composition> makeComposition(const std::vector<PortSpec>& ports,
                                                                 const std::string& path = "/effects/Test.qtz") {
    Array inputs;
    for (const PortSpec& p : ports) {
        Dictionary d{{"key", Value(p.key)}, {"type", Value(p.type)}};
        if (!p.name.empty()) d["name"] = Value(p.name);
        if (p.min) d["min"] = Value(*p.min);
        if (p.max) d["max"] = Value(*p.max);
        if (!p.defaultValue.isNull()) d["default"] = p.defaultValue;
        inputs.emplace_back(std::move(d));
    }
    Dictionary root{{"attributes", Value(Dictionary{{"name", Value("Test")}})}, {"inputs", Value(std::move(inputs))}};
    auto loaded = graph::Composition::fromValue(Value(std::move(root)), path);
    EXPECT_TRUE(loaded.ok()) << loaded.message();
    // A failed load is recorded by the EXPECT above but doesn't stop the test; the caller gets a
    // null pointer.
    return loaded ? loaded.value() : nullptr;
}

// Tells which factory method of FakeViews made a control, so that tests can pick controls by kind.
enum class Made { Label, CheckBox, Slider, NumberField, HiddenText, ColorWell, ImageWell, RemoveImage, MediaWell };

// A control that enters itself in its maker's list when built and leaves it when destroyed. It
// holds that list by reference, so the list has to outlive it.
class FakeControl : public ui::ParameterControl {
public:
    FakeControl(Made made, ui::Rect frame, std::vector<FakeControl*>& live)
        : made(made), mLive(live), mFrame(frame) {
        mLive.push_back(this);
    }
    // Without this the list would keep a dangling pointer once a panel drops its controls.
    ~FakeControl() override { std::erase(mLive, this); }
    ui::Rect frame() const override { return mFrame; }
    void setFrame(ui::Rect frame) override { mFrame = frame; }
    graph::PortValue value() const override { return mValue; }
    // Only stores the value; the action is not run, unlike in userSets, which plays the user.
    void setValue(const graph::PortValue& value) override { mValue = value; }
    void setAction(std::function<void()> action) override { mAction = std::move(action); }

    // The user changes the control.
    void userSets(const graph::PortValue& value) {
        // Stored before the action runs, because the action takes no argument and has to read the
        // new value from the control.
        mValue = value;
        ASSERT_TRUE(mAction) << "the control has no action";
        mAction();
    }
    // Runs the action with the value left alone, as for a button. A missing action fails the test
    // and returns from here, but the test's own body goes on.
    void click() {
        ASSERT_TRUE(mAction) << "the control has no action";
        mAction();
    }

    const Made made;
    std::string text;
    // Filled by makeSlider only; other kinds keep 0.
    double minimum = 0, maximum = 0;
    // Filled by makeNumberField only; unset means the field was made without that bound.
    std::optional<double> fieldMinimum, fieldMaximum;

private:
    std::vector<FakeControl*>& mLive;
    ui::Rect mFrame;
    graph::PortValue mValue;
    std::function<void()> mAction;
};

// Labels fit their text at 6 points a character, the "Remove Image" button
// its title at 90 points; the media well's holding view is 180 x 120.
class FakeViews : public ui::ParameterViews {
public:
    std::unique_ptr<ui::ParameterControl> makeLabel(const std::string& text, ui::Rect frame) override {
        // Replaces the width asked for: "Size" becomes 24 wide. The count is in bytes, so a
        // character outside ASCII adds more than 6.
        frame.width = 6.0 * double(text.size());
        labelTexts.push_back(text);
        auto c = make(Made::Label, frame);
        c->text = text;
        c->setValue(Value(text));
        return c;
    }
    std::unique_ptr<ui::ParameterControl> makeCheckBox(ui::Rect f) override { return make(Made::CheckBox, f); }
    std::unique_ptr<ui::ParameterControl> makeSlider(ui::Rect f, double minimum, double maximum) override {
        auto c = make(Made::Slider, f);
        c->minimum = minimum;
        c->maximum = maximum;
        return c;
    }
    std::unique_ptr<ui::ParameterControl> makeNumberField(ui::Rect f, std::optional<double> minimum,
                                                          std::optional<double> maximum) override {
        auto c = make(Made::NumberField, f);
        c->fieldMinimum = minimum;
        c->fieldMaximum = maximum;
        return c;
    }
    std::unique_ptr<ui::ParameterControl> makeHiddenTextField(ui::Rect f) override { return make(Made::HiddenText, f); }
    std::unique_ptr<ui::ParameterControl> makeColorWell(ui::Rect f) override { return make(Made::ColorWell, f); }
    std::unique_ptr<ui::ParameterControl> makeImageWell(ui::Rect f) override { return make(Made::ImageWell, f); }
    std::unique_ptr<ui::ParameterControl> makeRemoveImageButton(ui::Rect f) override {
        f.width = 90;
        return make(Made::RemoveImage, f);
    }
    std::unique_ptr<ui::ParameterControl> makeMediaWell() override {
        // The factory method is given no frame, so the place is fixed here as well as the size.
        return make(Made::MediaWell, ui::Rect{30, 40, 180, 120});
    }
    void setPanelFrame(ui::Rect frame) override { panelFrame = frame; }
    void removeFromSuperview() override { ++removed; }

    // Gives the live controls of one kind in the order they were made, since erasing from the list
    // keeps the order of the rest.
    std::vector<FakeControl*> made(Made kind) const {
        std::vector<FakeControl*> out;
        for (FakeControl* c : all)
            if (c->made == kind) out.push_back(c);
        return out;
    }

    std::vector<FakeControl*> all;  // the live ones, borrowed: the panel owns them
    // Not trimmed when labels are destroyed, so it also holds the texts of earlier panels.
    std::vector<std::string> labelTexts;  // every label made, in order
    ui::Rect panelFrame;
    int removed = 0;

private:
    // Hands over the list of live controls, in which the new control enters itself.
    std::unique_ptr<FakeControl> make(Made kind, ui::Rect frame) {
        return std::make_unique<FakeControl>(kind, frame, all);
    }
};

// A panel on fake views for an effect, with what it called back.
class PanelTest : public ::testing::Test {
protected:
    // Makes a new composition and its ports, then a panel on them. The reference returned lasts
    // until the next build.
    ui::CompositionParametersView& build(const std::vector<PortSpec>& ports, Value stored = {},
                                         const std::string& path = "/effects/Test.qtz") {
        composition = makeComposition(ports, path);
        patch = graph::PublishedPorts::create(composition);
        return buildOn(stored);
    }
    // Makes another panel on the present composition and patch, so values held by the patch carry
    // over. Call build first, or set both members.
    ui::CompositionParametersView& buildOn(Value stored = {}) {
        controller::ParametersPanelSpec spec;
        spec.composition = composition;
        spec.patch = patch;
        spec.stored = std::move(stored);
        // Keeps the last value for each key, whereas presetMarks below keeps every call in order.
        spec.setCompInput = [this](const std::string& key, const Value& value) { compInputs[key] = value; };
        spec.presetModified = [this](bool modified) { presetMarks.push_back(modified); };
        // The new panel is built before the old one is destroyed, so for that moment the controls
        // of both are in views.all.
        panel = std::make_unique<ui::CompositionParametersView>(std::move(spec), views);
        return *panel;
    }
    // The cast holds because FakeViews makes nothing but FakeControl. A row past the end throws
    // from at().
    FakeControl& control(std::size_t row) const { return static_cast<FakeControl&>(*panel->rows().at(row).control); }

    std::shared_ptr<const graph::Composition> composition;
    std::shared_ptr<graph::PublishedPorts> patch;
    FakeViews views;
    // Declared after views and so destroyed before it; the controls' destructors still reach into
    // views.all.
    std::unique_ptr<ui::CompositionParametersView> panel;
    std::map<std::string, Value> compInputs;
    std::vector<bool> presetMarks;
};

}  // namespace paramtest
