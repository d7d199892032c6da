// The repository of built-in compositions.
#include "graph/CompositionRepository.h"

#include <algorithm>
#include <filesystem>

#include "foundation/Format.h"

namespace graph {

using foundation::Error;
using foundation::format;

// Keeps compositions in registration order under unique identifiers and hands them out as shared
// pointers to const. A folder scan passes each file it can load to addComposition, so both ways in
// obey the same identifier checks. Lookups walk mEntries linearly. mMutex guards that list and is
// not held while files load.
CompositionRepository& CompositionRepository::shared() {
    static CompositionRepository repository;
    return repository;
}

foundation::Result<std::shared_ptr<const Composition>> CompositionRepository::addComposition(
    std::string identifier, const std::string& path) {
    if (identifier.empty()) return Error{format("cannot register %s: the identifier is empty", path)};
    // This lookup takes and releases mMutex itself, so it comes before the lock below. It spares
    // loading a file whose identifier is already taken.
    if (compositionWithIdentifier(identifier))
        return Error{format("cannot register %s: the identifier \"%s\" is taken", path, identifier)};
    auto loaded = Composition::loadFile(path);
    if (!loaded) return loaded.error();
    auto entry = (*loaded)->withIdentifier(identifier, true);
    std::lock_guard lock(mMutex);
    // Checked again: another thread may have registered it meanwhile.
    for (const auto& e : mEntries)
        if (e->identifier() == identifier)
            return Error{format("cannot register %s: the identifier \"%s\" is taken", path, identifier)};
    mEntries.push_back(entry);
    return entry;
}

CompositionRepository::FolderScan CompositionRepository::addFolder(const std::string& folder) {
    FolderScan scan;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        scan.skipped.push_back(Error{format("cannot read the folder %s: %s", folder, ec.message())});
        return scan;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The comparison is case-sensitive, and subfolders are not entered.
        if (it->path().extension() == ".qtz") files.push_back(it->path());
    }
    // Directory order is unspecified; sorting settles which file wins a shared identifier. If
    // a.qtz and b.qtz both declare "/x", a.qtz is added and b.qtz lands in skipped.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto loaded = Composition::loadFile(file.string());
        if (!loaded) {
            scan.skipped.push_back(loaded.error());
            continue;
        }
        // The fallback identifier: clouds.qtz gives "/clouds". A string attribute replaces it,
        // even an empty one, which addComposition then rejects.
        std::string identifier = "/" + file.stem().string();
        const foundation::Dictionary& attributes = (*loaded)->attributes();
        if (auto it = attributes.find(kAttributeIdentifier); it != attributes.end())
            if (const std::string* id = it->second.getString()) identifier = *id;
        // Loads the file again from its path; the copy above only supplies the identifier.
        auto added = addComposition(identifier, file.string());
        if (!added) {
            scan.skipped.push_back(added.error());
            continue;
        }
        ++scan.added;
    }
    return scan;
}

std::shared_ptr<const Composition> CompositionRepository::compositionWithIdentifier(
    std::string_view identifier) const {
    std::lock_guard lock(mMutex);
    for (const auto& e : mEntries)
        if (e->identifier() == identifier) return e;
    return nullptr;
}

// An empty protocol or an empty dictionary filters nothing, so with both empty every entry is
// returned.
std::vector<std::shared_ptr<const Composition>> CompositionRepository::compositionsWithProtocolAndAttributes(
    std::string_view protocol, const foundation::Dictionary& attributes) const {
    std::lock_guard lock(mMutex);
    std::vector<std::shared_ptr<const Composition>> found;
    for (const auto& e : mEntries) {
        if (!protocol.empty() && !e->conformsToProtocol(protocol)) continue;
        bool match = true;
        for (const auto& [key, value] : attributes) {
            auto a = e->attributes().find(key);
            // The end check must stay ahead of a->second, which would otherwise dereference the
            // end iterator for a missing key.
            match = match && a != e->attributes().end() && a->second == value;
        }
        if (match) found.push_back(e);
    }
    return found;
}

std::vector<std::shared_ptr<const Composition>> CompositionRepository::allCompositions() const {
    std::lock_guard lock(mMutex);
    // The copy is made under the lock, so later registrations don't alter the caller's list.
    return mEntries;
}

}  // namespace graph
