/* The device-abstraction layer's plug-in ABI: what a camera plug-in bundle
 * exports, the interface table a host drives it through, and the host's
 * table that the plug-in calls back into. Plain C; compiles as C and C++.
 *
 * Version 1. Tables start with their size and version; a later version only
 * appends entries, so a host checks `size >= sizeof(the table it knows)` and
 * `version`. The layout is pinned by tests/abi_test.cpp (from C and C++).
 *
 * Loading. A plug-in is a bundle "<Name>.plugin/Contents/{Info.plist,
 * MacOS/<exe>}". Its Info.plist maps the hardware plug-in type to factory
 * identifiers ("CFPlugInTypes": {type id: [factory id, ...]}) and each factory
 * identifier to the name of an exported C function ("CFPlugInFactories":
 * {factory id: function name}). The host dlopen()s the executable, looks the
 * factory up, and calls it with its host table and the type id it wants. The
 * factory answers a plug-in reference with one reference counted for the
 * caller, or null to refuse (wrong type, unwanted host, ...). The host then
 * asks QueryInterface for DAL_PLUGIN_INTERFACE_ID, releases the factory's
 * reference, calls InitializeWithObjectID with the object id it made for the
 * plug-in, and uses the object entries on the devices and streams that the
 * plug-in creates and publishes through the host table. Teardown, then the
 * last Release, end the plug-in; the host then unloads the executable.
 *
 * Threads. The host calls entries from any of its threads, possibly at once;
 * the plug-in serialises what it must. The plug-in calls the host table from
 * any thread; the host's notices and posted work run on the host's main run
 * loop. No entry may be called after Teardown returned except Release.
 *
 * Status. Every entry but AddRef and Release returns a DalStatus: 0 or one of
 * the four-character codes below, never an exception (plug-ins catch
 * everything at the entry and answer kDalStatusUnspecified for what is not
 * a status). A null plug-in reference is answered with
 * kDalStatusIllegalOperation.
 *
 * Property data. Values travel as plain bytes in the caller's buffer:
 * integers and codes as 32-bit words, rates as doubles, texts as UTF-8 with
 * a terminating NUL (size = length + 1), object lists as arrays of
 * DalObjectID, formats as DalVideoFormat. GetPropertyData with a buffer
 * smaller than the answer gives kDalStatusBadPropertySize and writes
 * nothing; since some answers change between calls (a format list rebuilt,
 * a name decided on first use), a host asks the size again and retries.
 * A set with a size the property does not take gives the same status.
 */
#ifndef DAL_PLUGIN_INTERFACE_H
#define DAL_PLUGIN_INTERFACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A four-character code: the first character in the most significant byte. */
#define DAL_FOURCC(a, b, c, d)                                                   \
    ((uint32_t)(((uint32_t)(uint8_t)(a) << 24) | ((uint32_t)(uint8_t)(b) << 16) | \
                ((uint32_t)(uint8_t)(c) << 8) | (uint32_t)(uint8_t)(d)))

/* The one symbol a plug-in exports carries this (default visibility); build
 * everything else with hidden visibility. */
#if defined(__GNUC__)
#define DAL_EXPORT __attribute__((visibility("default")))
#else
#define DAL_EXPORT
#endif

/* Constants are enumerators; in C++ of an unsigned 32-bit type, like the
 * typedefs below they are compared with. */
#ifdef __cplusplus
#define DAL_CONSTANTS enum : uint32_t
#else
#define DAL_CONSTANTS enum
#endif

#define DAL_PLUGIN_INTERFACE_VERSION 1u
#define DAL_HOST_INTERFACE_VERSION 1u

/* The plug-in type a camera host asks factories for (the key under
 * "CFPlugInTypes") and the interface it asks QueryInterface for. */
#define DAL_HARDWARE_PLUGIN_TYPE_ID "30010C1C-93BF-11D8-8B5B-000A95AF9C6A"
#define DAL_PLUGIN_INTERFACE_ID "19AFAA35-0D83-4490-A708-16D43AAA461E"

typedef uint32_t DalFourCC;
typedef uint32_t DalStatus;
typedef uint32_t DalObjectID;
typedef uint32_t DalClassID;
typedef uint32_t DalPropertySelector;
typedef uint32_t DalPropertyScope;
typedef uint32_t DalPropertyElement;
typedef uint8_t DalBoolean; /* 0 or 1 */

/* Status codes. */
DAL_CONSTANTS {
    kDalStatusNoError = 0,
    kDalStatusBadPropertySize = DAL_FOURCC('!', 's', 'i', 'z'), /* wrong data size */
    kDalStatusUnknownProperty = DAL_FOURCC('w', 'h', 'o', '?'), /* no such property */
    kDalStatusIllegalOperation = DAL_FOURCC('n', 'o', 'p', 'e'), /* null reference, not settable */
    kDalStatusBadObject = DAL_FOURCC('!', 'o', 'b', 'j'),       /* no such object (or it vanished) */
    kDalStatusBadStream = DAL_FOURCC('!', 's', 't', 'r'),       /* no such stream */
    kDalStatusPermissions = DAL_FOURCC('!', 'h', 'o', 'g'),     /* the device refuses the change */
    kDalStatusUnspecified = DAL_FOURCC('w', 'h', 'a', 't')      /* anything else */
};

/* Objects. Ids are handed out by the host (ObjectCreate); 0 is none. */
DAL_CONSTANTS {
    kDalObjectUnknown = 0,
    kDalObjectSystem = 1 /* owner of every plug-in and device */
};

/* Object classes. */
DAL_CONSTANTS {
    kDalClassSystem = DAL_FOURCC('a', 's', 'y', 's'),
    kDalClassPlugIn = DAL_FOURCC('a', 'p', 'l', 'g'),
    kDalClassDevice = DAL_FOURCC('a', 'd', 'e', 'v'),
    kDalClassStream = DAL_FOURCC('a', 's', 't', 'r')
};

/* Scopes and elements of a property address. */
DAL_CONSTANTS {
    kDalScopeGlobal = DAL_FOURCC('g', 'l', 'o', 'b'),
    kDalScopeInput = DAL_FOURCC('i', 'n', 'p', 't'),
    kDalScopeOutput = DAL_FOURCC('o', 'u', 't', 'p'),
    kDalScopeWildcard = DAL_FOURCC('*', '*', '*', '*'),
    kDalSelectorWildcard = DAL_FOURCC('*', '*', '*', '*')
};
#define kDalElementMain ((DalPropertyElement)0u)
#define kDalElementWildcard ((DalPropertyElement)0xFFFFFFFFu)

/* Property selectors, with the data each carries. */
DAL_CONSTANTS {
    /* Every object. */
    kDalObjectPropertyName = DAL_FOURCC('l', 'n', 'a', 'm'),          /* text */
    kDalObjectPropertyManufacturer = DAL_FOURCC('l', 'm', 'a', 'k'),  /* text */
    kDalObjectPropertyListenerAdded = DAL_FOURCC('l', 'i', 's', 'a'), /* DalPropertyAddress, settable */
    kDalObjectPropertyListenerRemoved = DAL_FOURCC('l', 'i', 's', 'r'), /* DalPropertyAddress, settable */
    kDalObjectPropertyElementName = DAL_FOURCC('e', 'l', 'n', 'm'),         /* text */
    kDalObjectPropertyElementCategoryName = DAL_FOURCC('e', 'l', 'c', 'n'), /* text */
    kDalObjectPropertyElementNumberName = DAL_FOURCC('e', 'l', 'n', 'n'),   /* text */

    /* Devices. */
    kDalDevicePropertyDeviceName = DAL_FOURCC('n', 'a', 'm', 'e'),         /* text */
    kDalDevicePropertyDeviceManufacturer = DAL_FOURCC('m', 'a', 'k', 'r'), /* text */
    kDalDevicePropertyDeviceUID = DAL_FOURCC('u', 'i', 'd', ' '),          /* text */
    kDalDevicePropertyModelUID = DAL_FOURCC('m', 'u', 'i', 'd'),           /* text */
    kDalDevicePropertyTransportType = DAL_FOURCC('t', 'r', 'a', 'n'),      /* code */
    kDalDevicePropertyIsAlive = DAL_FOURCC('a', 'l', 'i', 'v'),            /* uint32 0/1 */
    kDalDevicePropertyIsHidden = DAL_FOURCC('h', 'i', 'd', 'd'),           /* uint32 0/1 */
    kDalDevicePropertyConfigurationApplication = DAL_FOURCC('c', 'f', 'g', 'a'), /* text */
    kDalDevicePropertyHogMode = DAL_FOURCC('o', 'i', 'n', 'k'),      /* int32 process id, settable */
    kDalDevicePropertyDeviceMaster = DAL_FOURCC('p', 'm', 'n', 'h'), /* int32 process id, settable */
    kDalDevicePropertyStreams = DAL_FOURCC('s', 't', 'm', '#'),      /* DalObjectID[], per scope */
    kDalDevicePropertyClockDomain = DAL_FOURCC('c', 'l', 'k', 'd'),  /* uint32 */
    kDalDevicePropertyVideoDigitizerComponents = DAL_FOURCC('v', 'd', 'i', 'g'), /* DalComponentDescription */
    /* Answered as a uint32 0 by a device with no such capability. */
    kDalDevicePropertyDiff = DAL_FOURCC('d', 'i', 'f', 'f'),
    kDalDevicePropertyOver = DAL_FOURCC('o', 'v', 'e', 'r'),
    kDalDevicePropertyPmac = DAL_FOURCC('p', 'm', 'a', 'c'),
    kDalDevicePropertyCanProcessRS422Command = DAL_FOURCC('r', '4', '2', '2'),

    /* Streams. */
    kDalStreamPropertyDirection = DAL_FOURCC('d', 'i', 'r', 'n'),       /* uint32: 1 input, 0 output */
    kDalStreamPropertyStartingChannel = DAL_FOURCC('s', 't', 'c', 'h'), /* uint32 */
    kDalStreamPropertyLatency = DAL_FOURCC('l', 'a', 't', 'n'),         /* uint32 */
    kDalStreamPropertyTerminalType = DAL_FOURCC('t', 'e', 'r', 'm'),    /* uint32 */
    kDalStreamPropertyFormatDescription = DAL_FOURCC('p', 'f', 't', ' '),  /* DalVideoFormat, settable */
    kDalStreamPropertyFormatDescriptions = DAL_FOURCC('p', 'f', 't', 'a'), /* DalVideoFormat[] */
    kDalStreamPropertyFrameRates = DAL_FOURCC('n', 'f', 'r', '#'),     /* double[] */
    kDalStreamPropertyFrameRate = DAL_FOURCC('n', 'f', 'r', 't'),      /* double, settable */
    kDalStreamPropertyClock = DAL_FOURCC('p', 'm', 'c', 'l')           /* opaque clock reference */
};

/* Transport types ('tran'). */
DAL_CONSTANTS {
    kDalTransportTypeBuiltIn = DAL_FOURCC('b', 'l', 't', 'n')
};

typedef struct DalPropertyAddress {
    DalPropertySelector selector;
    DalPropertyScope scope;
    DalPropertyElement element;
} DalPropertyAddress;

/* A video format as streams offer it ('pft ', 'pfta'): the pixel format code
 * (for example '2vuy', 'BGRA') and the frame size in pixels. */
typedef struct DalVideoFormat {
    DalFourCC pixelFormat;
    int32_t width;
    int32_t height;
} DalVideoFormat;

/* The legacy video-digitizer component a device stands for ('vdig'). */
typedef struct DalComponentDescription {
    DalFourCC componentType;
    DalFourCC componentSubType;
    DalFourCC componentManufacturer;
    uint32_t componentFlags;
    uint32_t componentFlagsMask;
} DalComponentDescription;

/* A device command (AV/C or RS-422): the command bytes in, the response out. */
typedef struct DalDeviceCommand {
    const uint8_t* command;
    uint32_t commandLength;
    uint32_t responseCapacity;
    uint8_t* response;
    uint32_t responseUsed;
} DalDeviceCommand;

/* A stream's sample-buffer queue, and the buffers in it: objects of the
 * media library that the plug-in and its host share; opaque to this ABI.
 * The queue stays the stream's: it lives until the stream is torn down and
 * the host never frees it. A host takes buffers out of it with the media
 * library, and owns the buffers it takes. */
typedef void* DalBufferQueueRef;

/* Called by the plug-in, on its own thread, after it put a buffer into the
 * queue: the stream, the buffer just queued (opaque; valid only while it is
 * in the queue) and the host's value given to StreamCopyBufferQueue. */
typedef void (*DalQueueAlteredProc)(DalObjectID streamID, void* token, void* refCon);

typedef struct DalPlugInInterface DalPlugInInterface;
/* A plug-in reference: a pointer to the plug-in's pointer to its table. */
typedef DalPlugInInterface** DalPlugInRef;

/* The plug-in's table, in slot order. */
struct DalPlugInInterface {
    uint32_t size;    /* sizeof(DalPlugInInterface) of the plug-in's version */
    uint32_t version; /* DAL_PLUGIN_INTERFACE_VERSION */

    /* Any interface id gives the one interface; adds a reference. */
    DalStatus (*QueryInterface)(DalPlugInRef self, const char* interfaceID, DalPlugInRef* outInterface);
    /* The new count; the last Release destroys the plug-in. */
    uint32_t (*AddRef)(DalPlugInRef self);
    uint32_t (*Release)(DalPlugInRef self);

    DalStatus (*Initialize)(DalPlugInRef self);
    DalStatus (*InitializeWithObjectID)(DalPlugInRef self, DalObjectID objectID);
    DalStatus (*Teardown)(DalPlugInRef self);

    /* Writes a debug description of the object to the plug-in's log. */
    DalStatus (*ObjectShow)(DalPlugInRef self, DalObjectID objectID);
    DalStatus (*ObjectHasProperty)(DalPlugInRef self, DalObjectID objectID,
                                   const DalPropertyAddress* address, DalBoolean* outHas);
    DalStatus (*ObjectIsPropertySettable)(DalPlugInRef self, DalObjectID objectID,
                                          const DalPropertyAddress* address, DalBoolean* outSettable);
    DalStatus (*ObjectGetPropertyDataSize)(DalPlugInRef self, DalObjectID objectID,
                                           const DalPropertyAddress* address, uint32_t qualifierDataSize,
                                           const void* qualifierData, uint32_t* outDataSize);
    DalStatus (*ObjectGetPropertyData)(DalPlugInRef self, DalObjectID objectID,
                                       const DalPropertyAddress* address, uint32_t qualifierDataSize,
                                       const void* qualifierData, uint32_t dataSize, uint32_t* outDataUsed,
                                       void* outData);
    DalStatus (*ObjectSetPropertyData)(DalPlugInRef self, DalObjectID objectID,
                                       const DalPropertyAddress* address, uint32_t qualifierDataSize,
                                       const void* qualifierData, uint32_t dataSize, const void* data);

    DalStatus (*DeviceSuspend)(DalPlugInRef self, DalObjectID deviceID);
    DalStatus (*DeviceResume)(DalPlugInRef self, DalObjectID deviceID);
    DalStatus (*DeviceStartStream)(DalPlugInRef self, DalObjectID deviceID, DalObjectID streamID);
    DalStatus (*DeviceStopStream)(DalPlugInRef self, DalObjectID deviceID, DalObjectID streamID);
    DalStatus (*DeviceProcessAVCCommand)(DalPlugInRef self, DalObjectID deviceID, DalDeviceCommand* ioCommand);
    DalStatus (*DeviceProcessRS422Command)(DalPlugInRef self, DalObjectID deviceID, DalDeviceCommand* ioCommand);

    /* Stores the callback and its value (replacing earlier ones) and answers
     * the stream's queue. */
    DalStatus (*StreamCopyBufferQueue)(DalPlugInRef self, DalObjectID streamID, DalQueueAlteredProc queueAlteredProc,
                                       void* queueAlteredRefCon, DalBufferQueueRef* outQueue);
    DalStatus (*StreamDeckPlay)(DalPlugInRef self, DalObjectID streamID);
    DalStatus (*StreamDeckStop)(DalPlugInRef self, DalObjectID streamID);
    DalStatus (*StreamDeckJog)(DalPlugInRef self, DalObjectID streamID, int32_t speed);
    DalStatus (*StreamDeckCueTo)(DalPlugInRef self, DalObjectID streamID, double frameNumber, DalBoolean playOnCue);
};

typedef struct DalHostInterface DalHostInterface;

/* The host's table, given to the factory; it outlives the plug-in. Every
 * call names the calling plug-in by the reference the host initialised. */
struct DalHostInterface {
    uint32_t size;    /* sizeof(DalHostInterface) of the host's version */
    uint32_t version; /* DAL_HOST_INTERFACE_VERSION */

    /* A new object of class classID owned by owner (kDalObjectSystem or an
     * object of the same plug-in); not yet published. */
    DalStatus (*ObjectCreate)(const DalHostInterface* host, DalPlugInRef plugIn, DalObjectID owner,
                              DalClassID classID, DalObjectID* outObjectID);
    /* Announces objects that became visible and objects that are gone (with
     * everything they own). Every object must be owned by owner. */
    DalStatus (*ObjectsPublishedAndDied)(const DalHostInterface* host, DalPlugInRef plugIn, DalObjectID owner,
                                         uint32_t publishedCount, const DalObjectID* published,
                                         uint32_t diedCount, const DalObjectID* died);
    /* Announces that properties of a published object changed. */
    DalStatus (*ObjectPropertiesChanged)(const DalHostInterface* host, DalPlugInRef plugIn, DalObjectID objectID,
                                         uint32_t addressCount, const DalPropertyAddress* addresses);
    /* Runs work(context) on the host's main run loop, later, in post order.
     * Work still queued when the plug-in is unloaded is dropped. */
    DalStatus (*PostToMainRunLoop)(const DalHostInterface* host, DalPlugInRef plugIn, void (*work)(void* context),
                                   void* context);
    /* The host application's bundle identifier (UTF-8, NUL-terminated; "" when
     * it has none). A buffer that is too small gives kDalStatusBadPropertySize
     * with *outSize set to the size needed. */
    DalStatus (*CopyMainBundleIdentifier)(const DalHostInterface* host, char* buffer, uint32_t capacity,
                                          uint32_t* outSize);
};

/* The factory a bundle names in "CFPlugInFactories". */
typedef DalPlugInRef (*DalPlugInFactory)(const DalHostInterface* host, const char* typeID);

#ifdef __cplusplus
}
#endif

#endif /* DAL_PLUGIN_INTERFACE_H */
