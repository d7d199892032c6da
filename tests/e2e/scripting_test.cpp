// Scripting on the real agent: while a host streams the test pattern, a
// zoom set with lumivo-script changes the frames the host receives into
// the pattern's middle, scaled up as the zoom says, and reads back in
// script units.
#include <cstdio>
#include <string>
#include <vector>

#include "E2EHarness.h"
#include "PictureLikeness.h"
#include "foundation/testing/RunProgram.h"

namespace e2e {
namespace {

using foundation::test::ProgramResult;

ProgramResult script(std::vector<std::string> args) {
    args.insert(args.begin(), LUMIVO_SCRIPT_PATH);
    return foundation::test::runProgram(args);
}

class Scripting : public EndToEnd {};

TEST_F(Scripting, AScriptedZoomChangesTheFramesTheHostReceives) {
    const std::string plainFrame = streamFromFreshAgent("plain");
    ASSERT_FALSE(plainFrame.empty());
    const std::vector<double> plain = lumaPlane(plainFrame);

    const std::string kVideoStarted = "startRunningMainThread: stopping zoom spinner";
    const std::size_t startsBefore = countLines(mHome.allLogs(), kVideoStarted);
    auto agent = startAgent({"-TestPatternCamera", "YES"});
    ASSERT_TRUE(agent->running()) << agent->err();
    const std::string dump = mHome.path() + "/zoomed.2vuy";
    auto host = startHost({"--seconds", "12", "--dump", dump});
    ASSERT_TRUE(host->started());
    // This agent's video runs, with the settings the clients brought back
    // applied (they would undo a zoom set before).
    ASSERT_TRUE(waitFor([&] { return countLines(mHome.allLogs(), kVideoStarted) > startsBefore; })) << mHome.allLogs();

    // Script zoom 50.5 is the model's 0.55: a box of 0.55 of the picture.
    const ProgramResult set = script({"set", "renderer", "1", "zoom", "50.5"});
    ASSERT_EQ(set.exitCode, 0) << set.err << mHome.allLogs();
    const ProgramResult get = script({"get", "renderer", "1", "zoom"});
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_NEAR(std::stod(get.out.empty() ? "0" : get.out), 50.5, 1e-3);

    const HostResult run = finish(*host);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string zoomedFrame = lastDumpedFrame(dump, kWidth, kHeight).bytes;
    ASSERT_FALSE(zoomedFrame.empty()) << run.out << run.err;
    const std::vector<double> zoomed = lumaPlane(zoomedFrame);

    const double zoom = 0.55;
    std::vector<bool> middleStill, wholeStill;
    const std::vector<double> middle = boxOf(plain, 0.5 - zoom / 2, 0.5 - zoom / 2, zoom, middleStill);
    const std::vector<double> whole = boxOf(plain, 0, 0, 1, wholeStill);
    const Likeness toMiddle = likeness(zoomed, middle, middleStill);
    const Likeness toWhole = likeness(zoomed, whole, wholeStill);
    std::printf("zoomed: the middle box: correlation %.3f, mean difference %.1f; the whole picture: %.3f, %.1f\n",
                toMiddle.correlation, toMiddle.meanDifference, toWhole.correlation, toWhole.meanDifference);
    EXPECT_GT(toMiddle.correlation, 0.8) << "the host's picture is not the pattern's middle";
    EXPECT_LT(toMiddle.meanDifference, 25.0);
    // The bars run top to bottom, so the unzoomed picture correlates well
    // too; its bars stand elsewhere, which the difference shows.
    EXPECT_GT(toWhole.meanDifference, toMiddle.meanDifference + 8.0) << "the zoom did not reach the host's frames";
    EXPECT_TRUE(agent->running()) << agent->err();
}

}  // namespace
}  // namespace e2e
