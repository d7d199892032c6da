// The edition switches: the maker's own edition and two partner editions,
// each on when its defaults key or its marker file says so.
#include "engine/AppController.h"

namespace {

bool editionIsOn(const foundation::UserDefaults& defaults, const foundation::Bundle& bundle, const char* key,
                 const char* markerFile) {
    return defaults.boolForKey(key) || bundle.pathForResource(markerFile, "").has_value();
}

}  // namespace

bool AppController::forZandoro(const foundation::UserDefaults& defaults, const foundation::Bundle& bundle) {
    return editionIsOn(defaults, bundle, "Zandoro", "zandoro");
}

bool AppController::forFenno(const foundation::UserDefaults& defaults, const foundation::Bundle& bundle) {
    return editionIsOn(defaults, bundle, "Fennora", "fennora");
}
