// Host: loads plug-in bundles and drives them through their interface tables.
#include "dal/Host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "Library.h"
#include "dal/FourCC.h"
#include "foundation/Bundle.h"
#include "foundation/SystemLog.h"

namespace dal {
namespace {

using foundation::Error;
using foundation::Result;

// Stored behind the table in Host's binding; of() compares it before it uses the Impl pointer next
// to it.
constexpr std::uint64_t kBindingMagic = 0x64616c2d686f7374ull;  // "dal-host"
// More objects or addresses than this in one host-table call is a broken plug-in.
constexpr std::uint32_t kMaxListCount = 1u << 16;

// The host's queue-altered callback state of one stream; its address is the
// refCon the plug-in gets, so it lives until the plug-in is unloaded.
struct StreamSlot {
    // Held only to copy or swap the two fields, never while the handler or the plug-in runs.
    std::mutex mutex;
    // Shared, so that a callback under way keeps its handler when copyBufferQueue swaps in another
    // one. Null until the first copyBufferQueue, and again if that first call fails.
    std::shared_ptr<const StreamHandler> handler;  // guarded by mutex
    // Stays null until the plug-in has answered a queue, so an event raised during the first
    // StreamCopyBufferQueue call carries a null queue.
    DalBufferQueueRef queue = nullptr;             // guarded by mutex
};

// One plug-in from load to finish. The host holds exactly one reference on ref, the one
// QueryInterface added, and finish gives it back.
struct LoadedPlugIn {
    PlugInBundle bundle;
    Library library;  // declared first so that it is closed last
    DalPlugInRef ref = nullptr;
    // Unknown while load is still setting the plug-in up; plugIns() leaves such an entry out.
    DalObjectID objectId = kDalObjectUnknown;
    // Cleared (on the main thread) when the plug-in goes; its posts check it.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::mutex slotsMutex;
    // A slot is made at the first copyBufferQueue of a stream and then reused. The unique_ptr
    // keeps its address fixed, whatever else the map takes in.
    std::map<DalObjectID, std::unique_ptr<StreamSlot>> slots;  // guarded by slotsMutex

    // Reads through ref at each call, so it must not be used after the last Release.
    const DalPlugInInterface& table() const { return **ref; }
};

// The table names of a v1 interface, for "has no X entry" messages.
const char* const kEntryNames[] = {
    "QueryInterface", "AddRef", "Release", "Initialize", "InitializeWithObjectID", "Teardown", "ObjectShow",
    "ObjectHasProperty", "ObjectIsPropertySettable", "ObjectGetPropertyDataSize", "ObjectGetPropertyData",
    "ObjectSetPropertyData", "DeviceSuspend", "DeviceResume", "DeviceStartStream", "DeviceStopStream",
    "DeviceProcessAVCCommand", "DeviceProcessRS422Command", "StreamCopyBufferQueue", "StreamDeckPlay",
    "StreamDeckStop", "StreamDeckJog", "StreamDeckCueTo"};
constexpr std::size_t kEntryCount = sizeof kEntryNames / sizeof kEntryNames[0];
// With 8-byte pointers the two leading words take 8 bytes and the 23 entries 184, which makes 192.
// An entry added to the table without a name here stops the build.
static_assert(offsetof(DalPlugInInterface, QueryInterface) + kEntryCount * sizeof(void*) == sizeof(DalPlugInInterface),
              "every entry of the table has a name here");

// Why the table behind ref cannot be used, or "" when it can.
std::string tableProblem(DalPlugInRef ref) {
    // A reference is a pointer to a pointer, so both levels can be null.
    if (!ref || !*ref) return "a null interface";
    const DalPlugInInterface& table = **ref;
    // Version and size sit at the head of the table and are read first: the entries may only be
    // touched once the size says that they are there. A newer, longer table passes.
    if (table.version < DAL_PLUGIN_INTERFACE_VERSION || table.size < sizeof(DalPlugInInterface))
        return "an interface table of version " + std::to_string(table.version) + " and " +
               std::to_string(table.size) + " bytes (this host needs version " +
               std::to_string(DAL_PLUGIN_INTERFACE_VERSION) + ", at least " +
               std::to_string(sizeof(DalPlugInInterface)) + " bytes)";
    // Copying the slots as plain pointers lets one loop test them all. Slot order equals name
    // order, so a null at index 2 is reported as a missing Release.
    void* entries[kEntryCount];
    std::memcpy(entries, reinterpret_cast<const char*>(&table) + offsetof(DalPlugInInterface, QueryInterface),
                sizeof entries);
    for (std::size_t i = 0; i < kEntryCount; ++i)
        if (!entries[i]) return std::string("an interface table without a ") + kEntryNames[i] + " entry";
    return {};
}

// Loading code is running it: the file must be ours or root's and nobody
// else may be able to change it.
std::string executableProblem(const std::string& path) {
    // stat follows symbolic links, so owner and mode are those of the file that would really be
    // opened.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string("cannot read it: ") + std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "it is not a regular file";
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return "it belongs to uid " + std::to_string(info.st_uid) + ", neither root nor us";
    if (info.st_mode & S_IWOTH) return "anyone may write it";
    // Group write is accepted only for our own effective group: with mode 0775 and group 20, a
    // host whose effective group is 20 goes on and any other is refused.
    if ((info.st_mode & S_IWGRP) && info.st_gid != ::getegid())
        return "group " + std::to_string(info.st_gid) + " may write it";
    return {};
}

// The handler of one callback runs without the slot's lock, with its own
// reference, so replacing it never waits and never frees a running one.
void queueAltered(DalObjectID stream, void* token, void* refCon) {
    // The refCon is the slot that copyBufferQueue handed over, which is how a plain C callback
    // finds its stream's handler.
    auto* slot = static_cast<StreamSlot*>(refCon);
    if (!slot) return;
    std::shared_ptr<const StreamHandler> handler;
    DalBufferQueueRef queue = nullptr;
    {
        std::lock_guard lock(slot->mutex);
        handler = slot->handler;
        queue = slot->queue;
    }
    // Either no handler was ever set, or the caller passed an empty function; the event is dropped
    // in both cases.
    if (!handler || !*handler) return;
    // The caller is plug-in code behind a C interface, so an exception must end here; it is logged
    // and the stream goes on.
    try {
        (*handler)(StreamEvent{stream, token, queue});
    } catch (const std::exception& e) {
        foundation::systemLog("stream " + std::to_string(stream) + " handler failed: " + e.what());
    } catch (...) {
        foundation::systemLog("stream " + std::to_string(stream) + " handler failed");
    }
}

}  // namespace

// Everything plug-ins and other threads reach lives here, behind a pointer, so the addresses of
// the binding and the registry stay fixed for the host's life.
struct Host::Impl {
    // A plug-in only ever sees the table. Because the table is the first member, its address is
    // also the binding's, and of() can get back from one to the other.
    struct Binding {
        DalHostInterface table;  // first: the plug-in's pointer is the binding's
        std::uint64_t magic;
        Impl* impl;
    };

    // The registry gets the same loop, so its notices and the plug-ins' posted work both run on
    // the main run loop.
    Impl(foundation::RunLoop& loop, HostOptions opts) : mainLoop(loop), options(std::move(opts)), registry(loop) {}

    foundation::RunLoop& mainLoop;
    const HostOptions options;
    ObjectRegistry registry;
    // Zeroed at first, so of() answers null until the Host constructor has set the magic.
    Binding binding{};
    // Guards the list; loads and unloads change it on the main thread, any
    // thread looks plug-ins up. Never held while a plug-in runs.
    mutable std::mutex mutex;
    // Held by pointer, so a LoadedPlugIn stays where it is when the list grows or loses another
    // entry.
    std::vector<std::unique_ptr<LoadedPlugIn>> plugIns;  // guarded by mutex, load order

    // Null for a null table or one without the magic; the host-table functions answer that with
    // kDalStatusIllegalOperation.
    static Impl* of(const DalHostInterface* host) {
        if (!host) return nullptr;
        const auto* binding = reinterpret_cast<const Binding*>(host);
        return binding->magic == kBindingMagic ? binding->impl : nullptr;
    }

    // The lock covers the search only. The pointer returned stays good until finish takes the
    // plug-in out on the main thread, so a caller must not keep it across an unload.
    LoadedPlugIn* byRef(DalPlugInRef ref) const {
        std::lock_guard lock(mutex);
        for (const auto& p : plugIns)
            if (p->ref == ref) return p.get();
        return nullptr;
    }
    LoadedPlugIn* byPlugInObject(DalObjectID id) const {
        std::lock_guard lock(mutex);
        for (const auto& p : plugIns)
            if (p->objectId == id) return p.get();
        return nullptr;
    }
    // The plug-in that owns an object.
    Result<LoadedPlugIn*> route(DalObjectID object) const {
        const auto info = registry.find(object);
        // The system object is in the registry but has no plug-in, so it ends here too.
        if (!info || !info->plugIn) return Error{"object " + std::to_string(object) + " belongs to no loaded plug-in"};
        // Registry and list are changed one after the other: finish drops the list entry first, so
        // for a moment an object can still be found while its plug-in cannot.
        LoadedPlugIn* target = byRef(info->plugIn);
        if (!target) return Error{"object " + std::to_string(object) + " belongs to no loaded plug-in"};
        return target;
    }

    std::string bundleIdentifier() const {
        // A given option wins even when it is an empty text; only an absent one falls back to the
        // main bundle.
        return options.bundleIdentifier ? *options.bundleIdentifier : foundation::Bundle::main().identifier();
    }

    // Teardown, last Release, forget: the plug-in's end. Main thread.
    std::string finish(LoadedPlugIn* target, bool tearDown);

    // ---- the host table ----
    static DalStatus objectCreate(const DalHostInterface* host, DalPlugInRef plugIn, DalObjectID owner,
                                  DalClassID classId, DalObjectID* outId) {
        Impl* impl = of(host);
        // outId is checked here because the registry takes it by reference.
        if (!impl || !outId) return kDalStatusIllegalOperation;
        // The caller is C code, so nothing may be thrown through it; each host-table function that
        // can throw turns exceptions into kDalStatusUnspecified.
        try {
            return impl->registry.create(plugIn, owner, classId, *outId);
        } catch (...) {
            return kDalStatusUnspecified;
        }
    }
    static DalStatus objectsPublishedAndDied(const DalHostInterface* host, DalPlugInRef plugIn, DalObjectID owner,
                                             std::uint32_t publishedCount, const DalObjectID* published,
                                             std::uint32_t diedCount, const DalObjectID* died) {
        Impl* impl = of(host);
        // 65536 entries pass, 65537 are refused before the list is read.
        if (!impl || publishedCount > kMaxListCount || diedCount > kMaxListCount) return kDalStatusIllegalOperation;
        // A null list is fine only with a count of 0.
        if ((publishedCount && !published) || (diedCount && !died)) return kDalStatusIllegalOperation;
        try {
            return impl->registry.publishedAndDied(plugIn, owner, std::span(published, publishedCount),
                                                   std::span(died, diedCount));
        } catch (...) {
            return kDalStatusUnspecified;
        }
    }
    static DalStatus objectPropertiesChanged(const DalHostInterface* host, DalPlugInRef plugIn, DalObjectID object,
                                             std::uint32_t count, const DalPropertyAddress* addresses) {
        Impl* impl = of(host);
        if (!impl || count > kMaxListCount || (count && !addresses)) return kDalStatusIllegalOperation;
        try {
            return impl->registry.propertiesChanged(plugIn, object, std::span(addresses, count));
        } catch (...) {
            return kDalStatusUnspecified;
        }
    }
    static DalStatus postToMainRunLoop(const DalHostInterface* host, DalPlugInRef plugIn, void (*work)(void*),
                                       void* context) {
        Impl* impl = of(host);
        if (!impl || !work) return kDalStatusIllegalOperation;
        try {
            // The flag is shared rather than reached through the LoadedPlugIn, which may be
            // destroyed before the work's turn comes.
            std::shared_ptr<std::atomic<bool>> alive;
            {
                std::lock_guard lock(impl->mutex);
                for (const auto& p : impl->plugIns)
                    if (p->ref == plugIn) alive = p->alive;
            }
            // Not in the list: an unknown reference, or a factory posting before load has entered
            // its plug-in.
            if (!alive) return kDalStatusIllegalOperation;
            // The flag is tested when the work runs, not when it is posted. finish clears it on
            // this same thread, so the plug-in cannot go between the test and the call. For
            // dropped work, the context is left untouched.
            impl->mainLoop.post([alive, work, context] {
                if (alive->load()) work(context);
            });
            return kDalStatusNoError;
        } catch (...) {
            return kDalStatusUnspecified;
        }
    }
    static DalStatus copyMainBundleIdentifier(const DalHostInterface* host, char* buffer, std::uint32_t capacity,
                                              std::uint32_t* outSize) {
        Impl* impl = of(host);
        if (!impl) return kDalStatusIllegalOperation;
        try {
            const std::string id = impl->bundleIdentifier();
            // The NUL counts: "abc" needs 4 bytes and an empty identifier 1.
            const auto needed = std::uint32_t(id.size() + 1);
            // Written before the capacity test, so a call with a null buffer serves to ask for the
            // size, although it is answered with kDalStatusBadPropertySize.
            if (outSize) *outSize = needed;
            if (!buffer || capacity < needed) return kDalStatusBadPropertySize;
            std::memcpy(buffer, id.c_str(), needed);
            return kDalStatusNoError;
        } catch (...) {
            return kDalStatusUnspecified;
        }
    }
};

// Teardown and Release run while list and registry still know the plug-in, so its last host-table
// calls, such as announcing dead objects, are still accepted. The entry then leaves the list, its
// objects leave the registry, and the library goes with the LoadedPlugIn on return. The result is
// Teardown's complaint, or "" if there was none.
std::string Host::Impl::finish(LoadedPlugIn* target, bool tearDown) {
    assert(mainLoop.isCurrent());
    std::string problem;
    const DalPlugInInterface& table = target->table();
    // tearDown is false when InitializeWithObjectID was never called.
    if (tearDown) {
        // A failed Teardown is only noted; the plug-in is removed all the same.
        if (const DalStatus status = table.Teardown(target->ref))
            problem = "plug-in " + target->bundle.bundlePath + ": Teardown answered " + statusText(status);
    }
    // The plug-in may be destroyed by this call, so from here on neither table nor ref may be
    // followed; ref serves only as a key.
    const std::uint32_t count = table.Release(target->ref);

    // Takes the entry out under the lock but lets it be destroyed after it, at the end of the
    // function.
    std::unique_ptr<LoadedPlugIn> owned;
    {
        std::lock_guard lock(mutex);
        // target must be in the list, as the result is used without a test for the end.
        const auto it = std::find_if(plugIns.begin(), plugIns.end(), [&](const auto& p) { return p.get() == target; });
        owned = std::move(*it);
        plugIns.erase(it);
    }
    registry.removePlugIn(owned->ref);
    // Work the plug-in posted during Teardown is still queued now, since this thread has not
    // returned to the loop; it finds the flag cleared and is skipped.
    owned->alive->store(false);
    if (count != 0) {
        // Its objects may still run code: unmapping it would crash them.
        foundation::systemLog("plug-in " + owned->bundle.bundlePath + " still counts " + std::to_string(count) +
                              " references after its last release; it stays loaded");
        owned->library.keepLoaded();
    }
    return problem;
}

// ---- Host --------------------------------------------------------------------

Host::Host(foundation::RunLoop& mainLoop, HostOptions options)
    : mImpl(std::make_unique<Impl>(mainLoop, std::move(options))) {
    // Loading, unloading and destruction are bound to this thread as well.
    assert(mainLoop.isCurrent());
    DalHostInterface& table = mImpl->binding.table;
    // The table is complete before load can give it to a factory.
    table.size = sizeof(DalHostInterface);
    table.version = DAL_HOST_INTERFACE_VERSION;
    table.ObjectCreate = &Impl::objectCreate;
    table.ObjectsPublishedAndDied = &Impl::objectsPublishedAndDied;
    table.ObjectPropertiesChanged = &Impl::objectPropertiesChanged;
    table.PostToMainRunLoop = &Impl::postToMainRunLoop;
    table.CopyMainBundleIdentifier = &Impl::copyMainBundleIdentifier;
    mImpl->binding.magic = kBindingMagic;
    mImpl->binding.impl = mImpl.get();
}

// Ends the plug-ins in reverse load order. Each round removes one entry, so the loop terminates,
// and a Teardown failure is logged since there is no caller to tell.
Host::~Host() {
    for (;;) {
        LoadedPlugIn* last = nullptr;
        {
            // The lock must be gone before finish, which takes the same mutex and calls into the
            // plug-in.
            std::lock_guard lock(mImpl->mutex);
            if (mImpl->plugIns.empty()) break;
            last = mImpl->plugIns.back().get();
        }
        const std::string problem = mImpl->finish(last, true);
        if (!problem.empty()) foundation::systemLog(problem);
    }
}

foundation::RunLoop& Host::mainLoop() const { return mImpl->mainLoop; }
ObjectRegistry& Host::registry() { return mImpl->registry; }
const DalHostInterface* Host::hostInterface() const { return &mImpl->binding.table; }

// The steps run from check, open and factory to interface, registration and
// InitializeWithObjectID. Before the plug-in is in the list, a failure has to clean up by itself;
// after that, finish does it.
Result<DalObjectID> Host::load(const PlugInBundle& bundle) {
    assert(mImpl->mainLoop.isCurrent());
    const std::string where = "plug-in " + bundle.bundlePath;
    // Comes before the open, because opening a library already runs its initialisers.
    if (const std::string problem = executableProblem(bundle.executablePath); !problem.empty())
        return Error{"will not load " + where + ": its executable " + bundle.executablePath + ": " + problem};

    auto library = Library::open(bundle.executablePath);
    if (!library) return Error{"cannot load " + where + ": " + library.message()};
    std::string symbolError;
    void* symbol = library->symbol(bundle.factoryName, symbolError);
    if (!symbol)
        return Error{"cannot load " + where + ": no factory function \"" + bundle.factoryName + "\": " + symbolError};

    const auto factory = reinterpret_cast<DalPlugInFactory>(symbol);
    // The factory runs before its plug-in is registered, so objects it tries to create at this
    // point are refused.
    const DalPlugInRef created = factory(hostInterface(), bundle.typeId.c_str());
    if (!created)
        return Error{where + ": its factory " + bundle.factoryName + " refused the plug-in type " + bundle.typeId};
    if (const std::string problem = tableProblem(created); !problem.empty()) {
        // Nothing of that table can be trusted, Release included: leave it be.
        library->keepLoaded();
        return Error{where + ": its factory answered " + problem};
    }

    DalPlugInRef ref = nullptr;
    // On success two references are held: the factory's, released below once the new table has
    // been checked, and the one behind ref, which finish releases.
    const DalStatus queried = (*created)->QueryInterface(created, DAL_PLUGIN_INTERFACE_ID, &ref);
    if (queried != kDalStatusNoError || !ref) {
        // Gives back the factory's reference, the only one held. If others remain, plug-in code
        // may still run, so the library must stay mapped.
        if ((*created)->Release(created) != 0) library->keepLoaded();
        return Error{where + ": QueryInterface for the plug-in interface answered " +
                     (queried ? statusText(queried) : std::string("no interface"))};
    }
    if (const std::string problem = tableProblem(ref); !problem.empty()) {
        // The second table cannot be called to release anything, so the code is left mapped here
        // as well.
        library->keepLoaded();
        return Error{where + ": QueryInterface answered " + problem};
    }
    (*created)->Release(created);

    auto loaded = std::make_unique<LoadedPlugIn>();
    loaded->bundle = bundle;
    loaded->library = std::move(library).value();
    loaded->ref = ref;
    // Taken before the move below; the object itself does not move.
    LoadedPlugIn* target = loaded.get();
    // Must precede create, which refuses a plug-in the registry does not know.
    mImpl->registry.addPlugIn(ref);
    {
        std::lock_guard lock(mImpl->mutex);
        // In the list before InitializeWithObjectID, because the plug-in may post work from there
        // and postToMainRunLoop looks it up here.
        mImpl->plugIns.push_back(std::move(loaded));
    }

    DalObjectID id = kDalObjectUnknown;
    // The plug-in's own object is made and published first, as its id is the argument of
    // InitializeWithObjectID.
    if (mImpl->registry.create(ref, kDalObjectSystem, kDalClassPlugIn, id) != kDalStatusNoError ||
        mImpl->registry.publishedAndDied(ref, kDalObjectSystem, std::span(&id, 1), {}) != kDalStatusNoError) {
        // Never initialised, so it is released without a Teardown.
        mImpl->finish(target, false);
        return Error{where + ": no object id left for it"};
    }
    // From here on the plug-in can be found by its id, even while it is still initialising.
    target->objectId = id;

    if (const DalStatus status = target->table().InitializeWithObjectID(ref, id)) {
        // It may have made objects before it failed: tear those down too.
        mImpl->finish(target, true);
        return Error{where + ": InitializeWithObjectID answered " + statusText(status)};
    }
    return id;
}

// One bad bundle does not stop the others: of three bundles with the second refused, the report
// has two ids and one error. Scan errors come before load errors.
LoadReport Host::loadFolder(const std::string& folder) {
    LoadReport report;
    PlugInScan scan = scanPlugInFolder(folder);
    report.errors = std::move(scan.errors);
    for (const PlugInBundle& bundle : scan.bundles) {
        auto id = load(bundle);
        if (id)
            report.loaded.push_back(*id);
        else
            report.errors.push_back(id.message());
    }
    return report;
}

// An error after finish still means that the plug-in is gone, so a second unload of the same id
// finds nothing. Main thread only, as finish asserts.
Result<void> Host::unload(DalObjectID plugIn) {
    LoadedPlugIn* target = mImpl->byPlugInObject(plugIn);
    if (!target) return Error{"cannot unload object " + std::to_string(plugIn) + ": no plug-in loaded as that object"};
    const std::string problem = mImpl->finish(target, true);
    if (!problem.empty()) return Error{problem + " (unloaded all the same)"};
    return {};
}

std::vector<DalObjectID> Host::plugIns() const {
    std::lock_guard lock(mImpl->mutex);
    std::vector<DalObjectID> ids;
    for (const auto& p : mImpl->plugIns)
        if (p->objectId != kDalObjectUnknown) ids.push_back(p->objectId);
    return ids;
}

// Points into the loaded plug-in's entry, so it must not be used after that plug-in is unloaded.
const PlugInBundle* Host::bundleOf(DalObjectID plugIn) const {
    const LoadedPlugIn* target = mImpl->byPlugInObject(plugIn);
    return target ? &target->bundle : nullptr;
}

std::vector<DalObjectID> Host::devices() const {
    std::vector<DalObjectID> ids;
    for (const ObjectInfo& info : mImpl->registry.publishedObjects(kDalClassDevice)) ids.push_back(info.id);
    return ids;
}

// For example, 'nfr#' with input scope and main element on object 7 gives "'nfr#' in scope 'inpt'
// of object 7 (Name.plugin)". Global scope and main element are left out as the usual case.
std::string Host::describeAddress(DalObjectID object, const DalPropertyAddress& address) const {
    std::string text = "'" + fourCCText(address.selector) + "'";
    if (address.scope != kDalScopeGlobal) text += " in scope '" + fourCCText(address.scope) + "'";
    if (address.element != kDalElementMain) text += " element " + std::to_string(address.element);
    text += " of object " + std::to_string(object);
    // This text goes into error messages, so an object that has lost its plug-in just goes without
    // the name.
    if (const auto target = mImpl->route(object)) text += " (" + (*target)->bundle.name + ")";
    return text;
}

// False means the plug-in said no; an error means that it could not be asked or refused the
// question.
Result<bool> Host::hasProperty(DalObjectID object, const DalPropertyAddress& address) {
    auto target = mImpl->route(object);
    if (!target) return target.error();
    // Starts at 0, so a plug-in that reports success without writing an answer counts as no.
    DalBoolean has = 0;
    if (const DalStatus status = (*target)->table().ObjectHasProperty((*target)->ref, object, &address, &has))
        return Error{"cannot ask for " + describeAddress(object, address) + ": " + statusText(status)};
    return has != 0;
}

Result<bool> Host::isPropertySettable(DalObjectID object, const DalPropertyAddress& address) {
    auto target = mImpl->route(object);
    if (!target) return target.error();
    DalBoolean settable = 0;
    if (const DalStatus status =
            (*target)->table().ObjectIsPropertySettable((*target)->ref, object, &address, &settable))
        return Error{"cannot ask whether " + describeAddress(object, address) + " is settable: " + statusText(status)};
    return settable != 0;
}

// Asks for the size, allocates that much and reads, starting again from the size if the answer has
// outgrown the buffer in between.
Result<std::vector<std::uint8_t>> Host::propertyData(DalObjectID object, const DalPropertyAddress& address,
                                                     std::span<const std::uint8_t> qualifier) {
    auto target = mImpl->route(object);
    if (!target) return target.error();
    const DalPlugInInterface& table = (*target)->table();
    const DalPlugInRef ref = (*target)->ref;
    const auto qualifierSize = std::uint32_t(qualifier.size());
    const void* qualifierData = qualifier.empty() ? nullptr : qualifier.data();

    // An answer may grow between the two calls; ask again a few times.
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        std::uint32_t size = 0;
        if (const DalStatus status =
                table.ObjectGetPropertyDataSize(ref, object, &address, qualifierSize, qualifierData, &size))
            return Error{"cannot read the size of " + describeAddress(object, address) + ": " + statusText(status)};
        // Tested before the allocation, so a wild size costs no memory.
        if (size > kMaxPropertySize)
            return Error{describeAddress(object, address) + " claims " + std::to_string(size) + " bytes, more than " +
                         std::to_string(kMaxPropertySize)};
        std::vector<std::uint8_t> data(size);
        // A stand-by address for size 0, where data() may be null; the plug-in then still gets a
        // valid pointer.
        std::uint8_t none = 0;
        std::uint32_t used = 0;
        const DalStatus status = table.ObjectGetPropertyData(ref, object, &address, qualifierSize, qualifierData,
                                                             size, &used, size ? data.data() : &none);
        // Rounds 1 to 3 start over; in round 4 the same status falls through and is reported as an
        // error.
        if (status == kDalStatusBadPropertySize && attempt < kAttempts) continue;
        if (status) return Error{"cannot read " + describeAddress(object, address) + ": " + statusText(status)};
        // Without this test the resize below would lengthen the data with zeros that the plug-in
        // never wrote.
        if (used > size)
            return Error{describeAddress(object, address) + " reports " + std::to_string(used) +
                         " bytes written into a buffer of " + std::to_string(size)};
        // The answer may be shorter than announced: 64 bytes asked for and 40 used gives 40.
        data.resize(used);
        return data;
    }
}

Result<void> Host::setPropertyData(DalObjectID object, const DalPropertyAddress& address,
                                   std::span<const std::uint8_t> data, std::span<const std::uint8_t> qualifier) {
    auto target = mImpl->route(object);
    if (!target) return target.error();
    // As in propertyData, empty data is passed as a real address with size 0, while an empty
    // qualifier is passed as null.
    const std::uint8_t none = 0;
    if (const DalStatus status = (*target)->table().ObjectSetPropertyData(
            (*target)->ref, object, &address, std::uint32_t(qualifier.size()),
            qualifier.empty() ? nullptr : qualifier.data(), std::uint32_t(data.size()),
            data.empty() ? &none : data.data()))
        return Error{"cannot set " + describeAddress(object, address) + ": " + statusText(status)};
    return {};
}

Result<std::string> Host::stringProperty(DalObjectID object, DalPropertySelector selector, DalPropertyScope scope) {
    const DalPropertyAddress address{selector, scope, kDalElementMain};
    auto data = propertyData(object, address);
    if (!data) return data.error();
    // The text ends at the first NUL and later bytes are ignored. An empty text is one NUL byte;
    // an answer of no bytes at all is an error.
    const auto nul = std::find(data->begin(), data->end(), std::uint8_t(0));
    if (nul == data->end()) return Error{describeAddress(object, address) + " is not a NUL-terminated text"};
    return std::string(data->begin(), nul);
}

// Name, maker, UID, stream list and each stream's format list are required, and one failure among
// them fails the whole description. Model, current format and frame rate may be absent.
Result<DeviceInfo> Host::describeDevice(DalObjectID device) {
    const auto object = mImpl->registry.find(device);
    // The registry also holds objects that are not published yet; those are refused like unknown
    // ones.
    if (!object || object->classId != kDalClassDevice || !object->published)
        return Error{"object " + std::to_string(device) + " is not a published device"};
    DeviceInfo info;
    info.id = device;
    // If the plug-in has just gone, the field keeps its default and the property reads below
    // report the error.
    if (const LoadedPlugIn* target = mImpl->byRef(object->plugIn)) info.plugIn = target->objectId;

    auto name = stringProperty(device, kDalObjectPropertyName);
    if (!name) return name.error();
    info.name = std::move(*name);
    auto maker = stringProperty(device, kDalObjectPropertyManufacturer);
    if (!maker) return maker.error();
    info.maker = std::move(*maker);
    auto uid = stringProperty(device, kDalDevicePropertyDeviceUID);
    if (!uid) return uid.error();
    info.uid = std::move(*uid);
    const DalPropertyAddress modelAddress{kDalDevicePropertyModelUID, kDalScopeGlobal, kDalElementMain};
    // A failed question counts as having no model, but a device that says it has one must be able
    // to give it.
    if (auto hasModel = hasProperty(device, modelAddress); hasModel && *hasModel) {
        auto model = stringProperty(device, kDalDevicePropertyModelUID);
        if (!model) return model.error();
        info.modelId = std::move(*model);
    }

    // Only the input scope is asked, so output streams do not appear in the result.
    auto streams = propertyArray<DalObjectID>(device, kDalDevicePropertyStreams, kDalScopeInput);
    if (!streams) return streams.error();
    for (DalObjectID id : *streams) {
        StreamInfo stream;
        stream.id = id;
        auto formats = propertyArray<DalVideoFormat>(id, kDalStreamPropertyFormatDescriptions);
        if (!formats) return formats.error();
        stream.formats = std::move(*formats);
        // A stream that cannot tell its current format or rate is still listed, with the default
        // values of those fields.
        if (auto current = propertyValue<DalVideoFormat>(id, kDalStreamPropertyFormatDescription))
            stream.current = *current;
        if (auto rate = propertyValue<double>(id, kDalStreamPropertyFrameRate)) stream.frameRate = *rate;
        info.inputStreams.push_back(std::move(stream));
    }
    return info;
}

// Installs the handler in the stream's slot, hands the slot to the plug-in as refCon and notes the
// queue it answers. Calling again for the same stream replaces the handler.
Result<DalBufferQueueRef> Host::copyBufferQueue(DalObjectID stream, StreamHandler handler) {
    auto target = mImpl->route(stream);
    if (!target) return target.error();
    LoadedPlugIn& plugIn = **target;
    StreamSlot* slot = nullptr;
    {
        std::lock_guard lock(plugIn.slotsMutex);
        // Reusing the slot keeps an address the plug-in got earlier valid and leading to the
        // newest handler.
        auto& entry = plugIn.slots[stream];
        if (!entry) entry = std::make_unique<StreamSlot>();
        slot = entry.get();
    }
    auto replacement = std::make_shared<const StreamHandler>(std::move(handler));
    // Declared before the last lock, so a replaced handler is destroyed after that lock is
    // released and its destructor may call back into the host.
    std::shared_ptr<const StreamHandler> previous;
    {
        std::lock_guard lock(slot->mutex);
        // In place before the plug-in is called, so an event raised during that call already
        // reaches the new handler.
        previous = std::exchange(slot->handler, replacement);
    }
    DalBufferQueueRef queue = nullptr;
    // Called without the slot's lock: queueAltered takes it, and a plug-in that raises an event
    // from inside this call would otherwise deadlock.
    const DalStatus status = plugIn.table().StreamCopyBufferQueue(plugIn.ref, stream, &queueAltered, slot, &queue);
    std::lock_guard lock(slot->mutex);
    if (status) {
        // The plug-in kept its previous callback, so keep its handler too.
        if (slot->handler == replacement) slot->handler = std::move(previous);
        return Error{"cannot take the buffer queue of stream " + std::to_string(stream) + " (" + plugIn.bundle.name +
                     "): " + statusText(status)};
    }
    slot->queue = queue;
    return queue;
}

// The device alone decides which plug-in is called; whether the stream belongs to the device is
// left to the plug-in to judge.
Result<void> Host::startStream(DalObjectID device, DalObjectID stream) {
    auto target = mImpl->route(device);
    if (!target) return target.error();
    if (const DalStatus status = (*target)->table().DeviceStartStream((*target)->ref, device, stream))
        return Error{"cannot start stream " + std::to_string(stream) + " of device " + std::to_string(device) + " (" +
                     (*target)->bundle.name + "): " + statusText(status)};
    return {};
}

// Routed by the device, as in startStream. The handler stays in its slot, so a later start needs
// no new copyBufferQueue on the host's side.
Result<void> Host::stopStream(DalObjectID device, DalObjectID stream) {
    auto target = mImpl->route(device);
    if (!target) return target.error();
    if (const DalStatus status = (*target)->table().DeviceStopStream((*target)->ref, device, stream))
        return Error{"cannot stop stream " + std::to_string(stream) + " of device " + std::to_string(device) + " (" +
                     (*target)->bundle.name + "): " + statusText(status)};
    return {};
}

}  // namespace dal
