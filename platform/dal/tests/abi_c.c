/* The plug-in ABI as a C compiler lays it out: the header must compile as
 * C, and abi_test.cpp compares these numbers with the C++ ones. */
#include <stdint.h>

#include "AbiLayout.h"

#define DAL_MEASURED(expression, pinned) (uint64_t)(expression),
#define DAL_CONSTANT(constant, pinned) (uint64_t)(constant),

const uint64_t kDalLayoutFromC[] = {DAL_ABI_LAYOUT(DAL_MEASURED)};
const uint64_t kDalCodesFromC[] = {DAL_ABI_CODES(DAL_CONSTANT)};
const uint64_t kDalLayoutCountFromC = sizeof kDalLayoutFromC / sizeof kDalLayoutFromC[0];
const uint64_t kDalCodesCountFromC = sizeof kDalCodesFromC / sizeof kDalCodesFromC[0];

/* A factory as a C plug-in writes it must match the factory type. */
static DalPlugInRef factoryInC(const DalHostInterface* host, const char* typeID) {
    (void)host;
    (void)typeID;
    return 0;
}
const DalPlugInFactory kDalFactoryFromC = factoryInC;
