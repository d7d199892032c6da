// ObjectRegistry: the host's object table and its notices.
#include "dal/ObjectRegistry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace dal {

// Shared by an Observation, the Core's observer list and any delivery under way, so the callback
// stays alive while one of them still holds it.
struct ObjectRegistry::Observation::Entry {
    explicit Entry(std::function<void(const ObjectNotice&)> fn) : observer(std::move(fn)) {}
    const std::function<void(const ObjectNotice&)> observer;
    // Atomic because reset() writes it and a delivery reads it, both without holding the mutex.
    std::atomic<bool> active{true};
};

struct ObjectRegistry::Core {
    explicit Core(foundation::RunLoop& loop) : noticeLoop(loop) {}

    foundation::RunLoop& noticeLoop;
    mutable std::mutex mutex;
    std::map<DalObjectID, ObjectInfo> objects;     // guarded by mutex
    std::set<DalPlugInRef> plugIns;                // guarded by mutex
    DalObjectID nextId = kDalObjectSystem + 1;     // guarded by mutex
    std::vector<std::shared_ptr<Observation::Entry>> observers;  // guarded by mutex

    // Called with mutex held; the notice goes out later on the notice loop.
    void post(ObjectNotice notice, const std::shared_ptr<Core>& self) {
        // A queued notice must not keep the table alive: once the registry has dropped its Core,
        // lock() yields null and the notice is discarded.
        std::weak_ptr<Core> weak = self;
        noticeLoop.post([weak, notice = std::move(notice)] {
            const std::shared_ptr<Core> core = weak.lock();
            if (!core) return;
            std::vector<std::shared_ptr<Observation::Entry>> targets;
            {
                std::lock_guard lock(core->mutex);
                // Observers are called from this copy after the mutex is released. The mutex is
                // not recursive, so an observer that called find() or reset its Observation would
                // otherwise deadlock.
                targets = core->observers;
            }
            // The flag is read just before each call, so an observer reset by an earlier one in
            // the same pass is skipped although the copy still lists it.
            for (const auto& entry : targets)
                if (entry->active.load()) entry->observer(notice);
        });
    }

    // Removes the objects in `roots` and everything they own, directly or
    // not; appends the published ones to `died` (roots first). Mutex held.
    void removeTree(const std::vector<DalObjectID>& roots, std::vector<DalObjectID>& died) {
        // A worklist of erased ids whose children are still to be found. If 5 owns 6 and 6 owns 7,
        // root 5 is erased first, the scan for 5 finds 6, and the scan for 6 finds 7.
        std::vector<DalObjectID> pending;
        for (DalObjectID id : roots) {
            auto it = objects.find(id);
            // A repeated root is already gone the second time, so it is reported once.
            if (it == objects.end()) continue;
            if (it->second.published) died.push_back(id);
            objects.erase(it);
            pending.push_back(id);
        }
        while (!pending.empty()) {
            const DalObjectID owner = pending.back();
            pending.pop_back();
            for (auto it = objects.begin(); it != objects.end();) {
                if (it->second.owner == owner) {
                    if (it->second.published) died.push_back(it->first);
                    pending.push_back(it->first);
                    it = objects.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

// ---- Observation -----------------------------------------------------------

ObjectRegistry::Observation::~Observation() { reset(); }

// The source is left without an entry, so its destructor unregisters nothing.
ObjectRegistry::Observation::Observation(Observation&& other) noexcept
    : mCore(std::move(other.mCore)), mEntry(std::move(other.mEntry)) {}

ObjectRegistry::Observation& ObjectRegistry::Observation::operator=(Observation&& other) noexcept {
    if (this != &other) {
        // Unregisters the old observer first; overwriting the handle would leave it in the list
        // with nothing to remove it.
        reset();
        mCore = std::move(other.mCore);
        mEntry = std::move(other.mEntry);
    }
    return *this;
}

// May be called repeatedly, and after the registry is gone, when only the handle's own pointers
// remain to be cleared.
void ObjectRegistry::Observation::reset() {
    if (!mEntry) return;
    // Cleared before the erase, because a delivery may already have copied the list and erasing
    // alone would not stop it.
    mEntry->active.store(false);
    if (const auto core = std::static_pointer_cast<Core>(mCore.lock())) {
        std::lock_guard lock(core->mutex);
        std::erase(core->observers, mEntry);
    }
    mEntry.reset();
    mCore.reset();
}

// ---- ObjectRegistry --------------------------------------------------------

ObjectRegistry::ObjectRegistry(foundation::RunLoop& noticeLoop) : mCore(std::make_shared<Core>(noticeLoop)) {
    // The root of the ownership tree exists from the start, already published and with no plug-in.
    // Created ids begin one above it.
    mCore->objects[kDalObjectSystem] =
        ObjectInfo{kDalObjectSystem, kDalClassSystem, kDalObjectUnknown, nullptr, true};
}

ObjectRegistry::~ObjectRegistry() = default;

void ObjectRegistry::addPlugIn(DalPlugInRef plugIn) {
    std::lock_guard lock(mCore->mutex);
    mCore->plugIns.insert(plugIn);
}

void ObjectRegistry::removePlugIn(DalPlugInRef plugIn) {
    std::lock_guard lock(mCore->mutex);
    if (mCore->plugIns.erase(plugIn) == 0) return;
    std::vector<DalObjectID> roots;
    // Collects nested objects as well as top-level ones. create() lets a plug-in own objects only
    // under the system object or its own, so the removal cannot take another plug-in's objects.
    for (const auto& [id, info] : mCore->objects)
        if (info.plugIn == plugIn) roots.push_back(id);
    std::vector<DalObjectID> died;
    mCore->removeTree(roots, died);
    if (died.empty()) return;
    ObjectNotice notice;
    notice.kind = ObjectNotice::Kind::PublishedAndDied;
    notice.plugIn = plugIn;
    notice.object = kDalObjectSystem;
    notice.died = std::move(died);
    // Posting with the mutex still held hands notices to the loop in the same order as the table
    // changes.
    mCore->post(std::move(notice), mCore);
}

// The new object starts unpublished and no notice is sent; the plug-in announces it later through
// publishedAndDied(). outId is written only on success.
DalStatus ObjectRegistry::create(DalPlugInRef plugIn, DalObjectID owner, DalClassID classId, DalObjectID& outId) {
    std::lock_guard lock(mCore->mutex);
    if (!mCore->plugIns.contains(plugIn) || classId == 0) return kDalStatusIllegalOperation;
    const auto ownerIt = mCore->objects.find(owner);
    if (ownerIt == mCore->objects.end()) return kDalStatusBadObject;
    if (owner != kDalObjectSystem && ownerIt->second.plugIn != plugIn) return kDalStatusBadObject;
    // 2^32 - 2 objects in one process: refuse rather than hand out an id twice.
    if (mCore->nextId == kDalObjectUnknown) return kDalStatusUnspecified;
    // Ids only count up, so the id of a dead object is not given to a new one.
    const DalObjectID id = mCore->nextId++;
    mCore->objects[id] = ObjectInfo{id, classId, owner, plugIn, false};
    outId = id;
    return kDalStatusNoError;
}

DalStatus ObjectRegistry::publishedAndDied(DalPlugInRef plugIn, DalObjectID owner,
                                           std::span<const DalObjectID> published,
                                           std::span<const DalObjectID> died) {
    std::lock_guard lock(mCore->mutex);
    if (!mCore->plugIns.contains(plugIn)) return kDalStatusIllegalOperation;
    // Check everything first, so that a refused call changes nothing.
    const auto check = [&](DalObjectID id) -> DalStatus {
        const auto it = mCore->objects.find(id);
        if (it == mCore->objects.end() || it->second.plugIn != plugIn) return kDalStatusBadObject;
        if (it->second.owner != owner) return kDalStatusIllegalOperation;
        return kDalStatusNoError;
    };
    for (DalObjectID id : published) {
        if (const DalStatus status = check(id)) return status;
        // Indexing cannot insert an empty record here, since check() has just found the id.
        if (mCore->objects[id].published) return kDalStatusIllegalOperation;
        // A list such as {7, 7} is refused. Repeats in died are accepted, because removeTree()
        // skips them.
        if (std::count(published.begin(), published.end(), id) > 1) return kDalStatusIllegalOperation;
        if (std::find(died.begin(), died.end(), id) != died.end()) return kDalStatusIllegalOperation;
    }
    for (DalObjectID id : died)
        if (const DalStatus status = check(id)) return status;

    // Everything named in the call has the same owner, so removing the died ones cannot take an
    // object just published.
    for (DalObjectID id : published) mCore->objects[id].published = true;
    std::vector<DalObjectID> gone;
    mCore->removeTree(std::vector<DalObjectID>(died.begin(), died.end()), gone);

    // Unpublished objects die silently: if died names only such an object and it owns nothing
    // published, gone stays empty and no notice is sent.
    if (published.empty() && gone.empty()) return kDalStatusNoError;
    ObjectNotice notice;
    notice.kind = ObjectNotice::Kind::PublishedAndDied;
    notice.plugIn = plugIn;
    notice.object = owner;
    // Copied because the notice is delivered later, when the caller's span may no longer be valid.
    notice.published.assign(published.begin(), published.end());
    // Can be longer than the caller's list, as it includes published descendants, or shorter, as
    // it omits unpublished objects.
    notice.died = std::move(gone);
    mCore->post(std::move(notice), mCore);
    return kDalStatusNoError;
}

DalStatus ObjectRegistry::propertiesChanged(DalPlugInRef plugIn, DalObjectID object,
                                            std::span<const DalPropertyAddress> addresses) {
    std::lock_guard lock(mCore->mutex);
    if (!mCore->plugIns.contains(plugIn)) return kDalStatusIllegalOperation;
    const auto it = mCore->objects.find(object);
    if (it == mCore->objects.end() || it->second.plugIn != plugIn) return kDalStatusBadObject;
    // Changes of an object nobody can see yet concern nobody.
    if (!it->second.published || addresses.empty()) return kDalStatusNoError;
    ObjectNotice notice;
    notice.kind = ObjectNotice::Kind::PropertiesChanged;
    notice.plugIn = plugIn;
    notice.object = object;
    notice.addresses.assign(addresses.begin(), addresses.end());
    mCore->post(std::move(notice), mCore);
    return kDalStatusNoError;
}

// Returns a copy, so the result stays usable after the lock is released but does not follow later
// changes.
std::optional<ObjectInfo> ObjectRegistry::find(DalObjectID id) const {
    std::lock_guard lock(mCore->mutex);
    const auto it = mCore->objects.find(id);
    if (it == mCore->objects.end()) return std::nullopt;
    return it->second;
}

// Class 0 matches every class; create() refuses it, so no created object carries it. Results come
// in ascending id order, and 0 includes the system object.
std::vector<ObjectInfo> ObjectRegistry::publishedObjects(DalClassID classId) const {
    std::lock_guard lock(mCore->mutex);
    std::vector<ObjectInfo> result;
    for (const auto& [id, info] : mCore->objects)
        if (info.published && (classId == 0 || info.classId == classId)) result.push_back(info);
    return result;
}

// The caller must keep the returned handle, since destroying it ends the observation. Notices
// already queued but not yet delivered reach the new observer too.
ObjectRegistry::Observation ObjectRegistry::observe(std::function<void(const ObjectNotice&)> observer) {
    Observation observation;
    observation.mEntry = std::make_shared<Observation::Entry>(std::move(observer));
    observation.mCore = mCore;
    // Taken after observation is declared, so if push_back throws, the lock is released before the
    // handle's destructor locks the same mutex.
    std::lock_guard lock(mCore->mutex);
    mCore->observers.push_back(observation.mEntry);
    return observation;
}

}  // namespace dal
