// lumivo-host run as a program, against the fake camera plug-in: exit
// statuses, the JSON summary, the dump and the snapshot.

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostRunner.h"
#include "PngRead.h"
#include "Picture.h"
#include "fake/FakeCameraPicture.h"

namespace {

using hosttest::HostRun;
using hosttest::HostRunner;
using hosttest::parseSummary;
using hosttest::readFile;
using nlohmann::json;

// Runs the built program against the fake camera and checks what a user would see: exit status,
// both output streams and the files written. A test makes a HostRunner, adds its options to the
// common plug-in arguments, and may steer the fake through environment variables. Expected numbers
// follow from the fake's fixed timing and picture pattern, so they can be worked out exactly. The
// JSON summary, the text summary and the files on disk are compared with those numbers.
const std::vector<std::string> kFake = {"--plugin-dir", FAKE_PLUGIN_FOLDER};

// Works on a copy, so kFake stays the same for the next test.
std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> arguments = kFake;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

// Status 2 sets a wrong command line apart from a run that failed, which gives 1. The plug-in
// folder is a good one in these cases, so the option under test is what causes the refusal.
// Standard output must stay empty, leaving nothing there for a reader of the summary to misread.
TEST(HostProcessTest, UsageErrorsExitWithTwoAndShowTheUsage) {
    HostRunner host;
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"--rate", "20"}, {"--size", "640by480"}, {"--seconds", "1", "--frames", "3"}, {"--frames"},
    };
    for (const auto& arguments : cases) {
        const HostRun run = host.run(with(arguments));
        EXPECT_EQ(run.status, 2) << arguments.front() << "\n" << run.err;
        EXPECT_THAT(run.err, testing::HasSubstr("usage: lumivo-host")) << arguments.front();
        EXPECT_TRUE(run.out.empty()) << arguments.front();
    }
}

// Even a failed run has to print a complete JSON summary when asked for one, with zero frames and
// a null first time. The causes range from a silent stream to a missing device and a size not on
// offer.
TEST(HostProcessTest, NoFramesExitWithOne) {
    HostRunner host;
    foundation::test::TempDir empty;
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        const char* complaint;
    } cases[] = {
        {"a stream that delivers nothing", with({"--seconds", "0.3", "--json"}), {{"TOOLS_FAKE_FRAMES", "none"}}, ""},
        {"no plug-in in the folder", {"--plugin-dir", empty.path(), "--seconds", "0.1", "--json"}, {},
         "no device named \"Lumivo\""},
        {"no such device", with({"--device", "Nobody", "--seconds", "0.1", "--json"}), {}, "no device named \"Nobody\""},
        {"a size the device does not offer", with({"--size", "1280x720", "--json"}), {}, "offers no 1280x720"},
    };
    for (const auto& c : cases) {
        // The environment belongs to this one run, so the silent stream of the first case does not
        // carry over to the others.
        const HostRun run = host.run(c.arguments, c.environment);
        EXPECT_EQ(run.status, 1) << c.what << "\n" << run.err;
        EXPECT_THAT(run.err, testing::HasSubstr(c.complaint)) << c.what;
        const json summary = parseSummary(run);
        // The fallback of -1 makes a missing key fail the comparison with 0 instead of passing as
        // no frames.
        EXPECT_EQ(summary.value("frames", -1), 0) << c.what;
        EXPECT_TRUE(summary["firstPTS"].is_null()) << c.what;
    }
}

TEST(HostProcessTest, JsonSummaryDescribesDevicesFormatsAndFrames) {
    HostRunner host;
    const HostRun run = host.run(with({"--frames", "10", "--json"}));
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = parseSummary(run);

    ASSERT_TRUE(summary["devices"].is_array());
    ASSERT_EQ(summary["devices"].size(), 2u);
    // No --bundle-id is given, so the identity in the unique id is the executable's base name.
    EXPECT_EQ(summary["devices"][0], (json{{"name", "Lumivo"}, {"maker", "Example Maker"}, {"uid", "fake:lumivo-host"}}));
    EXPECT_EQ(summary["devices"][1]["name"], "Second Camera");
    EXPECT_EQ(summary["formats"], (json{"640x480", "320x240"}));
    EXPECT_EQ(summary["pixelFormat"], "2vuy");
    EXPECT_EQ(summary["width"], 640);
    EXPECT_EQ(summary["height"], 480);
    EXPECT_EQ(summary["frames"], 10);
    EXPECT_EQ(summary["timescale"], 30000);
    // The fake stamps one duration (1000 / 30000 s) apart, from 30000 on.
    EXPECT_EQ(summary["firstPTS"], 30000);
    // Ten frames have nine steps between them: 30000 + 9000 = 39000.
    EXPECT_EQ(summary["lastPTS"], 30000 + 9 * 1000);
    EXPECT_EQ(summary["blackFrames"], 2);  // sequence 4 and 9
    const double colourLuma = hosttool::luma709(hosttool::rgbFromYCbCr709(
        toolsfake::kFakeColour.y, toolsfake::kFakeColour.cb, toolsfake::kFakeColour.cr));
    // Black frames have luma 0 and add nothing to the sum, so the mean over 10 frames is the
    // colour's luma times 8 / 10. The small tolerance allows for rounding.
    EXPECT_NEAR(summary["meanLuma"].get<double>(), colourLuma * 8 / 10, 0.01);
    EXPECT_EQ(summary["droppedFrames"], 0);
    EXPECT_EQ(summary["lateFrames"], 0);
    EXPECT_EQ(summary["sizeMismatchFrames"], 0);
    // Null, not an empty list, when no dump was asked for.
    EXPECT_TRUE(summary["dumpSizes"].is_null());
}

TEST(HostProcessTest, FramesOfAnotherSizeThanChosenAreCountedNotHidden) {
    // The chosen format stays what the summary's width and height say; the
    // frames that do not match it are counted, in JSON and in the text.
    HostRunner host;
    const std::map<std::string, std::string> smaller = {{"TOOLS_FAKE_FRAME_SIZE", "320x240"}};
    const HostRun run = host.run(with({"--frames", "4", "--json"}), smaller);
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = parseSummary(run);
    EXPECT_EQ(summary["width"], 640);
    EXPECT_EQ(summary["height"], 480);
    EXPECT_EQ(summary["frames"], 4);
    // The fake's size override counts from frame 0 unless told otherwise, so all 4 frames differ
    // from the chosen 640x480.
    EXPECT_EQ(summary["sizeMismatchFrames"], 4);

    const HostRun text = host.run(with({"--frames", "3"}), smaller);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, testing::HasSubstr("format: '2vuy' 640x480\n"));
    EXPECT_THAT(text.out, testing::HasSubstr("frames of another size than chosen: 3\n"));
}

TEST(HostProcessTest, ADumpOfMixedSizesSaysSoInTheSummary) {
    HostRunner host;
    const std::map<std::string, std::string> resized = {{"TOOLS_FAKE_FRAME_SIZE", "320x240"},
                                                         {"TOOLS_FAKE_FRAME_SIZE_FROM", "2"}};
    const std::string dump = host.file("mixed.2vuy");
    const HostRun run = host.run(with({"--frames", "5", "--json", "--dump", dump}), resized);
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = parseSummary(run);
    // Frames 0 and 1 keep 640x480; frames 2, 3 and 4 are the smaller ones.
    EXPECT_EQ(summary["sizeMismatchFrames"], 3);
    EXPECT_EQ(summary["dumpSizes"], (json{"640x480", "320x240"}));
    // '2vuy' takes 2 bytes a pixel, so the file holds 2 * 614400 + 3 * 153600 = 1689600 bytes. The
    // exact size shows that frames were written at their own size, neither scaled nor padded.
    EXPECT_EQ(readFile(dump).size(), 2u * 640 * 480 * 2 + 3u * 320 * 240 * 2);

    const HostRun text = host.run(with({"--frames", "5", "--dump", dump}), resized);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, testing::HasSubstr("dump: mixed sizes 640x480, 320x240\n"));

    // One size throughout: the dump is one size, and says nothing of mixing.
    const HostRun plain = host.run(with({"--frames", "3", "--json", "--dump", dump}));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(parseSummary(plain)["dumpSizes"], (json{"640x480"}));
    const HostRun plainText = host.run(with({"--frames", "3", "--dump", dump}));
    ASSERT_EQ(plainText.status, 0) << plainText.err;
    EXPECT_THAT(plainText.out, testing::Not(testing::HasSubstr("mixed")));
}

TEST(HostProcessTest, SkippedAndLateFramesAreCounted) {
    HostRunner host;
    const HostRun run = host.run(with({"--frames", "8", "--json"}), {{"TOOLS_FAKE_SKIP_AT", "2"}, {"TOOLS_FAKE_LATE_AT", "5"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = parseSummary(run);
    // After frame 2 the time moves on by three durations instead of one, which leaves room for two
    // frames that never came.
    EXPECT_EQ(summary["droppedFrames"], 2);
    EXPECT_EQ(summary["lateFrames"], 1);
    // Eight frames have seven steps, and the gap adds two more durations: 9000 units, though eight
    // frames were received.
    EXPECT_EQ(summary["lastPTS"].get<int>() - summary["firstPTS"].get<int>(), (7 + 2) * 1000);
}

TEST(HostProcessTest, SizeRateDeviceAndIdentityReachThePlugIn) {
    HostRunner host;
    const HostRun small = host.run(with({"--size", "320x240", "--rate", "15", "--frames", "3", "--json",
                                     "--bundle-id", "com.example.Tester"}));
    ASSERT_EQ(small.status, 0) << small.err;
    json summary = parseSummary(small);
    EXPECT_EQ(summary["width"], 320);
    EXPECT_EQ(summary["height"], 240);
    // At 15 frames a second one duration is 2000 units, and three frames have two steps. At the
    // default rate the difference would be 2000, so this shows that the rate reached the stream.
    EXPECT_EQ(summary["lastPTS"].get<int>() - summary["firstPTS"].get<int>(), 2 * 2000);
    EXPECT_EQ(summary["devices"][0]["uid"], "fake:com.example.Tester");

    const HostRun second = host.run(with({"--device", "Second Camera", "--frames", "2", "--json"}));
    ASSERT_EQ(second.status, 0) << second.err;
    summary = parseSummary(second);
    // This size is offered by the second device alone, so it proves which camera was opened.
    EXPECT_EQ(summary["width"], 160);
    EXPECT_EQ(summary["formats"], (json{"160x120"}));
}

TEST(HostProcessTest, DumpHoldsEveryFrameAsItArrived) {
    HostRunner host;
    const std::string dump = host.file("frames.2vuy");
    const HostRun run = host.run(with({"--size", "320x240", "--frames", "7", "--dump", dump}));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bytes = readFile(dump);
    ASSERT_EQ(bytes.size(), 7u * 320 * 240 * 2);
    // Frame 0 is the colour, frame 4 black: check a pair in each.
    const std::size_t frameBytes = 320 * 240 * 2;
    // A colour frame, the black one and a colour frame after it: a wrong frame length or order in
    // the file would put the wrong values at one of these places.
    for (std::uint32_t frame : {0u, 4u, 6u}) {
        const toolsfake::FakePixel pixel = toolsfake::fakePixel(frame);
        // Half a frame is 76800 bytes, the start of row 120 at 640 bytes a row. It is a multiple
        // of 4, so the three bytes read are Cb, Y' and Cr in that order.
        const std::size_t at = frame * frameBytes + frameBytes / 2;
        // char may be signed, in which case 150 would read as -106 without the cast.
        EXPECT_EQ(std::uint8_t(bytes[at]), pixel.cb) << frame;
        EXPECT_EQ(std::uint8_t(bytes[at + 1]), pixel.y) << frame;
        EXPECT_EQ(std::uint8_t(bytes[at + 2]), pixel.cr) << frame;
    }
}

TEST(HostProcessTest, SnapshotIsAPngOfTheLastFrame) {
    HostRunner host;
    const std::string snapshot = host.file("last.png");
    // Frame 4 is black, frame 5 the colour: the last of 6 frames decides.
    const HostRun run = host.run(with({"--frames", "6", "--snapshot", snapshot}));
    ASSERT_EQ(run.status, 0) << run.err;

    const hosttest::RgbPng png = hosttest::readRgbPng(snapshot);
    ASSERT_TRUE(png.error.empty()) << png.error;
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.height, 480u);
    const std::vector<std::uint8_t>& rgb = png.rgb;
    // Sequence numbers start at 0, so the sixth and last frame is number 5.
    const toolsfake::FakePixel last = toolsfake::fakePixel(5);
    const hosttool::Rgb expected = hosttool::rgbFromYCbCr709(last.y, last.cb, last.cr);
    // The pixel at row 240, column 320, with 3 bytes a pixel: byte 461760. It lies well inside the
    // picture, and the fake's frames are one flat colour, so any other pixel would serve as well.
    const std::size_t middle = (240 * 640 + 320) * 3;
    EXPECT_EQ(rgb[middle], expected.r);
    EXPECT_EQ(rgb[middle + 1], expected.g);
    EXPECT_EQ(rgb[middle + 2], expected.b);
}

// The parent folders do not exist. Frames do arrive in these runs, so the status of 1 comes from
// the output file, and the message has to name the path that failed.
TEST(HostProcessTest, OutputsThatCannotBeWrittenFailTheRun) {
    HostRunner host;
    const HostRun dump = host.run(with({"--frames", "2", "--dump", host.file("no/such/folder/d.raw")}));
    EXPECT_EQ(dump.status, 1);
    EXPECT_THAT(dump.err, testing::HasSubstr("no/such/folder/d.raw"));

    const HostRun snapshot = host.run(with({"--frames", "2", "--snapshot", host.file("no/such/folder/s.png")}));
    EXPECT_EQ(snapshot.status, 1);
    EXPECT_THAT(snapshot.err, testing::HasSubstr("no/such/folder/s.png"));
}

TEST(HostProcessTest, TextSummaryListsDevicesAndFormats) {
    HostRunner host;
    const HostRun run = host.run(with({"--frames", "3"}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, testing::HasSubstr("\"Lumivo\" from \"Example Maker\", unique id \"fake:lumivo-host\""));
    EXPECT_THAT(run.out, testing::HasSubstr("formats of \"Lumivo\": 640x480 '2vuy', 320x240 '2vuy'"));
    // No black frame is counted because the first one is sequence 4 and this run ends at sequence
    // 2.
    EXPECT_THAT(run.out, testing::HasSubstr("frames: 3 (black 0, dropped 0, late 0)"));
}

}  // namespace
