// lumivo-host's command line.
#include <gtest/gtest.h>

#include "Arguments.h"

namespace hosttool {
namespace {

// Feeds argument lists straight to parseArguments, with no process started, and checks the three
// outcomes: the defaults, the values read, and the refusals with their messages. This wrapper lets
// a test write the list in braces. The views in it point at string literals, which outlive the
// parsed result.
foundation::Result<HostArguments> parse(std::vector<std::string_view> arguments) {
    return parseArguments(arguments);
}

TEST(ArgumentsTest, DefaultsWithoutArguments) {
    auto parsed = parse({});
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(parsed->deviceName, "Lumivo");
    EXPECT_TRUE(parsed->plugInFolder.empty());
    // For the optional values, false means that nothing was given, which is different from a value
    // that is empty or zero.
    EXPECT_FALSE(parsed->bundleIdentifier);
    EXPECT_FALSE(parsed->seconds);
    EXPECT_FALSE(parsed->frames);
    EXPECT_FALSE(parsed->rate);
    EXPECT_FALSE(parsed->size);
    EXPECT_FALSE(parsed->json);
}

// The list mixes "--name value" with "--name=value", so both spellings are exercised in one parse,
// along with a flag that takes no value.
TEST(ArgumentsTest, ReadsEveryOptionInBothForms) {
    auto parsed = parse({"--plugin-dir", "/p", "--bundle-id=com.example.App", "--device", "Cam", "--frames", "12",
                         "--rate=15", "--size", "320x240", "--dump", "d.raw", "--snapshot=s.png", "--json"});
    ASSERT_TRUE(parsed) << parsed.message();
    EXPECT_EQ(parsed->plugInFolder, "/p");
    EXPECT_EQ(parsed->bundleIdentifier, "com.example.App");
    EXPECT_EQ(parsed->deviceName, "Cam");
    EXPECT_EQ(parsed->frames, 12u);
    EXPECT_EQ(parsed->rate, 15);
    EXPECT_EQ(parsed->size, (FrameSize{320, 240}));
    EXPECT_EQ(parsed->dumpPath, "d.raw");
    EXPECT_EQ(parsed->snapshotPath, "s.png");
    EXPECT_TRUE(parsed->json);

    // A second parse is needed because --seconds and --frames exclude each other, and the first
    // list already has --frames. It also shows that a fraction is accepted.
    auto seconds = parse({"--seconds", "0.25", "--bundle-id", ""});
    ASSERT_TRUE(seconds) << seconds.message();
    EXPECT_DOUBLE_EQ(*seconds->seconds, 0.25);
    // An empty identifier is accepted and kept as given, while an empty device name is refused in
    // the cases below.
    EXPECT_EQ(seconds->bundleIdentifier, "");  // a program outside a bundle
}

// Each case pairs a bad list with a piece of the expected message: the option's name, the
// offending text or the rule that was broken. "12x" and "640x480x2" check that trailing text is
// refused rather than ignored after a good start.
TEST(ArgumentsTest, RefusesWhatIsNotAUsableValueAndSaysWhich) {
    struct Case {
        std::vector<std::string_view> arguments;
        const char* mentions;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"extra"}, "extra"},
        {{"--frames"}, "--frames needs a value"},
        {{"--frames", "0"}, "--frames"},
        {{"--frames", "-3"}, "--frames"},
        {{"--frames", "12x"}, "12x"},
        {{"--seconds", "0"}, "--seconds"},
        {{"--seconds", "nan"}, "--seconds"},
        {{"--seconds", "inf"}, "--seconds"},
        {{"--seconds", "1,5"}, "1,5"},
        {{"--seconds", "1", "--frames", "2"}, "exclude each other"},
        {{"--rate", "20"}, "30 or 15"},
        {{"--rate", "30.0"}, "30 or 15"},
        {{"--size", "640"}, "WIDTHxHEIGHT"},
        {{"--size", "0x480"}, "--size"},
        {{"--size", "640x-480"}, "--size"},
        {{"--size", "99999x480"}, "--size"},
        {{"--size", "640x480x2"}, "--size"},
        {{"--device", ""}, "must not be empty"},
        {{"--dump="}, "must not be empty"},
        {{"--json=yes"}, "takes no value"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(c.arguments);
        // An accepted list ends the test here, since there would be no message to look into.
        ASSERT_FALSE(parsed) << c.arguments.front();
        EXPECT_NE(parsed.message().find(c.mentions), std::string::npos)
            << "\"" << parsed.message() << "\" should mention " << c.mentions;
    }
}

}  // namespace
}  // namespace hosttool
