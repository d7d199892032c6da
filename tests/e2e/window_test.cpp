// The settings window of the real agent on a real X server (Xvfb, started
// by the test): it comes up beside the application that streams from the
// camera, goes when another application is brought to the front, and goes
// when the host leaves; and an agent with a display but no clients stays
// idle.
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "E2EHarness.h"
#include "sys/testing/Xvfb.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// What the test asks of the X server: its own plain windows standing in for
// applications, and the agent's settings window as seen from outside.
class X11Probe {
public:
    explicit X11Probe(const std::string& display) : mConnection(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(mConnection)) return;
        mRoot = xcb_setup_roots_iterator(xcb_get_setup(mConnection)).data->root;
        mPidAtom = atom("_NET_WM_PID");
        mNameAtom = atom("_NET_WM_NAME");
        mUtf8Atom = atom("UTF8_STRING");
    }
    ~X11Probe() { xcb_disconnect(mConnection); }
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    bool connected() const { return xcb_connection_has_error(mConnection) == 0; }

    // A plain application window owned (by its _NET_WM_PID) by pid, mapped
    // and in front.
    xcb_window_t makeApplicationWindow(pid_t pid, const char* wmClass) {
        const xcb_window_t window = xcb_generate_id(mConnection);
        const std::uint32_t background = 0x336699;
        xcb_create_window(mConnection, XCB_COPY_FROM_PARENT, window, mRoot, 100, 100, 500, 400, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &background);
        const std::uint32_t owner = std::uint32_t(pid);
        xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, mPidAtom, XCB_ATOM_CARDINAL, 32, 1, &owner);
        // WM_CLASS: instance and class, each ended by a zero byte.
        std::string classes = std::string(wmClass) + '\0' + wmClass + '\0';
        xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(classes.size()), classes.data());
        xcb_map_window(mConnection, window);
        raise(window);
        return window;
    }

    void raise(xcb_window_t window) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(mConnection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_aux_sync();
    }

    // The agent's settings window: a top-level window of the agent's
    // process called "Lumivo", when it is on screen now.
    bool settingsWindowShown(pid_t agent) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(mConnection, xcb_query_tree(mConnection, mRoot), nullptr);
        if (!tree) return false;
        bool shown = false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !shown; ++i)
            shown = viewable(children[i]) && cardinal(children[i], mPidAtom) == std::uint32_t(agent) &&
                    utf8(children[i], mNameAtom) == "Lumivo";
        std::free(tree);
        return shown;
    }

private:
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(mConnection, xcb_get_input_focus(mConnection), nullptr)); }

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            mConnection, xcb_intern_atom(mConnection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    bool viewable(xcb_window_t window) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            mConnection, xcb_get_window_attributes(mConnection, window), nullptr);
        const bool yes = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return yes;
    }

    std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            mConnection, xcb_get_property(mConnection, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<std::uint32_t> value;
        if (reply && xcb_get_property_value_length(reply) >= 4)
            value = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        std::free(reply);
        return value;
    }

    std::string utf8(xcb_window_t window, xcb_atom_t property) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            mConnection, xcb_get_property(mConnection, 0, window, property, mUtf8Atom, 0, 256), nullptr);
        std::string value;
        if (reply)
            value.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                         std::size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    }

    xcb_connection_t* mConnection;
    xcb_window_t mRoot = XCB_NONE;
    xcb_atom_t mPidAtom = XCB_ATOM_NONE;
    xcb_atom_t mNameAtom = XCB_ATOM_NONE;
    xcb_atom_t mUtf8Atom = XCB_ATOM_NONE;
};

// The processor time a process's threads have used so far, from the
// scheduler's own counters (nanoseconds, where the tick counts of
// /proc/<pid>/stat only resolve 10 ms).
std::chrono::nanoseconds cpuTime(pid_t pid) {
    std::int64_t total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        std::int64_t onCpu = 0;
        if (in >> onCpu) total += onCpu;
    }
    return std::chrono::nanoseconds(total);
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class SettingsWindowOnX11 : public EndToEnd {
protected:
    std::map<std::string, std::string> displayEnv() const { return {{"DISPLAY", mXvfb.displayName()}}; }

    sys::testing::XvfbServer mXvfb;
};

// The window follows the streaming application: it shows when the host's
// window is in front, goes when another application comes to the front and
// comes back with the host's window; it goes when the host leaves.
TEST_F(SettingsWindowOnX11, ShowsBesideTheStreamingApplicationAndGoesWithIt) {
    X11Probe x11(mXvfb.displayName());
    ASSERT_TRUE(x11.connected()) << mXvfb.displayName();
    // Shown only while a client application is in front.
    mHome.setDefaults({{"LogToFile", foundation::Value(true)}, {"AUTO_HIDING_KEY", foundation::Value(true)}});
    auto agent = startAgent({"-TestPatternCamera", "YES"}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    ASSERT_NO_FATAL_FAILURE(warmUp(*agent));
    EXPECT_FALSE(x11.settingsWindowShown(agent->pid())) << "no clients: no window";

    auto host = startHost({"--seconds", "12"});
    ASSERT_TRUE(host->started());
    const xcb_window_t hostWindow = x11.makeApplicationWindow(host->pid(), "lumivo-host");
    Clock::time_point raised = Clock::now();
    ASSERT_TRUE(waitFor([&] { return x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();
    const double shownAfter = millisecondsSince(raised);

    x11.makeApplicationWindow(::getpid(), "other-application");
    raised = Clock::now();
    ASSERT_TRUE(waitFor([&] { return !x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();
    const double hiddenAfter = millisecondsSince(raised);

    x11.raise(hostWindow);
    ASSERT_TRUE(waitFor([&] { return x11.settingsWindowShown(agent->pid()); })) << mHome.allLogs();

    const HostResult run = finish(*host);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(waitFor([&] { return !x11.settingsWindowShown(agent->pid()); })) << "the host left";
    EXPECT_TRUE(agent->running()) << agent->err();
    std::printf("settings window: shown %.0f ms after the host's window came to the front (clients present), "
                "hidden %.0f ms after another application's did\n",
                shownAfter, hiddenAfter);
}

// With a display and no clients the agent waits: its 0.5 s check of the
// frontmost application has nothing to compare, and nothing else runs.
TEST_F(SettingsWindowOnX11, AnAgentWithADisplayAndNoClientsStaysIdle) {
    auto agent = startAgent({}, displayEnv());
    ASSERT_TRUE(agent->running()) << agent->err();
    // Past the start-up work (the frame server answers by now).
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(mHome.allLogs().find("settings window unavailable"), std::string::npos) << mHome.allLogs();
    const std::chrono::nanoseconds before = cpuTime(agent->pid());
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(10s);
    const std::chrono::nanoseconds used = cpuTime(agent->pid()) - before;
    const double wall = millisecondsSince(start) * 1e6;  // nanoseconds
    const double percent = 100.0 * double(used.count()) / wall;
    std::printf("idle agent with a display: %.3f %% of one core over %.1f s (%.2f ms of processor time)\n", percent,
                wall / 1e9, double(used.count()) / 1e6);
    EXPECT_TRUE(agent->running()) << agent->err();
    // A busy loop between the two event loops would take a whole core; the
    // figure itself is reported above.
    EXPECT_LT(percent, 25.0);
}

}  // namespace
}  // namespace e2e
