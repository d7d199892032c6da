// CompositionRepository: the compositions a program offers by identifier
// ("built-in" compositions such as "/sepia"), found by protocol and
// attributes. Entries are registered at run time, one file at a time or a
// folder of composition files at once; an entry is shared by everyone who
// asked for it.
// Thread rules: any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "foundation/Value.h"
#include "graph/Composition.h"

namespace graph {

class CompositionRepository {
public:
    CompositionRepository() = default;
    CompositionRepository(const CompositionRepository&) = delete;
    CompositionRepository& operator=(const CompositionRepository&) = delete;

    // The process's repository.
    static CompositionRepository& shared();

    // Reads the file and registers it as a built-in composition under the
    // identifier (its attributes get "identifier" and "builtIn" = true).
    // Refused for an empty identifier, one already registered, or a file
    // that is no composition.
    foundation::Result<std::shared_ptr<const Composition>> addComposition(std::string identifier,
                                                                          const std::string& path);

    struct FolderScan {
        std::size_t added = 0;
        std::vector<foundation::Error> skipped;  // files that were not added, and why
    };
    // Registers every "*.qtz" file of the folder, in file-name order, under
    // its "identifier" attribute, or "/" and its name without extension.
    FolderScan addFolder(const std::string& folder);

    std::shared_ptr<const Composition> compositionWithIdentifier(std::string_view identifier) const;
    // Entries that conform to the protocol (empty: any) and whose attributes
    // hold every given attribute with an equal value; in registration order.
    std::vector<std::shared_ptr<const Composition>> compositionsWithProtocolAndAttributes(
        std::string_view protocol, const foundation::Dictionary& attributes) const;
    std::vector<std::shared_ptr<const Composition>> allCompositions() const;

private:
    mutable std::mutex mMutex;
    std::vector<std::shared_ptr<const Composition>> mEntries;  // guarded by mMutex
};

}  // namespace graph
