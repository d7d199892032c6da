/*
 * Runs a parameters panel against a live set of published ports and checks both directions: a
 * change in a widget must reach its port, and the widget must then show what the port kept. The
 * fixture loads a composition from a dictionary, creates the ports from it, and hands both to the
 * panel with callbacks that record what the panel reports. Widgets are looked up by row, through
 * the frame the panel's view computed for that row's control, so a lookup also checks the
 * placement. The ports have to exist before the panel, which gets them in its spec.
 */
#include "uiqt/ParametersPanel.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <map>
#include <string>
#include <vector>

#include "QtTestApp.h"
#include "foundation/Value.h"
#include "graph/Composition.h"
#include "graph/PublishedPorts.h"
#include "uiqt/ShellViews.h"

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// The two limits are tested for presence, not value, so a minimum of 0.0 is still written; a port
// made without limits has no min or max key at all.
Value port(const std::string& key, const std::string& type, std::optional<double> min = {},
           std::optional<double> max = {}) {
    Dictionary d{{"key", Value(key)}, {"type", Value(type)}};
    if (min) d["min"] = Value(*min);
    if (max) d["max"] = Value(*max);
    return Value(std::move(d));
}

class ParametersPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        uiqt::test::qtApplication();
        container = std::make_unique<QWidget>();
        // Seven inputs go in and six rows come out: _protocolInput_Image gets no row, so flag is
        // row 0, amount 1, count 2, tint 3, overlay 4 and note 5. The tests use these row numbers,
        // and a port added in the middle would shift them.
        Dictionary root{{"attributes", Value(Dictionary{{"name", Value("All")}})},
                        {"inputs", Value(Array{port("_protocolInput_Image", "Image"), port("flag", "Boolean"),
                                               port("amount", "Number", 0.0, 10.0), port("count", "Index"),
                                               port("tint", "Color"), port("overlay", "Image"),
                                               port("note", "String")})}};
        auto loaded = graph::Composition::fromValue(Value(std::move(root)), "/effects/All.qtz");
        ASSERT_TRUE(loaded.ok()) << loaded.message();
        patch = graph::PublishedPorts::create(loaded.value());
        controller::ParametersPanelSpec spec;
        spec.composition = loaded.value();
        spec.patch = patch;
        spec.setCompInput = [this](const std::string& key, const Value& v) { compInputs[key] = v; };
        spec.presetModified = [this](bool m) { marks.push_back(m); };
        panel = std::make_unique<uiqt::QtParametersPanel>(std::move(spec), [this](QWidget* w) {
            w->setParent(container.get());
            shown = w;
        });
    }

    // The Qt widget of a row's control.
    template <class W>
    W* rowWidget(std::size_t row) {
        // Matches on type and top left corner, with the frame's coordinates cut to whole pixels. A
        // widget of another type at that place gives null, so callers check the result first.
        const ui::Rect f = panel->view().rows().at(row).control->frame();
        for (W* w : panel->widget()->findChildren<W*>())
            if (w->geometry().topLeft() == QPoint(int(f.x), int(f.y))) return w;
        return nullptr;
    }

    std::unique_ptr<QWidget> container;
    std::shared_ptr<graph::PublishedPorts> patch;
    // Declared after the container, so it is destroyed first, while the widget's parent still
    // exists.
    std::unique_ptr<uiqt::QtParametersPanel> panel;
    QWidget* shown = nullptr;
    std::map<std::string, Value> compInputs;
    std::vector<bool> marks;
};

TEST_F(ParametersPanelTest, EachTypeGetsItsWidgetAtTheComputedPlace) {
    ASSERT_EQ(shown, panel->widget());
    const auto& rows = panel->view().rows();
    ASSERT_EQ(rows.size(), 6u);
    auto* box = rowWidget<QCheckBox>(0);
    auto* slider = rowWidget<uiqt::OurTransparentSlider>(1);
    auto* field = rowWidget<QLineEdit>(2);
    auto* colour = rowWidget<uiqt::ColorWell>(3);
    auto* image = rowWidget<uiqt::ImageWell>(4);
    auto* text = rowWidget<QLineEdit>(5);
    ASSERT_TRUE(box && slider && field && colour && image && text);
    // isHidden() speaks of the widget's own state; isVisible() would be false for both while the
    // container is not on screen.
    EXPECT_FALSE(box->isHidden());
    EXPECT_TRUE(text->isHidden());
    EXPECT_EQ(slider->realMinimum(), 0.0);
    EXPECT_EQ(slider->realMaximum(), 10.0);
    EXPECT_FALSE(slider->hasTickMarks());
    EXPECT_EQ(colour->size(), QSize(50, 20));
    EXPECT_EQ(image->size(), QSize(70, 70));

    // The labels end on one column, the controls start 10 points right of it.
    std::vector<QLabel*> labels;
    // An image well turns up among the labels as well; counted in, it would make seven.
    for (QLabel* l : panel->widget()->findChildren<QLabel*>())
        if (!qobject_cast<uiqt::ImageWell*>(l)) labels.push_back(l);
    ASSERT_EQ(labels.size(), 6u);
    const int column = labels[0]->geometry().x() + labels[0]->geometry().width();
    for (QLabel* l : labels) EXPECT_EQ(l->geometry().x() + l->geometry().width(), column) << l->text().toStdString();
    EXPECT_EQ(box->x(), column + 10);
    EXPECT_EQ(slider->x(), column + 8);

    auto buttons = panel->widget()->findChildren<QPushButton*>();
    const auto remove = std::find_if(buttons.begin(), buttons.end(),
                                     [](QPushButton* b) { return b->text() == "Remove Image"; });
    ASSERT_NE(remove, buttons.end());
    EXPECT_EQ((*remove)->x(), column + 10);
    EXPECT_EQ((*remove)->y(), image->y() + 76);

    // The panel is as tall as its minimum size; wider, the slider and the
    // number field widen with it, the colour well does not.
    EXPECT_EQ(panel->widget()->height(), int(panel->minimumSize().height));
    const int sliderWidth = slider->width();
    // On screen, as the window shows it (a hidden widget gets its resize
    // only when shown).
    container->show();
    panel->widget()->show();
    panel->widget()->resize(panel->widget()->width() + 40, panel->widget()->height());
    EXPECT_EQ(slider->width(), sliderWidth + 40);
    EXPECT_EQ(field->width(), 150 + 40);
    EXPECT_EQ(colour->width(), 50);
}

TEST_F(ParametersPanelTest, MovingTheSliderSetsThePortAndShowsWhatItKept) {
    panel->setParameters(Value());
    auto* slider = rowWidget<uiqt::OurTransparentSlider>(1);
    ASSERT_NE(slider, nullptr);
    // A quarter of the slider's range stands for 2.5 on the port's 0 to 10. The expected value is
    // exact, so the slider's integer range has to divide by four.
    slider->setValue(slider->maximum() / 4);  // as a drag does
    EXPECT_DOUBLE_EQ(patch->valueForInputKey("amount").value().toReal(), 2.5);
    EXPECT_EQ(marks, std::vector<bool>{true});
    EXPECT_DOUBLE_EQ(slider->realValue(), 2.5);

    // The index port keeps whole numbers; the field shows what it kept.
    auto* field = rowWidget<QLineEdit>(2);
    // setText() alone does not end an edit, so the signal is emitted by hand. 3.7 is cut to 3, not
    // rounded to 4, and the field is rewritten to match.
    field->setText("3.7");
    emit field->editingFinished();
    EXPECT_EQ(patch->valueForInputKey("count").value().toInteger(), 3);
    EXPECT_EQ(field->text().toStdString(), "3");
}

TEST_F(ParametersPanelTest, AChosenColourIsStoredAsColourText) {
    panel->setParameters(Value());
    auto* colour = rowWidget<uiqt::ColorWell>(3);
    ASSERT_NE(colour, nullptr);
    colour->chooseColor(QColor::fromRgbF(1.0f, 0.5f, 0.0f, 1.0f));
    const Value stored = panel->parameters(true);
    const std::string text = *stored.getDictionary()->at("tint").getString();
    // 0.5 goes through 16-bit colour components.
    EXPECT_TRUE(text.starts_with("R=1 G=0.5")) << text;
    // 0 and 1 map exactly to 0 and 65535, so blue and alpha are compared in full, while 0.5 falls
    // between two steps and is matched by its first digits.
    EXPECT_TRUE(text.ends_with(" B=0 A=1")) << text;
}

TEST_F(ParametersPanelTest, ADroppedOrPastedPictureReachesThePortAndRemoveImageClearsIt) {
    panel->setParameters(Value());
    auto* image = rowWidget<uiqt::ImageWell>(4);
    ASSERT_NE(image, nullptr);
    QImage red(8, 4, QImage::Format_ARGB32_Premultiplied);
    red.fill(QColor(255, 0, 0));
    image->takeImage(red);
    const graph::PortValue value = patch->valueForInputKey("overlay");
    ASSERT_FALSE(value.image().isNull());
    EXPECT_EQ(value.image().width(), 8);
    EXPECT_EQ(uiqt::qImageFromImage(value.image()).pixelColor(1, 1), QColor(255, 0, 0));

    for (QPushButton* b : panel->widget()->findChildren<QPushButton*>())
        if (b->text() == "Remove Image") b->click();
    EXPECT_TRUE(patch->valueForInputKey("overlay").image().isNull());
    EXPECT_TRUE(image->image().isNull());
}

TEST_F(ParametersPanelTest, DeletingThePanelTakesItsWidgetOutOfTheContainer) {
    // QPointer turns null when its widget is deleted; a plain pointer would dangle after reset()
    // and could not be tested.
    QPointer<QWidget> widget = panel->widget();
    panel.reset();
    EXPECT_TRUE(widget.isNull());
    EXPECT_TRUE(container->findChildren<QWidget*>().isEmpty());
}

}  // namespace
