/*
 * Builds the parameter panel from lists of port specs and checks it through fake views, down to
 * exact frames. Building turns the ports that deserve one into a row, and gives each row's control
 * the stored value or else the port's own. From there values travel two ways: a user's change goes
 * from the control to the port and back, and setParameters carries stored values into ports and
 * controls. The tests therefore compare the control, the patch's port and what parameters()
 * returns. The panel answers null from parameters() until setParameters has run, so tests that
 * read it call that first.
 */
#include "ui/CompositionParametersView.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ParametersFixture.h"
#include "engine/AppControllerSettings.h"

namespace {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using paramtest::FakeControl;
using paramtest::Made;
using paramtest::PanelTest;
using paramtest::PortSpec;
using ui::ParameterRowKind;
using ui::Rect;

// Red, green, blue and alpha in that order, the form in which ports and parameters(false) hold a
// colour. Stored parameters use text such as "R=0 G=0.5 B=1 A=1" instead.
Value color(double r, double g, double b, double a) {
    return Value(Array{Value(r), Value(g), Value(b), Value(a)});
}

// Every byte is 255 except the first of each 4-byte pixel, which carries the given value, so a
// picture can be recognised after a round trip by its byte 0. A failed encoding is recorded as a
// test failure and gives empty data, because ASSERT cannot be used in a function that returns a
// value.
Data tiffOf(int width, int height, std::uint8_t blue) {
    graph::Bitmap bitmap;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bytesPerRow = std::size_t(width) * 4;
    bitmap.bytes.assign(bitmap.bytesPerRow * std::size_t(height), 255);
    for (std::size_t i = 0; i < bitmap.bytes.size(); i += 4) bitmap.bytes[i] = blue;
    auto tiff = controller::tiffData(bitmap);
    EXPECT_TRUE(tiff.ok()) << tiff.message();
    return tiff ? tiff.value() : Data{};
}

// One input of each type, with the frames they must end at. Labels are 6
// points a character wide, so the widest ("Amount Of Glow:") is 90: labels end
// at x 114 and the controls start at 124 (sliders at 122, 2 points higher).
TEST_F(PanelTest, EveryTypeGetsItsControlAtItsPlace) {
    // Eight ports, but six rows: the protocol image is plumbing and the structure has no control.
    build({{"_protocolInput_Image", "Image"},
           {"flag", "Boolean"},
           {"amount", "Number", "amount of glow", 0.0, 1.0},
           {"count", "Number"},
           {"tint", "Color"},
           {"overlay", "Image"},
           {"note", "String"},
           {"shape", "Structure"}});

    struct Expected {
        ParameterRowKind kind;
        std::string label;
        Rect labelFrame;
        Rect controlFrame;
    };
    // A label's x is 114 less 6 points a character: "Count:" has 6, so 114 - 36 = 78. Labels step
    // down by 25 points, except that the image row takes 101 to make room for its well and the
    // button beneath it (118 to 219).
    const Expected expected[] = {
        {ParameterRowKind::CheckBox, "Flag:", {84, 18, 30, 14}, {124, 16, 20, 16}},
        {ParameterRowKind::Slider, "Amount Of Glow:", {24, 43, 90, 14}, {122, 36, 150, 25}},
        {ParameterRowKind::NumberField, "Count:", {78, 68, 36, 14}, {124, 65, 150, 19}},
        {ParameterRowKind::ColorWell, "Tint:", {84, 93, 30, 14}, {124, 90, 50, 20}},
        {ParameterRowKind::ImageWell, "Overlay:", {66, 118, 48, 14}, {124, 116, 70, 70}},
        {ParameterRowKind::HiddenTextField, "Note:", {84, 219, 30, 14}, {124, 216, 150, 33}},
    };
    // Fatal, since the loop below indexes the rows by the number expected and would read past the
    // end if there were fewer.
    ASSERT_EQ(panel->rows().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].label);
        const auto& row = panel->rows()[i];
        EXPECT_EQ(row.kind, expected[i].kind);
        EXPECT_EQ(static_cast<FakeControl&>(*row.label).text, expected[i].label);
        EXPECT_EQ(row.label->frame(), expected[i].labelFrame);
        EXPECT_EQ(row.control->frame(), expected[i].controlFrame);
    }
    // The tags are the ports' indices among the composition's inputs.
    EXPECT_EQ(panel->rows()[0].tag, 1u);
    // Ports without a row still count: the image input is index 0, so the first row has tag 1 and
    // "note", the seventh port, has 6.
    EXPECT_EQ(panel->rows()[5].tag, 6u);

    ASSERT_EQ(panel->removeImageButtons().size(), 1u);
    // Left-aligned with the well and 6 points under it: 116 + 70 + 6 = 192.
    EXPECT_EQ(panel->removeImageButtons()[0]->frame(), (Rect{124, 192, 90, 16}));
    // The structure's label was made and dropped with its row.
    EXPECT_EQ(views.labelTexts.back(), "Shape:");
    // labelTexts keeps the text of every label made, while this counts those that remain: seven
    // were made and one was dropped.
    EXPECT_EQ(views.made(Made::Label).size(), 6u);
    // Widest label 90 + widest control 150 + 58; rows end at 201.
    EXPECT_EQ(panel->minimumSize(), (controller::Size{298, 227}));
    // The height is the 201 points of the rows plus 26. The hidden text field adds nothing to it,
    // though its frame reaches down to 249.
    EXPECT_EQ(views.panelFrame, (Rect{0, 0, 298, 227}));
}

TEST_F(PanelTest, TheMediaWellSitsAtItsOwnPlaceAndPushesTheRowsBelowIt) {
    build({{"moviePath", "String"}, {"mute", "Boolean"}});
    ASSERT_EQ(panel->rows().size(), 2u);
    // The key decides here, not the type: another String port, such as "note" above, gets a hidden
    // text field.
    EXPECT_EQ(panel->rows()[0].kind, ParameterRowKind::MediaWell);
    EXPECT_EQ(static_cast<FakeControl&>(*panel->rows()[0].label).text, "");
    EXPECT_EQ(panel->rows()[0].control->frame(), (Rect{74, 16, 180, 120}));
    // 120 + 7 below the top: the check box's row.
    EXPECT_EQ(panel->rows()[1].control->frame().y, 127 + 6 + 10);
    EXPECT_EQ(static_cast<FakeControl&>(*panel->rows()[1].label).text, "Mute Movie:");
}

TEST(ParameterLabels, NameOrKeyCapitalisedWithAColonAndTheirExceptions) {
    struct Case {
        std::string key, name, label;
    };
    // The name wins over the key, and the key stands in when the name is empty. Each word gets a
    // capital and the rest goes to lower case, hence "Inputradius:". A colon already there is not
    // doubled. The movie paths have no label, and "mute" and "showCamera" have fixed ones: the
    // general rule would give "Sound:" and "Showcamera:".
    const Case cases[] = {
        {"inputRadius", "", "Inputradius:"},
        {"amount", "glow AMOUNT", "Glow Amount:"},
        {"size", "Size:", "Size:"},
        {"moviePath", "Movie", ""},
        {"moviePathRef", "", ""},
        {"mute", "Sound", "Mute Movie:"},
        {"showCamera", "", "Show Camera:"},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::parameterLabel(c.key, c.name), c.label) << c.key;
}

TEST(ParameterRanges, PositionsAndFourNamesHaveFixedRanges) {
    struct Case {
        graph::PortInfo info;
        std::optional<double> min, max;
    };
    // Only the key and the limits are filled in, as the range must follow from these alone.
    auto info = [](std::string key, std::optional<double> min, std::optional<double> max) {
        graph::PortInfo i;
        i.key = std::move(key);
        i.minimum = min;
        i.maximum = max;
        return i;
    };
    // The positions are 0 to 1 whatever the port says. The four named keys keep the port's limits
    // only if both are given: "angle" keeps 10 to 90, but "hue" with just a minimum of 5 gets 0 to
    // 360 and loses the 5. For other keys a missing end stays open.
    const Case cases[] = {
        {info("_protocolInput_X", -5.0, 10.0), 0.0, 1.0},
        {info("_protocolInput_Y", std::nullopt, std::nullopt), 0.0, 1.0},
        {info("angle", std::nullopt, std::nullopt), 0.0, 180.0},
        {info("angle", 10.0, 90.0), 10.0, 90.0},
        {info("hue", 5.0, std::nullopt), 0.0, 360.0},
        {info("levels", std::nullopt, std::nullopt), 2.0, 100.0},
        {info("colorization", std::nullopt, std::nullopt), 0.0, 50.0},
        {info("radius", 1.0, std::nullopt), 1.0, std::nullopt},
        {info("radius", std::nullopt, 4.0), std::nullopt, 4.0},
    };
    for (const Case& c : cases) {
        const ui::ParameterRange r = ui::parameterRange(c.info);
        EXPECT_EQ(r.minimum, c.min) << c.info.key;
        EXPECT_EQ(r.maximum, c.max) << c.info.key;
    }
}

TEST_F(PanelTest, ANumberGetsASliderOnlyWithBothEnds) {
    build({{"angle", "Number"}, {"radius", "Number", "", 1.0}, {"_protocolInput_X", "Number", "", 0.0, 100.0}});
    ASSERT_EQ(panel->rows().size(), 3u);
    EXPECT_EQ(panel->rows()[0].kind, ParameterRowKind::Slider);
    // The port has no limits; this one is the fixed range for "angle", which is also what makes
    // the row a slider.
    EXPECT_EQ(control(0).maximum, 180);
    EXPECT_EQ(panel->rows()[1].kind, ParameterRowKind::NumberField);
    EXPECT_EQ(control(1).fieldMinimum, 1.0);
    // The single limit is still enforced by the field, with the other end left open.
    EXPECT_EQ(control(1).fieldMaximum, std::nullopt);
    EXPECT_EQ(panel->rows()[2].kind, ParameterRowKind::Slider);
    // The port's own maximum of 100 is overridden, as for every position.
    EXPECT_EQ(control(2).maximum, 1);
}

TEST_F(PanelTest, PlumbingPortsFaceEffectsAndCleanEdgeGetNoRows) {
    struct Case {
        std::string what;
        std::vector<PortSpec> ports;
        std::string path;
    };
    // Two of these cases hold ports that would otherwise get a control: "edge" is a plain Boolean
    // and "size" has both limits. The first is dropped for what it is, the second because the
    // effect's path marks the whole composition.
    const std::vector<Case> cases = {
        {"plumbing",
         {{"_protocolInput_Image", "Image"},
          {"_protocolInput_ImageMask", "Image"},
          {"_protocolInput_PreviewMode", "Boolean"},
          {"movieSoundPreview", "Boolean"},
          {"targetWidth", "Number"},
          {"targetHeight", "Number"},
          {"edge", "Boolean", "clean edge"}},
         "/effects/Test.qtz"},
        {"face effect", {{"_protocolInput_Image", "Image"}, {"size", "Number", "", 0.0, 1.0}},
         "/System/Library/Compositions/Blockhead.qtz"},
        {"structures only", {{"points", "Structure"}}, "/effects/Test.qtz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build(c.ports, {}, c.path);
        EXPECT_TRUE(panel->rows().empty());
        // Without rows the size is zero, not just the margins that a filled panel adds.
        EXPECT_EQ(panel->minimumSize(), controller::Size{});
    }
    // Both the folder and the file name must match: another effect in the system folder is no face
    // effect, nor is a file of the same name elsewhere.
    EXPECT_FALSE(ui::isFaceEffect("/System/Library/Compositions/Sepia.qtz"));
    EXPECT_FALSE(ui::isFaceEffect("/effects/Blockhead.qtz"));
}

TEST_F(PanelTest, PortsBeyondThePatchsOwnGetNoRow) {
    // The patch is of an older version of the effect, with one input fewer.
    composition = paramtest::makeComposition({{"a", "Boolean"}, {"b", "Boolean"}});
    // The composition lists two inputs but the patch has one, so index 1 has no port behind it and
    // a control for it would have nothing to set.
    patch = graph::PublishedPorts::create(paramtest::makeComposition({{"a", "Boolean"}}));
    buildOn();
    ASSERT_EQ(panel->rows().size(), 1u);
    EXPECT_EQ(panel->rows()[0].tag, 0u);
}

TEST_F(PanelTest, ControlsStartWithTheStoredValueElseThePortsOwn) {
    build({{"amount", "Number", "", 0.0, 10.0, Value(3.0)},
           {"tint", "Color", "", std::nullopt, std::nullopt, color(1, 0, 0, 1)},
           {"flag", "Boolean"}},
          Value(Dictionary{{"tint", Value("R=0 G=0.5 B=1 A=1")}, {"flag", Value(true)}}));
    // "amount" is absent from the stored values, so the port's own 3.0 shows; the other two take
    // theirs from the dictionary, the colour decoded from its text.
    EXPECT_EQ(control(0).value(), graph::PortValue(Value(3.0)));
    EXPECT_EQ(control(1).value(), graph::PortValue(color(0, 0.5, 1, 1)));
    EXPECT_EQ(control(2).value(), graph::PortValue(Value(true)));
    // Building alone does not touch the ports.
    EXPECT_EQ(patch->valueForInputKey("tint"), graph::PortValue(color(1, 0, 0, 1)));
}

TEST_F(PanelTest, MovingASliderSetsThePortAndShowsWhatThePortKept) {
    build({{"amount", "Number", "", 0.0, 1.0}});
    // The port clamps 5.0 to its maximum of 1.0, and the control is then set from the port, so it
    // never shows a value that is not in effect.
    control(0).userSets(Value(5.0));
    EXPECT_EQ(patch->valueForInputKey("amount"), graph::PortValue(Value(1.0)));
    EXPECT_EQ(control(0).value(), graph::PortValue(Value(1.0)));
    EXPECT_EQ(presetMarks, std::vector<bool>{true});
}

TEST_F(PanelTest, ThePositionGoesToTheRootCompositionNotThePort) {
    build({{"_protocolInput_X", "Number", "", 0.0, 1.0, Value(0.5)}, {"_protocolInput_Y", "Number"}});
    control(0).userSets(Value(0.7));
    control(1).userSets(Value(0.2));
    EXPECT_EQ(compInputs["compInputX"], Value(0.7));
    EXPECT_EQ(compInputs["compInputY"], Value(0.2));
    // The port keeps its initial 0.5; the move reached only compInputX.
    EXPECT_EQ(patch->valueForInputKey("_protocolInput_X"), graph::PortValue(Value(0.5)));
    // Nothing is read back from the port for them.
    EXPECT_EQ(control(0).value(), graph::PortValue(Value(0.7)));
}

TEST_F(PanelTest, AFreshPanelAnswersNoParametersUntilSetParametersRan) {
    build({{"amount", "Number", "", 0.0, 1.0, Value(0.25)}});
    EXPECT_TRUE(panel->parameters(true).isNull());
    // Even a null value counts as having set the parameters. Nothing is stored, so the answer
    // below holds the port's own 0.25.
    panel->setParameters(Value());
    EXPECT_EQ(panel->parameters(true), Value(Dictionary{{"amount", Value(0.25)}}));
}

TEST_F(PanelTest, AColourChangeIsStoredAsColourTextAndComesBackOnARebuild) {
    build({{"tint", "Color"}, {"amount", "Number", "", 0.0, 1.0}});
    panel->setParameters(Value());
    control(0).userSets(color(0.25, 0.5, 1, 1));
    // True asks for the form to be stored, with colours as text and pictures as TIFF data; false
    // gives the values as the ports hold them.
    const Value stored = panel->parameters(true);
    EXPECT_EQ(stored.getDictionary()->at("tint"), Value("R=0.25 G=0.5 B=1 A=1"));
    EXPECT_EQ(panel->parameters(false).getDictionary()->at("tint"), color(0.25, 0.5, 1, 1));

    // The effect comes back with a fresh patch: the stored text is decoded
    // into the port and the well.
    patch = graph::PublishedPorts::create(composition);
    buildOn(stored);
    // Building with the stored values fills only the controls, so this call is needed to bring the
    // fresh patch's ports into line.
    panel->setParameters(stored);
    EXPECT_EQ(patch->valueForInputKey("tint"), graph::PortValue(color(0.25, 0.5, 1, 1)));
    EXPECT_EQ(control(0).value(), graph::PortValue(color(0.25, 0.5, 1, 1)));
}

TEST_F(PanelTest, StoredValuesReachThePortsAndMissingOrUnknownOnesAreLeftAlone) {
    build({{"amount", "Number", "", 0.0, 1.0, Value(0.25)},
           {"flag", "Boolean", "", std::nullopt, std::nullopt, Value(true)},
           {"tint", "Color"}});
    panel->setParameters(Value(Dictionary{{"amount", Value(0.75)},
                                          {"gone", Value(3.0)},
                                          {"tint", Value("R=1 G=0.5")}}));
    EXPECT_EQ(patch->valueForInputKey("amount"), graph::PortValue(Value(0.75)));
    EXPECT_EQ(control(0).value(), graph::PortValue(Value(0.75)));
    EXPECT_EQ(patch->valueForInputKey("flag"), graph::PortValue(Value(true)));
    // Missing numbers of a colour text read as 0.
    EXPECT_EQ(patch->valueForInputKey("tint"), graph::PortValue(color(1, 0.5, 0, 0)));
    // The unknown "gone" is not carried along: the answer is made from the panel's own ports.
    EXPECT_EQ(panel->parameters(false),
              Value(Dictionary{{"amount", Value(0.75)}, {"flag", Value(true)}, {"tint", color(1, 0.5, 0, 0)}}));
}

TEST_F(PanelTest, StoredPicturesAreDecodedAndRemoveImageClearsThem) {
    const Data tiff = tiffOf(4, 2, 10);
    build({{"overlay", "Image"}}, Value(Dictionary{{"overlay", Value(tiff)}}));
    panel->setParameters(Value(Dictionary{{"overlay", Value(tiff)}}));
    const graph::PortValue image = patch->valueForInputKey("overlay");
    ASSERT_TRUE(image.isImage() && !image.image().isNull());
    EXPECT_EQ(image.image().width(), 4);
    EXPECT_FALSE(control(0).value().image().isNull());
    // Stored back as TIFF data of the same picture.
    const Value stored = panel->parameters(true);
    auto back = controller::bitmapFromTiff(*stored.getDictionary()->at("overlay").getData());
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->bytes[0], 10);

    // Drops the marks left by the steps before, so that those checked below come from the click.
    presetMarks.clear();
    static_cast<FakeControl&>(*panel->removeImageButtons()[0]).click();
    EXPECT_TRUE(control(0).value().image().isNull());
    EXPECT_TRUE(patch->valueForInputKey("overlay").image().isNull());
    EXPECT_FALSE(presetMarks.empty());
    EXPECT_TRUE(presetMarks.back());
    // An image port without a picture is left out of the dictionary, not stored as an empty entry.
    EXPECT_EQ(panel->parameters(true), Value(Dictionary{}));
}

// A TIFF header that claims a picture of 60000 x 60000: refused before
// anything is allocated for it.
Data hugeTiffHeader() {
    // "II" means little-endian, 42 marks a TIFF, and the first directory starts at offset 8, right
    // after these bytes.
    Data d = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&d](std::uint16_t v) {
        d.push_back(std::uint8_t(v));
        d.push_back(std::uint8_t(v >> 8));
    };
    auto u32 = [&d, &u16](std::uint32_t v) {
        u16(std::uint16_t(v));
        u16(std::uint16_t(v >> 16));
    };
    // A directory entry is 12 bytes: tag, type (3 is a 16-bit number, 4 a 32-bit one), a count of
    // 1 and the value. In little-endian order a 16-bit value may be written as 32 bits, as the low
    // half comes first.
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
        u16(tag);
        u16(type);
        u32(1);
        u32(value);
    };
    // The number of entries that follow; it must change with them.
    u16(8);
    entry(256, 4, 60000);  // width
    entry(257, 4, 60000);  // height
    entry(258, 3, 8);      // bits per sample
    entry(259, 3, 1);      // no compression
    entry(262, 3, 1);      // grey
    entry(273, 4, 200);    // strip offset
    entry(278, 4, 60000);  // rows per strip
    entry(279, 4, 16);     // strip bytes
    u32(0);
    // Header and directory take 8 + 2 + 8 x 12 + 4 = 110 bytes. The padding to 216 puts the strip,
    // 16 bytes at offset 200, inside the data.
    d.resize(216, 0);
    return d;
}

TEST_F(PanelTest, DataThatIsNoUsablePictureLeavesThePortWithout) {
    // The first is no TIFF at all, the second has a well-formed header with an impossible size.
    // Each gets a fresh panel, so nothing carries over from the one before.
    for (const Data& bad : {Data{1, 2, 3, 4}, hugeTiffHeader()}) {
        build({{"overlay", "Image"}});
        panel->setParameters(Value(Dictionary{{"overlay", Value(bad)}}));
        EXPECT_TRUE(patch->valueForInputKey("overlay").image().isNull());
        EXPECT_TRUE(control(0).value().image().isNull());
    }
    auto refused = controller::bitmapFromTiff(hugeTiffHeader());
    ASSERT_FALSE(refused.ok());
    // The size in the message shows that the dimensions caused the refusal and not some other
    // decoding error.
    EXPECT_NE(refused.message().find("60000x60000"), std::string::npos) << refused.message();
}

TEST_F(PanelTest, RemoveTakesThePanelOutOfTheWindow) {
    build({{"flag", "Boolean"}});
    panel->remove();
    EXPECT_EQ(views.removed, 1);
}

}  // namespace
