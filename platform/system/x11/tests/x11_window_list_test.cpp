/*
 * Checks the X11 window list against a real X server: each fixture test starts its own Xvfb, and
 * two connections meet there. The Client connection plays applications and window manager by
 * creating windows and writing properties, while the list under test reads them back over a
 * connection of its own. The server promises no order between connections, so a test calls sync()
 * on the Client before it queries the list. Workspace notices arrive through the RunLoop given to
 * the list, so tests that expect one have to run that loop. The last tests exercise the Xvfb
 * helper itself.
 */
#include "sys/X11WindowList.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/SystemLogCapture.h"
#include "foundation/testing/Wait.h"
#include "sys/testing/Xvfb.h"

namespace {

// The test's own X client: makes windows and sets properties as
// applications and a window manager would.
class Client {
public:
    // A failed connection leaves mRoot at 0, which is what ok() tests. xcb_connect returns a
    // connection object even on failure, so the destructor can disconnect in either case.
    explicit Client(const std::string& display) {
        mConnection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(mConnection)) return;
        mRoot = xcb_setup_roots_iterator(xcb_get_setup(mConnection)).data->root;
    }
    ~Client() { xcb_disconnect(mConnection); }
    bool ok() const { return mRoot != 0; }
    xcb_window_t root() const { return mRoot; }

    // Creates the atom if the server doesn't know it yet, since the only-if-exists argument is 0.
    // It waits for the reply, so each call costs a round trip, and it gives XCB_ATOM_NONE when no
    // reply comes.
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(mConnection, xcb_intern_atom(mConnection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    struct Options {
        xcb_window_t parent = 0;  // the root when 0
        bool map = true;
        bool inputOnly = false;
        bool overrideRedirect = false;
    };
    // The id is generated on the client side, so it is returned before the server has handled the
    // request. Call sync() before expecting another connection to see the window. The attribute
    // mask has one bit set, so the value array holds exactly one entry.
    xcb_window_t window(Options options) {
        const xcb_window_t id = xcb_generate_id(mConnection);
        const std::uint32_t values[] = {options.overrideRedirect ? 1u : 0u};
        xcb_create_window(mConnection, options.inputOnly ? 0 : XCB_COPY_FROM_PARENT, id,
                          options.parent ? options.parent : mRoot, 10, 10, 100, 80, 0,
                          options.inputOnly ? XCB_WINDOW_CLASS_INPUT_ONLY : XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
        if (options.map) xcb_map_window(mConnection, id);
        return id;
    }
    xcb_window_t window() { return window(Options{}); }

    // The length counts 32-bit items, not bytes. An empty vector leaves the property present with
    // no items, which differs from a property that was never set.
    void set32(xcb_window_t window, const char* name, xcb_atom_t type, std::vector<std::uint32_t> values) {
        xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, atom(name), type, 32,
                            std::uint32_t(values.size()), values.data());
    }
    void setAtoms(xcb_window_t window, const char* name, std::vector<const char*> atoms) {
        std::vector<std::uint32_t> values;
        for (const char* a : atoms) values.push_back(atom(a));
        set32(window, name, XCB_ATOM_ATOM, values);
    }
    // WM_CLASS is two strings, each ended by a zero byte, and both zeros count in the length:
    // "chat" and "ChatApp" give 4 + 1 + 7 + 1 = 13 bytes.
    void setClass(xcb_window_t window, const std::string& instance, const std::string& className) {
        const std::string text = instance + '\0' + className + '\0';
        xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            std::uint32_t(text.size()), text.data());
    }
    void raise(xcb_window_t window) {
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(mConnection, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    // Waits until the server has handled everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(mConnection, xcb_get_input_focus(mConnection), nullptr)); }

private:
    xcb_connection_t* mConnection = nullptr;
    xcb_window_t mRoot = 0;
};

// The name the kernel keeps for this process, which it cuts to 15 characters. Reading it here
// instead of spelling out the test binary's name keeps the expectation right when that name is
// longer.
std::string ownName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Keeps the order of the list, so comparing the result checks the stacking as well as which
// windows are present.
std::vector<std::uint32_t> numbers(const std::vector<sys::WindowInfo>& windows) {
    std::vector<std::uint32_t> ids;
    for (const auto& w : windows) ids.push_back(w.number);
    return ids;
}

// The pointer refers into the vector passed in, so that vector must outlive it. Null means the
// window isn't listed.
const sys::WindowInfo* find(const std::vector<sys::WindowInfo>& windows, std::uint32_t id) {
    for (const auto& w : windows)
        if (w.number == id) return &w;
    return nullptr;
}

class X11WindowListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb->ok()) << xvfb->error();
        client = std::make_unique<Client>(xvfb->displayName());
        ASSERT_TRUE(client->ok());
        auto made = sys::makeX11WindowList(loop, xvfb->displayName());
        ASSERT_TRUE(made.ok()) << made.message();
        list = std::move(made.value());
    }

    // Members are destroyed in reverse order: the list goes first, then the client, the loop and
    // finally the server. The list thus never outlives its loop, and both connections close while
    // the server still exists.
    std::unique_ptr<sys::testing::XvfbServer> xvfb = std::make_unique<sys::testing::XvfbServer>();
    foundation::RunLoop loop;
    std::unique_ptr<Client> client;
    std::unique_ptr<sys::WindowList> list;
};

TEST_F(X11WindowListTest, ReadsOwnersLayersWorkspacesAndSharing) {
    Client& c = *client;
    // One expectation per window. For rows with listed false, the fields after it are not
    // compared.
    struct Row {
        const char* what;
        xcb_window_t window;
        bool listed;
        std::optional<std::int32_t> pid;
        std::optional<std::string> owner;
        int layer;
        std::optional<std::int64_t> workspace;
        int sharing;
    };
    std::vector<Row> rows;

    const xcb_window_t app = c.window();
    c.set32(app, "_NET_WM_PID", XCB_ATOM_CARDINAL, {4242});
    // The expected owner is the second WM_CLASS string, not the instance name "chat". The process
    // id is made up, so the name has to come from the property.
    c.setClass(app, "chat", "ChatApp");
    c.set32(app, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {1});
    c.setAtoms(app, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_NORMAL"});
    rows.push_back({"application", app, true, 4242, "ChatApp", sys::kNormalWindowLayer, 1, 1});

    const xcb_window_t nameless = c.window();
    // Uses this process's real id, so that there is a running process whose name can be looked up.
    c.set32(nameless, "_NET_WM_PID", XCB_ATOM_CARDINAL, {std::uint32_t(::getpid())});
    c.set32(nameless, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, {0xFFFFFFFF});
    rows.push_back({"no class: the process's name; on all desktops", nameless, true, ::getpid(), ownName(),
                    sys::kNormalWindowLayer, std::nullopt, 1});

    const xcb_window_t dock = c.window();
    c.setAtoms(dock, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DOCK"});
    rows.push_back({"dock", dock, true, std::nullopt, std::nullopt, sys::kMainMenuWindowLayer, std::nullopt, 1});

    const xcb_window_t desktop = c.window();
    c.setAtoms(desktop, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_DESKTOP"});
    rows.push_back({"desktop", desktop, false, {}, {}, 0, {}, 1});

    for (const char* type : {"_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                             "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_SPLASH"}) {
        const xcb_window_t popUp = c.window();
        // An unknown type comes first, so the list has to go on to the next entry to reach the
        // pop-up layer.
        c.setAtoms(popUp, "_NET_WM_WINDOW_TYPE", {"_NET_WM_WINDOW_TYPE_FOO_UNKNOWN", type});
        rows.push_back({type, popUp, true, std::nullopt, std::nullopt, sys::kPopUpMenuWindowLayer, std::nullopt, 1});
    }

    const xcb_window_t overrideRedirect = c.window({.overrideRedirect = true});
    rows.push_back({"override-redirect", overrideRedirect, true, std::nullopt, std::nullopt,
                    sys::kPopUpMenuWindowLayer, std::nullopt, 1});

    const xcb_window_t above = c.window();
    // The state that matters is second, so a reader that looks only at the first atom would report
    // the normal layer.
    c.setAtoms(above, "_NET_WM_STATE", {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE"});
    rows.push_back({"kept above", above, true, std::nullopt, std::nullopt, sys::kFloatingWindowLayer, std::nullopt, 1});

    // An input-only window has no pixels to share, hence sharing state 0, yet it is still listed.
    const xcb_window_t inputOnly = c.window({.inputOnly = true});
    rows.push_back({"input only", inputOnly, true, std::nullopt, std::nullopt, sys::kNormalWindowLayer, std::nullopt, 0});

    const xcb_window_t unmapped = c.window({.map = false});
    c.set32(unmapped, "_NET_WM_PID", XCB_ATOM_CARDINAL, {4242});
    rows.push_back({"unmapped", unmapped, false, {}, {}, 0, {}, 1});
    c.sync();

    const auto windows = list->onScreenWindows();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const sys::WindowInfo* info = find(windows, row.window);
        ASSERT_EQ(info != nullptr, row.listed);
        if (!info) continue;
        EXPECT_EQ(info->pid, row.pid);
        EXPECT_EQ(info->ownerName, row.owner);
        EXPECT_EQ(info->layer, row.layer);
        EXPECT_EQ(info->workspace, row.workspace);
        EXPECT_EQ(info->sharingState, row.sharing);
    }
    // Without a window manager the tree's order counts: the newest window
    // was made on top.
    ASSERT_FALSE(windows.empty());
    // The unmapped window is newer but not listed, so the input-only one comes first.
    EXPECT_EQ(windows.front().number, inputOnly);
}

TEST_F(X11WindowListTest, RaisingAWindowPutsItFirst) {
    Client& c = *client;
    const xcb_window_t first = c.window(), second = c.window(), third = c.window();
    c.sync();
    EXPECT_EQ(numbers(list->onScreenWindows()), (std::vector<std::uint32_t>{third, second, first}));
    c.raise(first);
    c.sync();
    EXPECT_EQ(numbers(list->onScreenWindows()), (std::vector<std::uint32_t>{first, third, second}));
}

TEST_F(X11WindowListTest, FollowsTheWindowManagersStackingList) {
    Client& c = *client;
    const xcb_window_t a = c.window(), b = c.window(), d = c.window();
    const xcb_window_t minimised = c.window({.map = false});
    // Bottom to top, as a window manager writes it.
    c.set32(c.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {b, minimised, d, a});
    c.sync();
    EXPECT_EQ(numbers(list->onScreenWindows()), (std::vector<std::uint32_t>{a, d, b}));
}

TEST_F(X11WindowListTest, FindsTheClientInsideAWindowManagersFrame) {
    Client& c = *client;
    // Only the inner window carries WM_STATE, which marks it as the client. The list should report
    // it in the frame's place in the stack and leave out both the frame and the decoration.
    const xcb_window_t frame = c.window();
    const xcb_window_t decoration = c.window({.parent = frame});
    const xcb_window_t inner = c.window({.parent = frame});
    const xcb_atom_t wmState = c.atom("WM_STATE");
    c.set32(inner, "WM_STATE", wmState, {1, 0});
    c.set32(inner, "_NET_WM_PID", XCB_ATOM_CARDINAL, {777});
    c.setClass(inner, "browser", "WebBrowser");
    const xcb_window_t top = c.window();  // an unmanaged window, on top
    c.sync();
    const auto windows = list->onScreenWindows();
    ASSERT_EQ(numbers(windows), (std::vector<std::uint32_t>{top, inner}));
    EXPECT_EQ(windows[1].pid, 777);
    EXPECT_EQ(windows[1].ownerName, "WebBrowser");
    EXPECT_EQ(find(windows, decoration), nullptr);
}

TEST_F(X11WindowListTest, TellsTheObserverWhenTheWorkspaceChanges) {
    Client& c = *client;
    // No property yet means no value, kept distinct from workspace 0, which is a valid answer.
    EXPECT_EQ(list->currentWorkspace(), std::nullopt);
    c.set32(c.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {0});
    c.sync();
    EXPECT_EQ(list->currentWorkspace(), 0);
    int calls = 0;
    list->setWorkspaceObserver([&] { ++calls; });
    loop.runFor(std::chrono::milliseconds(50));  // the first change's notice, if any, goes by
    calls = 0;

    c.set32(c.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {2});
    c.sync();
    EXPECT_TRUE(foundation::test::runUntil(loop, [&] { return calls > 0; }));
    EXPECT_EQ(list->currentWorkspace(), 2);

    // Other properties of the root are no workspace change.
    calls = 0;
    // Sent before the desktop change, so a mistaken call for it would come first and raise the
    // count to 2 when both events are handled together.
    c.set32(c.root(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW, {});
    c.set32(c.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {3});
    c.sync();
    EXPECT_TRUE(foundation::test::runUntil(loop, [&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(X11WindowListTest, ANoticeReadWhileAnsweringStillReachesTheObserver) {
    // The change arrives while the list waits for its own replies, so xcb
    // takes the event off the socket then.
    Client& c = *client;
    int calls = 0;
    list->setWorkspaceObserver([&] { ++calls; });
    c.set32(c.root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL, {5});
    c.sync();
    // Once xcb has queued the event while reading this reply, the socket may have nothing left to
    // wake the loop, so the list must deliver queued events by other means.
    EXPECT_EQ(list->currentWorkspace(), 5);
    list->onScreenWindows();
    EXPECT_TRUE(foundation::test::runUntil(loop, [&] { return calls > 0; }));
}

TEST_F(X11WindowListTest, ALostConnectionIsLoggedOnceAndAnswersEmpty) {
    foundation::test::SystemLogCapture log;
    client->window();
    client->sync();
    ASSERT_FALSE(list->onScreenWindows().empty());
    // Ends the server under both open connections. From here on the client must not be used for
    // requests.
    xvfb.reset();
    // The loss may not show at once, so this polls. The queries after it run on the dead
    // connection and must not add a second log line.
    EXPECT_TRUE(foundation::test::waitUntil([&] { return list->onScreenWindows().empty(); }));
    EXPECT_TRUE(list->onScreenWindows().empty());
    EXPECT_EQ(list->currentWorkspace(), std::nullopt);
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(log.linesContaining("connection to the X display is lost").size(), 1u);
}

// Needs no server and so no fixture. The message must name the display that was asked for.
TEST(X11WindowListOpen, SaysWhyADisplayCannotBeOpened) {
    foundation::RunLoop loop;
    auto made = sys::makeX11WindowList(loop, ":4093");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.message().find(":4093"), std::string::npos) << made.message();
}

}  // namespace

namespace {

TEST(XvfbServerTest, StartsProgramsOnItsDisplayAndEndsThem) {
    sys::testing::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    ASSERT_EQ(xvfb.displayName().rfind(':', 0), 0u);
    // The process id in the name keeps test processes running at the same time from sharing the
    // file.
    const std::string record = std::string(TEST_BINARY_DIR) + "/xvfb-display-" + std::to_string(::getpid());
    ::unlink(record.c_str());
    // exec lets sleep take over the shell's process id, so ending that process leaves no child
    // behind.
    auto program = xvfb.startProgram({"sh", "-c", "echo \"$DISPLAY\" > " + record + "; exec sleep 60"});
    ASSERT_TRUE(program);
    std::string shown;
    EXPECT_TRUE(foundation::test::waitUntil([&] {
        std::ifstream in(record);
        // The shell creates the file before echo fills it, so an empty read means try again.
        return std::getline(in, shown) && !shown.empty();
    }));
    EXPECT_EQ(shown, xvfb.displayName());
    const pid_t pid = program->pid();
    program.reset();
    // Signal 0 sends nothing and only tests whether the process exists. An ended process that
    // nobody has waited for still exists, so dropping the handle must also reap it.
    EXPECT_NE(::kill(pid, 0), 0) << "the program outlived its handle";
    ::unlink(record.c_str());
}

}  // namespace

namespace {

TEST(XvfbServerTest, FailsTheTestWithTheReasonWhenXvfbIsMissing) {
    // The block must produce exactly one non-fatal failure containing this text, and it has to
    // come from the server helper. If ok() were true, the inner expectation would add another
    // failure and the test would fail.
    EXPECT_NONFATAL_FAILURE(
        {
            foundation::test::ScopedEnv path("PATH", "/nonexistent-folder");
            sys::testing::XvfbServer xvfb;
            EXPECT_FALSE(xvfb.ok());
        },
        "cannot start Xvfb");
}

}  // namespace
