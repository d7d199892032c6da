// The frame-sharing client bound by server name and application name.
#include "engine/AgentSluiceNameboundClient.h"

#include <thread>
#include <utility>

#include "sharing/ServerDescription.h"
#include "sharing/ServerDirectory.h"

namespace {

// A key that is missing or does not hold a string reads as the empty string, so callers need no
// null check.
std::string stringOf(const foundation::Value& description, const char* key) {
    const std::string* text = description[key].getString();
    return text ? *text : std::string();
}

std::string identityOf(const foundation::Value& description) {
    return stringOf(description, sharing::SluiceServerDescriptionUUIDKey);
}

}  // namespace

std::shared_ptr<AgentSluiceNameboundClient> AgentSluiceNameboundClient::create() { return create(Links{}); }

std::shared_ptr<AgentSluiceNameboundClient> AgentSluiceNameboundClient::create(Links links) {
    // Two steps, because weak_from_this() yields an empty pointer until a shared_ptr owns the
    // object: observers registered in the constructor would hold an expired pointer and drop each
    // notice.
    std::shared_ptr<AgentSluiceNameboundClient> made(new AgentSluiceNameboundClient(std::move(links)));
    made->start();
    return made;
}

// Links left empty are filled in one by one, so a caller may replace just the client factory and
// keep the process's directory and notification centre.
AgentSluiceNameboundClient::AgentSluiceNameboundClient(Links links) : mLinks([&links] {
    if (!links.serversMatching)
        links.serversMatching = [](std::string_view name, std::string_view appName) {
            return sharing::ServerDirectory::sharedDirectory().serversMatching(name, appName);
        };
    if (!links.makeClient)
        links.makeClient = [](const foundation::Value& description) -> std::shared_ptr<sharing::Client> {
            return sharing::Client::create(description);
        };
    if (!links.center) links.center = &foundation::NotificationCenter::defaultCenter();
    return std::move(links);
}()) {}

void AgentSluiceNameboundClient::start() {
    // The centre holds the callbacks, so they capture a weak pointer; a strong one would keep this
    // object alive for as long as it observes.
    std::weak_ptr<AgentSluiceNameboundClient> weak = weak_from_this();
    std::lock_guard lock(mObserverLock);
    // The update observer stays for the object's whole life, since a rename matters both bound and
    // unbound. The other two are swapped by observe.
    mUpdate = mLinks.center->addObserver(sharing::SluiceServerUpdateNotification,
                                         [weak](const foundation::Notification& n) {
                                             if (auto self = weak.lock()) self->handleServerUpdate(n);
                                         });
    // Nothing is bound yet, so this begins by listening for announcements.
    observe(false);
}

AgentSluiceNameboundClient::~AgentSluiceNameboundClient() {
    // No notice reaches the fields once these have gone (removal waits for
    // a callback under way on another thread).
    std::lock_guard lock(mObserverLock);
    mAnnounce.reset();
    mRetire.reset();
    mUpdate.reset();
}

// Unbound: announcements can bring a server; bound: only its retirement matters.
// Caller holds mObserverLock.
void AgentSluiceNameboundClient::observe(bool bound) {
    std::weak_ptr<AgentSluiceNameboundClient> weak = weak_from_this();
    if (bound) {
        mAnnounce.reset();
        // A registration that exists already is kept, so a repeated call with the same state does
        // not register twice.
        if (!mRetire)
            mRetire = mLinks.center->addObserver(sharing::SluiceServerRetireNotification,
                                                 [weak](const foundation::Notification& n) {
                                                     if (auto self = weak.lock()) self->handleServerRetire(n);
                                                 });
    } else {
        mRetire.reset();
        if (!mAnnounce)
            mAnnounce = mLinks.center->addObserver(sharing::SluiceServerAnnounceNotification,
                                                   [weak](const foundation::Notification& n) {
                                                       if (auto self = weak.lock()) self->handleServerAnnounce(n);
                                                   });
    }
}

// ---- Name and application name ----

std::string AgentSluiceNameboundClient::name() const {
    std::lock_guard lock(_lock);
    return _name;
}

// Only marks the search as due. The binding to the old name stays until the next lockClient
// searches, so a caller can set both names and pay for one search.
void AgentSluiceNameboundClient::setName(std::string name) {
    std::lock_guard lock(_lock);
    _name = std::move(name);
    _searchPending = true;
}

std::string AgentSluiceNameboundClient::appName() const {
    std::lock_guard lock(_lock);
    return _appname;
}

void AgentSluiceNameboundClient::setAppName(std::string appName) {
    std::lock_guard lock(_lock);
    _appname = std::move(appName);
    _searchPending = true;
}

// ---- Pinning ----

void AgentSluiceNameboundClient::lockClient() {
    // Declared outside the guarded block so that a client taken out of use is destroyed after
    // _lock is left; its shutdown then does not hold up other threads.
    std::shared_ptr<sharing::Client> released;
    {
        std::lock_guard lock(_lock);
        // Pins do not nest: a second lockClient changes nothing, and a single unlockClient ends
        // the pin.
        if (_lockedClient) return;
        if (_client && _client->hasEnded()) {
            // Its server went away; a retirement may never come (a killed
            // server), so the directory may list it still.
            mEndedServers.insert(_clientIdentity);
            // Must follow the insertion above, because setClientLocked empties _clientIdentity.
            setClientLocked(nullptr, {}, released);
            _searchPending = true;
        }
        // The flag is cleared before the search, so one change of name causes one search. If that
        // finds nothing, later binding comes from announcements and updates, not from searching
        // again at each call.
        if (_searchPending) {
            _searchPending = false;
            // searchLocked overwrites its argument, so passing released itself would destroy an
            // ended client inside the lock. At most one of the two is set: once an ended client
            // has been taken out, _client is null and the search has nothing to replace.
            std::shared_ptr<sharing::Client> replaced;
            searchLocked(replaced);
            if (!released) released = std::move(replaced);
        }
        // The pin is a second reference: notice threads may replace _client during a frame while
        // the caller goes on using the one it locked. With nothing bound the pin is null, and the
        // next lockClient tries again.
        _lockedClient = _client;
    }
}

void AgentSluiceNameboundClient::unlockClient() {
    std::shared_ptr<sharing::Client> unpinned;
    {
        std::lock_guard lock(_lock);
        unpinned = std::move(_lockedClient);
    }
    // A client that was replaced meanwhile stops here, outside the lock.
}

// Gives the pinned client, not the bound one, and so null outside a lockClient and unlockClient
// pair.
std::shared_ptr<sharing::Client> AgentSluiceNameboundClient::client() const {
    std::lock_guard lock(_lock);
    return _lockedClient;
}

// ---- Binding ----

void AgentSluiceNameboundClient::setClientLocked(std::shared_ptr<sharing::Client> client,
                                                 const foundation::Value& description,
                                                 std::shared_ptr<sharing::Client>& released) {
    // Caller holds _lock, which is therefore taken before mObserverLock; taking them in the
    // opposite order elsewhere could deadlock. The old client is handed out through released so
    // that the caller decides where it is destroyed.
    const bool wasBound = _client != nullptr;
    released = std::exchange(_client, std::move(client));
    // When the factory returned null the identity is emptied as well, whatever the description
    // says, so an identity is kept only together with a client.
    _clientIdentity = _client ? identityOf(description) : std::string();
    const bool bound = _client != nullptr;
    // Replacing one client by another leaves the observers alone; only a step between bound and
    // unbound swaps them.
    if (wasBound != bound) {
        // The observers' callbacks take none of this object's locks.
        std::lock_guard lock(mObserverLock);
        observe(bound);
    }
}

void AgentSluiceNameboundClient::setClient(std::shared_ptr<sharing::Client> client,
                                           const foundation::Value& description, bool havingLock) {
    std::shared_ptr<sharing::Client> released;
    if (havingLock) {
        setClientLocked(std::move(client), description, released);
        return;  // the caller holds the lock: the old client stops here, inside it
    }
    std::lock_guard lock(_lock);
    setClientLocked(std::move(client), description, released);
    // released stops after the lock is left (declared before the guard).
}

// An empty name or application name matches anything. With the name empty and the application name
// "Player", each server of Player matches, whatever its own name is.
bool AgentSluiceNameboundClient::matchesLocked(const foundation::Value& description) const {
    if (!_name.empty() && stringOf(description, sharing::SluiceServerDescriptionNameKey) != _name) return false;
    if (!_appname.empty() && stringOf(description, sharing::SluiceServerDescriptionAppNameKey) != _appname)
        return false;
    return true;
}

bool AgentSluiceNameboundClient::parametersMatchDescription(const foundation::Value& description) const {
    std::lock_guard lock(_lock);
    return matchesLocked(description);
}

// Caller holds _lock. The last listed server that is not known to have ended wins: of A, B and C
// with C in mEndedServers, B is taken.
void AgentSluiceNameboundClient::searchLocked(std::shared_ptr<sharing::Client>& released) {
    const std::vector<foundation::Value> servers = mLinks.serversMatching(_name, _appname);
    const foundation::Value* last = nullptr;
    for (const foundation::Value& server : servers)
        if (!mEndedServers.contains(identityOf(server))) last = &server;
    if (!last) {
        // A search without a result also unbinds the present client, for instance after a change
        // to a name that no server has.
        setClientLocked(nullptr, {}, released);
    } else if (!_client || _clientIdentity != identityOf(*last)) {
        setClientLocked(mLinks.makeClient(*last), *last, released);
    }
}

void AgentSluiceNameboundClient::setClientFromSearch(bool havingLock) {
    std::shared_ptr<sharing::Client> released;
    if (havingLock) {
        searchLocked(released);
        return;
    }
    std::lock_guard lock(_lock);
    searchLocked(released);
    // released stops after the lock is left (declared before the guard).
}

// Second half of binding from a notice. The client was made without _lock, so the state seen
// before may be out of date; wanted repeats the caller's condition here. It runs with _lock held
// and must read the fields directly, since locking again would deadlock.
void AgentSluiceNameboundClient::bindIfStill(std::shared_ptr<sharing::Client> made,
                                             const foundation::Value& description,
                                             const std::function<bool()>& wanted) {
    // A client that could not be made leaves the present binding as it is.
    if (!made) return;
    std::shared_ptr<sharing::Client> released;
    {
        std::lock_guard lock(_lock);
        // Another notice thread may have bound meanwhile, or the name may
        // have changed: decide again with what holds now.
        if (wanted() && matchesLocked(description)) {
            setClientLocked(std::move(made), description, released);
        } else {
            released = std::move(made);
        }
    }
}

// ---- Notices ----

void AgentSluiceNameboundClient::spawn(std::function<void(AgentSluiceNameboundClient&)> body) {
    // The notice callbacks only start a thread. Removing an observer waits for a callback under
    // way, and setClientLocked removes observers while holding _lock; a callback that itself
    // waited for _lock would deadlock with it.
    std::weak_ptr<AgentSluiceNameboundClient> weak = weak_from_this();
    std::thread([weak, body = std::move(body)] {
        // The thread keeps the object alive only while body runs, and does nothing if the object
        // went before the thread got started.
        if (auto self = weak.lock()) body(*self);
    }).detach();
}

void AgentSluiceNameboundClient::handleServerAnnounce(const foundation::Notification& notice) {
    // Copied, because the notice is passed by reference and the thread may run after the callback
    // has returned.
    foundation::Value description = notice.userInfo;
    spawn([description](AgentSluiceNameboundClient& self) { self.handleServerAnnounceOnThread(description); });
}

void AgentSluiceNameboundClient::handleServerUpdate(const foundation::Notification& notice) {
    foundation::Value description = notice.userInfo;
    spawn([description](AgentSluiceNameboundClient& self) { self.handleServerUpdateOnThread(description); });
}

void AgentSluiceNameboundClient::handleServerRetire(const foundation::Notification& notice) {
    std::string identity = identityOf(notice.userInfo);
    spawn([identity](AgentSluiceNameboundClient& self) { self.handleServerRetireOnThread(identity); });
}

void AgentSluiceNameboundClient::handleServerAnnounceOnThread(const foundation::Value& description) {
    const std::string identity = identityOf(description);
    {
        std::lock_guard lock(_lock);
        mEndedServers.erase(identity);  // alive again
        // Bound to a live server: keep it (a change of name searches anyway).
        if (_client && !_client->hasEnded()) return;
        // Checked before the client is made, so servers with other names cost no connection.
        if (!matchesLocked(description)) return;
    }
    // Made outside _lock, so that lockClient on the render thread need not wait for the
    // connection.
    std::shared_ptr<sharing::Client> made = mLinks.makeClient(description);
    bindIfStill(std::move(made), description, [this] { return !_client || _client->hasEnded(); });
}

void AgentSluiceNameboundClient::handleServerUpdateOnThread(const foundation::Value& description) {
    const std::string identity = identityOf(description);
    {
        // Declared before the guard, and so destroyed after _lock is released.
        std::shared_ptr<sharing::Client> released;
        std::lock_guard lock(_lock);
        // The bound server was renamed and no longer fits. It is let go here; the next test then
        // returns, because the same description cannot match.
        if (_client && identity == _clientIdentity && !matchesLocked(description))
            setClientLocked(nullptr, {}, released);
        // What remains is a matching server while nothing is bound: a rename can bring the wanted
        // server just as an announcement can.
        if (_client || !matchesLocked(description)) return;
    }
    std::shared_ptr<sharing::Client> made = mLinks.makeClient(description);
    bindIfStill(std::move(made), description, [this] { return !_client; });
}

void AgentSluiceNameboundClient::handleServerRetireOnThread(const std::string& identity) {
    {
        std::lock_guard lock(_lock);
        // The retirement of a server other than the bound one needs no action.
        if (!_client || identity != _clientIdentity) return;
        // The directory may still list the retired server while this runs.
        mEndedServers.insert(identity);
    }
    // Called after the guard has gone, because setClientFromSearch(false) takes _lock itself.
    setClientFromSearch(false);
}

// ---- Tests ----

std::string AgentSluiceNameboundClient::boundIdentity() const {
    std::lock_guard lock(_lock);
    return _client ? _clientIdentity : std::string();
}

bool AgentSluiceNameboundClient::observesAnnouncements() const {
    std::lock_guard lock(mObserverLock);
    return bool(mAnnounce);
}

bool AgentSluiceNameboundClient::observesRetirements() const {
    std::lock_guard lock(mObserverLock);
    return bool(mRetire);
}
