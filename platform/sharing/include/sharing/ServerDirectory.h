// ServerDirectory: the frame-sharing servers of this user's session, as
// their announcements on the session bus tell them. Servers announce
// themselves when they start, post updates when their description changes
// and retire when they stop; every directory, in every process, keeps the
// list and repeats each notice on its process's notification centre
// (SluiceServerAnnounceNotification and its siblings, with the description
// as user info and the directory as object).
//
// Descriptions from the bus are data only: a notice is taken only when its
// user info is a dictionary whose identity (SluiceServerDescriptionUUIDKey)
// is a valid port name and whose name and application name, when present,
// are strings.
//
// Thread rules: every method, any thread. In-process notices are posted on
// the directory's own thread, one at a time, in the order of the bus.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NotificationCenter.h"
#include "foundation/RunLoop.h"
#include "foundation/Value.h"
#include "ipc/DistributedNotificationCenter.h"

namespace sharing {

class ServerDirectory {
public:
    // A directory listening on center; asks the servers already running to
    // announce themselves. Both centres must outlive it.
    explicit ServerDirectory(ipc::DistributedNotificationCenter& center,
                             foundation::NotificationCenter& local = foundation::NotificationCenter::defaultCenter());
    ~ServerDirectory();
    ServerDirectory(const ServerDirectory&) = delete;
    ServerDirectory& operator=(const ServerDirectory&) = delete;

    // The process's directory on the default centres, made on first use and
    // kept until the process ends.
    static ServerDirectory& sharedDirectory();

    // The servers known now, in the order they were first announced.
    std::vector<foundation::Value> servers() const;
    // Those whose name equals name and whose application name equals
    // appName; an empty name or application name matches any.
    std::vector<foundation::Value> serversMatching(std::string_view name, std::string_view appName) const;
    static bool descriptionMatches(const foundation::Value& description, std::string_view name,
                                   std::string_view appName);

    // The server side: notices about a server of this process, to every
    // directory of the session (this one included).
    void announce(const foundation::Value& description);
    void update(const foundation::Value& description);
    void retire(const foundation::Value& description);

    // Calls fn on the directory's thread whenever a directory asks servers
    // to announce themselves; ends when the observation goes.
    ipc::DistributedObservation observeAnnounceRequests(std::function<void()> fn);

private:
    enum class Change { Announce, Update, Retire };
    void receive(Change change, const ipc::DistributedNotification& notice);

    ipc::DistributedNotificationCenter& mCenter;
    foundation::NotificationCenter& mLocal;
    mutable std::mutex mLock;
    std::vector<foundation::Value> mServers;  // guarded by mLock
    foundation::LoopThread mThread;
    // Declared after the thread: they end before it stops.
    ipc::DistributedObservation mAnnounce;
    ipc::DistributedObservation mUpdate;
    ipc::DistributedObservation mRetire;
};

}  // namespace sharing
