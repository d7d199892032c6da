/*
 * Checks the command line parser and the service unit's text, both of which turn strings into a
 * value or a message, so no device, plug-in or loop is needed. Refusals are matched by a part of
 * their message, and unit settings by a whole line of the text.
 */
#include "CameraArguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CameraUnit.h"

namespace cameratool {
namespace {

// Takes a vector so that tests can pass a braced list. The views point into string literals, which
// outlive the parsed result.
foundation::Result<CameraArguments> parse(std::vector<std::string_view> words) {
    return parseCameraArguments(words);
}

TEST(CameraArgumentsTest, TakesEveryOptionInBothForms) {
    auto parsed = parse({"--device", "/dev/video9", "--size=1280x720", "--pixel-format", "i420", "--plugin-dir=/p"});
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(parsed->device, "/dev/video9");
    EXPECT_EQ(parsed->size, (FrameSize{1280, 720}));
    EXPECT_EQ(parsed->pixelFormat, OutputPixelFormat::I420);
    EXPECT_EQ(parsed->plugInFolder, "/p");
    EXPECT_FALSE(parsed->unit);

    auto defaults = parse({});
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->device.empty());
    EXPECT_FALSE(defaults->size);
    EXPECT_EQ(defaults->pixelFormat, OutputPixelFormat::Yuyv);
    EXPECT_TRUE(parse({"--unit"})->unit);
}

TEST(CameraArgumentsTest, RefusalsNameTheArgument) {
    // "--device" has no value at all while "--device=" has an empty one; the two are refused with
    // different messages.
    const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
        {{"--size", "640"}, "--size \"640\""},
        {{"--size", "0x480"}, "--size \"0x480\""},
        {{"--size", "640x480x2"}, "--size \"640x480x2\""},
        {{"--pixel-format", "nv12"}, "--pixel-format \"nv12\""},
        {{"--device"}, "--device needs a value"},
        {{"--device="}, "--device \"\""},
        {{"--unit=yes"}, "--unit takes no value"},
        {{"/dev/video0"}, "unknown argument \"/dev/video0\""},
    };
    for (const auto& [words, expected] : cases) {
        auto parsed = parse(words);
        ASSERT_FALSE(parsed) << expected;
        EXPECT_NE(parsed.message().find(expected), std::string::npos) << parsed.message();
    }
}

TEST(CameraUnitTest, StartsTheProgramInTheGraphicalSession) {
    const std::string unit = cameraUnitText("/opt/Lumivo.app/Contents/MacOS/lumivo-camera");
    // The newlines on both sides make the match a complete line, so a longer path or trailing
    // words would fail.
    EXPECT_NE(unit.find("\nExecStart=\"/opt/Lumivo.app/Contents/MacOS/lumivo-camera\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWantedBy=graphical-session.target\n"), std::string::npos);
    EXPECT_NE(unit.find("\nPartOf=graphical-session.target\n"), std::string::npos);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=2\n"), std::string::npos);
    EXPECT_STREQ(kCameraUnitName, "com.kestrom.lumivocamera.service");
}

TEST(CameraUnitTest, APathWithSpecifiersOrQuotesStaysOnePath) {
    // systemd expands % specifiers and reads backslash escapes inside quotes. So 100%h\x has to
    // appear as 100%%h\\x, and each inner quote gets a backslash.
    const std::string unit = cameraUnitText("/home/a \"b\"/100%h\\x/lumivo-camera");
    EXPECT_NE(unit.find("\nExecStart=\"/home/a \\\"b\\\"/100%%h\\\\x/lumivo-camera\"\n"), std::string::npos) << unit;
}

}  // namespace
}  // namespace cameratool
