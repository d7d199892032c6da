// What the window tests ask of the X server: plain windows standing in for
// applications, the agent's windows as seen from outside (the settings
// window, its tray icon, its pop-up menus), pictures of the screen, and
// clicks as a user's.
#pragma once

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A window's place on the screen.
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The screen's pixels in a rectangle, 0xRRGGBB each, row by row.
struct ScreenPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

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
        sync();
    }

    // The agent's settings window: a top-level window of the agent's
    // process called "Lumivo", when it is on screen now.
    std::optional<ScreenRect> settingsWindow(pid_t agent) {
        std::optional<ScreenRect> found;
        forEachWindow(mRoot, false, [&](xcb_window_t window, bool overrideRedirect) {
            if (!found && !overrideRedirect && cardinal(window, mPidAtom) == std::uint32_t(agent) &&
                utf8(window, mNameAtom) == "Lumivo")
                found = place(window);
        });
        return found;
    }
    bool settingsWindowShown(pid_t agent) { return settingsWindow(agent).has_value(); }

    // The agent's tray icon: a small window of the agent's process inside
    // another window (the tray host's), when it is on screen.
    std::optional<ScreenRect> trayIcon(pid_t agent) {
        std::optional<ScreenRect> found;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(mConnection, xcb_query_tree(mConnection, mRoot), nullptr);
        if (!tree) return found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            if (cardinal(children[i], mPidAtom) == std::uint32_t(agent)) continue;  // the agent's own top-levels
            forEachWindow(children[i], true, [&](xcb_window_t window, bool) {
                if (found || cardinal(window, mPidAtom) != std::uint32_t(agent)) return;
                const ScreenRect at = place(window);
                if (at.width > 0 && at.width <= 64 && at.height <= 64) found = at;
            });
        }
        std::free(tree);
        return found;
    }

    // The agent's pop-up menus on screen (override-redirect windows of its
    // process).
    std::vector<ScreenRect> popUpMenus(pid_t agent) {
        std::vector<ScreenRect> found;
        forEachWindow(mRoot, false, [&](xcb_window_t window, bool overrideRedirect) {
            if (overrideRedirect && cardinal(window, mPidAtom) == std::uint32_t(agent)) found.push_back(place(window));
        });
        return found;
    }

    // A press and release of the mouse button at a place on the screen, as
    // the user's hand makes them.
    void click(int x, int y, std::uint8_t button = 1) {
        xcb_test_fake_input(mConnection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, mRoot, std::int16_t(x),
                            std::int16_t(y), 0);
        sync();
        xcb_test_fake_input(mConnection, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(mConnection, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // A press at one place, the pointer moved in steps to another with the
    // button held, and the release there: a drag as the user's hand makes it.
    void drag(int fromX, int fromY, int toX, int toY, int steps = 12) {
        xcb_test_fake_input(mConnection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, mRoot, std::int16_t(fromX),
                            std::int16_t(fromY), 0);
        sync();
        xcb_test_fake_input(mConnection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
        for (int i = 1; i <= steps; ++i) {
            const int x = fromX + (toX - fromX) * i / steps, y = fromY + (toY - fromY) * i / steps;
            xcb_test_fake_input(mConnection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, mRoot, std::int16_t(x),
                                std::int16_t(y), 0);
            sync();
        }
        xcb_test_fake_input(mConnection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
    }

    // A press and release of the key that carries the key symbol (XK_Down
    // 0xff54, XK_Return 0xff0d, ...) in the server's keyboard map; false
    // when no key carries it.
    bool key(std::uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(mConnection);
        const std::uint8_t first = setup->min_keycode;
        const int count = int(setup->max_keycode) - first + 1;
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            mConnection, xcb_get_keyboard_mapping(mConnection, first, std::uint8_t(count)), nullptr);
        if (!map) return false;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        const int perCode = map->keysyms_per_keycode;
        std::uint8_t code = 0;
        for (int i = 0; i < count * perCode && !code; ++i)
            if (syms[i] == keysym) code = std::uint8_t(first + i / perCode);
        std::free(map);
        if (!code) return false;
        xcb_test_fake_input(mConnection, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(mConnection, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        sync();
        return true;
    }

    // The screen's pixels in the rectangle (clipped to the screen).
    ScreenPicture picture(ScreenRect r) {
        ScreenPicture out;
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            mConnection,
            xcb_get_image(mConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, mRoot, std::int16_t(r.x), std::int16_t(r.y),
                          std::uint16_t(r.width), std::uint16_t(r.height), ~0u),
            nullptr);
        if (!image) return out;
        // Xvfb's 24-bit screen: 32 bits a pixel, blue first.
        const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        const int length = xcb_get_image_data_length(image) / 4;
        if (length >= r.width * r.height) {
            out.width = r.width;
            out.height = r.height;
            out.pixels.assign(data, data + std::size_t(r.width) * std::size_t(r.height));
            for (std::uint32_t& pixel : out.pixels) pixel &= 0xFFFFFF;
        }
        std::free(image);
        return out;
    }

private:
    void sync() { std::free(xcb_get_input_focus_reply(mConnection, xcb_get_input_focus(mConnection), nullptr)); }

    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            mConnection, xcb_intern_atom(mConnection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    // Visits the viewable windows under parent: its children, and with deep
    // their children too.
    void forEachWindow(xcb_window_t parent, bool deep, const std::function<void(xcb_window_t, bool)>& visit) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(mConnection, xcb_query_tree(mConnection, parent), nullptr);
        if (!tree) return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                mConnection, xcb_get_window_attributes(mConnection, children[i]), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            const bool overrideRedirect = attributes && attributes->override_redirect;
            std::free(attributes);
            if (!viewable) continue;
            visit(children[i], overrideRedirect);
            if (deep) forEachWindow(children[i], true, visit);
        }
        std::free(tree);
    }

    ScreenRect place(xcb_window_t window) {
        ScreenRect at;
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(mConnection, xcb_get_geometry(mConnection, window), nullptr);
        xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
            mConnection, xcb_translate_coordinates(mConnection, window, mRoot, 0, 0), nullptr);
        if (geometry && origin) at = {origin->dst_x, origin->dst_y, geometry->width, geometry->height};
        std::free(geometry);
        std::free(origin);
        return at;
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

}  // namespace e2e
