// The X11 window list's cost per call, as the agent pays it twice a second:
// N application windows on a private Xvfb, read through the window tree
// (no window manager) and through a window manager's stacking list.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sys/X11WindowList.h"
#include "sys/testing/Xvfb.h"

namespace {

// N mapped windows with a pid, a class and a desktop each; optionally the
// root's _NET_CLIENT_LIST_STACKING naming them.
void makeWindows(xcb_connection_t* connection, int count, bool stackingList) {
    // The windows go under the first screen's root, and that same root gets the stacking list
    // further down.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto atom = [&](const char* name) {
        // The 0 is only_if_exists: a name the fresh server does not know yet is created rather
        // than answered with no atom. Each call waits for its reply, which xcb leaves to the
        // caller to free.
        auto* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    };
    const xcb_atom_t pid = atom("_NET_WM_PID"), desktop = atom("_NET_WM_DESKTOP");
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < count; ++i) {
        const xcb_window_t id = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, id, root, i, i, 200, 150, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        // The pids are made up, 1000 for the first window and 1049 for the fiftieth. Format 32
        // properties are read from 32-bit items, hence the fixed-width types.
        const std::uint32_t pidValue = 1000 + std::uint32_t(i), desktopValue = 0;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, pid, XCB_ATOM_CARDINAL, 32, 1, &pidValue);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &desktopValue);
        // WM_CLASS holds two strings, instance then class, each ended by a NUL. sizeof counts both
        // NULs and gives 8 bytes, where strlen would stop at 3.
        const char wmClass[] = "app\0App";
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            sizeof wmClass, wmClass);
        xcb_map_window(connection, id);
        ids.push_back(id);
    }
    if (stackingList) {
        // A new X window is stacked above its siblings, so creation order is already the
        // bottom-to-top order this property calls for.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, atom("_NET_CLIENT_LIST_STACKING"),
                            XCB_ATOM_WINDOW, 32, std::uint32_t(ids.size()), ids.data());
    }
    // Requests are only buffered until something flushes them. Waiting for this reply sends them,
    // and the server answers in order, so every window exists before another connection looks. The
    // answer itself is not used.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void BM_OnScreenWindows(benchmark::State& state) {
    sys::testing::XvfbServer xvfb;
    if (!xvfb.ok()) {
        state.SkipWithError(xvfb.error().c_str());
        return;
    }
    // This connection has to stay open while the list is measured: the server destroys a client's
    // windows when the client disconnects.
    xcb_connection_t* connection = xcb_connect(xvfb.displayName().c_str(), nullptr);
    makeWindows(connection, int(state.range(0)), state.range(1) != 0);
    foundation::RunLoop loop;
    auto list = sys::makeX11WindowList(loop, xvfb.displayName());
    if (!list) {
        state.SkipWithError(list.message().c_str());
        xcb_disconnect(connection);
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        listed = (*list)->onScreenWindows().size();
        benchmark::DoNotOptimize(listed);
    }
    // Reports how many windows the last call listed, so that a time can be read against the amount
    // of work really done.
    state.counters["windows"] = double(listed);
    // Lets the list go while the loop and the server still exist.
    list.value().reset();
    xcb_disconnect(connection);
}
// Each pair is the window count and then the source: {50, 0} leaves the root without a stacking
// list, {50, 1} sets one naming all 50.
BENCHMARK(BM_OnScreenWindows)
    ->ArgNames({"windows", "stackingList"})
    ->Args({10, 0})
    ->Args({50, 0})
    ->Args({200, 0})
    ->Args({10, 1})
    ->Args({50, 1})
    ->Args({200, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
