// ObjectRegistry: the host's table of device-abstraction objects (id, class,
// owner, plug-in), filled by the plug-ins' ObjectCreate and
// ObjectsPublishedAndDied calls, and the notices that tell observers which
// objects appeared, which died and whose properties changed.
//
// Ids are handed out in rising order and never reused; the system object
// (kDalObjectSystem, class kDalClassSystem) is always there. Objects become
// visible (`published`) only when their plug-in publishes them. An object
// that dies takes every object it owns with it (a plug-in announces a dead
// device, not its streams).
//
// Thread rules: every method, any thread (one lock, never held while an
// observer runs). Notices are delivered on the notice loop given at
// construction, in the order the changes were made; an observer removed
// before a notice is delivered does not get it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dal/PlugInInterface.h"
#include "foundation/RunLoop.h"

namespace dal {

struct ObjectInfo {
    DalObjectID id = kDalObjectUnknown;
    DalClassID classId = 0;
    DalObjectID owner = kDalObjectUnknown;
    DalPlugInRef plugIn = nullptr;  // null for the system object
    bool published = false;
};

struct ObjectNotice {
    enum class Kind { PublishedAndDied, PropertiesChanged };
    Kind kind = Kind::PublishedAndDied;
    DalPlugInRef plugIn = nullptr;
    // PublishedAndDied: the owner named in the call; PropertiesChanged: the object.
    DalObjectID object = kDalObjectUnknown;
    std::vector<DalObjectID> published;
    // The objects named as died that had been published, then the published
    // objects they owned, which died with them.
    std::vector<DalObjectID> died;
    std::vector<DalPropertyAddress> addresses;
};

class ObjectRegistry {
public:
    // An observer's registration; destroying it ends the observation. Any thread.
    class Observation {
    public:
        Observation() = default;
        ~Observation();
        Observation(Observation&& other) noexcept;
        Observation& operator=(Observation&& other) noexcept;
        Observation(const Observation&) = delete;
        Observation& operator=(const Observation&) = delete;

    private:
        friend class ObjectRegistry;
        struct Entry;
        std::weak_ptr<void> mCore;
        std::shared_ptr<Entry> mEntry;
        void reset();
    };

    // noticeLoop must outlive the registry's pending notices (they are
    // dropped when the registry is gone first).
    explicit ObjectRegistry(foundation::RunLoop& noticeLoop);
    ~ObjectRegistry();
    ObjectRegistry(const ObjectRegistry&) = delete;
    ObjectRegistry& operator=(const ObjectRegistry&) = delete;

    // Plug-ins that may create objects. Adding a known one or removing an
    // unknown one does nothing. Removing forgets every object of the plug-in
    // (one died notice for those that were published).
    void addPlugIn(DalPlugInRef plugIn);
    void removePlugIn(DalPlugInRef plugIn);

    // The host table's calls, with its status codes: 'nope' for an unknown
    // plug-in, a class of 0, an object published twice or an owner that is
    // not the object's; '!obj' for an unknown owner or object, or one of
    // another plug-in. A refused publishedAndDied changes nothing.
    DalStatus create(DalPlugInRef plugIn, DalObjectID owner, DalClassID classId, DalObjectID& outId);
    DalStatus publishedAndDied(DalPlugInRef plugIn, DalObjectID owner, std::span<const DalObjectID> published,
                               std::span<const DalObjectID> died);
    DalStatus propertiesChanged(DalPlugInRef plugIn, DalObjectID object,
                                std::span<const DalPropertyAddress> addresses);

    std::optional<ObjectInfo> find(DalObjectID id) const;
    // Published objects of a class (0: every class), in id order.
    std::vector<ObjectInfo> publishedObjects(DalClassID classId = 0) const;

    [[nodiscard]] Observation observe(std::function<void(const ObjectNotice&)> observer);

private:
    struct Core;
    std::shared_ptr<Core> mCore;
};

}  // namespace dal
