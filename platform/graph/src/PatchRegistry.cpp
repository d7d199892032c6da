// The process-wide table of patch classes.
#include "graph/PatchRegistry.h"

#include <map>
#include <mutex>

#include "BuiltinPatches.h"
#include "NameRules.h"
#include "foundation/Format.h"

namespace graph {

namespace {

// The transparent std::less<> lets lookups take a string_view without building a string.
struct Table {
    std::mutex mutex;
    std::map<std::string, PatchRegistry::Factory, std::less<>> classes;  // guarded by mutex

    Table() {
        // Built-in classes skip the checks in registerClass; of two with the same name, emplace
        // keeps the first.
        for (auto& [name, factory] : builtinPatchClasses()) classes.emplace(name, std::move(factory));
    }
};

// Built at first use, and only once even with several threads, so classes can be registered during
// static initialization, before main.
Table& table() {
    static Table t;
    return t;
}

}  // namespace

foundation::Result<void> PatchRegistry::registerClass(std::string name, Factory factory) {
    if (!isValidClassName(name))
        return foundation::Error{foundation::format(
            "cannot register patch class \"%s\": a class name is made of letters, digits, \"_\", "
            "\"-\" and \".\"",
            name)};
    if (!factory)
        return foundation::Error{
            foundation::format("cannot register patch class %s: the factory is empty", name)};
    Table& t = table();
    std::lock_guard lock(t.mutex);
    // Checked under the same lock as the insertion, so two threads can't both register a name. An
    // existing class is not replaced.
    if (t.classes.contains(name))
        return foundation::Error{
            foundation::format("cannot register patch class %s: a class of that name exists", name)};
    t.classes.emplace(std::move(name), std::move(factory));
    return {};
}

bool PatchRegistry::hasClass(std::string_view name) {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    return t.classes.find(name) != t.classes.end();
}

// Returns copies in the map's sorted order, which stay valid when classes are added later.
std::vector<std::string> PatchRegistry::classNames() {
    Table& t = table();
    std::lock_guard lock(t.mutex);
    std::vector<std::string> names;
    for (const auto& entry : t.classes) names.push_back(entry.first);
    return names;
}

// Finds the factory under the lock but calls it after release: the mutex isn't recursive, so a
// factory that came back here would deadlock.
foundation::Result<std::unique_ptr<Patch>> PatchRegistry::create(std::string_view name) {
    Factory factory;
    {
        Table& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.classes.find(name);
        if (it == t.classes.end())
            return foundation::Error{foundation::format("unknown patch class \"%s\"", name)};
        // A copy, because the map entry may only be read under the lock.
        factory = it->second;
    }
    // Outside the lock: a factory may itself look classes up.
    std::unique_ptr<Patch> patch = factory();
    if (!patch)
        return foundation::Error{foundation::format("the factory of patch class %s made no patch", name)};
    // Set after the factory returns, so a patch's constructor can't see its class name yet.
    patch->mClassName = std::string(name);
    return patch;
}

}  // namespace graph
