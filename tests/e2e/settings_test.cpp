// The user's picture settings through the whole system: "_CurrentSettings_"
// in the agent's defaults reaches the frames a host receives, and what the
// agent saves when the host leaves is a property list another program reads
// with the right types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "E2EHarness.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/RunProgram.h"

namespace {

using namespace e2e;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The luma plane of a '2vuy' frame (U Y0 V Y1).
std::vector<double> lumaPlane(std::string_view frame) {
    std::vector<double> y(std::size_t(kWidth) * kHeight);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::uint8_t(frame[i * 2 + 1]);
    return y;
}

// The test pattern's bars fill the top 60 % of its picture; below them a
// square moves and a frame counter changes, so two runs agree only there.
constexpr double kStillPart = 0.6;

// A picture turned a quarter turn clockwise about the frame's centre and
// scaled by width / height so that it fills the width, as the render object
// turns the frame for a rotation of 90; what falls outside the picture is
// black (Y 16). still: whether each pixel comes from the pattern's still
// part.
std::vector<double> turnedClockwise(const std::vector<double>& y, std::vector<bool>* still = nullptr) {
    std::vector<double> out(y.size(), 16.0);
    if (still) still->assign(y.size(), false);
    const double s = double(kWidth) / kHeight;
    for (int oy = 0; oy < kHeight; ++oy) {
        for (int ox = 0; ox < kWidth; ++ox) {
            const double a = ox + 0.5 - kWidth / 2.0;
            const double b = oy + 0.5 - kHeight / 2.0;
            const int sx = int(std::floor(kWidth / 2.0 + b / s));
            const int sy = int(std::floor(kHeight / 2.0 - a / s));
            if (sx >= 0 && sx < kWidth && sy >= 0 && sy < kHeight) {
                out[std::size_t(oy) * kWidth + ox] = y[std::size_t(sy) * kWidth + sx];
                if (still && sy < kStillPart * kHeight) (*still)[std::size_t(oy) * kWidth + ox] = true;
            }
        }
    }
    return out;
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / double(v.size());
}

// Pearson correlation: alike in shape whatever the gain; over the pixels
// `only` marks, when given.
double correlation(const std::vector<double>& a, const std::vector<double>& b,
                   const std::vector<bool>* only = nullptr) {
    double ma = 0, mb = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (only && !(*only)[i]) continue;
        ma += a[i];
        mb += b[i];
        ++n;
    }
    if (n == 0) return 0;
    ma /= double(n);
    mb /= double(n);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (only && !(*only)[i]) continue;
        ab += (a[i] - ma) * (b[i] - mb);
        aa += (a[i] - ma) * (a[i] - ma);
        bb += (b[i] - mb) * (b[i] - mb);
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

class Settings : public EndToEnd {
protected:
    // The last frame's luma of one host stream from a fresh agent
    // (streamFromFreshAgent).
    std::vector<double> streamOnce(const std::string& tag) {
        const std::string frame = streamFromFreshAgent(tag);
        return frame.empty() ? std::vector<double>{} : lumaPlane(frame);
    }
};

TEST_F(Settings, StoredBrightnessAndRotationReachTheHostsFramesAndAreSavedTyped) {
    // Without settings: the test pattern as it comes.
    const std::vector<double> plain = streamOnce("plain");
    ASSERT_FALSE(plain.empty());

    // A brighter picture turned a quarter turn.
    mHome.setDefaults({{"_CurrentSettings_",
                        foundation::Value(foundation::Dictionary{{"exposure", foundation::Value(0.5)},
                                                                 {"Rotation", foundation::Value(90)},
                                                                 {"inputEnabled", foundation::Value(true)}})}});
    const std::vector<double> adjusted = streamOnce("adjusted");
    ASSERT_FALSE(adjusted.empty());

    std::vector<bool> still;
    const std::vector<double> reference = turnedClockwise(plain, &still);
    const double turnedLikeness = correlation(adjusted, reference, &still);
    const double plainLikeness = correlation(adjusted, plain);
    EXPECT_GT(turnedLikeness, 0.8) << "not the test pattern turned clockwise";
    EXPECT_LT(plainLikeness, 0.5) << "the picture was not turned (likeness to the plain one " << plainLikeness
                                  << ", to the turned one " << turnedLikeness << ")";
    EXPECT_GT(mean(adjusted), mean(reference) + 8)
        << "not brighter than the same picture without the settings (mean luma " << mean(adjusted) << " against "
        << mean(reference) << ")";

    // What the agent saved, as another program reads it.
    foundation::UserDefaults stored("com.kestrom.LumivoAgent");
    const foundation::test::ProgramResult read = foundation::test::runProgram(
        {"/usr/bin/python3", "-c",
         "import plistlib, sys\n"
         "settings = plistlib.load(open(sys.argv[1], 'rb'))['_CurrentSettings_']\n"
         "for key in sorted(settings): print(key, type(settings[key]).__name__, settings[key])\n",
         stored.filePath()});
    ASSERT_EQ(read.exitCode, 0) << read.err;
    for (const char* line : {"exposure float 0.5", "Rotation float 90.0", "gamma float 0.5", "flip_horizontal bool False",
                             "compositionIdentifier str ", "Scale float 2.0"})
        EXPECT_NE(read.out.find(std::string(line) + "\n"), std::string::npos) << line << " in\n" << read.out;
    for (const char* absent : {"inputEnabled", "paused", "compInputX", "compInputY"})
        EXPECT_EQ(read.out.find(std::string(absent) + " "), std::string::npos) << absent << " in\n" << read.out;
}

}  // namespace
