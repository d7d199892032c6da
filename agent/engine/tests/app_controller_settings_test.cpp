// The settings persistence on a renderer link with an input table (no GL):
// stored forms, saving and restoring, "CompParams", "Globals" and the refresh
// of the picture properties.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "SettingsFixture.h"
#include "engine/GlobalPrefs.h"
#include "foundation/Plist.h"
#include "foundation/testing/RunProgram.h"

namespace settingstest {
namespace {

using controller::bitmapFromTiff;
using controller::colorFromText;
using controller::colorText;
using controller::tiffData;

// A colour as the inputs hold it: an array of four reals in the order red, green, blue, alpha. The
// settings store it as text instead.
Value color(double r, double g, double b, double a) {
    return Value(Array{Value(r), Value(g), Value(b), Value(a)});
}

// The compression tag (259) of the first image of little- or big-endian
// TIFF data; -1 when there is none.
int tiffCompression(const Data& data) {
    // The header takes 8 bytes: two for the byte order, two for the magic number and four for the
    // offset of the first directory, which is read below at byte 4.
    if (data.size() < 8) return -1;
    const bool little = data[0] == 'I';
    // Neither reader checks its bounds, so a caller must first make sure that the two or four
    // bytes lie inside the data.
    auto u16 = [&](std::size_t at) {
        return little ? unsigned(data[at] | data[at + 1] << 8) : unsigned(data[at] << 8 | data[at + 1]);
    };
    auto u32 = [&](std::size_t at) {
        return little ? std::uint32_t(u16(at) | u16(at + 2) << 16) : std::uint32_t(u16(at) << 16 | u16(at + 2));
    };
    const std::size_t ifd = u32(4);
    if (ifd + 2 > data.size()) return -1;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        // The directory starts with a two-byte count, followed by entries of 12 bytes. With the
        // directory at 8, entry 2 starts at 8 + 2 + 24 = 34.
        const std::size_t entry = ifd + 2 + i * 12;
        if (entry + 12 > data.size()) return -1;
        // An entry holds the tag (2 bytes), the type (2), the count (4) and then the value, hence
        // the offset 8. A single short sits at the front of the value field in either byte order,
        // so u16 reads it correctly.
        if (u16(entry) == 259) return int(u16(entry + 8));
    }
    return -1;
}

// ---- Colour text ----

TEST(ColorText, WritesFourComponentsWithSixSignificantDigits) {
    // Trailing zeros are dropped, so 1 is written without a decimal point. Six digits lose
    // precision: 0.123456789 becomes 0.123457, and only values that fit in six digits come back
    // unchanged from the text.
    EXPECT_EQ(colorText(color(0.5, 0.25, 1, 1)), "R=0.5 G=0.25 B=1 A=1");
    EXPECT_EQ(colorText(color(0.123456789, 0, 1e-7, 0.999999)), "R=0.123457 G=0 B=1e-07 A=0.999999");
    EXPECT_EQ(colorText(Value(Array{Value(1), Value(0), Value(0), Value(1)})), "R=1 G=0 B=0 A=1");
    // Anything that is no colour has no text.
    EXPECT_EQ(colorText(Value("R=1 G=1 B=1 A=1")), std::nullopt);
    // One component too few, or one that is no number, refuses the whole colour; no partial text
    // is written.
    EXPECT_EQ(colorText(Value(Array{Value(1.0), Value(1.0), Value(1.0)})), std::nullopt);
    EXPECT_EQ(colorText(Value(Array{Value(1.0), Value("x"), Value(1.0), Value(1.0)})), std::nullopt);
}

struct ColorRow {
    const char* text;
    double r, g, b, a;
};

class ColorReading : public ::testing::TestWithParam<ColorRow> {};

// Reading has no failure result to test for: each row expects a full colour, with 0 for whatever
// could not be read.
TEST_P(ColorReading, ScansFourNumbersLeniently) {
    const ColorRow& row = GetParam();
    EXPECT_EQ(colorFromText(row.text), color(row.r, row.g, row.b, row.a)) << row.text;
}

// In "R=1,5 G=1 B=1 A=1" the scan reads 1, then meets the comma and stops, so the other three stay
// 0 although numbers follow. "nan" does not count as a number either, and ends its row after 0.5.
INSTANTIATE_TEST_SUITE_P(
    Texts, ColorReading,
    ::testing::Values(ColorRow{"R=0.5 G=0.25 B=1 A=1", 0.5, 0.25, 1, 1},
                      ColorRow{"R=0.123457 G=0 B=1e-07 A=0.999999", 0.123457, 0, 1e-7, 0.999999},
                      // The labels are skipped, not required, and may be run together.
                      ColorRow{"0.1 0.2 0.3 0.4", 0.1, 0.2, 0.3, 0.4},
                      ColorRow{"R=0.1G=0.2B=0.3A=0.4", 0.1, 0.2, 0.3, 0.4},
                      ColorRow{"  R = 1\nG = .5\tB=-0.25 A=+2", 1, 0.5, -0.25, 2},
                      // Missing numbers read as 0.
                      ColorRow{"R=1 G=0.5", 1, 0.5, 0, 0}, ColorRow{"", 0, 0, 0, 0},
                      // The scan stops at the first place without a number.
                      ColorRow{"R=x G=1 B=1 A=1", 0, 0, 0, 0}, ColorRow{"R=1,5 G=1 B=1 A=1", 1, 0, 0, 0},
                      ColorRow{"R=0.5 G=nan B=1 A=1", 0.5, 0, 0, 0}, ColorRow{"R=1 G=1 B=1 A=1 extra", 1, 1, 1, 1}));

// A locale of its own that writes numbers with a decimal comma, made for this
// test in a folder of its own; none when this system cannot make one.
class CommaLocale {
public:
    // LOCPATH tells the C library where to look for locales, so it has to point at the new folder
    // before setlocale is called below.
    CommaLocale() : mLocPath("LOCPATH", mDir.path()) {
        const foundation::test::ProgramResult made = foundation::test::runProgram(
            {"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", mDir.path() + "/de_DE.UTF-8"});
        // localedef exits 1 for warnings and still writes the locale.
        if (made.exitCode < 0 || made.exitCode > 1) return;
        // A null locale only asks for the current name. The answer is copied into a string because
        // a later setlocale call may overwrite the buffer it points to.
        const char* previous = std::setlocale(LC_NUMERIC, nullptr);
        mPrevious = previous ? previous : "C";
        mActive = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
        char text[16];
        // A successful setlocale is not proof enough, so 0.5 is printed and must read "0,5".
        // Otherwise the old locale is put back and the object stays inactive, which makes the test
        // skip instead of passing without having tested a comma.
        std::snprintf(text, sizeof text, "%g", 0.5);
        if (mActive && std::string(text) != "0,5") {
            std::setlocale(LC_NUMERIC, mPrevious.c_str());
            mActive = false;
        }
    }
    ~CommaLocale() {
        // The numeric locale belongs to the whole process; left in place, it would change how
        // later tests print and read numbers. This body runs before the members are destroyed, so
        // LOCPATH and the folder still exist here.
        if (mActive) std::setlocale(LC_NUMERIC, mPrevious.c_str());
    }
    bool active() const { return mActive; }

private:
    // The order of these members matters: the folder must exist before the variable that names it,
    // and members are destroyed in reverse, so the variable is restored before the folder goes.
    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mLocPath;
    std::string mPrevious;
    bool mActive = false;
};

TEST(ColorText, NumbersUseTheCLocaleWhateverTheProcesssLocale) {
    // Must live to the end of the test, since its destructor restores the locale. Both directions
    // below run with the decimal comma active, where plain printf would write "R=0,5" and strtod
    // would stop at the point in "0.5".
    CommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "cannot make a locale with a decimal comma here";
    EXPECT_EQ(colorText(color(0.5, 0.25, 1, 0.75)), "R=0.5 G=0.25 B=1 A=0.75");
    EXPECT_EQ(colorFromText("R=0.5 G=0.25 B=1 A=0.75"), color(0.5, 0.25, 1, 0.75));
}

// ---- TIFF ----

TEST(TiffData, BitmapsRoundTripThroughLzwCompressedTiff) {
    const graph::Bitmap bitmap = sampleBitmap();
    foundation::Result<Data> tiff = tiffData(bitmap);
    ASSERT_TRUE(tiff) << tiff.message();
    // Stops the test before the byte-order check below indexes into data that is too short.
    ASSERT_GE(tiff->size(), 8u);
    // Either byte order is valid TIFF, so the test leaves the choice to the writer.
    // tiffCompression reads both.
    EXPECT_TRUE(((*tiff)[0] == 'I' && (*tiff)[1] == 'I') || ((*tiff)[0] == 'M' && (*tiff)[1] == 'M'));
    EXPECT_EQ(tiffCompression(*tiff), 5) << "LZW";

    foundation::Result<graph::Bitmap> back = bitmapFromTiff(*tiff);
    ASSERT_TRUE(back) << back.message();
    EXPECT_EQ(back->width, 3);
    EXPECT_EQ(back->height, 2);
    // LZW loses nothing, so the pixels are compared exactly and without a tolerance.
    EXPECT_EQ(packed(*back), packed(bitmap));
}

TEST(TiffData, RefusesWhatIsNoImageWithoutReadingPastIt) {
    graph::Bitmap shortRows = sampleBitmap();
    shortRows.bytesPerRow = 8;  // fewer bytes than a row of 3 pixels
    EXPECT_FALSE(tiffData(shortRows));
    graph::Bitmap shortBytes = sampleBitmap();
    // 3 x 2 pixels of 4 bytes need at least 24 bytes, so with 20 the last row is incomplete and
    // must be refused instead of read past its end.
    shortBytes.bytes.resize(20);
    EXPECT_FALSE(tiffData(shortBytes));
    EXPECT_FALSE(tiffData(graph::Bitmap{}));

    // The header itself is well formed, little-endian with the number 42, but its directory offset
    // is 0x7fffffff in data of only 11 bytes. Following it unchecked would read far outside the
    // buffer.
    const Data garbage = {'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0x7f, 1, 2, 3};
    EXPECT_FALSE(bitmapFromTiff(garbage));
    EXPECT_FALSE(bitmapFromTiff(Data{}));
    // A header that claims a vast image is refused before anything is allocated.
    foundation::Result<Data> tiff = tiffData(sampleBitmap());
    ASSERT_TRUE(tiff);
    // Half of a valid file keeps a correct header, so the refusal has to come from noticing that
    // what the header leads to is cut off.
    Data truncated(tiff->begin(), tiff->begin() + std::ptrdiff_t(tiff->size() / 2));
    EXPECT_FALSE(bitmapFromTiff(truncated));
}

// ---- Saving ----

TEST_F(SettingsTest, SavedSettingsHoldEveryInputInItsStoredFormAndNothingElse) {
    mTable.put("Saturation", Value(0.25));
    mTable.put("Rotation", Value(90));
    mTable.put("flip_horizontal", Value(true));
    mTable.put("compositionIdentifier", Value("/opt/effects/Night Vision.qtz"));
    mTable.put("tintColor", color(0.5, 0.25, 1, 1));
    mTable.put("overlay", graph::Image::fromBitmap(sampleBitmap()));
    mTable.put("layout", Value(Dictionary{{"rows", Value(Array{Value(1), Value("two")})}}));
    // This input and the next two are given values so that their absence from the saved settings
    // shows a deliberate exclusion, not merely an input without a value.
    mTable.put("compInputX", Value(0.3));
    mTable.put("inputEnabled", Value(true));
    mTable.put("interceptPictures", Value(true));

    settings().saveCurrentSettings();
    // Saving only queues the write; the file holds nothing new until the loop has been drained.
    drain();

    // Read back from the file, as another program would.
    const Value saved = storedDomain()["_CurrentSettings_"];
    // Stops here if nothing was saved, since the checks that follow would otherwise report one
    // failure per key.
    ASSERT_TRUE(saved.isDictionary());
    for (const char* left : {"inputEnabled", "paused", "compInputX", "compInputY", "interceptPictures"})
        EXPECT_TRUE(saved[left].isNull()) << left;
    EXPECT_EQ(saved["Saturation"], Value(0.25));
    EXPECT_EQ(saved["Rotation"], Value(90));
    EXPECT_EQ(saved["flip_horizontal"], Value(true));
    EXPECT_EQ(saved["compositionIdentifier"], Value("/opt/effects/Night Vision.qtz"));
    // Neither gamma nor inputDevice was set above, so saving also covers inputs that still hold
    // the composition's own values.
    EXPECT_EQ(saved["gamma"], Value(0.5));
    EXPECT_EQ(saved["inputDevice"], Value(""));
    EXPECT_EQ(saved["tintColor"], Value("R=0.5 G=0.25 B=1 A=1"));
    EXPECT_EQ(saved["layout"], Value(Dictionary{{"rows", Value(Array{Value(1), Value("two")})}}));
    ASSERT_TRUE(saved["overlay"].isData());
    // Images are stored as TIFF data because a property list has no picture type. 5 is the LZW
    // compression.
    EXPECT_EQ(tiffCompression(*saved["overlay"].getData()), 5);
    foundation::Result<graph::Bitmap> image = bitmapFromTiff(*saved["overlay"].getData());
    ASSERT_TRUE(image) << image.message();
    EXPECT_EQ(packed(*image), packed(sampleBitmap()));
    // Every input but the 5 left out.
    EXPECT_EQ(saved.size(), rootInputs().size() - 5);
}

TEST_F(SettingsTest, AnInputWithoutAValueIsLeftOut) {
    // The image input holds no picture by default.
    const Value settingsNow = settings().currentSettings();
    EXPECT_TRUE(settingsNow["overlay"].isNull());
    EXPECT_EQ(settingsNow["Scale"], Value(2.0));
    // Without a renderer there are no inputs to read, and the result is an empty dictionary, not a
    // null value.
    mHaveRenderer = false;
    EXPECT_EQ(settings().currentSettings(), Value(Dictionary{}));
}

TEST_F(SettingsTest, AValueNoPropertyListHoldsIsLeftOutAndTheOthersAreStillWritten) {
    struct Row {
        const char* name;
        Value value;
    };
    // Both rows are values the table accepts but a property list cannot express: it has no null,
    // and its strings must be valid text, while the lone byte 0xe9 is not UTF-8.
    const Row rows[] = {
        {"a null inside a structure", Value(Dictionary{{"a", Value(Array{Value(1), Value()})}})},
        {"text that is no UTF-8", Value(std::string("caf\xe9"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes what the previous row saved, so that a save that failed altogether cannot pass
        // on the older dictionary.
        mDefaults->removeObject("_CurrentSettings_");
        mTable.put("layout", row.value);
        mTable.put("Contrast", Value(0.75));
        mLog.clear();

        settings().saveCurrentSettings();
        drain();

        const Value saved = storedDomain()["_CurrentSettings_"];
        ASSERT_TRUE(saved.isDictionary()) << "every other setting is kept";
        EXPECT_TRUE(saved["layout"].isNull());
        EXPECT_EQ(saved["Contrast"], Value(0.75));
        // Exactly one log line names the input that was dropped, so the loss can be seen by
        // whoever reads the log.
        EXPECT_EQ(mLog.countPrefix("leaving layout out of the settings: "), 1u);
    }
}

TEST_F(SettingsTest, AFailedWriteIsLogged) {
    // The slash and the spaces make this unusable as a domain name, so the write to its file fails
    // whatever the settings contain.
    foundation::UserDefaults unwritable("not/a valid domain");
    auto controller = makeSettings(unwritable);
    mLog.clear();

    controller->saveCurrentSettings();
    // The count is still 0 before the loop runs, which shows that the write is deferred. This is
    // why the tests drain before they read the file.
    EXPECT_EQ(mLog.countPrefix("cannot write the settings (_CurrentSettings_)"), 0u) << "written after the event";
    drain();

    EXPECT_EQ(mLog.countPrefix("cannot write the settings (_CurrentSettings_) to the defaults file "), 1u);
}

// ---- Restoring ----

TEST_F(SettingsTest, RestoringAppliesTheStoredValuesButNeverTheChoiceOrTheSize) {
    Dictionary stored{
        {"Saturation", Value(0.25)},
        {"Rotation", Value(90)},
        {"flip_horizontal", Value(true)},
        {"tintColor", Value("R=0.5 G=0.25 B=1 A=1")},
        // Text stored for an input that is no colour stays text.
        {"compositionIdentifier", Value("")},
        {"overlay", Value(Data{1, 2, 3})},
        {"layout", Value(Dictionary{{"k", Value(1)}})},
        // A key the composition lacks is ignored.
        {"noSuchInput", Value(1)},
    };
    // These choices are stored with a value that differs from the table's own, so applying one of
    // them by mistake would show both in the list of set keys and in the value.
    for (const char* key : {"inputDevice", "sluiceServerName", "sluiceAppName"}) stored.emplace(key, Value("stored"));
    stored.emplace("targetWidth", Value(1920));
    stored.emplace("targetHeight", Value(1080));
    mDefaults->setObject("_CurrentSettings_", Value(stored));

    settings().restoreSettings("_CurrentSettings_");

    // The list holds the seven stored inputs that may be applied. The camera and server choices,
    // the size and the unknown key are missing from it.
    const std::vector<std::string> expected = {"compositionIdentifier", "Saturation", "flip_horizontal", "Rotation",
                                               "tintColor",             "overlay",    "layout"};
    EXPECT_EQ(mTable.setKeys(), expected) << "the renderer's order, only what is stored";
    // The stored text becomes a colour again because this input is a colour. The next check has
    // text in an input that is none, and it must arrive untouched.
    EXPECT_EQ(mTable.get("tintColor").value(), color(0.5, 0.25, 1, 1));
    EXPECT_EQ(mTable.get("compositionIdentifier").value(), Value(""));
    EXPECT_EQ(mTable.get("overlay").value(), Value(Data{1, 2, 3})) << "the data as stored";
    EXPECT_EQ(mTable.get("inputDevice").value(), Value(""));
    // 640 is the table's own width; the stored 1920 must not replace it.
    EXPECT_EQ(mTable.get("targetWidth").value(), Value(640));
    EXPECT_EQ(mLog.count("restoreSettings"), 1u);
    EXPECT_EQ(mLog.count("setting: Saturation => 0.25"), 1u);
}

TEST_F(SettingsTest, AFreshUserChangesNoInputAndThePropertiesShowTheCompositionsValues) {
    // Nothing is stored under the key, so this value can reach the property only if the refresh
    // reads the inputs and not the stored settings.
    mTable.put("Contrast", Value(0.125));

    settings().restoreSettings("_CurrentSettings_");

    EXPECT_TRUE(mTable.sets().empty());
    EXPECT_EQ(mProperties.last("contrast"), Value(0.125));
    EXPECT_EQ(mProperties.last("gamma"), Value(0.5));
}

TEST_F(SettingsTest, SettingsRoundTripEveryType) {
    // The fractions here are exact in binary and the colour's fit in six digits, so every
    // comparison below can be exact although the colour passes through text.
    mTable.put("Saturation", Value(-0.375));
    mTable.put("Rotation", Value(270));
    mTable.put("RotateAspect", Value(true));
    mTable.put("compositionIdentifier", Value("/opt/effects/Sepia.qtz"));
    mTable.put("tintColor", color(0.5, 0.25, 0.125, 1));
    mTable.put("layout", Value(Dictionary{{"rows", Value(Array{Value(1.5), Value("two"), Value(Data{7})})}}));
    const Value before = settings().currentSettings();
    settings().saveCurrentSettings();
    drain();

    // Another process starts from the defaults on disk and another table.
    mTable.reset();
    // A second UserDefaults on the same domain is used so that the values must come from the file,
    // not from what mDefaults holds in memory.
    foundation::UserDefaults reread(kDomain);
    auto restored = makeSettings(reread);
    restored->restoreSettings("_CurrentSettings_");

    EXPECT_EQ(mTable.get("Saturation").value(), Value(-0.375));
    EXPECT_EQ(mTable.get("Rotation").value(), Value(270));
    EXPECT_EQ(mTable.get("RotateAspect").value(), Value(true));
    EXPECT_EQ(mTable.get("compositionIdentifier").value(), Value("/opt/effects/Sepia.qtz"));
    EXPECT_EQ(mTable.get("tintColor").value(), color(0.5, 0.25, 0.125, 1));
    EXPECT_EQ(mTable.get("layout").value(), before["layout"]);
    // The first controller reads the same table, so it now sees what the second one restored;
    // equality with the earlier snapshot covers the inputs not checked one by one.
    EXPECT_EQ(settings().currentSettings(), before);
}

struct IdentifierRow {
    const char* stored;
    // The path applied, relative to the bundle's Compositions folder when it
    // does not start with "/"; null: refused.
    const char* applied;
};

// Uses WithParamInterface because SettingsTest is already a test fixture; TestWithParam would
// bring in the test base class a second time and make it ambiguous.
class CompositionIdentifiers : public SettingsTest, public ::testing::WithParamInterface<IdentifierRow> {};

TEST_P(CompositionIdentifiers, RelativeOnesNameAFileInsideTheCompositionsFolder) {
    const IdentifierRow& row = GetParam();
    // Contrast is stored beside the identifier to show that a refused identifier does not stop the
    // rest from being applied.
    mDefaults->setObject("_CurrentSettings_", Value(Dictionary{{"compositionIdentifier", Value(row.stored)},
                                                               {"Contrast", Value(0.5)}}));
    settings().restoreSettings("_CurrentSettings_");

    std::string expected;
    // "Night Vision.qtz" expects the folder, a slash and the name. A path that starts with a slash
    // stays as it is, and so does the empty text, whose first character is the terminator; without
    // that check it would expect the bare folder.
    if (row.applied) expected = *row.applied == '/' || !*row.applied ? row.applied : compositionsFolder() + "/" + row.applied;
    if (row.applied) {
        EXPECT_EQ(mTable.get("compositionIdentifier").value(), Value(expected));
        // The picker is told the resolved path, once, so that its selection agrees with the input.
        EXPECT_EQ(mPicker.selected, (std::vector<std::string>{expected}));
    } else {
        EXPECT_EQ(mTable.get("compositionIdentifier").value(), Value("")) << "left as it was";
        EXPECT_EQ(mLog.countPrefix("not applying the composition "), 1u);
    }
    EXPECT_EQ(mTable.get("Contrast").value(), Value(0.5)) << "the other settings still apply";

    // The same rule for the parameters kept per composition.
    settings().applyCompParams(Value(Dictionary{{"Amount", Value(3)}}), row.stored);
    const std::optional<Dictionary> params = mDefaults->dictionaryForKey("CompParams");
    if (row.applied) {
        ASSERT_TRUE(params);
        EXPECT_EQ(*params, (Dictionary{{expected, Value(Dictionary{{"Amount", Value(3)}})}}));
    } else {
        // A refused identifier must not create "CompParams" at all, not even as an empty
        // dictionary.
        EXPECT_FALSE(params);
    }
}

// Only a plain file name counts as relative: a subfolder is refused as well. "a..b.qtz" shows that
// two dots are refused anywhere in the name, even where they would not lead to a parent folder.
INSTANTIATE_TEST_SUITE_P(Identifiers, CompositionIdentifiers,
                         ::testing::Values(IdentifierRow{"Night Vision.qtz", "Night Vision.qtz"},
                                           IdentifierRow{"/opt/effects/Sepia.qtz", "/opt/effects/Sepia.qtz"},
                                           IdentifierRow{"", ""}, IdentifierRow{"../Composition.qtz", nullptr},
                                           IdentifierRow{"sub/Night Vision.qtz", nullptr},
                                           IdentifierRow{"..", nullptr}, IdentifierRow{"a..b.qtz", nullptr}));

// ---- Effect parameters ----

TEST_F(SettingsTest, CompParamsAreKeptPerCompositionAndANullDictionaryWritesNothing) {
    // The first and third calls name the same composition, so the later dictionary replaces the
    // earlier one: Amount ends at 2. Keys are the resolved paths, so a relative name is filed
    // under its full path.
    settings().applyCompParams(Value(Dictionary{{"Amount", Value(1)}}), "Night Vision.qtz");
    settings().applyCompParams(Value(Dictionary{{"Color", Value("R=1 G=0 B=0 A=1")}}), "/opt/effects/Sepia.qtz");
    settings().applyCompParams(Value(Dictionary{{"Amount", Value(2)}}), "Night Vision.qtz");
    const Dictionary expected{
        {compositionsFolder() + "/Night Vision.qtz", Value(Dictionary{{"Amount", Value(2)}})},
        {"/opt/effects/Sepia.qtz", Value(Dictionary{{"Color", Value("R=1 G=0 B=0 A=1")}})},
    };
    EXPECT_EQ(mDefaults->dictionaryForKey("CompParams"), expected);

    // A null dictionary neither clears nor replaces what is kept: the entry for this path must
    // survive.
    settings().applyCompParams(Value(), "/opt/effects/Sepia.qtz");
    EXPECT_EQ(mDefaults->dictionaryForKey("CompParams"), expected);

    // Saving without a parameters panel leaves them alone.
    settings().saveCurrentSettings();
    drain();
    EXPECT_EQ(storedDomain()["CompParams"], Value(expected));
}

// ---- The refresh of the properties ----

TEST_F(SettingsTest, TheRefreshSetsThePropertiesInOrderWithTheGeometryInverse) {
    // The values are chosen to show conversions: 0.1 has no exact float, 180.9 has a fraction to
    // cut off, and a Scale of 4 must give a zoom of 0.5.
    mTable.put("wblevel", Value(0.1));
    mTable.put("Rotation", Value(180.9));
    mTable.put("flip_horizontal", Value(true));
    mTable.put("Scale", Value(4.0));
    mTable.put("compositionIdentifier", Value("/opt/effects/Sepia.qtz"));

    settings().updateUIFromCompInputs();

    const std::vector<std::string> expected = {"softwareWhiteBalance", "exposure", "saturation", "contrast",
                                               "gamma",                "sharpness", "tint",      "focus",
                                               "brightness",           "whiteBalance", "mirrorButtonState",
                                               "pan",                  "tilt",     "zoom",       "rotation"};
    EXPECT_EQ(mProperties.keys(), expected);
    // The value passes through a float and is widened again, so it is about 0.1000000015.
    // Comparing with the double 0.1 would fail.
    EXPECT_EQ(mProperties.last("softwareWhiteBalance"), Value(double(0.1f))) << "as a float";
    EXPECT_EQ(mProperties.last("mirrorButtonState"), Value(true));
    EXPECT_EQ(mProperties.last("pan"), Value(0.5));
    EXPECT_EQ(mProperties.last("tilt"), Value(0.5));
    EXPECT_EQ(mProperties.last("zoom"), Value(0.5));
    EXPECT_EQ(mProperties.last("rotation"), Value(180)) << "truncated";
    EXPECT_EQ(mPicker.selected, (std::vector<std::string>{"/opt/effects/Sepia.qtz"}));
    EXPECT_TRUE(mTable.sets().empty()) << "the refresh sets no input itself";
}

TEST_F(SettingsTest, TheGeometryInverseUsesTheRenderSizesShape) {
    // The shape is 720 / 1280 = 0.5625. Only the vertical position is scaled by it.
    mSize = {1280, 720};
    mTable.put("Scale", Value(1.0));
    mTable.put("X_Position", Value(0.25));
    mTable.put("Y_Position", Value(-0.28125));

    settings().updateUIFromCompInputs();

    // Pan runs against X_Position: 0.5 - 0.25 / 1 = 0.25.
    EXPECT_EQ(mProperties.last("pan"), Value(0.25));
    EXPECT_EQ(mProperties.last("tilt"), Value(1.0));  // 0.5 + 0.28125 / (0.5625 x 1)
    // A smaller Scale means a larger zoom: 1.0 gives 2.0 here, and 4.0 gave 0.5 in the test above.
    EXPECT_EQ(mProperties.last("zoom"), Value(2.0));
}

TEST_F(SettingsTest, AnInputWithoutAValueLeavesItsPropertyAlone) {
    for (const char* key : {"gamma", "inputFocus", "flip_horizontal", "Y_Position", "Rotation"}) mTable.remove(key);

    settings().updateUIFromCompInputs();

    // Five inputs are removed but seven properties drop out of the fifteen, because the missing
    // Y_Position takes pan and zoom with it as well as tilt.
    const std::vector<std::string> expected = {"softwareWhiteBalance", "exposure", "saturation", "contrast",
                                               "sharpness",            "tint",     "brightness", "whiteBalance"};
    EXPECT_EQ(mProperties.keys(), expected) << "no geometry without all of Scale, X_Position and Y_Position";
}

// The hardware rows get each camera value with the lock its switch shows:
// the brightness row the exposure lock; a missing value as 0 and a missing
// lock as automatic.
TEST_F(SettingsTest, TheRefreshHandsTheHardwareRowsTheirValuesAndLocks) {
    struct Shown {
        std::string key;
        float value;
        bool locked;
        // Lets the vectors be compared as a whole. The floats are compared exactly, which works
        // because both sides are the same double narrowed to float.
        bool operator==(const Shown&) const = default;
    };
    std::vector<Shown> shown;
    // The test builds its own context to plug in a callback for the hardware rows. The pointers
    // refer to the fixture's members, so this controller must not outlive the test.
    controller::SettingsController::Context c;
    c.defaults = mDefaults.get();
    c.mainLoop = &mLoop;
    c.bundle = &mBundle;
    c.renderer = [this]() -> controller::Renderer* { return &mRenderer; };
    c.properties = [this] { return &mProperties; };
    // The callback keeps a reference to the vector, which is declared before the controller and
    // therefore outlives it.
    c.hardwareRows = [&shown](const std::string& key, float value, bool locked) {
        shown.push_back({key, value, locked});
    };
    // This local hides the fixture's settings() method for the rest of the test, so the calls
    // below go to the controller with the callback.
    controller::SettingsController settings(std::move(c));
    mTable.put("inputBrightness", Value(0.3));
    // The exposure lock is on and the focus lock off, so a brightness row that took the wrong lock
    // would show false.
    mTable.put("inputExposureLock", Value(true));
    mTable.put("inputFocusLock", Value(false));
    mTable.put("inputWhiteBalance", Value(0.7));
    mTable.put("inputWhiteBalanceLock", Value(true));
    mTable.remove("inputFocus");

    settings.updateUIFromCompInputs();

    const std::vector<Shown> expected = {
        {"inputFocus", 0.0f, false}, {"inputBrightness", 0.3f, true}, {"inputWhiteBalance", 0.7f, true}};
    EXPECT_EQ(shown, expected);
    // The same missing value is treated in two ways: the hardware row receives 0, while the
    // property is not set.
    EXPECT_TRUE(mProperties.last("focus").isNull()) << "the property of a missing value stays as it was";
}

class ScalesWithoutInverse : public SettingsTest, public ::testing::WithParamInterface<double> {};

TEST_P(ScalesWithoutInverse, LeavePanTiltAndZoomAlone) {
    mTable.put("Scale", Value(GetParam()));
    mTable.put("Rotation", Value(90));

    settings().updateUIFromCompInputs();

    // The three are checked together because they are computed from one inverse: when Scale allows
    // none, none of them may be set, not even those that could still be given a number.
    for (const char* key : {"pan", "tilt", "zoom"}) EXPECT_TRUE(mProperties.last(key).isNull()) << key;
    EXPECT_EQ(mProperties.last("rotation"), Value(90)) << "the rest of the refresh goes on";
    EXPECT_EQ(mLog.countPrefix("keeping pan, tilt and zoom: no inverse of Scale "), 1u);
}

// Zero has no inverse in either sign, and NaN and the infinities would pass a plain comparison
// with zero, so they get rows of their own.
INSTANTIATE_TEST_SUITE_P(Scales, ScalesWithoutInverse,
                         ::testing::Values(0.0, -0.0, std::numeric_limits<double>::quiet_NaN(),
                                           std::numeric_limits<double>::infinity(),
                                           -std::numeric_limits<double>::infinity()));

TEST_F(SettingsTest, ApplyingFromAnotherThreadSetsTheTableThereAndRefreshesOnTheMainThread) {
    const std::thread::id mainThread = std::this_thread::get_id();
    // Called once on the main thread before the worker starts, so the worker's call is not the
    // first one.
    settings();
    // Tells the main thread when to stop running the loop. The vector beside it needs no lock: the
    // worker fills it and the main thread reads it only after the join.
    std::atomic<bool> returned{false};
    std::vector<std::string> keysWhenReturned;
    std::thread worker([&] {
        settings().applySettingsDict(Value(Dictionary{{"Contrast", Value(0.5)}, {"Rotation", Value(90)}}));
        // Taken in the worker as soon as the call returns. Had the call not waited for the
        // refresh, this copy could hold fewer keys than the final list.
        keysWhenReturned = mProperties.keys();
        returned = true;
    });
    // The main loop runs here; the refresh needs it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The worker waits for a refresh that only this loop can run, so joining it straight away
    // would leave both threads waiting. A turn without work sleeps for 1 ms instead of spinning,
    // and the time limit ends the loop if the call does not return.
    while (!returned && std::chrono::steady_clock::now() < giveUp)
        if (!mLoop.runOnce()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    worker.join();
    ASSERT_TRUE(returned);

    const std::vector<InputTable::Set> sets = mTable.sets();
    ASSERT_EQ(sets.size(), 2u);
    // The inputs must be set on the calling thread, while the properties checked below must be set
    // on the main one.
    for (const InputTable::Set& set : sets) EXPECT_NE(set.thread, mainThread) << set.key;
    EXPECT_EQ(keysWhenReturned.size(), mProperties.keys().size()) << "the caller waited for the refresh";
    EXPECT_FALSE(keysWhenReturned.empty());
    for (const RecordingProperties::Set& set : mProperties.sets()) EXPECT_EQ(set.thread, mainThread) << set.key;
    EXPECT_EQ(mProperties.last("contrast"), Value(0.5));
}

// ---- "Globals" ----

TEST_F(SettingsTest, GlobalsAreCopiedChangedAndWrittenBackWhole) {
    using controller::getGlobalPref;
    using controller::removeGlobalPrefObjectForKey;
    using controller::setGlobalPrefObject;
    foundation::UserDefaults& d = *mDefaults;

    // A preference that was never set reads as null, even though "Globals" itself does not exist
    // yet.
    EXPECT_TRUE(getGlobalPref(d, "SelectedCam").isNull());
    removeGlobalPrefObjectForKey(d, "SelectedCam");
    EXPECT_FALSE(d.hasKey("Globals")) << "nothing to remove from: nothing written";
    // Unlike the removal above, setting a null object does write: the missing "Globals" appears as
    // an empty dictionary.
    setGlobalPrefObject(d, Value(), "SelectedCam");
    EXPECT_EQ(d.objectForKey("Globals"), Value(Dictionary{})) << "a null object writes the dictionary back";

    setGlobalPrefObject(d, Value("usb-a"), "SelectedCam");
    setGlobalPrefObject(d, Value(Dictionary{{"Name", Value("s")}}), "SelectedSluiceSource");
    // Setting null does not delete: SelectedCam is still "usb-a" afterwards. Only
    // removeGlobalPrefObjectForKey takes a key out.
    setGlobalPrefObject(d, Value(), "SelectedCam");
    EXPECT_EQ(getGlobalPref(d, "SelectedCam"), Value("usb-a"));
    removeGlobalPrefObjectForKey(d, "SelectedSluiceSource");
    // The other key survives the removal, since the dictionary is changed as a copy and written
    // back whole.
    EXPECT_EQ(d.objectForKey("Globals"), Value(Dictionary{{"SelectedCam", Value("usb-a")}}));
}

// ---- Interoperation with another program's property lists ----

// A TIFF of 2 x 1 RGBA pixels, uncompressed, written by hand in Python, and
// a binary settings file holding every settings type.
constexpr const char* kWriteSettings = R"PY(
import datetime, os, plistlib, struct, sys
def tiff(pixels, width, height):
    data = bytes(pixels)
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 4, 0), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, 0), (277, 3, 1, 4), (278, 3, 1, height), (279, 4, 1, len(data)), (338, 3, 1, 1)]
    ifd_at = 8
    bits_at = ifd_at + 2 + 12 * len(entries) + 4
    data_at = bits_at + 8
    out = b'II*\x00' + struct.pack('<I', ifd_at) + struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        if tag == 258: value = bits_at
        if tag == 273: value = data_at
        if kind == 3 and count == 1: out += struct.pack('<HHIHH', tag, kind, count, value, 0)
        else: out += struct.pack('<HHII', tag, kind, count, value)
    out += struct.pack('<I', 0) + struct.pack('<4H', 8, 8, 8, 8) + data
    return out
image = tiff([200, 100, 50, 255, 10, 20, 30, 40], 2, 1)
settings = {
    'Saturation': 0.25, 'Contrast': -0.5, 'Rotation': 90, 'RotateAspect': True, 'flip_horizontal': False,
    'compositionIdentifier': 'Night Vision.qtz', 'tintColor': 'R=0.5 G=0.25 B=1 A=0.75', 'overlay': image,
    'layout': {'rows': [1, 2.5, 'three', b'\x04', datetime.datetime(2020, 1, 2, 3, 4, 5)]},
    'inputDevice': 'usb-from-the-file', 'targetWidth': 1920,
}
os.makedirs(os.path.dirname(sys.argv[1]), exist_ok=True)
with open(sys.argv[1], 'wb') as f:
    plistlib.dump({'_CurrentSettings_': settings, 'Globals': {'SelectedCam': 'usb-a'}}, f, fmt=plistlib.FMT_BINARY)
sys.stdout.buffer.write(image.hex().encode())
)PY";

// Prints "key type" for each stored setting, in key order.
constexpr const char* kReadSettings = R"PY(
import plistlib, sys
with open(sys.argv[1], 'rb') as f:
    domain = plistlib.load(f)
for key, value in sorted(domain['_CurrentSettings_'].items()):
    print(key, type(value).__name__, value if isinstance(value, (str, bool, int, float)) else '')
)PY";

Data fromHex(const std::string& hex) {
    Data out;
    // Takes two digits per byte, so "c864" gives 200 and 100. The bound i + 1 < size leaves out an
    // odd last digit and also copes with empty text, where size - 1 would wrap around.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST_F(SettingsTest, ABinaryFileOfAnotherProgramIsAppliedWithoutLossAndOursReadsBackTyped) {
    const std::string file = mDefaults->filePath();
    // The script replaces the defaults file and prints its picture as hexadecimal text, which
    // gives the test the exact bytes to compare with the input.
    const foundation::test::ProgramResult wrote = foundation::test::runProgram({"/usr/bin/python3", "-c", kWriteSettings, file});
    // A negative exit code means that the program could not be run, which skips the test. A script
    // that ran and failed is a real failure and is caught by the next line.
    if (wrote.exitCode < 0) GTEST_SKIP() << "no python3 here";
    ASSERT_EQ(wrote.exitCode, 0) << wrote.err;
    const Data image = fromHex(wrote.out);

    // The file was changed from outside, so the defaults must be read afresh before they are
    // applied. The values below appear only if both happen.
    settings().refreshFromPrefs();

    EXPECT_EQ(mTable.get("Saturation").value(), Value(0.25));
    EXPECT_EQ(mTable.get("Contrast").value(), Value(-0.5));
    // The types matter as much as the values: the file distinguishes integers, reals and booleans,
    // and each has to reach the table as what it was.
    EXPECT_EQ(mTable.get("Rotation").value(), Value(90));
    EXPECT_EQ(mTable.get("RotateAspect").value(), Value(true));
    EXPECT_EQ(mTable.get("flip_horizontal").value(), Value(false));
    // The file holds the bare name; the input receives the full path inside the bundle's folder.
    EXPECT_EQ(mTable.get("compositionIdentifier").value(), Value(compositionsFolder() + "/Night Vision.qtz"));
    EXPECT_EQ(mTable.get("tintColor").value(), color(0.5, 0.25, 1, 0.75));
    // The picture is handed on as the TIFF bytes from the file and is not decoded on the way into
    // the input.
    EXPECT_EQ(mTable.get("overlay").value(), Value(image));
    const Value layout = mTable.get("layout").value();
    // Asserted first because the checks below index into the array up to element 4.
    ASSERT_EQ(layout["rows"].size(), 5u);
    EXPECT_EQ(layout["rows"].at(0), Value(1));
    EXPECT_EQ(layout["rows"].at(2), Value("three"));
    EXPECT_EQ(layout["rows"].at(3), Value(Data{4}));
    EXPECT_TRUE(layout["rows"].at(4).isDate());
    EXPECT_EQ(mTable.get("inputDevice").value(), Value("")) << "the camera choice is not the settings'";
    EXPECT_EQ(mTable.get("targetWidth").value(), Value(640));
    // The other program's picture reads as it was drawn: RGBA 200,100,50,255
    // and 10,20,30,40 (associated alpha) in BGRA.
    foundation::Result<graph::Bitmap> pixels = bitmapFromTiff(image);
    ASSERT_TRUE(pixels) << pixels.message();
    // Red and blue change places, so 200, 100, 50 becomes 50, 100, 200. The second pixel's colours
    // are not scaled by its alpha of 40, since associated alpha means they are already multiplied.
    EXPECT_EQ(packed(*pixels), (std::vector<std::uint8_t>{50, 100, 200, 255, 30, 20, 10, 40}));

    // What we save, the other program reads with the right types.
    settings().saveCurrentSettings();
    drain();
    const foundation::test::ProgramResult read = foundation::test::runProgram({"/usr/bin/python3", "-c", kReadSettings, file});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    // The script prints no value for bytes and dictionaries, so those lines end in a space.
    // inputDevice ends the same way because its text is empty: saving wrote the table's value over
    // "usb-from-the-file". Likewise targetHeight was not in the file and comes from the table.
    for (const char* line : {"Saturation float 0.25", "Contrast float -0.5", "Rotation int 90", "RotateAspect bool True",
                             "flip_horizontal bool False", "tintColor str R=0.5 G=0.25 B=1 A=0.75", "overlay bytes ",
                             "layout dict ", "targetHeight int 480", "inputDevice str "})
        EXPECT_NE(read.out.find(std::string(line) + "\n"), std::string::npos) << line << " in\n" << read.out;
    // What is saved is the input's present value, so the bare name in the file has become a full
    // path.
    EXPECT_NE(read.out.find("compositionIdentifier str " + compositionsFolder() + "/Night Vision.qtz\n"),
              std::string::npos)
        << read.out;
    EXPECT_EQ(read.out.find("inputEnabled"), std::string::npos);
    // Saving replaces one key of the domain only; the "Globals" that the other program wrote must
    // still be there.
    EXPECT_EQ(controller::getGlobalPref(*mDefaults, "SelectedCam"), Value("usb-a")) << "the rest of the domain is kept";
}

// ---- When the agent saves and restores ----

// The agent controller's fake renderer with the input table behind its
// inputs.
using TableFakeRenderer = OverTable<agenttest::FakeRenderer>;

class SettingsTriggers : public agenttest::AppControllerTest {
protected:
    // The agent controller with its own settings persistence.
    void launchWithSettings() {
        AppController::Options o = options();
        // With no persistence supplied, the controller sets up its own, which is what these tests
        // are about.
        o.settingsPersistence = nullptr;
        o.pictureProperties = std::make_unique<RecordingProperties>();
        o.makeRenderer = [this](gl::GLContext&, const std::string&)
            -> foundation::Result<std::unique_ptr<controller::Renderer>> {
            auto renderer = std::make_unique<TableFakeRenderer>(mTable, mEvents, mSizeEvents);
            // The test keeps a plain pointer, taken before ownership passes to the caller in the
            // return below.
            mRenderer = renderer.get();
            return std::unique_ptr<controller::Renderer>(std::move(renderer));
        };
        mController = std::make_unique<AppController>(std::move(o));
        mController->awakeFromNib();
        mController->applicationDidFinishLaunching();
        drain();
    }
    Value storedSettings() {
        // A fresh reader sees what is on disk, so a save that reached only the controller's memory
        // would not pass. The name must match the domain the controller writes to.
        foundation::UserDefaults reader("com.example.agent-test");
        return reader.objectForKey("_CurrentSettings_");
    }

    InputTable mTable;
};

TEST_F(SettingsTriggers, ClientsArrivingRestoreTwiceAndVideoStoppingSaves) {
    if (skipWithoutGL()) GTEST_SKIP() << "no OpenGL here";
    // Stored before the launch, so the controller finds these settings however early it looks.
    mDefaults->setObject("_CurrentSettings_", Value(Dictionary{{"Saturation", Value(0.25)}, {"Rotation", Value(90)}}));
    launchWithSettings();
    ASSERT_TRUE(firstClient());
    drain();
    agenttest::FakeRenderer& renderer = *mRenderer.load();
    // Forgets the inputs set during launch and by the first client, so that the lists below hold
    // only what the notification causes.
    mTable.clearSets();

    renderer.clients = true;
    mCenter.post("LumivoHaveClientsChanged");
    // Checked before the loop is drained: the first restore happens while the notification is
    // being posted, the second only once the queue runs.
    EXPECT_EQ(mTable.setKeys(), (std::vector<std::string>{"Saturation", "Rotation"})) << "restored at once";
    drain();
    EXPECT_EQ(mTable.setKeys(), (std::vector<std::string>{"Saturation", "Rotation", "Saturation", "Rotation"}))
        << "and once more, queued";
    EXPECT_EQ(logCount("restoreSettings"), 2u);
    EXPECT_EQ(mTable.get("Saturation").value(), Value(0.25));

    // The user changes the picture; video stops.
    mTable.put("Contrast", Value(0.75));
    // The notification itself must trigger the save; the test never calls saveCurrentSettings.
    mCenter.post("LumivoVideoWillStop");
    drain();
    const Value saved = storedSettings();
    EXPECT_EQ(saved["Contrast"], Value(0.75));
    // Saturation and Rotation were not touched by hand. They went from the file into the table by
    // the restore and are written out again with the changed Contrast.
    EXPECT_EQ(saved["Saturation"], Value(0.25));
    EXPECT_EQ(saved["Rotation"], Value(90));
}

}  // namespace
}  // namespace settingstest
