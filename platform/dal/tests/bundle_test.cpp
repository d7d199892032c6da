// Reading plug-in bundles and scanning a plug-in folder: the factory entry
// that Info.plist names, and errors that say which bundle and why.
#include "dal/PlugInBundle.h"

#include <gtest/gtest.h>

#include <string>

#include "DalTestSupport.h"
#include "foundation/testing/TempDir.h"

namespace dal {
namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;
using foundation::test::TempDir;
using test::writeFile;
using test::writeInfo;

// <root>/<name> with info and a placeholder executable (never loaded here).
std::string makeBundle(const std::string& root, const std::string& name, const Dictionary& info) {
    // The executable is named FakeCamera whatever info says, so a test can make it "missing" just
    // by changing CFBundleExecutable.
    const std::string bundle = root + "/" + name;
    writeInfo(bundle, info);
    writeFile(bundle + "/Contents/MacOS/FakeCamera", "placeholder");
    return bundle;
}

TEST(DalPlugInBundle, ReadsTheFactoryOfTheHardwareType) {
    TempDir dir;
    const std::string bundle = makeBundle(dir.path(), "Cam.plugin", test::plugInInfo("New_Fake_PlugIn"));
    // The slash added here must be gone from bundlePath and must not empty the name. No type id is
    // passed, so the typeId check below also pins the default.
    auto read = readPlugInBundle(bundle + "/");
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(read->bundlePath, bundle);
    EXPECT_EQ(read->name, "Cam.plugin");
    EXPECT_EQ(read->identifier, "com.example.test.New_Fake_PlugIn");
    EXPECT_EQ(read->executablePath, bundle + "/Contents/MacOS/FakeCamera");
    EXPECT_EQ(read->typeId, DAL_HARDWARE_PLUGIN_TYPE_ID);
    EXPECT_EQ(read->factoryId, test::kFakeFactoryId);
    EXPECT_EQ(read->factoryName, "New_Fake_PlugIn");
}

// The ids in the list cover three cases: the first is in no factory entry, the second matches only
// if case is ignored, and the third matches exactly but comes too late.
TEST(DalPlugInBundle, IdsMatchWhateverTheirCaseAndTheFirstKnownFactoryWins) {
    TempDir dir;
    Dictionary info = test::plugInInfo("unused");
    // Replaces the helper's table, with the type id in lower case to differ from the constant the
    // reader looks for.
    info["CFPlugInTypes"] = Dictionary{
        {"30010c1c-93bf-11d8-8b5b-000a95af9c6a", Array{Value("11111111-0000-0000-0000-000000000000"),
                                                       Value("aaaaaaaa-0000-0000-0000-000000000002"),
                                                       Value("33333333-0000-0000-0000-000000000003")}}};
    info["CFPlugInFactories"] = Dictionary{{"AAAAAAAA-0000-0000-0000-000000000002", "New_Second"},
                                           {"33333333-0000-0000-0000-000000000003", "New_Third"}};
    auto read = readPlugInBundle(makeBundle(dir.path(), "Cam.plugin", info));
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(read->factoryName, "New_Second");
    // The lower-case spelling proves that the id comes from the type's list and not from the
    // factory table's upper-case key.
    EXPECT_EQ(read->factoryId, "aaaaaaaa-0000-0000-0000-000000000002");
}

// Every row starts from an Info.plist that reads well and makes one change, so the error can only
// come from that change. The expected texts are fragments, which leaves room for the path in
// front.
TEST(DalPlugInBundle, ErrorsNameTheBundleAndWhatIsWrong) {
    const struct {
        const char* what;
        std::function<void(Dictionary&)> change;
        const char* expected;
    } rows[] = {
        {"no executable key", [](Dictionary& d) { d.erase("CFBundleExecutable"); }, "no usable \"CFBundleExecutable\""},
        {"an executable outside MacOS", [](Dictionary& d) { d["CFBundleExecutable"] = "../evil"; },
         "no usable \"CFBundleExecutable\""},
        {"a missing executable", [](Dictionary& d) { d["CFBundleExecutable"] = "Other"; },
         "cannot find its executable"},
        {"no types", [](Dictionary& d) { d.erase("CFPlugInTypes"); }, "no \"CFPlugInTypes\" dictionary"},
        {"types as a list", [](Dictionary& d) { d["CFPlugInTypes"] = Array{}; }, "no \"CFPlugInTypes\" dictionary"},
        {"another type only",
         [](Dictionary& d) { d["CFPlugInTypes"] = Dictionary{{"DEADBEEF", Array{Value(test::kFakeFactoryId)}}}; },
         "\"CFPlugInTypes\" has no entry for type 30010C1C-93BF-11D8-8B5B-000A95AF9C6A"},
        {"an empty factory list",
         [](Dictionary& d) { d["CFPlugInTypes"] = Dictionary{{DAL_HARDWARE_PLUGIN_TYPE_ID, Array{}}}; },
         "is not a list of factory ids"},
        {"a factory id that is a number",
         [](Dictionary& d) { d["CFPlugInTypes"] = Dictionary{{DAL_HARDWARE_PLUGIN_TYPE_ID, Array{Value(5)}}}; },
         "holds a factory id that is not a text"},
        {"no factories", [](Dictionary& d) { d.erase("CFPlugInFactories"); }, "no \"CFPlugInFactories\" dictionary"},
        {"an unknown factory id", [](Dictionary& d) { d["CFPlugInFactories"] = Dictionary{{"OTHER", "New_X"}}; },
         "none of the factories of type 30010C1C-93BF-11D8-8B5B-000A95AF9C6A (5A1E0B8C-3F7D-4C2A-9E61-0D4B7F2A8C13) "
         "is in \"CFPlugInFactories\""},
        {"a factory name that is no function",
         [](Dictionary& d) { d["CFPlugInFactories"] = Dictionary{{test::kFakeFactoryId, "rm -rf /"}}; },
         "is not a C function name"},
        {"a factory name starting with a digit",
         [](Dictionary& d) { d["CFPlugInFactories"] = Dictionary{{test::kFakeFactoryId, "9lives"}}; },
         "is not a C function name"},
    };
    // A fresh folder per row keeps files of an earlier row from hiding a missing one.
    for (const auto& row : rows) {
        TempDir dir;
        Dictionary info = test::plugInInfo("New_Fake_PlugIn");
        // The change has to come before makeBundle, which writes info to disk.
        row.change(info);
        const std::string bundle = makeBundle(dir.path(), "Broken.plugin", info);
        auto read = readPlugInBundle(bundle);
        // A row that reads without error ends the whole test, whereas a wrong text below is
        // reported and the remaining rows still run.
        ASSERT_FALSE(read) << row.what;
        EXPECT_NE(read.message().find("plug-in " + bundle + ": "), std::string::npos) << row.what << ": "
                                                                                      << read.message();
        EXPECT_NE(read.message().find(row.expected), std::string::npos) << row.what << ": " << read.message();
    }
}

// The four folders each get one step further into the reader: no Contents, no Info.plist, one that
// doesn't parse, and one that parses but holds a list.
TEST(DalPlugInBundle, AFolderThatIsNoReadableBundleSaysSo) {
    TempDir dir;
    const std::string noContents = dir.path() + "/Empty.plugin";
    std::filesystem::create_directories(noContents);
    const std::string noInfo = dir.path() + "/NoInfo.plugin";
    std::filesystem::create_directories(noInfo + "/Contents");
    const std::string garbled = dir.path() + "/Garbled.plugin";
    // The plist breaks off after a key. Its row expects only "Info.plist" in the message, so the
    // parser's own wording can change without failing this test.
    writeFile(garbled + "/Contents/Info.plist", "<plist><dict><key>a</key>");
    const std::string notDictionary = dir.path() + "/List.plugin";
    writeInfo(notDictionary, Array{Value("a")});

    const struct {
        std::string bundle;
        const char* expected;
    } rows[] = {
        {noContents, "not a bundle (no Contents folder)"},
        {noInfo, "cannot read Contents/Info.plist: No such file or directory"},
        {garbled, "Info.plist"},
        {notDictionary, "Contents/Info.plist is not a dictionary"},
    };
    for (const auto& row : rows) {
        auto read = readPlugInBundle(row.bundle);
        ASSERT_FALSE(read) << row.bundle;
        // Looking backwards from position 0 can only match at the start, so this checks that the
        // message begins with the bundle's path.
        EXPECT_EQ(read.message().rfind("plug-in " + row.bundle + ": ", 0), 0u) << read.message();
        EXPECT_NE(read.message().find(row.expected), std::string::npos) << read.message();
    }
}

// The bundles are made out of order, Zed before Alpha, so that creation order can't pass for name
// order.
TEST(DalPlugInScan, FindsPlugInBundlesInNameOrderAndReportsTheBrokenOnes) {
    TempDir dir;
    makeBundle(dir.path(), "Zed.plugin", test::plugInInfo("New_Zed"));
    makeBundle(dir.path(), "Alpha.plugin", test::plugInInfo("New_Alpha"));
    Dictionary broken = test::plugInInfo("New_Broken");
    broken.erase("CFPlugInFactories");
    const std::string brokenPath = makeBundle(dir.path(), "Mid.plugin", broken);
    // This bundle and Program.app are complete and would read well; only their names keep them
    // out, one by its leading dot and one by its suffix.
    makeBundle(dir.path(), ".Hidden.plugin", test::plugInInfo("New_Hidden"));
    makeBundle(dir.path(), "Program.app", test::plugInInfo("New_App"));
    // A name that is nothing but the suffix must be skipped without an error, as the single error
    // expected below confirms.
    writeFile(dir.path() + "/.plugin", "");
    writeFile(dir.path() + "/notes.txt", "");

    const PlugInScan scan = scanPlugInFolder(dir.path());
    ASSERT_EQ(scan.bundles.size(), 2u);
    EXPECT_EQ(scan.bundles[0].factoryName, "New_Alpha");
    EXPECT_EQ(scan.bundles[1].factoryName, "New_Zed");
    ASSERT_EQ(scan.errors.size(), 1u);
    // The path shows that the one error is about Mid.plugin, which has lost its factory table.
    EXPECT_NE(scan.errors[0].find(brokenPath), std::string::npos) << scan.errors[0];
}

// A new temporary folder has no "absent" in it. The whole message is compared, including the
// system's reason, so errno must still be that of opendir when the text is made.
TEST(DalPlugInScan, AMissingFolderGivesOneErrorAndNoBundles) {
    TempDir dir;
    const PlugInScan scan = scanPlugInFolder(dir.path() + "/absent");
    EXPECT_TRUE(scan.bundles.empty());
    ASSERT_EQ(scan.errors.size(), 1u);
    EXPECT_EQ(scan.errors[0], "cannot read plug-in folder " + dir.path() + "/absent: No such file or directory");
}

// Reads the bundle that the build produced, so it has to be built before this test runs.
TEST(DalPlugInScan, TheBuiltFakeBundleIsLaidOutAsAPlugIn) {
    // The build's own bundle, made by the same helper that lays out real ones.
    auto read = readPlugInBundle(test::kFakeBundle);
    ASSERT_TRUE(read) << read.message();
    EXPECT_EQ(read->identifier, "com.example.dal.FakeCamera");
    EXPECT_EQ(read->factoryName, "New_Fake_PlugIn");
    // kFakeExecutable is put together from a fixed file name, so this also fails if the build's
    // Info.plist names another executable than the one makeFakeBundle copies.
    EXPECT_EQ(read->executablePath, test::kFakeExecutable);
}

}  // namespace
}  // namespace dal
