// AgentSluiceNameboundClient: keeps one frame-sharing client bound to the
// server that matches a server name and an application name, while servers
// of the session come and go.
//
// The binding is looked for again ("searched") at the next lockClient after
// creation and after every change of name or application name. Between
// searches the directory's notices on the process's notification centre
// keep it current: while nothing is bound an announcement that matches binds
// its server; while a server is bound its retirement searches again, and an
// update that makes it no longer match unbinds it. A bound client whose
// channel has ended (its server went away without a retirement, e.g. it was
// killed) is dropped at the next lockClient; that server is then left out of
// searches until it announces itself again, since the directory keeps
// listing a server that died without retiring.
//
// Each notice is handled on a detached thread of its own. Those threads hold
// the object weakly: a notice that comes after the last owner went does
// nothing, and the destructor removes the observers before the fields go.
// Making a client happens outside the lock; binding it re-checks, under the
// lock, that the binding is still wanted, so that two notices handled at
// once bind one client and the other is dropped.
//
// Thread rules: every method, any thread. lockClient / client /
// unlockClient: one user at a time (the patch, on the render thread); the
// pinned client stays valid until unlockClient whatever notice threads bind
// meanwhile. Lock order: the object's lock, then its observer lock, then the
// clients' own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/NotificationCenter.h"
#include "foundation/Value.h"
#include "sharing/Client.h"

class AgentSluiceNameboundClient : public std::enable_shared_from_this<AgentSluiceNameboundClient> {
public:
    // What the object works on; each one left empty takes the process's own
    // (the shared server directory, sharing::Client::create, the default
    // notification centre, which must outlive the object).
    struct Links {
        std::function<std::vector<foundation::Value>(std::string_view name, std::string_view appName)>
            serversMatching;
        std::function<std::shared_ptr<sharing::Client>(const foundation::Value& description)> makeClient;
        foundation::NotificationCenter* center = nullptr;
    };

    // A new object, unbound, with a search due; observing announcements.
    static std::shared_ptr<AgentSluiceNameboundClient> create();
    static std::shared_ptr<AgentSluiceNameboundClient> create(Links links);
    ~AgentSluiceNameboundClient();
    AgentSluiceNameboundClient(const AgentSluiceNameboundClient&) = delete;
    AgentSluiceNameboundClient& operator=(const AgentSluiceNameboundClient&) = delete;

    std::string name() const;
    void setName(std::string name);
    std::string appName() const;
    void setAppName(std::string appName);

    // Pins the bound client for one use (searching first when a search is
    // due); client() answers it until unlockClient.
    void lockClient();
    void unlockClient();
    std::shared_ptr<sharing::Client> client() const;

    // Binds client (made from description), or none; havingLock: the
    // caller holds the object's lock (from inside a search).
    void setClient(std::shared_ptr<sharing::Client> client, const foundation::Value& description, bool havingLock);
    // Whether a server description matches the name and application name
    // (an empty one matches any).
    bool parametersMatchDescription(const foundation::Value& description) const;
    // Binds the last server the directory lists for the name and application
    // name (keeping the bound client when it is that server's), or none.
    void setClientFromSearch(bool havingLock);

    // Notice handlers: each hands the notice's description to its thread
    // body on a detached thread.
    void handleServerAnnounce(const foundation::Notification& notice);
    void handleServerUpdate(const foundation::Notification& notice);
    void handleServerRetire(const foundation::Notification& notice);
    void handleServerAnnounceOnThread(const foundation::Value& description);
    void handleServerUpdateOnThread(const foundation::Value& description);
    void handleServerRetireOnThread(const std::string& identity);

    // The identity of the bound server ("" when none), and which kind of
    // notice is observed now (tests).
    std::string boundIdentity() const;
    bool observesAnnouncements() const;
    bool observesRetirements() const;

private:
    explicit AgentSluiceNameboundClient(Links links);
    void start();
    bool matchesLocked(const foundation::Value& description) const;
    // Binds made when wanted() still holds under the lock; made goes
    // otherwise (outside the lock).
    void bindIfStill(std::shared_ptr<sharing::Client> made, const foundation::Value& description,
                     const std::function<bool()>& wanted);
    // The search of setClientFromSearch; the client it replaces goes to
    // released.
    void searchLocked(std::shared_ptr<sharing::Client>& released);
    void setClientLocked(std::shared_ptr<sharing::Client> client, const foundation::Value& description,
                         std::shared_ptr<sharing::Client>& released);
    void observe(bool bound);
    void spawn(std::function<void(AgentSluiceNameboundClient&)> body);

    const Links mLinks;

    mutable std::mutex _lock;
    std::string _name;                                 // guarded by _lock
    std::string _appname;                              // guarded by _lock
    std::shared_ptr<sharing::Client> _client;          // guarded by _lock
    std::string _clientIdentity;                       // guarded by _lock
    std::shared_ptr<sharing::Client> _lockedClient;    // guarded by _lock
    bool _searchPending = true;                        // guarded by _lock
    std::set<std::string, std::less<>> mEndedServers;  // guarded by _lock: died without retiring

    mutable std::mutex mObserverLock;
    foundation::Observation mAnnounce;  // guarded by mObserverLock
    foundation::Observation mRetire;    // guarded by mObserverLock
    foundation::Observation mUpdate;    // guarded by mObserverLock
};
