// Hot-plug of video nodes: a HotplugSource says when a node of the
// video4linux subsystem was added, removed or changed; UdevMonitor is the
// system's, over udev's monitor socket on a run loop. Tests drive a backend
// with a source of their own instead.
//
// Thread rules: a source calls its handler on the run loop it was made with;
// setHandler and the destructor on that loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/Result.h"
#include "foundation/RunLoop.h"

namespace capture {

struct HotplugEvent {
    enum class Action { Add, Remove, Change };
    Action action = Action::Change;
    std::string devnode;  // "/dev/video0"; empty when udev gives none
};

class HotplugSource {
public:
    using Handler = std::function<void(const HotplugEvent& event)>;
    virtual ~HotplugSource() = default;
    virtual void setHandler(Handler handler) = 0;
};

// udev's "udev" monitor (events after udev has made the node), filtered to
// the video4linux subsystem, watched as an FdSource on loop.
class UdevMonitor final : public HotplugSource {
public:
    // Fails where udev cannot be reached (no netlink socket, e.g. in some
    // containers); the text says why.
    static foundation::Result<std::unique_ptr<UdevMonitor>> make(foundation::RunLoop& loop);
    ~UdevMonitor() override;
    UdevMonitor(const UdevMonitor&) = delete;
    UdevMonitor& operator=(const UdevMonitor&) = delete;

    void setHandler(Handler handler) override;
    // The monitor's socket (readable when an event waits).
    int fd() const;

private:
    struct Impl;
    explicit UdevMonitor(std::unique_ptr<Impl> impl);
    void receive();

    std::unique_ptr<Impl> mImpl;
};

}  // namespace capture
