/* The pinned layout of the plug-in ABI (64-bit Linux), as X-macro lists, so
 * that a C and a C++ translation unit measure the same things. */
#ifndef DAL_TESTS_ABI_LAYOUT_H
#define DAL_TESTS_ABI_LAYOUT_H

#include <stddef.h>

#include "dal/PlugInInterface.h"

/* X(measured expression, pinned value) */
#define DAL_ABI_LAYOUT(X)                                      \
    X(sizeof(DalFourCC), 4)                                    \
    X(sizeof(DalStatus), 4)                                    \
    X(sizeof(DalObjectID), 4)                                  \
    X(sizeof(DalBoolean), 1)                                   \
    X(sizeof(DalPlugInRef), 8)                                 \
    X(sizeof(DalPropertyAddress), 12)                          \
    X(offsetof(DalPropertyAddress, selector), 0)               \
    X(offsetof(DalPropertyAddress, scope), 4)                  \
    X(offsetof(DalPropertyAddress, element), 8)                \
    X(sizeof(DalVideoFormat), 12)                              \
    X(offsetof(DalVideoFormat, pixelFormat), 0)                \
    X(offsetof(DalVideoFormat, width), 4)                      \
    X(offsetof(DalVideoFormat, height), 8)                     \
    X(sizeof(DalComponentDescription), 20)                     \
    X(offsetof(DalComponentDescription, componentType), 0)     \
    X(offsetof(DalComponentDescription, componentSubType), 4)  \
    X(offsetof(DalComponentDescription, componentManufacturer), 8) \
    X(offsetof(DalComponentDescription, componentFlags), 12)   \
    X(offsetof(DalComponentDescription, componentFlagsMask), 16) \
    X(sizeof(DalDeviceCommand), 32)                            \
    X(offsetof(DalDeviceCommand, command), 0)                  \
    X(offsetof(DalDeviceCommand, commandLength), 8)            \
    X(offsetof(DalDeviceCommand, responseCapacity), 12)        \
    X(offsetof(DalDeviceCommand, response), 16)                \
    X(offsetof(DalDeviceCommand, responseUsed), 24)            \
    X(sizeof(DalPlugInInterface), 192)                         \
    X(offsetof(DalPlugInInterface, size), 0)                   \
    X(offsetof(DalPlugInInterface, version), 4)                \
    X(offsetof(DalPlugInInterface, QueryInterface), 8)         \
    X(offsetof(DalPlugInInterface, AddRef), 16)                \
    X(offsetof(DalPlugInInterface, Release), 24)               \
    X(offsetof(DalPlugInInterface, Initialize), 32)            \
    X(offsetof(DalPlugInInterface, InitializeWithObjectID), 40) \
    X(offsetof(DalPlugInInterface, Teardown), 48)              \
    X(offsetof(DalPlugInInterface, ObjectShow), 56)            \
    X(offsetof(DalPlugInInterface, ObjectHasProperty), 64)     \
    X(offsetof(DalPlugInInterface, ObjectIsPropertySettable), 72) \
    X(offsetof(DalPlugInInterface, ObjectGetPropertyDataSize), 80) \
    X(offsetof(DalPlugInInterface, ObjectGetPropertyData), 88) \
    X(offsetof(DalPlugInInterface, ObjectSetPropertyData), 96) \
    X(offsetof(DalPlugInInterface, DeviceSuspend), 104)        \
    X(offsetof(DalPlugInInterface, DeviceResume), 112)         \
    X(offsetof(DalPlugInInterface, DeviceStartStream), 120)    \
    X(offsetof(DalPlugInInterface, DeviceStopStream), 128)     \
    X(offsetof(DalPlugInInterface, DeviceProcessAVCCommand), 136) \
    X(offsetof(DalPlugInInterface, DeviceProcessRS422Command), 144) \
    X(offsetof(DalPlugInInterface, StreamCopyBufferQueue), 152) \
    X(offsetof(DalPlugInInterface, StreamDeckPlay), 160)       \
    X(offsetof(DalPlugInInterface, StreamDeckStop), 168)       \
    X(offsetof(DalPlugInInterface, StreamDeckJog), 176)        \
    X(offsetof(DalPlugInInterface, StreamDeckCueTo), 184)      \
    X(sizeof(DalHostInterface), 48)                            \
    X(offsetof(DalHostInterface, size), 0)                     \
    X(offsetof(DalHostInterface, version), 4)                  \
    X(offsetof(DalHostInterface, ObjectCreate), 8)             \
    X(offsetof(DalHostInterface, ObjectsPublishedAndDied), 16) \
    X(offsetof(DalHostInterface, ObjectPropertiesChanged), 24) \
    X(offsetof(DalHostInterface, PostToMainRunLoop), 32)       \
    X(offsetof(DalHostInterface, CopyMainBundleIdentifier), 40)

/* X(constant, pinned value) */
#define DAL_ABI_CODES(X)                                              \
    X(DAL_PLUGIN_INTERFACE_VERSION, 1u)                               \
    X(DAL_HOST_INTERFACE_VERSION, 1u)                                 \
    X(kDalStatusNoError, 0u)                                          \
    X(kDalStatusBadPropertySize, 0x2173697au)         /* '!siz' */    \
    X(kDalStatusUnknownProperty, 0x77686f3fu)         /* 'who?' */    \
    X(kDalStatusIllegalOperation, 0x6e6f7065u)        /* 'nope' */    \
    X(kDalStatusBadObject, 0x216f626au)               /* '!obj' */    \
    X(kDalStatusBadStream, 0x21737472u)               /* '!str' */    \
    X(kDalStatusPermissions, 0x21686f67u)             /* '!hog' */    \
    X(kDalStatusUnspecified, 0x77686174u)             /* 'what' */    \
    X(kDalObjectUnknown, 0u)                                          \
    X(kDalObjectSystem, 1u)                                           \
    X(kDalClassSystem, 0x61737973u)                   /* 'asys' */    \
    X(kDalClassPlugIn, 0x61706c67u)                   /* 'aplg' */    \
    X(kDalClassDevice, 0x61646576u)                   /* 'adev' */    \
    X(kDalClassStream, 0x61737472u)                   /* 'astr' */    \
    X(kDalScopeGlobal, 0x676c6f62u)                   /* 'glob' */    \
    X(kDalScopeInput, 0x696e7074u)                    /* 'inpt' */    \
    X(kDalScopeOutput, 0x6f757470u)                   /* 'outp' */    \
    X(kDalScopeWildcard, 0x2a2a2a2au)                 /* '****' */    \
    X(kDalSelectorWildcard, 0x2a2a2a2au)              /* '****' */    \
    X(kDalElementMain, 0u)                                            \
    X(kDalElementWildcard, 0xffffffffu)                               \
    X(kDalObjectPropertyName, 0x6c6e616du)            /* 'lnam' */    \
    X(kDalObjectPropertyManufacturer, 0x6c6d616bu)    /* 'lmak' */    \
    X(kDalObjectPropertyListenerAdded, 0x6c697361u)   /* 'lisa' */    \
    X(kDalObjectPropertyListenerRemoved, 0x6c697372u) /* 'lisr' */    \
    X(kDalObjectPropertyElementName, 0x656c6e6du)     /* 'elnm' */    \
    X(kDalObjectPropertyElementCategoryName, 0x656c636eu) /* 'elcn' */ \
    X(kDalObjectPropertyElementNumberName, 0x656c6e6eu)   /* 'elnn' */ \
    X(kDalDevicePropertyDeviceName, 0x6e616d65u)      /* 'name' */    \
    X(kDalDevicePropertyDeviceManufacturer, 0x6d616b72u) /* 'makr' */ \
    X(kDalDevicePropertyDeviceUID, 0x75696420u)       /* 'uid ' */    \
    X(kDalDevicePropertyModelUID, 0x6d756964u)        /* 'muid' */    \
    X(kDalDevicePropertyTransportType, 0x7472616eu)   /* 'tran' */    \
    X(kDalDevicePropertyIsAlive, 0x616c6976u)         /* 'aliv' */    \
    X(kDalDevicePropertyIsHidden, 0x68696464u)        /* 'hidd' */    \
    X(kDalDevicePropertyConfigurationApplication, 0x63666761u) /* 'cfga' */ \
    X(kDalDevicePropertyHogMode, 0x6f696e6bu)         /* 'oink' */    \
    X(kDalDevicePropertyDeviceMaster, 0x706d6e68u)    /* 'pmnh' */    \
    X(kDalDevicePropertyStreams, 0x73746d23u)         /* 'stm#' */    \
    X(kDalDevicePropertyClockDomain, 0x636c6b64u)     /* 'clkd' */    \
    X(kDalDevicePropertyVideoDigitizerComponents, 0x76646967u) /* 'vdig' */ \
    X(kDalDevicePropertyDiff, 0x64696666u)            /* 'diff' */    \
    X(kDalDevicePropertyOver, 0x6f766572u)            /* 'over' */    \
    X(kDalDevicePropertyPmac, 0x706d6163u)            /* 'pmac' */    \
    X(kDalDevicePropertyCanProcessRS422Command, 0x72343232u) /* 'r422' */ \
    X(kDalStreamPropertyDirection, 0x6469726eu)       /* 'dirn' */    \
    X(kDalStreamPropertyStartingChannel, 0x73746368u) /* 'stch' */    \
    X(kDalStreamPropertyLatency, 0x6c61746eu)         /* 'latn' */    \
    X(kDalStreamPropertyTerminalType, 0x7465726du)    /* 'term' */    \
    X(kDalStreamPropertyFormatDescription, 0x70667420u)  /* 'pft ' */ \
    X(kDalStreamPropertyFormatDescriptions, 0x70667461u) /* 'pfta' */ \
    X(kDalStreamPropertyFrameRates, 0x6e667223u)      /* 'nfr#' */    \
    X(kDalStreamPropertyFrameRate, 0x6e667274u)       /* 'nfrt' */    \
    X(kDalStreamPropertyClock, 0x706d636cu)           /* 'pmcl' */    \
    X(kDalTransportTypeBuiltIn, 0x626c746eu)          /* 'bltn' */

#endif /* DAL_TESTS_ABI_LAYOUT_H */
