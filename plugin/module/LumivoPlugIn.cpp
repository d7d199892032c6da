// The plug-in bundle's one exported symbol: the factory its Info.plist names.
#include "Factory.h"

extern "C" DAL_EXPORT DalPlugInRef New_Lumivo_PlugIn(const DalHostInterface* host, const char* typeID) {
    return makeLumivoPlugIn(host, typeID);
}
