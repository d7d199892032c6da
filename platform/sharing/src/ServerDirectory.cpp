// The server directory over distributed notifications.
#include "sharing/ServerDirectory.h"

#include <algorithm>

#include "sharing/MessagePort.h"
#include "sharing/ServerDescription.h"

namespace sharing {
namespace {

// The pointer leads into the description, so the description must outlive every use of it.
const std::string* stringAt(const foundation::Value& description, const char* key) {
    return description[key].getString();
}

// The identity of a well-formed description, or null.
const std::string* identityOf(const foundation::Value& description) {
    // The identity must pass isValidPortName, the same check that Server::create applies to a
    // given uuid.
    if (!description.isDictionary()) return nullptr;
    const std::string* uuid = stringAt(description, SluiceServerDescriptionUUIDKey);
    if (!uuid || !isValidPortName(*uuid)) return nullptr;
    // Either name may be missing, but one that is present and not a string rejects the whole
    // description.
    for (const char* key : {SluiceServerDescriptionNameKey, SluiceServerDescriptionAppNameKey}) {
        const foundation::Value& v = description[key];
        if (!v.isNull() && !v.isString()) return nullptr;
    }
    return uuid;
}

}  // namespace

// The request goes out last, after the three observers are in place: servers already running
// answer it with an announcement, and an answer that came before the observers would be lost.
ServerDirectory::ServerDirectory(ipc::DistributedNotificationCenter& center, foundation::NotificationCenter& local)
    : mCenter(center), mLocal(local), mThread("sharing-dir") {
    auto& loop = mThread.loop();
    mAnnounce = mCenter.addObserver(
        SluiceServerAnnounceNotification, [this](const auto& n) { receive(Change::Announce, n); }, loop);
    mUpdate = mCenter.addObserver(
        SluiceServerUpdateNotification, [this](const auto& n) { receive(Change::Update, n); }, loop);
    mRetire = mCenter.addObserver(
        SluiceServerRetireNotification, [this](const auto& n) { receive(Change::Retire, n); }, loop);
    mCenter.post(SluiceServerAnnounceRequest);
}

// The observations go first, while the list, the lock and the thread that receive() works with
// still exist.
ServerDirectory::~ServerDirectory() {
    mAnnounce.reset();
    mUpdate.reset();
    mRetire.reset();
}

// Made on first use and never deleted, so code that runs late in process exit can still retire its
// server through it.
ServerDirectory& ServerDirectory::sharedDirectory() {
    static ServerDirectory* directory = new ServerDirectory(ipc::DistributedNotificationCenter::defaultCenter());
    return *directory;
}

// The copy is made under the lock, so a caller can walk it while receive() changes the list.
std::vector<foundation::Value> ServerDirectory::servers() const {
    std::lock_guard guard(mLock);
    return mServers;
}

bool ServerDirectory::descriptionMatches(const foundation::Value& description, std::string_view name,
                                         std::string_view appName) {
    auto equals = [&](const char* key, std::string_view wanted) {
        // An empty wanted name matches everything, even a description without that key. With name
        // "" and appName "Player", each server of "Player" matches.
        if (wanted.empty()) return true;
        const std::string* s = stringAt(description, key);
        return s && *s == wanted;
    };
    return equals(SluiceServerDescriptionNameKey, name) && equals(SluiceServerDescriptionAppNameKey, appName);
}

std::vector<foundation::Value> ServerDirectory::serversMatching(std::string_view name, std::string_view appName) const {
    std::vector<foundation::Value> found;
    std::lock_guard guard(mLock);
    for (const auto& d : mServers) {
        if (descriptionMatches(d, name, appName)) found.push_back(d);
    }
    return found;
}

// Posts only; the list here changes in receive(), when such a notification is delivered.
void ServerDirectory::announce(const foundation::Value& description) {
    mCenter.post(SluiceServerAnnounceNotification, description);
}

void ServerDirectory::update(const foundation::Value& description) {
    mCenter.post(SluiceServerUpdateNotification, description);
}

void ServerDirectory::retire(const foundation::Value& description) {
    mCenter.post(SluiceServerRetireNotification, description);
}

// fn runs on the directory's thread, not the caller's. The caller keeps the returned observation
// and resets it before anything fn uses goes away.
ipc::DistributedObservation ServerDirectory::observeAnnounceRequests(std::function<void()> fn) {
    return mCenter.addObserver(
        SluiceServerAnnounceRequest, [fn = std::move(fn)](const ipc::DistributedNotification&) { fn(); },
        mThread.loop());
}

// Keeps one entry per identity: a repeated announcement replaces the entry in place, so order in
// the list is order of first hearing. Malformed notices are dropped without a local notification.
void ServerDirectory::receive(Change change, const ipc::DistributedNotification& notice) {
    const std::string* uuid = identityOf(notice.userInfo);
    if (!uuid) return;
    const char* localName = nullptr;
    {
        std::lock_guard guard(mLock);
        auto it = std::find_if(mServers.begin(), mServers.end(), [&](const foundation::Value& d) {
            const std::string* known = stringAt(d, SluiceServerDescriptionUUIDKey);
            return known && *known == *uuid;
        });
        switch (change) {
            case Change::Announce:
                if (it == mServers.end()) {
                    mServers.push_back(notice.userInfo);
                } else {
                    *it = notice.userInfo;
                }
                localName = SluiceServerAnnounceNotification;
                break;
            case Change::Update:
                // An update of a server we never heard of makes it known.
                if (it == mServers.end()) {
                    mServers.push_back(notice.userInfo);
                } else {
                    *it = notice.userInfo;
                }
                localName = SluiceServerUpdateNotification;
                break;
            case Change::Retire:
                // Retiring an unknown server ends here, so a repeated retirement is not passed on
                // to local observers.
                if (it == mServers.end()) return;
                mServers.erase(it);
                localName = SluiceServerRetireNotification;
                break;
        }
    }
    // Posted after the lock is released: an observer called from within the post may ask for
    // servers(), which takes the same lock.
    mLocal.post(localName, notice.userInfo, this);
}

}  // namespace sharing
