// The process-wide list of exit cleanups.
#include "foundation/ExitCleanup.h"

#include <list>
#include <mutex>

namespace foundation {
namespace {

// Each Entry keeps an iterator into cleanups, so this must stay a std::list: its iterators survive
// while other entries are added and erased.
struct Registry {
    std::mutex lock;
    std::list<std::function<void()>> cleanups;
    bool ran = false;
};

// Never destroyed: handles may go away during static destruction.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

class Entry final : public ExitCleanup {
public:
    explicit Entry(std::list<std::function<void()>>::iterator at) : mAt(at) {}
    ~Entry() override {
        Registry& r = registry();
        std::lock_guard lock(r.lock);
        r.cleanups.erase(mAt);
    }

private:
    std::list<std::function<void()>>::iterator mAt;
};

class Done final : public ExitCleanup {};

}  // namespace

std::unique_ptr<ExitCleanup> addExitCleanup(std::function<void()> cleanup) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    // After the run nothing will walk the list again, so a late cleanup is called at once and its
    // handle has nothing to erase.
    if (r.ran) {
        if (cleanup) cleanup();
        return std::make_unique<Done>();
    }
    return std::make_unique<Entry>(r.cleanups.insert(r.cleanups.end(), std::move(cleanup)));
}

void runExitCleanups() {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    if (r.ran) return;
    r.ran = true;
    for (auto& cleanup : r.cleanups) {
        if (cleanup) cleanup();
        // Releases the captures but keeps the node, since an Entry that outlives the run still
        // erases its own iterator.
        cleanup = nullptr;
    }
}

}  // namespace foundation
