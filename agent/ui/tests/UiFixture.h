// Test harness for the window's toolkit-free logic: a virtual-clock main
// loop, a private defaults domain, the process logger caught line by line,
// and fakes of the views (panes, window, tray item, hint) and of the
// renderer and effect picker links that record what they are asked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/TempDir.h"
#include "shared/KestromLogger.h"
#include "ui/WindowParts.h"

#include "../engine/tests/FrameServerFixture.h"

namespace uitest {

using ui::Point;
using ui::Rect;

// Every line of the process logger, without its line end.
using LogLines = frametest::LogCapture;

// The renderer's pane calls, in order, as names.
class FakeRenderer final : public controller::Renderer {
public:
    std::vector<std::string> calls;
    bool clients = true;

    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return clients; }
    std::size_t numClients() const override { return clients ? 1 : 0; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
    void doUpdate() override { calls.push_back("doUpdate"); }
    void pickerWindowDidBecomeKey() override { calls.push_back("pickerWindowDidBecomeKey"); }
    void pickerWindowDidResignKey() override { calls.push_back("pickerWindowDidResignKey"); }
    void zoomWindowDidBecomeKey() override { calls.push_back("zoomWindowDidBecomeKey"); }
    void zoomWindowDidResignKey() override { calls.push_back("zoomWindowDidResignKey"); }
};

class FakePicker final : public controller::EffectPicker {
public:
    int starts = 0;
    int stops = 0;
    bool lastFlush = true;
    void startPicker() override { ++starts; }
    void stop(bool flush) override {
        ++stops;
        lastFlush = flush;
    }
};

// The window: its frame as last set.
class FakeWindowView final : public ui::SettingsWindowView {
public:
    Rect windowFrame{200, 100, 300, 400};
    bool visible = true;

    bool isVisible() const override { return visible; }
    Rect frame() const override { return windowFrame; }
    void setFrame(Rect frame, bool) override { windowFrame = frame; }
    std::uint32_t windowNumber() const override { return 7; }
    std::optional<Rect> screenVisibleFrame() const override { return Rect{0, 0, 1920, 1080}; }
    bool displayContainsPoint(Point p) const override { return Rect{0, 0, 1920, 1080}.contains(p); }
    void makeKeyAndOrderFront() override { visible = true; }
    void orderOut() override { visible = false; }
    void zoomOnFromRect(Rect) override {}
    void zoomOffToRect(Rect) override {}
    bool hasAttachedSheet() const override { return false; }
    void endSheet(int) override {}
    void showAlertSheet(const std::string&, const std::string&, const std::string&) override {}
    void startZoomSpinner() override {}
    void stopZoomSpinner() override {}
};

// The panes: the geometry given, the layouts applied (which move the fake
// window as the real one moves), the indicator's frame.
class FakePanesView final : public ui::PanesView {
public:
    explicit FakePanesView(FakeWindowView& window) : mWindow(window) {}

    ui::PaneGeometry geometry;
    struct Applied {
        ui::PaneLayout layout;
        bool animate;
    };
    std::vector<Applied> applied;
    std::optional<Rect> indicator;

    ui::PaneGeometry paneGeometry() const override { return geometry; }
    void applyPaneLayout(const ui::PaneLayout& layout, bool animate) override {
        applied.push_back({layout, animate});
        mWindow.setFrame(layout.windowFrame, animate);
    }
    void setIndicatorFrame(Rect frame) override { indicator = frame; }
    Rect tabButtonFrame(int pane) const override { return Rect{20.0 + 60 * pane, 8, 56, 24}; }
    void setMessage(const std::string&, bool) override {}
    const ui::PaneLayout& last() const { return applied.back().layout; }

private:
    FakeWindowView& mWindow;
};

// A window as loaded: 300 x 400 with a 250-point pane area; the effects
// pane is as tall as the area, the adjustments one 50 shorter, the geometry
// one 30 taller.
inline ui::PaneGeometry loadedGeometry() {
    ui::PaneGeometry g;
    g.originalWindowFrame = {0, 0, 300, 400};
    g.originalTabViewHeight = 250;
    g.contentWidth = 300;
    g.paneAreaHeight = 250;
    g.paneAreaTop = 60;
    g.paneViewHeights[0] = 250;
    g.paneViewHeights[1] = 200;
    g.paneViewHeights[2] = 280;
    g.settingsViewWidth = 290;
    g.aboutHeight = 330;
    return g;
}

// The tray item: whether it is up, the icons it was given.
class FakeStatusItemView final : public ui::StatusItemView {
public:
    bool inTray = false;
    bool trayShowsIt = true;  // a tray is there with room for the item
    bool buttonHidden = false;
    int adds = 0;
    int removes = 0;
    Rect place{1700, 0, 24, 24};
    std::vector<std::string> icons;

    void addToTray() override {
        inTray = true;
        ++adds;
    }
    void removeFromTray() override {
        inTray = false;
        ++removes;
    }
    bool isInTray() const override { return inTray; }
    bool isOnScreen() const override { return inTray && trayShowsIt; }
    Rect geometry() const override { return place; }
    void setIcon(const std::string& imageName) override { icons.push_back(imageName); }
    void setButtonHidden(bool hidden) override { buttonHidden = hidden; }
};

// What happened to the hints made, kept past their destruction.
struct HintRecord {
    std::vector<Point> origins;
    std::vector<double> fades;
    int fronts = 0;
    bool hidden = false;
    bool destroyed = false;
    std::function<void()> mouseUp;
};

class FakeHintView final : public ui::HintWindowView {
public:
    explicit FakeHintView(std::shared_ptr<HintRecord> record) : mRecord(std::move(record)) {}
    ~FakeHintView() override { mRecord->destroyed = true; }
    double width() const override { return 108; }
    double height() const override { return 39; }
    void setOrigin(Point topLeft) override { mRecord->origins.push_back(topLeft); }
    void orderFront() override { ++mRecord->fronts; }
    void fadeTo(double alpha) override { mRecord->fades.push_back(alpha); }
    void hide() override { mRecord->hidden = true; }

private:
    std::shared_ptr<HintRecord> mRecord;
};

// A virtual-clock main loop and a private defaults domain.
class UiTest : public ::testing::Test {
protected:
    UiTest() : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"), mLoop(mClock), mLog(mClock) {
        foundation::RunLoop::setMain(&mLoop);
        mDefaults = std::make_unique<foundation::UserDefaults>("com.example.ui-test");
    }
    ~UiTest() override { foundation::RunLoop::setMain(nullptr); }

    void advance(foundation::Duration d) {
        mClock.advance(d);
        while (mLoop.runOnce()) {
        }
    }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    LogLines mLog;
    std::unique_ptr<foundation::UserDefaults> mDefaults;
};

}  // namespace uitest
