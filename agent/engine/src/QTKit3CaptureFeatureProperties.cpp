// QTKit3CaptureFeature's device-property side: the function slots and their
// binding, the uniform get, the lookup of a camera's control objects, and
// the input stream's formats and frame rates.
//
// Every read sizes its buffer from the size the device layer reports and
// looks only at the bytes it delivered: a short answer is never read past.
#include "engine/QTKit3CaptureFeature.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "QTKit3CaptureFeatureInternal.h"
#include "shared/KestromLogger.h"

namespace props = capture::properties;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Bound once by load() before any thread uses the class; read-only after.
QTKit3CaptureFeature::PropertySlots gSlots;

// A list longer than this is not walked: the single-object path answers it.
constexpr std::uint32_t kLongestObjectList = 4095;
// The shortest list that holds two objects.
constexpr std::uint32_t kShortestObjectList = 5;

// Asks the size of a property; 0 when there is no size function or it fails.
std::uint32_t propertySize(qtkit3::ObjectID object, const props::PropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier) {
    // An unbound slot and a failed query both answer 0, which reads the same as an empty property;
    // readArray then returns an empty list without asking for any data.
    if (!gSlots.TundraObjectGetPropertyDataSize) return 0;
    std::uint32_t size = 0;
    if (gSlots.TundraObjectGetPropertyDataSize(object, &address, qualifierSize, qualifier, &size) != props::kNoError)
        return 0;
    return size;
}

// A missing slot or a failed query counts as not settable, so controlObject passes over the object
// instead of handing out one it could not confirm.
bool isSettable(qtkit3::ObjectID object, std::uint32_t selector) {
    if (!gSlots.TundraObjectIsPropertySettable) return false;
    const props::PropertyAddress address = qtkit3::globalAddress(selector);
    bool settable = false;
    if (gSlots.TundraObjectIsPropertySettable(object, &address, &settable) != props::kNoError) return false;
    return settable;
}

// Reads a property holding an array of T, sized from the reported size;
// only whole elements that were delivered count.
template <class T>
std::vector<T> readArray(qtkit3::ObjectID object, const props::PropertyAddress& address, std::uint32_t qualifierSize,
                         const void* qualifier, std::uint32_t reportedSize) {
    // The division drops a partial element at the end: 10 reported bytes of 4-byte IDs make room
    // for two, and 8 bytes are asked for.
    std::vector<T> values(reportedSize / sizeof(T));
    if (values.empty()) return values;
    const auto room = static_cast<std::uint32_t>(values.size() * sizeof(T));
    const std::uint32_t delivered = qtkit3::readProperty(object, address, qualifierSize, qualifier, values.data(), room);
    // A failed read delivers 0 and so empties the list; 6 bytes of 4-byte IDs leave one. The
    // resize cannot grow the list, because readProperty caps its answer at room.
    values.resize(delivered / sizeof(T));
    return values;
}

// A stream's formats as the device layer answers them.
struct StreamFormats {
    std::vector<props::FormatDescription> formats;
    std::optional<props::FormatDescription> current;
    qtkit3::ObjectID stream = 0;
};

// The buffer holds a single ID, so just the first entry of the device's input-scope stream list is
// taken. Fewer bytes than a whole ID count as no stream, answered as 0.
qtkit3::ObjectID firstInputStream(qtkit3::ObjectID device) {
    const props::PropertyAddress address{props::kPropertyStreams, props::kScopeInput, props::kElementWildcard};
    qtkit3::ObjectID stream = 0;
    if (qtkit3::readProperty(device, address, 0, nullptr, &stream, sizeof stream) < sizeof stream) return 0;
    return stream;
}

// Without an input stream the result keeps an empty list, no current format and stream 0. The
// stream is returned with its formats so that fixFormatForGraph sets the format on the same object
// it searched.
StreamFormats readStreamFormats(qtkit3::ObjectID device) {
    StreamFormats result;
    result.stream = firstInputStream(device);
    if (!result.stream) return result;
    const props::PropertyAddress formats = qtkit3::globalAddress(props::kPropertyFormats);
    result.formats = readArray<props::FormatDescription>(result.stream, formats, 0, nullptr,
                                                         propertySize(result.stream, formats, 0, nullptr));
    props::FormatDescription current;
    // The answer is capped at the buffer's size, so equality means that the whole description
    // arrived. A partial one is dropped and current stays empty, which callers pass on as a null
    // format.
    if (qtkit3::readProperty(result.stream, props::kPropertyFormat, &current, sizeof current) == sizeof current)
        result.current = current;
    return result;
}

// A null format and an unbound slot both give default dimensions, so callers can pass a missing
// current format straight in.
props::VideoDimensions dimensionsOf(const props::FormatDescription* format) {
    if (!format || !gSlots.FigVideoFormatDescriptionGetDimensions) return {};
    return gSlots.FigVideoFormatDescriptionGetDimensions(format);
}

// With no format or no slot the subtype is 0; fixFormatForGraph then matches only formats whose
// subtype is 0 as well.
std::uint32_t subTypeOf(const props::FormatDescription* format) {
    if (!format || !gSlots.FigFormatDescriptionGetMediaSubType) return 0;
    return gSlots.FigFormatDescriptionGetMediaSubType(format);
}

// A format as a log line shows it.
Value describeFormat(const props::FormatDescription& format) {
    const props::VideoDimensions size = dimensionsOf(&format);
    return Value(Dictionary{{"height", Value(size.height)},
                            {"mediaSubType", Value(capture::fourCharText(subTypeOf(&format)))},
                            {"width", Value(size.width)}});
}

}  // namespace

namespace qtkit3 {

PropertyAddress globalAddress(std::uint32_t selector) {
    return {selector, props::kScopeGlobal, props::kElementWildcard};
}

std::uint32_t readProperty(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                           const void* qualifier, void* data, std::uint32_t size) {
    // Goes in as the room in the buffer and comes back as the bytes the device layer says it used.
    std::uint32_t delivered = size;
    const std::int32_t status =
        QTKit3CaptureFeature::TundraObjectGetPropertyData(object, &address, qualifierSize, qualifier, &delivered, data);
    if (status != props::kNoError) return 0;
    // The device layer may report more than fits. Without the cap, readArray would grow its list
    // with elements that were never read.
    return std::min(delivered, size);
}

std::int32_t setProperty(ObjectID object, std::uint32_t selector, const void* data, std::uint32_t size) {
    if (!gSlots.TundraObjectSetPropertyData) return props::kUnsupportedError;
    const PropertyAddress address = globalAddress(selector);
    return gSlots.TundraObjectSetPropertyData(object, &address, 0, nullptr, size, data);
}

bool hasProperty(ObjectID object, std::uint32_t selector) {
    if (!gSlots.TundraObjectHasProperty) return false;
    const PropertyAddress address = globalAddress(selector);
    return gSlots.TundraObjectHasProperty(object, &address);
}

// Finds the n-th object, counted from 0, in one of two ways. A list of 5 to 4095 bytes is walked,
// so 8 bytes (two IDs) up to 4092 (1023 IDs); other sizes, including 4 bytes or an unknown size,
// go to a single read that takes the first object.
ObjectID controlObject(ObjectID device, std::uint32_t classCode, std::int32_t n) {
    if (!device) return 0;
    const PropertyAddress address = globalAddress(props::kPropertyOwnedObjects);
    // The class code travels as the qualifier, so the size and the reads below must pass the same
    // one to speak of the same list.
    const std::uint32_t size = propertySize(device, address, sizeof classCode, &classCode);
    if (size >= kShortestObjectList && size <= kLongestObjectList) {
        std::int32_t found = 0;
        for (ObjectID object : readArray<ObjectID>(device, address, sizeof classCode, &classCode, size)) {
            // Only objects with a settable auto/manual property are counted. With three IDs of
            // which the first lacks it, n = 0 answers the second ID. The single read further down
            // makes no such check.
            if (!hasProperty(object, props::kPropertyAutoManual) || !isSettable(object, props::kPropertyAutoManual))
                continue;
            if (found++ == n) return object;
        }
        // A walked list that runs out is final: it does not fall through to the single read, which
        // could return an object that was just rejected.
        return 0;
    }
    // The single read knows one object, so a request for a second or later one has no answer here.
    if (n > 0) return 0;
    ObjectID object = 0;
    if (readProperty(device, address, sizeof classCode, &classCode, &object, sizeof object) < sizeof object) return 0;
    return object;
}

}  // namespace qtkit3

// Fills a fresh set of slots and then replaces gSlots as a whole, so nothing from an earlier
// binding survives. Unbound leaves the fresh set untouched, and the helpers then give their
// fallback answers. No lock is taken, so it must not run while other threads read properties.
void QTKit3CaptureFeature::load(Binding binding) {
    PropertySlots slots;
    switch (binding) {
        case Binding::Current:
            slots.TundraObjectSetPropertyData = &props::objectSetPropertyData;
            slots.NewObjectGetPropertyData = &props::objectGetPropertyData;
            slots.TundraObjectGetPropertyDataSize = &props::objectGetPropertyDataSize;
            slots.TundraObjectHasProperty = &props::objectHasProperty;
            slots.TundraObjectIsPropertySettable = &props::objectIsPropertySettable;
            // Makes TundraObjectGetPropertyData use the getter that reports the used size
            // separately from the room.
            slots.onCMIO = true;
            break;
        case Binding::Older:
            slots.TundraObjectSetPropertyData = &props::objectSetPropertyData;
            // This getter takes the room and returns the used size through one in/out argument;
            // onCMIO keeps its default here.
            slots.OldObjectGetPropertyData = &props::objectGetPropertyDataInOut;
            slots.TundraObjectGetPropertyDataSize = &props::objectGetPropertyDataSize;
            slots.TundraObjectHasProperty = &props::objectHasProperty;
            slots.TundraObjectIsPropertySettable = &props::objectIsPropertySettable;
            break;
        case Binding::Unbound: break;
    }
    // Both real bindings share the format readers. Without them dimensionsOf and subTypeOf give
    // their empty answers.
    if (binding != Binding::Unbound) {
        slots.FigVideoFormatDescriptionGetDimensions = &props::videoFormatDescriptionGetDimensions;
        slots.FigFormatDescriptionGetMediaSubType = &props::formatDescriptionGetMediaSubType;
    }
    gSlots = slots;
}

void QTKit3CaptureFeature::setSlots(const PropertySlots& slots) { gSlots = slots; }

const QTKit3CaptureFeature::PropertySlots& QTKit3CaptureFeature::slots() { return gSlots; }

// Hides the two getter signatures behind the in/out one: *ioDataSize holds the room on entry and
// the used bytes on return. Callers must check the status before trusting the size.
std::int32_t QTKit3CaptureFeature::TundraObjectGetPropertyData(ObjectID object, const PropertyAddress* address,
                                                               std::uint32_t qualifierSize, const void* qualifier,
                                                               std::uint32_t* ioDataSize, void* data) {
    if (gSlots.onCMIO && gSlots.NewObjectGetPropertyData) {
        // Starts at 0, so a getter that fails without writing it leaves *ioDataSize at 0 instead
        // of at the room.
        std::uint32_t used = 0;
        const std::int32_t status =
            gSlots.NewObjectGetPropertyData(object, address, qualifierSize, qualifier, *ioDataSize, &used, data);
        *ioDataSize = used;
        return status;
    }
    if (gSlots.OldObjectGetPropertyData)
        return gSlots.OldObjectGetPropertyData(object, address, qualifierSize, qualifier, ioDataSize, data);
    // With no getter bound, neither data nor *ioDataSize is written, so the values preset by the
    // caller stand. That is why the single-value reads here start from 0.
    return 0;
}

std::uint32_t QTKit3CaptureFeature::getTIDFor(std::uint32_t classCode, std::int32_t n) {
    // The access object lives until the return, so the camera's mutex is held through the whole
    // lookup and the camera cannot be used by another holder meanwhile.
    qtkit3::CameraAccess camera = qtkit3::lockCurrentCamera();
    return qtkit3::controlObject(camera->device, classCode, n);
}

// Each entry is an array of width, height, subtype text and subtype number, in that order;
// SGPatchPlugIn reads indexes 0, 1 and 3. Either pointer may be null. A non-null one is written
// even when the current format is unknown, then with the default dimensions.
Array QTKit3CaptureFeature::getSupportedFormatsForGraph(ObjectID device, std::int32_t* currentWidth,
                                                        std::int32_t* currentHeight) {
    KestromLog("getSupportedFormatsForGraph");
    const StreamFormats stream = readStreamFormats(device);
    const props::VideoDimensions current = dimensionsOf(stream.current ? &*stream.current : nullptr);
    Array list;
    list.reserve(stream.formats.size());
    for (const props::FormatDescription& format : stream.formats) {
        const props::VideoDimensions size = dimensionsOf(&format);
        const std::uint32_t subType = subTypeOf(&format);
        list.push_back(Value(Array{Value(size.width), Value(size.height), Value(capture::fourCharText(subType)),
                                   Value(subType)}));
    }
    if (currentWidth) *currentWidth = current.width;
    if (currentHeight) *currentHeight = current.height;
    return list;
}

// Changes the size but keeps the pixel format: with a 1280x720 NV12 stream and 640x480 asked for,
// only a 640x480 NV12 entry is accepted. When none exists, the stream is left as it is.
void QTKit3CaptureFeature::fixFormatForGraph(ObjectID device, std::int32_t width, std::int32_t height) {
    KestromLog("fixFormatForGraph");
    const StreamFormats stream = readStreamFormats(device);
    const props::FormatDescription* current = stream.current ? &*stream.current : nullptr;
    const props::VideoDimensions currentSize = dimensionsOf(current);
    // Returns before any set when the size already fits, so a running stream is not disturbed for
    // nothing.
    if (currentSize.width == width && currentSize.height == height) return;
    const std::uint32_t subType = subTypeOf(current);
    auto wanted = std::find_if(stream.formats.begin(), stream.formats.end(), [&](const props::FormatDescription& f) {
        const props::VideoDimensions size = dimensionsOf(&f);
        return size.width == width && size.height == height && subTypeOf(&f) == subType;
    });
    if (wanted == stream.formats.end()) {
        KestromLog("didn't find %dx%d format of type %.4s", width, height, capture::fourCharText(subType));
        return;
    }
    const props::FormatDescription format = *wanted;
    // The status goes to the log alone; the caller is not told whether the camera took the format.
    const std::int32_t status = qtkit3::setProperty(stream.stream, props::kPropertyFormat, &format, sizeof format);
    const Value described = describeFormat(format);
    KestromLog("resetting %d format to %@", status, described);
}

// Lists the rates of the first input stream. Unlike the width and height of
// getSupportedFormatsForGraph, *currentRate is written only after a successful, complete read;
// otherwise the caller's value stays.
Array QTKit3CaptureFeature::getSupportedFrameRatesForGraph(ObjectID device, double* currentRate) {
    KestromLog("getSupportedFrameRatesForGraph");
    const qtkit3::ObjectID stream = firstInputStream(device);
    const props::PropertyAddress rates = qtkit3::globalAddress(props::kPropertyFrameRates);
    Array list;
    for (double rate : readArray<double>(stream, rates, 0, nullptr, propertySize(stream, rates, 0, nullptr)))
        list.push_back(Value(rate));
    if (currentRate) {
        const props::PropertyAddress address = qtkit3::globalAddress(props::kPropertyFrameRate);
        double rate = 0.0;
        std::uint32_t size = sizeof rate;
        if (TundraObjectGetPropertyData(stream, &address, 0, nullptr, &size, &rate) == props::kNoError &&
            size >= sizeof rate)
            *currentRate = rate;
    }
    return list;
}
