// lumivo-host run as a program, against the fake camera plug-in: exit
// statuses, the JSON summary, the dump and the snapshot.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Picture.h"
#include "fake/FakeCameraPicture.h"

extern char** environ;

namespace {

using nlohmann::json;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "tools-host-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        mPath = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(mPath); }
    std::string path(const std::string& name = "") const { return (mPath / name).string(); }

private:
    std::filesystem::path mPath;
};

struct HostRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs lumivo-host with arguments and extra environment, in a home of its own.
class HostRunner {
public:
    HostRun run(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {}) {
        environment["HOME"] = mHome.path();
        environment["XDG_CONFIG_HOME"] = mHome.path("config");
        environment["XDG_STATE_HOME"] = mHome.path("state");
        environment["XDG_DATA_HOME"] = mHome.path("data");
        environment["XDG_RUNTIME_DIR"] = mHome.path();
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (!environment.count(name) && !name.starts_with("TOOLS_FAKE_")) envText.push_back(entry);
        }
        for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);

        arguments.insert(arguments.begin(), LUMIVO_HOST_PATH);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string outPath = mHome.path("stdout"), errPath = mHome.path("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        HostRun result;
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return result;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        result.out = readFile(outPath);
        result.err = readFile(errPath);
        return result;
    }

    std::string file(const std::string& name) const { return mHome.path(name); }

private:
    TempFolder mHome;
};

const std::vector<std::string> kFake = {"--plugin-dir", FAKE_PLUGIN_FOLDER};

std::vector<std::string> with(std::vector<std::string> extra) {
    std::vector<std::string> arguments = kFake;
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

json parseSummary(const HostRun& run) {
    try {
        return json::parse(run.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "not one JSON object: " << e.what() << "\n" << run.out << "\n" << run.err;
        return json::object();
    }
}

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

TEST(HostProcessTest, NoFramesExitWithOne) {
    HostRunner host;
    TempFolder empty;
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
        const HostRun run = host.run(c.arguments, c.environment);
        EXPECT_EQ(run.status, 1) << c.what << "\n" << run.err;
        EXPECT_THAT(run.err, testing::HasSubstr(c.complaint)) << c.what;
        const json summary = parseSummary(run);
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
    EXPECT_EQ(summary["lastPTS"], 30000 + 9 * 1000);
    EXPECT_EQ(summary["blackFrames"], 2);  // sequence 4 and 9
    const double colourLuma = hosttool::luma709(hosttool::rgbFromYCbCr709(
        toolsfake::kFakeColour.y, toolsfake::kFakeColour.cb, toolsfake::kFakeColour.cr));
    EXPECT_NEAR(summary["meanLuma"].get<double>(), colourLuma * 8 / 10, 0.01);
    EXPECT_EQ(summary["droppedFrames"], 0);
    EXPECT_EQ(summary["lateFrames"], 0);
}

TEST(HostProcessTest, SkippedAndLateFramesAreCounted) {
    HostRunner host;
    const HostRun run = host.run(with({"--frames", "8", "--json"}), {{"TOOLS_FAKE_SKIP_AT", "2"}, {"TOOLS_FAKE_LATE_AT", "5"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const json summary = parseSummary(run);
    EXPECT_EQ(summary["droppedFrames"], 2);
    EXPECT_EQ(summary["lateFrames"], 1);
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
    EXPECT_EQ(summary["lastPTS"].get<int>() - summary["firstPTS"].get<int>(), 2 * 2000);
    EXPECT_EQ(summary["devices"][0]["uid"], "fake:com.example.Tester");

    const HostRun second = host.run(with({"--device", "Second Camera", "--frames", "2", "--json"}));
    ASSERT_EQ(second.status, 0) << second.err;
    summary = parseSummary(second);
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
    for (std::uint32_t frame : {0u, 4u, 6u}) {
        const toolsfake::FakePixel pixel = toolsfake::fakePixel(frame);
        const std::size_t at = frame * frameBytes + frameBytes / 2;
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

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, snapshot.c_str())) << image.message;
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 480u);
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
    const toolsfake::FakePixel last = toolsfake::fakePixel(5);
    const hosttool::Rgb expected = hosttool::rgbFromYCbCr709(last.y, last.cb, last.cr);
    const std::size_t middle = (240 * 640 + 320) * 3;
    EXPECT_EQ(rgb[middle], expected.r);
    EXPECT_EQ(rgb[middle + 1], expected.g);
    EXPECT_EQ(rgb[middle + 2], expected.b);
}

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
    EXPECT_THAT(run.out, testing::HasSubstr("frames: 3 (black 0, dropped 0, late 0)"));
}

}  // namespace
