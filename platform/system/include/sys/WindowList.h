// WindowList: the windows on screen, front to back, with their owners, and
// the workspace (virtual desktop) now shown.
//
// Thread rules: an implementation is used on the thread whose run loop it was
// made with (the main thread); its observer runs there too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sys {

// Layers a window can be on. Ordinary application windows are on the normal
// layer; windows kept above others float; the desktop's panels (docks, top
// bars) are on the main-menu layer; menus, tool tips and notifications on
// the pop-up layer.
enum : int {
    kNormalWindowLayer = 0,
    kFloatingWindowLayer = 3,
    kMainMenuWindowLayer = 24,
    kPopUpMenuWindowLayer = 101,
};

struct WindowInfo {
    std::uint32_t number = 0;            // the window system's id
    std::optional<std::int32_t> pid;     // the owning process, when the window says
    int layer = kNormalWindowLayer;
    // The owner's name: its class name, else its process's name.
    std::optional<std::string> ownerName;
    // The workspace the window is on; none when it is on every one or says nothing.
    std::optional<std::int64_t> workspace;
    // 0 when nothing of the window can be read (an input-only window), else 1.
    int sharingState = 1;
};

class WindowList {
public:
    virtual ~WindowList() = default;
    // The windows on screen now, front to back; the desktop (background)
    // windows are left out.
    virtual std::vector<WindowInfo> onScreenWindows() const = 0;
    // The workspace shown now, when the window system tells.
    virtual std::optional<std::int64_t> currentWorkspace() const = 0;
    // Called whenever the workspace shown changes. One observer; empty
    // removes it.
    virtual void setWorkspaceObserver(std::function<void()> observer) = 0;
};

// A list the test sets; front to back as given.
class FakeWindowList final : public WindowList {
public:
    std::vector<WindowInfo> windows;
    std::optional<std::int64_t> workspace;
    mutable int copies = 0;  // how many times the list was read

    std::vector<WindowInfo> onScreenWindows() const override {
        ++copies;
        return windows;
    }
    std::optional<std::int64_t> currentWorkspace() const override { return workspace; }
    void setWorkspaceObserver(std::function<void()> observer) override { mObserver = std::move(observer); }
    // As the window system does when the user moves to another workspace.
    void switchWorkspace(std::int64_t to) {
        workspace = to;
        if (mObserver) mObserver();
    }

private:
    std::function<void()> mObserver;
};

}  // namespace sys
