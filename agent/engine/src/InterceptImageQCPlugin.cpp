// The image intercept patch and the exchange it fills.
#include "engine/InterceptImageQCPlugin.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "graph/PatchRegistry.h"
#include "shared/KestromLogger.h"

namespace {

constexpr char kNameKey[] = "inputImName";
constexpr char kImageKey[] = "inputImage";

}  // namespace

// ---- The exchange ----

InterceptExchange& InterceptExchange::shared() {
    // Allocated and not deleted, so no destructor runs at exit while a patch or a pass might still
    // use it.
    static InterceptExchange* exchange = new InterceptExchange;  // lives as long as the process
    return *exchange;
}

// A request is a standing flag, not a one-time order: the patch goes on storing pictures under the
// name until the flag is set to false.
void InterceptExchange::setRequested(const std::string& name, bool requested) {
    std::lock_guard lock(mMutex);
    mDoGlobalIntercept[name] = requested;
}

bool InterceptExchange::isRequested(const std::string& name) const {
    std::lock_guard lock(mMutex);
    auto it = mDoGlobalIntercept.find(name);
    // A name that was never set counts as not requested.
    return it != mDoGlobalIntercept.end() && it->second;
}

void InterceptExchange::store(const std::string& name, InterceptPicture picture) {
    std::lock_guard lock(mMutex);
    mGlobalIntercept[name] = std::move(picture);
}

InterceptPicture InterceptExchange::picture(const std::string& name) const {
    std::lock_guard lock(mMutex);
    auto it = mGlobalIntercept.find(name);
    // The caller shares ownership, so the picture survives a later remove or store under the same
    // name.
    return it == mGlobalIntercept.end() ? nullptr : it->second;
}

void InterceptExchange::remove(const std::string& name) {
    std::lock_guard lock(mMutex);
    mGlobalIntercept.erase(name);
}

// ---- Copies ----

std::optional<std::size_t> interceptByteCount(std::size_t bytesPerRow, std::size_t rows) {
    // The division tests for overflow before multiplying. With a 32-bit size_t, 65536 bytes by
    // 65536 rows fails, since 65536 is more than max / rows = 65535. Zero rows skip the division
    // and give 0.
    if (rows != 0 && bytesPerRow > std::numeric_limits<std::size_t>::max() / rows) return std::nullopt;
    return bytesPerRow * rows;
}

// Refuses a bitmap whose size, row length or buffer do not fit together, so the copying and
// swapping below stay within the bytes. The copy keeps the row length, padding included, and drops
// bytes past the last row.
std::optional<graph::Bitmap> copyInterceptBitmap(const graph::Bitmap& bitmap, InterceptMirror mirror) {
    if (bitmap.width <= 0 || bitmap.height <= 0) return std::nullopt;
    const std::optional<std::size_t> rowPixels = interceptByteCount(std::size_t(bitmap.width), 4);
    if (!rowPixels || bitmap.bytesPerRow < *rowPixels) return std::nullopt;
    const std::optional<std::size_t> size = interceptByteCount(bitmap.bytesPerRow, std::size_t(bitmap.height));
    if (!size || bitmap.bytes.size() < *size) return std::nullopt;

    graph::Bitmap copy;
    copy.width = bitmap.width;
    copy.height = bitmap.height;
    copy.bytesPerRow = bitmap.bytesPerRow;
    copy.bytes.assign(bitmap.bytes.begin(), bitmap.bytes.begin() + std::ptrdiff_t(*size));
    if (mirror == InterceptMirror::Yes) {
        const std::size_t w = std::size_t(bitmap.width);
        for (std::size_t y = 0; y < std::size_t(bitmap.height); ++y) {
            std::uint8_t* row = copy.bytes.data() + y * copy.bytesPerRow;
            // Swaps pixels from both ends towards the middle. A row of 5 swaps 0 with 4 and 1 with
            // 3 and leaves 2. Counting from w rather than from the row length keeps the padding at
            // the end.
            for (std::size_t x = 0; x < w / 2; ++x) {
                std::uint8_t pixel[4];
                std::memcpy(pixel, row + x * 4, 4);
                std::memcpy(row + x * 4, row + (w - 1 - x) * 4, 4);
                std::memcpy(row + (w - 1 - x) * 4, pixel, 4);
            }
        }
    }
    return copy;
}

// ---- The patch ----

foundation::Result<void> InterceptImageQCPlugin::registerPatchClass() {
    // Registering again is a success that changes nothing, so callers need not keep track.
    if (graph::PatchRegistry::hasClass(kClassName)) return {};
    return graph::PatchRegistry::registerClass(kClassName, [] {
        return std::make_unique<InterceptImageQCPlugin>(InterceptExchange::shared(), foundation::Clock::system());
    });
}

InterceptImageQCPlugin::InterceptImageQCPlugin(InterceptExchange& exchange, foundation::Clock& clock)
    : graph::Patch(graph::ExecutionMode::Consumer, graph::TimeMode::TimeBase), mExchange(exchange), mClock(clock) {
    graph::PortInfo name;
    name.key = kNameKey;
    name.type = graph::PortType::String;
    (void)addInputPort(std::move(name));
    graph::PortInfo image;
    image.key = kImageKey;
    image.type = graph::PortType::Image;
    (void)addInputPort(std::move(image));
}

double InterceptImageQCPlugin::seconds() const {
    return std::chrono::duration<double>(mClock.now().time_since_epoch()).count();
}

bool InterceptImageQCPlugin::startExecution(graph::ExecutionContext&) {
    // A negative time means nothing was evaluated since the start, which lets execute skip its
    // one-second wait the first time.
    _time = -1.0;
    return true;
}

bool InterceptImageQCPlugin::execute(graph::ExecutionContext&, double, const foundation::Value&) {
    const graph::Image& image = valueForInputKey(kImageKey).image();
    // Returns before the time is taken, so a frame without an image does not use up the second.
    if (image.isNull()) return true;
    const double now = seconds();
    // At most one evaluation a second; the first after the start at once.
    if (_time >= 0 && now - _time <= 1.0) return true;
    _time = now;  // also when nothing is asked for or the copy fails

    const std::string* text = valueForInputKey(kNameKey).value().getString();
    const std::string name = text ? *text : std::string();
    // Asked before readPixels, so that the pixels are not read back when nobody wants them.
    if (!mExchange.isRequested(name)) return true;
    foundation::Result<graph::Bitmap> pixels = image.readPixels();
    if (!pixels) {
        KestromErrorLog("cannot take the picture for %@: %@", name, pixels.message());
        // A failed read costs just this picture; returning true lets the graph carry on, and a
        // later evaluation tries again.
        return true;
    }
    const InterceptMirror mirror = name == kMirroredName ? InterceptMirror::Yes : InterceptMirror::No;
    std::optional<graph::Bitmap> copy = copyInterceptBitmap(*pixels, mirror);
    if (!copy) {
        KestromErrorLog("cannot copy the picture for %@ (%d x %d)", name, pixels->width, pixels->height);
        return true;
    }
    // Stored as const, so that the readers can share one bitmap without copying it.
    mExchange.store(name, std::make_shared<const graph::Bitmap>(std::move(*copy)));
    return true;
}
