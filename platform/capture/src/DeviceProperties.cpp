// The compiled-in device-property backend: a process-wide table of the
// cameras' device-layer objects (camera, input stream, focus and exposure
// controls) and their properties, answered from each camera's
// BackendCamera.
//
// Sizes: a scalar property is delivered whole or not at all (less room than
// the value: kBadPropertySizeError, nothing written). A list property
// delivers as many whole elements as the room holds, from the first, and
// reports their bytes as used; room for none delivers none, without error.
// A failed get reports 0 bytes used. Sets take exactly the value's size.
//
// Locks: the table has one mutex, held only to look objects up and to make
// ids; the camera is called with it released, through a shared_ptr taken
// under it, so a call racing an unregister finishes on a camera that is
// still alive (and answers kBadObjectError for whatever it would have made).
#include "capture/DeviceProperties.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/NoDestructor.h"

namespace capture::properties {
namespace {

enum class ObjectKind { Camera, Stream, FocusControl, ExposureControl };

struct Target {
    ObjectKind kind = ObjectKind::Camera;
    ObjectID camera = kObjectUnknown;
    std::shared_ptr<BackendCamera> backend;
};

// Every object of every registered camera. Ids count up from 1 and are never
// handed out twice; once they run out, nothing more is registered.
class ObjectTable {
public:
    ObjectID addCamera(std::shared_ptr<BackendCamera> camera) {
        std::lock_guard lock(mMutex);
        ObjectID id = nextIDLocked();
        if (id == kObjectUnknown) return id;
        mCameras.emplace(id, CameraEntry{std::move(camera), {}});
        mObjects.emplace(id, ObjectEntry{ObjectKind::Camera, id});
        return id;
    }

    void removeCamera(ObjectID id) {
        std::shared_ptr<BackendCamera> last;  // let go of outside the lock
        std::lock_guard lock(mMutex);
        auto camera = mCameras.find(id);
        if (camera == mCameras.end()) return;
        for (const auto& [kind, child] : camera->second.children) mObjects.erase(child);
        mObjects.erase(id);
        last = std::move(camera->second.camera);
        mCameras.erase(camera);
    }

    std::optional<Target> find(ObjectID id) {
        std::lock_guard lock(mMutex);
        auto object = mObjects.find(id);
        if (object == mObjects.end()) return std::nullopt;
        return Target{object->second.kind, object->second.camera, mCameras.at(object->second.camera).camera};
    }

    // The camera's object of that kind, made on the first call; 0 once the
    // camera is no longer registered (or ids ran out).
    ObjectID child(ObjectID camera, ObjectKind kind) {
        std::lock_guard lock(mMutex);
        auto entry = mCameras.find(camera);
        if (entry == mCameras.end()) return kObjectUnknown;
        auto& children = entry->second.children;
        auto known = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == kind; });
        if (known != children.end()) return known->second;
        ObjectID id = nextIDLocked();
        if (id == kObjectUnknown) return id;
        children.emplace_back(kind, id);
        mObjects.emplace(id, ObjectEntry{kind, camera});
        return id;
    }

private:
    struct CameraEntry {
        std::shared_ptr<BackendCamera> camera;
        std::vector<std::pair<ObjectKind, ObjectID>> children;
    };
    struct ObjectEntry {
        ObjectKind kind;
        ObjectID camera;  // a camera's own id for the camera
    };

    ObjectID nextIDLocked() {
        if (mLastID == std::numeric_limits<ObjectID>::max()) return kObjectUnknown;
        return ++mLastID;
    }

    std::mutex mMutex;
    ObjectID mLastID = kObjectUnknown;                     // guarded by mMutex
    std::unordered_map<ObjectID, CameraEntry> mCameras;    // guarded by mMutex
    std::unordered_map<ObjectID, ObjectEntry> mObjects;    // guarded by mMutex; cameras and children
};

ObjectTable& table() {
    static foundation::NoDestructor<ObjectTable> objects;
    return objects.get();
}

enum class Property {
    Transport,
    Streams,
    OwnedObjects,
    Formats,
    Format,
    FrameRates,
    FrameRate,
    AutoManual,
    NativeValue,
    AbsoluteValue,
    Tune,
};

std::uint32_t elementSize(Property property) {
    switch (property) {
        case Property::Formats:
        case Property::Format:
            return sizeof(FormatDescription);
        case Property::FrameRates:
        case Property::FrameRate:
            return sizeof(double);
        case Property::NativeValue:
        case Property::AbsoluteValue:
            return sizeof(float);
        default:
            return sizeof(std::uint32_t);
    }
}

bool isList(Property property) {
    return property == Property::Streams || property == Property::OwnedObjects || property == Property::Formats ||
           property == Property::FrameRates;
}

// The V4L2 controls behind one feature-control object.
struct FeatureControls {
    std::optional<V4l2Control> value;      // 'fcnv', 'fcav'
    std::optional<V4l2Control> automatic;  // 'fcam'
    std::optional<V4l2Control> tune;       // 'fctn'
    bool exists() const { return value || automatic; }
};

std::optional<V4l2Control> findControl(const std::vector<V4l2Control>& controls, std::uint32_t id) {
    auto found = std::find_if(controls.begin(), controls.end(), [&](const V4l2Control& c) { return c.id == id; });
    if (found == controls.end()) return std::nullopt;
    return *found;
}

FeatureControls featureControls(ObjectKind kind, const std::vector<V4l2Control>& controls) {
    FeatureControls feature;
    if (kind == ObjectKind::FocusControl) {
        feature.value = findControl(controls, V4L2_CID_FOCUS_ABSOLUTE);
        feature.automatic = findControl(controls, V4L2_CID_FOCUS_AUTO);
        feature.tune = findControl(controls, V4L2_CID_AUTO_FOCUS_START);
    } else if (kind == ObjectKind::ExposureControl) {
        feature.value = findControl(controls, V4L2_CID_EXPOSURE_ABSOLUTE);
        if (!feature.value) feature.value = findControl(controls, V4L2_CID_EXPOSURE);
        feature.automatic = findControl(controls, V4L2_CID_EXPOSURE_AUTO);
    }
    return feature;
}

// An object's property, found: what it is and, on a feature control, the
// V4L2 control that holds it.
struct Resolved {
    Target target;
    Property property = Property::Transport;
    std::optional<V4l2Control> control;
};

bool addressScopeIs(const PropertyAddress& address, std::uint32_t scope) {
    return address.scope == scope && (address.element == kElementWildcard || address.element == 0);
}

std::optional<Property> cameraProperty(const PropertyAddress& address) {
    if (address.selector == kPropertyStreams) {
        // The stream list answers for input streams, and globally for all
        // of them: a camera has its input stream only.
        if (addressScopeIs(address, kScopeInput) || addressScopeIs(address, kScopeGlobal)) return Property::Streams;
        return std::nullopt;
    }
    if (!addressScopeIs(address, kScopeGlobal)) return std::nullopt;
    if (address.selector == kPropertyTransport) return Property::Transport;
    if (address.selector == kPropertyOwnedObjects) return Property::OwnedObjects;
    return std::nullopt;
}

std::optional<Property> streamProperty(const PropertyAddress& address) {
    if (!addressScopeIs(address, kScopeGlobal)) return std::nullopt;
    switch (address.selector) {
        case kPropertyFormats: return Property::Formats;
        case kPropertyFormat: return Property::Format;
        case kPropertyFrameRates: return Property::FrameRates;
        case kPropertyFrameRate: return Property::FrameRate;
        default: return std::nullopt;
    }
}

// Finds the object and its property: kNoError, kBadObjectError,
// kUnknownPropertyError, or kDeviceError when the camera could not say which
// controls it has.
std::int32_t resolve(ObjectID object, const PropertyAddress* address, Resolved& resolved) {
    auto target = table().find(object);
    if (!target) return kBadObjectError;
    if (!address) return kUnknownPropertyError;
    resolved.target = std::move(*target);

    std::optional<Property> property;
    switch (resolved.target.kind) {
        case ObjectKind::Camera: property = cameraProperty(*address); break;
        case ObjectKind::Stream: property = streamProperty(*address); break;
        case ObjectKind::FocusControl:
        case ObjectKind::ExposureControl: {
            if (!addressScopeIs(*address, kScopeGlobal)) return kUnknownPropertyError;
            const std::uint32_t selector = address->selector;
            if (selector != kPropertyAutoManual && selector != kPropertyNativeValue &&
                selector != kPropertyAbsoluteValue && selector != kPropertyTune)
                return kUnknownPropertyError;
            auto controls = resolved.target.backend->controls();
            if (!controls) return kDeviceError;
            FeatureControls feature = featureControls(resolved.target.kind, *controls);
            if (selector == kPropertyAutoManual) {
                property = Property::AutoManual;
                resolved.control = feature.automatic;
            } else if (selector == kPropertyTune) {
                property = Property::Tune;
                resolved.control = feature.tune;
            } else {
                property = selector == kPropertyNativeValue ? Property::NativeValue : Property::AbsoluteValue;
                resolved.control = feature.value;
            }
            if (!resolved.control) return kUnknownPropertyError;
            break;
        }
    }
    if (!property) return kUnknownPropertyError;
    resolved.property = *property;
    return kNoError;
}

bool isSettable(const Resolved& resolved) {
    switch (resolved.property) {
        case Property::Format:
            return true;
        case Property::AutoManual:
        case Property::NativeValue:
        case Property::Tune:
            return !(resolved.control->flags & V4L2_CTRL_FLAG_READ_ONLY);
        default:
            return false;
    }
}

template <class T>
void append(std::vector<std::uint8_t>& bytes, const T& value) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

FormatDescription describe(const CameraFormat& format) {
    return FormatDescription{mediaSubTypeForPixelFormat(format.pixelFormat), static_cast<std::int32_t>(format.width),
                             static_cast<std::int32_t>(format.height)};
}

bool menuOffers(const V4l2Control& control, std::int32_t value) {
    if (control.menu.empty()) return value >= control.minimum && value <= control.maximum;
    return std::any_of(control.menu.begin(), control.menu.end(),
                       [&](const V4l2MenuItem& item) { return item.index == static_cast<std::uint32_t>(value); });
}

// 'ownd': the camera's objects of the class named by the qualifier.
std::int32_t ownedObjects(const Target& target, std::uint32_t classCode, std::vector<std::uint8_t>& bytes) {
    ObjectKind kind;
    if (classCode == kClassFocus) {
        kind = ObjectKind::FocusControl;
    } else if (classCode == kClassExposure) {
        kind = ObjectKind::ExposureControl;
    } else {
        return kNoError;
    }
    auto controls = target.backend->controls();
    if (!controls) return kDeviceError;
    if (!featureControls(kind, *controls).exists()) return kNoError;
    ObjectID id = table().child(target.camera, kind);
    if (id == kObjectUnknown) return kBadObjectError;
    append(bytes, id);
    return kNoError;
}

// The whole value of a resolved property, as bytes.
std::int32_t readValue(const Resolved& resolved, std::uint32_t qualifierSize, const void* qualifier,
                       std::vector<std::uint8_t>& bytes) {
    BackendCamera& camera = *resolved.target.backend;
    switch (resolved.property) {
        case Property::Transport:
            append(bytes, camera.description().transport);
            return kNoError;
        case Property::Streams: {
            ObjectID id = table().child(resolved.target.camera, ObjectKind::Stream);
            if (id == kObjectUnknown) return kBadObjectError;
            append(bytes, id);
            return kNoError;
        }
        case Property::OwnedObjects: {
            if (qualifierSize < sizeof(std::uint32_t) || !qualifier) return kBadPropertySizeError;
            std::uint32_t classCode = 0;
            std::memcpy(&classCode, qualifier, sizeof classCode);
            return ownedObjects(resolved.target, classCode, bytes);
        }
        case Property::Formats: {
            auto formats = camera.formats();
            if (!formats) return kDeviceError;
            for (const CameraFormat& format : *formats) append(bytes, describe(format));
            return kNoError;
        }
        case Property::Format: {
            auto current = camera.currentFormat();
            if (!current) return kDeviceError;
            append(bytes, describe(*current));
            return kNoError;
        }
        case Property::FrameRates: {
            // The rates the format enumeration offers at the current format,
            // the one list of what the camera can do.
            auto current = camera.currentFormat();
            if (!current) return kDeviceError;
            auto formats = camera.formats();
            if (!formats) return kDeviceError;
            auto listed = std::find_if(formats->begin(), formats->end(),
                                       [&](const CameraFormat& f) { return f.sameFormat(*current); });
            const std::vector<double>& rates = listed != formats->end() ? listed->frameRates : current->frameRates;
            for (double rate : rates) append(bytes, rate);
            return kNoError;
        }
        case Property::FrameRate: {
            auto rate = camera.currentFrameRate();
            if (!rate) return kDeviceError;
            append(bytes, *rate);
            return kNoError;
        }
        case Property::AutoManual: {
            auto value = camera.controlValue(resolved.control->id);
            if (!value) return kDeviceError;
            const bool automatic = resolved.control->id == V4L2_CID_EXPOSURE_AUTO ? *value != V4L2_EXPOSURE_MANUAL
                                                                                  : *value != 0;
            append(bytes, std::uint32_t(automatic ? 1 : 0));
            return kNoError;
        }
        case Property::NativeValue:
        case Property::AbsoluteValue: {
            // A V4L2 control has one scale: native and absolute agree.
            auto value = camera.controlValue(resolved.control->id);
            if (!value) return kDeviceError;
            append(bytes, static_cast<float>(*value));
            return kNoError;
        }
        case Property::Tune:
            // A button holds no value.
            append(bytes, std::uint32_t(0));
            return kNoError;
    }
    return kUnknownPropertyError;
}

// The control value nearest to value that the control takes: within its
// range and on its steps from the minimum.
std::int32_t nearestControlValue(const V4l2Control& control, float value) {
    const double low = control.minimum;
    const double high = std::max(control.minimum, control.maximum);
    const double step = std::max(control.step, 1);
    double steps = std::round((std::clamp(static_cast<double>(value), low, high) - low) / step);
    double snapped = low + steps * step;
    if (snapped > high) snapped -= step;
    return static_cast<std::int32_t>(snapped);
}

std::int32_t writeValue(const Resolved& resolved, const void* data) {
    BackendCamera& camera = *resolved.target.backend;
    switch (resolved.property) {
        case Property::Format: {
            FormatDescription wanted;
            std::memcpy(&wanted, data, sizeof wanted);
            auto formats = camera.formats();
            if (!formats) return kDeviceError;
            auto match = std::find_if(formats->begin(), formats->end(), [&](const CameraFormat& f) {
                return f.pixelFormat == pixelFormatForMediaSubType(wanted.mediaSubType) &&
                       static_cast<std::int32_t>(f.width) == wanted.width &&
                       static_cast<std::int32_t>(f.height) == wanted.height;
            });
            if (match == formats->end()) return kUnsupportedError;
            return camera.setCurrentFormat(*match) ? kNoError : kDeviceError;
        }
        case Property::AutoManual: {
            std::uint32_t automatic = 0;
            std::memcpy(&automatic, data, sizeof automatic);
            const V4l2Control& control = *resolved.control;
            std::int32_t value = automatic ? 1 : 0;
            if (control.id == V4L2_CID_EXPOSURE_AUTO) {
                // Automatic is aperture priority where the camera offers it
                // (the exposure time is chosen, the iris left alone), else
                // fully automatic.
                if (!automatic) {
                    value = V4L2_EXPOSURE_MANUAL;
                } else if (menuOffers(control, V4L2_EXPOSURE_APERTURE_PRIORITY)) {
                    value = V4L2_EXPOSURE_APERTURE_PRIORITY;
                } else {
                    value = V4L2_EXPOSURE_AUTO;
                }
                if (!menuOffers(control, value)) return kUnsupportedError;
            }
            return camera.setControlValue(control.id, value) ? kNoError : kDeviceError;
        }
        case Property::NativeValue: {
            float value = 0;
            std::memcpy(&value, data, sizeof value);
            if (!std::isfinite(value)) return kUnsupportedError;
            const V4l2Control& control = *resolved.control;
            return camera.setControlValue(control.id, nearestControlValue(control, value)) ? kNoError : kDeviceError;
        }
        case Property::Tune: {
            std::uint32_t start = 0;
            std::memcpy(&start, data, sizeof start);
            if (!start) return kNoError;
            return camera.setControlValue(resolved.control->id, 1) ? kNoError : kDeviceError;
        }
        default:
            return kUnsupportedError;
    }
}

}  // namespace

ObjectID registerCamera(std::shared_ptr<BackendCamera> camera) {
    if (!camera) return kObjectUnknown;
    return table().addCamera(std::move(camera));
}

void unregisterCamera(ObjectID camera) { table().removeCamera(camera); }

std::int32_t objectGetPropertyData(ObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                                   const void* qualifier, std::uint32_t dataSize, std::uint32_t* dataUsed,
                                   void* data) {
    if (dataUsed) *dataUsed = 0;
    if (!data) dataSize = 0;
    Resolved resolved;
    if (std::int32_t status = resolve(object, address, resolved); status != kNoError) return status;
    const std::uint32_t element = elementSize(resolved.property);
    const bool list = isList(resolved.property);
    if (!list && dataSize < element) return kBadPropertySizeError;

    std::vector<std::uint8_t> bytes;
    if (std::int32_t status = readValue(resolved, qualifierSize, qualifier, bytes); status != kNoError)
        return status;
    const auto delivered = static_cast<std::uint32_t>(
        std::min<std::size_t>(bytes.size(), list ? dataSize / element * element : element));
    if (delivered > 0) std::memcpy(data, bytes.data(), delivered);
    if (dataUsed) *dataUsed = delivered;
    return kNoError;
}

std::int32_t objectGetPropertyDataInOut(ObjectID object, const PropertyAddress* address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t* ioDataSize, void* data) {
    if (!ioDataSize) return kBadPropertySizeError;
    std::uint32_t used = 0;
    std::int32_t status = objectGetPropertyData(object, address, qualifierSize, qualifier, *ioDataSize, &used, data);
    *ioDataSize = used;
    return status;
}

std::int32_t objectGetPropertyDataSize(ObjectID object, const PropertyAddress* address,
                                       std::uint32_t qualifierSize, const void* qualifier,
                                       std::uint32_t* dataSize) {
    if (dataSize) *dataSize = 0;
    Resolved resolved;
    if (std::int32_t status = resolve(object, address, resolved); status != kNoError) return status;
    if (!dataSize) return kBadPropertySizeError;
    if (!isList(resolved.property)) {
        *dataSize = elementSize(resolved.property);
        return kNoError;
    }
    std::vector<std::uint8_t> bytes;
    if (std::int32_t status = readValue(resolved, qualifierSize, qualifier, bytes); status != kNoError)
        return status;
    *dataSize = static_cast<std::uint32_t>(bytes.size());
    return kNoError;
}

// No property set here takes a qualifier.
std::int32_t objectSetPropertyData(ObjectID object, const PropertyAddress* address, std::uint32_t /*qualifierSize*/,
                                   const void* /*qualifier*/, std::uint32_t dataSize, const void* data) {
    Resolved resolved;
    if (std::int32_t status = resolve(object, address, resolved); status != kNoError) return status;
    if (!isSettable(resolved)) return kUnsupportedError;
    if (!data || dataSize != elementSize(resolved.property)) return kBadPropertySizeError;
    return writeValue(resolved, data);
}

bool objectHasProperty(ObjectID object, const PropertyAddress* address) {
    Resolved resolved;
    return resolve(object, address, resolved) == kNoError;
}

std::int32_t objectIsPropertySettable(ObjectID object, const PropertyAddress* address, bool* settable) {
    if (settable) *settable = false;
    Resolved resolved;
    if (std::int32_t status = resolve(object, address, resolved); status != kNoError) return status;
    if (!settable) return kBadPropertySizeError;
    *settable = isSettable(resolved);
    return kNoError;
}

VideoDimensions videoFormatDescriptionGetDimensions(const FormatDescription* format) {
    if (!format) return {};
    return VideoDimensions{format->width, format->height};
}

std::uint32_t formatDescriptionGetMediaSubType(const FormatDescription* format) {
    return format ? format->mediaSubType : 0;
}

}  // namespace capture::properties
