/*
 * Lists the windows of an X display through xcb and tells an observer when the current workspace
 * changes. The factory connects, finds the screen's root window and calls start(), which interns
 * the atoms and begins watching the root. A listing sends its requests in batches with request(),
 * collects them with answer() and turns each window into an entry with describe(). Reading replies
 * can also bring in events, so the queries look through xcb's queue afterwards. A lost connection
 * is remembered in mLost, after which queries give nothing.
 */
#include "sys/X11WindowList.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/epoll.h>

#include "foundation/SystemLog.h"

namespace sys {
namespace {

// The atoms the list reads, interned in one batch when the list is made.
enum AtomIndex : std::size_t {
    kClientListStacking,
    kCurrentDesktop,
    kWmPid,
    kWmDesktop,
    kWmWindowType,
    kWmState,
    kWmStateAbove,
    // WM_STATE, which a window manager sets on the client windows it manages, is a different
    // property from _NET_WM_STATE above.
    kIcccmWmState,
    kTypeDesktop,
    kTypeDock,
    kTypeNormal,
    kTypeDialog,
    kTypeUtility,
    kTypeToolbar,
    kTypeMenu,
    kTypePopupMenu,
    kTypeDropdownMenu,
    kTypeTooltip,
    kTypeNotification,
    kTypeCombo,
    kTypeDnd,
    kTypeSplash,
    // Must stay last: its value is the number of atoms and sizes the arrays.
    kAtomCount,
};

// Indexed by AtomIndex, so both lists must keep the same order. A name left out would shift the
// later ones and leave a null pointer at the end for strlen().
constexpr const char* kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_PID",
    "_NET_WM_DESKTOP",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_STATE",
    "_NET_WM_STATE_ABOVE",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_SPLASH",
};

// The _NET_WM_DESKTOP value of a window shown on every desktop; describe() then leaves the
// workspace unset.
constexpr std::uint32_t kOnAllDesktops = 0xFFFFFFFF;

// xcb allocates replies with malloc, so they are released with free() and not delete.
template <class T>
struct FreeReply {
    void operator()(T* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

using PropertyReply = Reply<xcb_get_property_reply_t>;

// The 32-bit values of a property of the expected type (empty when absent).
std::vector<std::uint32_t> values32(const PropertyReply& reply, xcb_atom_t type) {
    // An absent property has type None and a failed request gives a null reply; both end here as
    // an empty list.
    if (!reply || reply->format != 32 || reply->type != type) return {};
    const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes are three values.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<std::uint32_t>(data, data + count);
}

// The class part of WM_CLASS ("instance\0class\0").
std::optional<std::string> wmClassName(const PropertyReply& reply) {
    if (!reply || reply->format != 8 || reply->type != XCB_ATOM_STRING) return std::nullopt;
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const std::size_t length = std::size_t(xcb_get_property_value_length(reply.get()));
    const std::string text(data, length);
    const std::size_t end = text.find('\0');
    // For "xterm\0XTerm\0" end is 5 and the class starts at 6; the cut at the next NUL leaves
    // "XTerm". Text with nothing after the first NUL has no class.
    if (end == std::string::npos || end + 1 >= text.size()) return std::nullopt;
    std::string name = text.substr(end + 1);
    if (const std::size_t nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> processName(std::int32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
    return name;
}

// The requests for one window, sent together and answered together.
struct WindowCookies {
    // Every cookie has to be answered, even for a window that is then skipped, because xcb keeps
    // unread replies until the connection closes.
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t pid, wmClass, desktop, type, state, wmState;
};

struct WindowReplies {
    Reply<xcb_get_window_attributes_reply_t> attributes;
    PropertyReply pid, wmClass, desktop, type, state, wmState;
};

class X11WindowList final : public WindowList {
public:
    // Takes over the connection: the destructor closes it, also when start() fails.
    X11WindowList(foundation::RunLoop& loop, xcb_connection_t* connection, xcb_window_t root)
        : mLoop(loop), mConnection(connection), mRoot(root), mAlive(std::make_shared<bool>(true)) {}

    ~X11WindowList() override {
        *mAlive = false;
        // The loop must stop watching the descriptor before xcb_disconnect() closes it, since its
        // number could then be reused for something else.
        mSource.reset();
        xcb_disconnect(mConnection);
    }

    bool start() {
        std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
        // All 22 requests go out before the first reply is read, so they share one round trip. The
        // 0 makes the server create atoms it does not know yet, so each one gets a value.
        for (std::size_t i = 0; i < kAtomCount; ++i) {
            cookies[i] = xcb_intern_atom(mConnection, 0, std::uint16_t(std::strlen(kAtomNames[i])), kAtomNames[i]);
        }
        for (std::size_t i = 0; i < kAtomCount; ++i) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(mConnection, cookies[i], nullptr));
            if (!reply) return false;
            mAtoms[i] = reply->atom;
        }
        // Checked, so the server has taken the selection when start returns:
        // a change another client makes right after is then always told.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Event masks are kept per client, so this does not disturb what others have selected on
        // the root window.
        if (xcb_generic_error_t* error = xcb_request_check(
                mConnection, xcb_change_window_attributes_checked(mConnection, mRoot, XCB_CW_EVENT_MASK, &mask))) {
            std::free(error);
            return false;
        }
        // The callback holds only a weak reference, so it cannot keep mAlive going after the list
        // is destroyed.
        std::weak_ptr<bool> alive = mAlive;
        mSource = mLoop.addFdSource(xcb_get_file_descriptor(mConnection), EPOLLIN, [this, alive](std::uint32_t) {
            if (alive.lock()) readEvents();
        });
        // xcb_request_check() also returns null when the connection breaks, so that case is caught
        // here.
        return mSource != nullptr && !xcb_connection_has_error(mConnection);
    }

    std::vector<WindowInfo> onScreenWindows() const override {
        if (!connected()) return {};
        std::vector<WindowInfo> windows = readWindows();
        // Must follow the reads: waiting for replies is what can move events into the queue.
        noticeQueuedEvents();
        return windows;
    }

    std::optional<std::int64_t> currentWorkspace() const override {
        if (!connected()) return std::nullopt;
        PropertyReply reply(xcb_get_property_reply(
            mConnection, xcb_get_property(mConnection, 0, mRoot, mAtoms[kCurrentDesktop], XCB_ATOM_CARDINAL, 0, 1),
            nullptr));
        noticeQueuedEvents();
        const auto values = values32(reply, XCB_ATOM_CARDINAL);
        if (values.empty()) {
            // Called for its effect: if the value is missing because the connection broke, the
            // loss is logged now.
            connected();
            return std::nullopt;
        }
        return std::int64_t(values[0]);
    }

    void setWorkspaceObserver(std::function<void()> observer) override { mObserver = std::move(observer); }

private:
    // Whether the connection still works; logs its loss once and stops
    // watching it.
    bool connected() const {
        if (mLost) return false;
        if (!xcb_connection_has_error(mConnection)) return true;
        mLost = true;
        foundation::systemLog("the connection to the X display is lost; the window list stays empty");
        // Not from inside the source's own callback: later, on the loop.
        std::weak_ptr<bool> alive = mAlive;
        // Queries are const but may be the first to notice the loss, so the cast lets the posted
        // work drop the source.
        auto* self = const_cast<X11WindowList*>(this);
        mLoop.post([self, alive] {
            if (alive.lock()) self->mSource.reset();
        });
        return false;
    }

    void readEvents() {
        if (!connected()) return;
        bool changed = false;
        // Drains everything that has arrived, so several changes in one go lead to a single call
        // of the observer.
        while (xcb_generic_event_t* event = xcb_poll_for_event(mConnection)) {
            changed = isWorkspaceChange(event) || changed;
            std::free(event);
        }
        // A null event can mean either an empty queue or a broken connection, so the state is
        // checked again before the observer is told.
        if (!connected()) return;
        if (changed && mObserver) mObserver();
    }

    // Replies may have pulled events off the connection into xcb's queue,
    // where the fd no longer shows them: look there and tell later, on the
    // loop, so the caller is not re-entered.
    void noticeQueuedEvents() const {
        bool changed = false;
        // Looks only at what xcb has already read and does not touch the socket. These events are
        // used up here, so a change found among them has to be reported from here.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(mConnection)) {
            changed = isWorkspaceChange(event) || changed;
            std::free(event);
        }
        if (!changed) return;
        std::weak_ptr<bool> alive = mAlive;
        auto* self = const_cast<X11WindowList*>(this);
        mLoop.post([self, alive] {
            if (alive.lock() && self->mObserver) self->mObserver();
        });
    }

    bool isWorkspaceChange(const xcb_generic_event_t* event) const {
        // The top bit marks events sent by another client with SendEvent. Masking it off turns
        // 0x9c into 0x1c, which is 28, the number of PropertyNotify.
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        return notify->window == mRoot && notify->atom == mAtoms[kCurrentDesktop];
    }

    // length counts units of four bytes, so 1 asks for a single 32-bit value.
    xcb_get_property_cookie_t property(xcb_window_t window, AtomIndex atom, xcb_atom_t type, std::uint32_t length) const {
        return xcb_get_property(mConnection, 0, window, mAtoms[atom], type, 0, length);
    }

    // Only sends; nothing waits here, so callers can send the requests of many windows before
    // calling answer() on the first.
    WindowCookies request(xcb_window_t window) const {
        WindowCookies c;
        c.attributes = xcb_get_window_attributes(mConnection, window);
        c.pid = property(window, kWmPid, XCB_ATOM_CARDINAL, 1);
        // WM_CLASS and its type are predefined atoms, so they are not in mAtoms. 256 units allow
        // 1024 bytes of text.
        c.wmClass = xcb_get_property(mConnection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        c.desktop = property(window, kWmDesktop, XCB_ATOM_CARDINAL, 1);
        c.type = property(window, kWmWindowType, XCB_ATOM_ATOM, 32);
        c.state = property(window, kWmState, XCB_ATOM_ATOM, 64);
        // This property's type is the WM_STATE atom itself, so the same atom stands for both name
        // and type.
        c.wmState = property(window, kIcccmWmState, mAtoms[kIcccmWmState], 2);
        return c;
    }

    WindowReplies answer(const WindowCookies& c) const {
        WindowReplies r;
        // With no place given for errors, xcb discards them and returns null. A window destroyed
        // since the request thus gives null replies, which viewable() and values32() accept.
        r.attributes.reset(xcb_get_window_attributes_reply(mConnection, c.attributes, nullptr));
        r.pid.reset(xcb_get_property_reply(mConnection, c.pid, nullptr));
        r.wmClass.reset(xcb_get_property_reply(mConnection, c.wmClass, nullptr));
        r.desktop.reset(xcb_get_property_reply(mConnection, c.desktop, nullptr));
        r.type.reset(xcb_get_property_reply(mConnection, c.type, nullptr));
        r.state.reset(xcb_get_property_reply(mConnection, c.state, nullptr));
        r.wmState.reset(xcb_get_property_reply(mConnection, c.wmState, nullptr));
        return r;
    }

    static bool viewable(const WindowReplies& r) {
        // Viewable means that the window and all its ancestors are mapped, so a client inside an
        // unmapped frame does not count.
        return r.attributes && r.attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    bool hasWmState(const WindowReplies& r) const { return r.wmState && r.wmState->type == mAtoms[kIcccmWmState]; }

    // The window's entry; none for the desktop (background) windows.
    // frame: the top-level window the client sits in (the client itself
    // when it has no frame), whose override-redirect flag counts.
    std::optional<WindowInfo> describe(xcb_window_t window, const WindowReplies& r, const WindowReplies& frame) const {
        WindowInfo info;
        info.number = window;
        if (const auto pid = values32(r.pid, XCB_ATOM_CARDINAL); !pid.empty()) info.pid = std::int32_t(pid[0]);
        info.ownerName = wmClassName(r.wmClass);
        // The process name is only a fallback and needs a pid; without either the owner stays
        // unset.
        if (!info.ownerName && info.pid) info.ownerName = processName(*info.pid);
        if (const auto desktop = values32(r.desktop, XCB_ATOM_CARDINAL); !desktop.empty() && desktop[0] != kOnAllDesktops) {
            info.workspace = std::int64_t(desktop[0]);
        }
        if (r.attributes && r.attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY) info.sharingState = 0;

        // The first type the list knows decides, as the types come in order
        // of preference.
        enum class Kind { Unknown, Desktop, Dock, PopUp, Normal } kind = Kind::Unknown;
        // Types the list does not know are passed over: an unknown one followed by the dock type
        // gives Dock.
        for (const std::uint32_t type : values32(r.type, XCB_ATOM_ATOM)) {
            if (type == mAtoms[kTypeDesktop]) kind = Kind::Desktop;
            else if (type == mAtoms[kTypeDock]) kind = Kind::Dock;
            else if (type == mAtoms[kTypeMenu] || type == mAtoms[kTypePopupMenu] ||
                     type == mAtoms[kTypeDropdownMenu] || type == mAtoms[kTypeTooltip] ||
                     type == mAtoms[kTypeNotification] || type == mAtoms[kTypeCombo] ||
                     type == mAtoms[kTypeDnd] || type == mAtoms[kTypeSplash])
                kind = Kind::PopUp;
            else if (type == mAtoms[kTypeNormal] || type == mAtoms[kTypeDialog] || type == mAtoms[kTypeUtility] ||
                     type == mAtoms[kTypeToolbar])
                kind = Kind::Normal;
            if (kind != Kind::Unknown) break;
        }
        const bool overrideRedirect = (frame.attributes && frame.attributes->override_redirect) ||
                                      (r.attributes && r.attributes->override_redirect);
        const auto states = values32(r.state, XCB_ATOM_ATOM);
        const bool above = std::find(states.begin(), states.end(), mAtoms[kWmStateAbove]) != states.end();
        if (kind == Kind::Desktop) return std::nullopt;
        // The order is the precedence: a dock stays a dock whatever its flags, and an
        // override-redirect window gets the pop-up layer even if it also asks to be kept above.
        if (kind == Kind::Dock) info.layer = kMainMenuWindowLayer;
        else if (kind == Kind::PopUp || overrideRedirect) info.layer = kPopUpMenuWindowLayer;
        else if (above) info.layer = kFloatingWindowLayer;
        else info.layer = kNormalWindowLayer;
        return info;
    }

    std::vector<WindowInfo> readWindows() const {
        // First round: the window manager's stacking list, and the window
        // tree for when there is none.
        const auto stackingCookie = property(mRoot, kClientListStacking, XCB_ATOM_WINDOW, 0x10000);
        // Sent together with the stacking request, so having the fallback ready costs no further
        // round trip.
        const auto treeCookie = xcb_query_tree(mConnection, mRoot);
        PropertyReply stacking(xcb_get_property_reply(mConnection, stackingCookie, nullptr));
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(mConnection, treeCookie, nullptr));
        // A broken connection gives null replies as well, so it is told apart here from a display
        // without a stacking list.
        if (!connected()) return {};

        std::vector<WindowInfo> windows;
        // A list that exists but is empty still counts as the answer and gives no windows; only a
        // missing one, or one of another type, leads to the window tree.
        if (stacking && stacking->type == XCB_ATOM_WINDOW) {
            std::vector<std::uint32_t> clients = values32(stacking, XCB_ATOM_WINDOW);
            std::reverse(clients.begin(), clients.end());  // bottom-to-top there
            std::vector<WindowCookies> cookies;
            cookies.reserve(clients.size());
            for (const std::uint32_t client : clients) cookies.push_back(request(client));
            for (std::size_t i = 0; i < clients.size(); ++i) {
                const WindowReplies r = answer(cookies[i]);
                if (!viewable(r)) continue;  // minimised, or gone since
                // The client is passed as its own frame, since the stacking list names clients and
                // not the frames around them.
                if (auto info = describe(clients[i], r, r)) windows.push_back(std::move(*info));
            }
            return windows;
        }
        if (!tree) return {};

        // Second round: every top-level window, front first.
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        std::vector<xcb_window_t> tops(children, children + xcb_query_tree_children_length(tree.get()));
        // The server lists children from bottom to top, so they are turned round like the stacking
        // list.
        std::reverse(tops.begin(), tops.end());
        std::vector<WindowCookies> cookies;
        cookies.reserve(tops.size());
        for (const xcb_window_t top : tops) cookies.push_back(request(top));
        std::vector<WindowReplies> replies;
        replies.reserve(tops.size());
        // These replies are kept because the last loop needs them again, as the frame's side of
        // describe().
        for (const WindowCookies& c : cookies) replies.push_back(answer(c));

        // Third and fourth rounds, only for frames of a reparenting window
        // manager: the client inside, the one that carries WM_STATE.
        std::vector<std::optional<xcb_query_tree_cookie_t>> frameTrees(tops.size());
        for (std::size_t i = 0; i < tops.size(); ++i) {
            // A viewable top-level window without WM_STATE may be a frame or an unmanaged window
            // such as a menu; looking at its children decides which.
            if (viewable(replies[i]) && !hasWmState(replies[i])) frameTrees[i] = xcb_query_tree(mConnection, tops[i]);
        }
        struct Inner {
            std::vector<xcb_window_t> windows;
            std::vector<WindowCookies> cookies;
        };
        std::vector<Inner> inner(tops.size());
        for (std::size_t i = 0; i < tops.size(); ++i) {
            if (!frameTrees[i]) continue;
            Reply<xcb_query_tree_reply_t> frameTree(xcb_query_tree_reply(mConnection, *frameTrees[i], nullptr));
            // The frame has gone since; inner[i] stays empty and the top-level window is described
            // from the replies already held.
            if (!frameTree) continue;
            const xcb_window_t* kids = xcb_query_tree_children(frameTree.get());
            inner[i].windows.assign(kids, kids + xcb_query_tree_children_length(frameTree.get()));
            std::reverse(inner[i].windows.begin(), inner[i].windows.end());
            // Sent while the remaining trees are still being read; the answers are collected in
            // the loop below.
            for (const xcb_window_t kid : inner[i].windows) inner[i].cookies.push_back(request(kid));
        }

        for (std::size_t i = 0; i < tops.size(); ++i) {
            if (!viewable(replies[i])) continue;
            std::optional<WindowInfo> info;
            // Kept apart from info because describe() returns nothing for a desktop window. Such a
            // client has still been found, and its frame must not be listed in its place.
            bool found = false;
            for (std::size_t k = 0; k < inner[i].windows.size(); ++k) {
                WindowReplies r = answer(inner[i].cookies[k]);  // every reply is read, used or not
                if (found || !hasWmState(r)) continue;
                found = true;
                // If frame 10 holds client 11 with WM_STATE, the entry's number is 11, while the
                // override-redirect flag of 10 is considered as well.
                info = describe(inner[i].windows[k], r, replies[i]);
            }
            // No child carries WM_STATE, so the top-level window stands for itself.
            if (!found) info = describe(tops[i], replies[i], replies[i]);
            if (info) windows.push_back(std::move(*info));
        }
        return windows;
    }

    foundation::RunLoop& mLoop;
    xcb_connection_t* const mConnection;
    const xcb_window_t mRoot;
    std::array<xcb_atom_t, kAtomCount> mAtoms{};
    std::unique_ptr<foundation::FdSource> mSource;
    std::function<void()> mObserver;
    // Mutable because const queries can discover the loss. It is never cleared, which keeps the
    // log to one line.
    mutable bool mLost = false;
    // Work posted to the loop checks it: the list may be gone by then.
    std::shared_ptr<bool> mAlive;
};

}  // namespace

foundation::Result<std::unique_ptr<WindowList>> makeX11WindowList(foundation::RunLoop& loop,
                                                                  const std::string& display) {
    // Used only in error messages, so that they name the display from the environment when none
    // was given.
    const std::string shown = display.empty() ? std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "")
                                              : display;
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!connection || xcb_connection_has_error(connection)) {
        const int error = connection ? xcb_connection_has_error(connection) : -1;
        // xcb returns a connection object even when connecting fails, and it has to be released as
        // well.
        if (connection) xcb_disconnect(connection);
        return foundation::Error{"cannot open the X display \"" + shown + "\" (xcb error " +
                                 std::to_string(error) + ")"};
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Stepping past the last screen leaves rem at 0: asking for screen 1 on a display with one
    // screen ends in the error below.
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return foundation::Error{"the X display \"" + shown + "\" has no screen " + std::to_string(screenNumber)};
    }
    auto list = std::make_unique<X11WindowList>(loop, connection, screens.data->root);
    if (!list->start()) {
        // Returning destroys the list, which closes the connection, so there is no
        // xcb_disconnect() here.
        return foundation::Error{"cannot watch the X display \"" + shown + "\""};
    }
    return std::unique_ptr<WindowList>(std::move(list));
}

}  // namespace sys
