// The arrow keys of the settings window drive pan and tilt through the
// global remote, as the remote's held buttons do: a key press starts a
// hold, its release stops it. While one key is down further presses
// (auto-repeat included) are ignored until a key is released.
//
// Key codes are the traditional ones: 123 left, 124 right, 125 down, 126 up.
// The toolkit's window translates its key events into them and leaves out
// auto-repeat releases, so a held key is one hold.
//
// Owner: the settings window. Thread rules: main thread.
#pragma once

#include <functional>
#include <optional>

#include "foundation/Value.h"

namespace ui {

class LvInterfaceController;

class LvTestWindow {
public:
    static constexpr int kLeftArrow = 123;
    static constexpr int kRightArrow = 124;
    static constexpr int kDownArrow = 125;
    static constexpr int kUpArrow = 126;

    // Who takes the steps; by default the global remote (none: keys do
    // nothing).
    using Target = std::function<LvInterfaceController*()>;
    explicit LvTestWindow(Target target = {});

    void keyDown(int keyCode);
    void keyUp(int keyCode);
    void button(bool pressed, int keyCode);

    // The step of an arrow key; none for another key.
    static std::optional<foundation::Dictionary> arrowKeyMap(int keyCode);

private:
    Target mTarget;
    bool mKeysDown = false;
};

}  // namespace ui
