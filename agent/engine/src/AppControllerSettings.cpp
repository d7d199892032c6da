// The agent controller's settings persistence: "_CurrentSettings_",
// "CompParams", the stored forms of colours and images, and the refresh of
// the picture properties from the root composition's inputs.
#include "engine/AppControllerSettings.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "engine/AppController.h"
#include "engine/AppViewIntercept.h"
#include "foundation/Format.h"
#include "foundation/Plist.h"
#include "shared/KestromLogger.h"

namespace controller {

namespace {

// Never taken from a settings dictionary: the camera and source choice and
// the render size have owners of their own.
constexpr std::array<std::string_view, 6> kNeverApplied = {"inputDevice",      "targetWidth",   "targetHeight",
                                                           "sluiceServerName", "sluiceAppName", AppViewIntercept::kPicturesWantedKey};

// "interceptPictures" is the composition's own switch for the intercepts'
// picture pass (set by the render object while it asks for pictures), not a
// setting of the picture: stored, it would keep that pass running after a
// restore until the next ask.
bool leftOutOfSettings(std::string_view key) {
    // The two key lists differ on purpose of use: this one filters what currentSettings stores,
    // neverApplied what applySettingsDict hands on. A key such as "inputDevice" can thus be stored
    // and still be passed over on restore. The prefix test is case-sensitive and takes in every
    // key that starts with "compInput".
    return key.starts_with("compInput") || key == "inputEnabled" || key == "paused" ||
           key == AppViewIntercept::kPicturesWantedKey;
}

bool neverApplied(std::string_view key) {
    for (std::string_view k : kNeverApplied)
        if (k == key) return true;
    return false;
}

// ---- Colour text ----

bool isColorSkipped(char c) {
    // strchr also finds the terminator of its own string, so without the second test a zero
    // character inside the text would count as a separator. A comma is not in the set: in
    // "R=1,G=1" the scan reads 1, stops at the comma, and leaves the other places 0.
    return std::strchr("RGBA= \t\n\r", c) != nullptr && c != '\0';
}

// One number at text[pos...] (an optional sign, digits with an optional
// fraction and exponent), read in the C locale whatever the process's is.
// None, and pos unchanged, when there is no number there.
std::optional<double> scanNumber(std::string_view text, std::size_t& pos) {
    // The work is done on a copy of the cursor, and pos is written back on success alone, which
    // keeps the promise that a failed scan leaves it unchanged.
    std::size_t at = pos;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts a leading minus but no plus. A
    // second sign, as in "--5", then fails the digit test below.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    // A digit or a point must follow: "inf", "nan" and hexadecimal are no
    // numbers of a colour text.
    if (at >= text.size() || !(std::isdigit(static_cast<unsigned char>(text[at])) || text[at] == '.')) return std::nullopt;
    double value = 0;
    const char* begin = text.data() + at;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value, std::chars_format::general);
    // A lone "." passes the test above but has no digits, and ends here.
    if (error == std::errc::invalid_argument) return std::nullopt;
    // Out of range: from_chars leaves value alone; the text still is a number.
    if (error == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
    // end points just past the number, also when it was out of range, so the next scan goes on
    // from there. In "R=0.5 G=1" with pos at 2, the scan reads 0.5 and leaves pos at 5, on the
    // space.
    pos = std::size_t(end - text.data());
    return negative ? -value : value;
}

// ---- TIFF in memory ----

struct MemoryFile {
    foundation::Data bytes;
    // May lie past the end of bytes after a seek: a read there gives 0 bytes, and a write first
    // grows bytes to reach it.
    std::size_t position = 0;
};

// Copies what is left when less than size remains: with 10 bytes, position 8 and size 4, it copies
// 2 and returns 2. The short count is how libtiff learns that the data ended.
tmsize_t memoryRead(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& file = *static_cast<MemoryFile*>(handle);
    if (size <= 0 || file.position >= file.bytes.size()) return 0;
    const std::size_t n = std::min(std::size_t(size), file.bytes.size() - file.position);
    std::memcpy(buffer, file.bytes.data() + file.position, n);
    file.position += n;
    return tmsize_t(n);
}

tmsize_t memoryWrite(thandle_t handle, void* buffer, tmsize_t size) {
    MemoryFile& file = *static_cast<MemoryFile*>(handle);
    if (size <= 0) return 0;
    const std::size_t n = std::size_t(size);
    // Guards the sum in the next line: if position + n wrapped round, the resize would be skipped
    // and the copy would land outside the buffer. Returning 0 reports a failed write to libtiff.
    if (file.position > std::numeric_limits<std::size_t>::max() - n) return 0;
    if (file.position + n > file.bytes.size()) file.bytes.resize(file.position + n);
    std::memcpy(file.bytes.data() + file.position, buffer, n);
    file.position += n;
    return size;
}

// toff_t is unsigned, so a backward seek arrives as a huge number; the cast to a signed 64-bit
// value makes it negative again. With 100 bytes, SEEK_END and an offset of -8 give position 92. A
// target before the start is refused and position stays; one past the end is accepted.
toff_t memorySeek(thandle_t handle, toff_t offset, int whence) {
    MemoryFile& file = *static_cast<MemoryFile*>(handle);
    std::int64_t base = 0;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = std::int64_t(file.position); break;
        case SEEK_END: base = std::int64_t(file.bytes.size()); break;
        default: return toff_t(-1);
    }
    const std::int64_t target = base + std::int64_t(offset);
    if (target < 0) return toff_t(-1);
    file.position = std::size_t(target);
    return toff_t(target);
}

// Nothing to release: the MemoryFile belongs to the caller, which still takes its bytes after
// TIFFClose.
int memoryClose(thandle_t) { return 0; }
toff_t memorySize(thandle_t handle) { return toff_t(static_cast<MemoryFile*>(handle)->bytes.size()); }
// Returning 0 says that the data cannot be mapped, so libtiff goes through memoryRead instead.
int memoryMap(thandle_t, void**, toff_t*) { return 0; }
void memoryUnmap(thandle_t, void*, toff_t) {}

// libtiff's complaints about one image, kept for the error it ends in.
int keepTiffMessage(TIFF*, void* user, const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string& message = *static_cast<std::string*>(user);
    // The first complaint is kept and later ones are dropped. The text is cut to the 512-byte
    // buffer, terminator included.
    if (message.empty()) message = std::string(module ? module : "tiff") + ": " + text;
    // A nonzero result marks the message as handled, which keeps libtiff from passing it on to its
    // global error handler.
    return 1;
}

struct TiffCloser {
    // unique_ptr calls this for a non-null handle only, so a failed open can be returned as an
    // empty TiffRef.
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffRef = std::unique_ptr<TIFF, TiffCloser>;

// The handle keeps the addresses of file and message and uses them until it is closed, so both
// must outlive the returned TiffRef. The callers declare them before it, and locals are destroyed
// in reverse order. An empty result means that the open failed, with the reason in message if
// libtiff gave one.
TiffRef openMemoryTiff(MemoryFile& file, const char* mode, std::string& message) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffMessage, &message);
    // Warnings (unknown tags and the like) are no failure; they stay quiet.
    TIFFOpenOptionsSetWarningHandlerExtR(options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; },
                                         nullptr);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &file, memoryRead, memoryWrite, memorySeek, memoryClose,
                                   memorySize, memoryMap, memoryUnmap, options);
    // libtiff takes over what it needs from the options while opening, so they can be freed
    // whether or not the open succeeded.
    TIFFOpenOptionsFree(options);
    return TiffRef(tiff);
}

}  // namespace

// Gives, for example, "R=1 G=0.5 B=0 A=1". %g keeps six significant digits, so 0.123456789 is
// stored as 0.123457 and a restored colour can differ slightly from the saved one. Anything but an
// array of four numbers has no text.
std::optional<std::string> colorText(const foundation::Value& color) {
    const foundation::Array* components = color.getArray();
    if (!components || components->size() != 4) return std::nullopt;
    double c[4];
    for (std::size_t i = 0; i < 4; ++i) {
        const foundation::Value& component = (*components)[i];
        if (!component.isInteger() && !component.isReal()) return std::nullopt;
        c[i] = *component.getReal();
    }
    // foundation::format prints numbers in the C locale.
    return foundation::format("R=%g G=%g B=%g A=%g", c[0], c[1], c[2], c[3]);
}

// Reads by position, not by letter: the letters are skipped like blanks, so "A=1 R=0.5" makes red
// 1 and green 0.5. It has no failure result; "0.2 0.4" gives 0.2, 0.4, 0, 0 and an empty text
// gives four zeros.
foundation::Value colorFromText(std::string_view text) {
    std::array<double, 4> c{};
    std::size_t pos = 0;
    for (double& component : c) {
        while (pos < text.size() && isColorSkipped(text[pos])) ++pos;
        const std::optional<double> number = scanNumber(text, pos);
        // A place that holds no number stops the scan: the rest stay 0.
        if (!number) break;
        component = *number;
    }
    return foundation::Value(foundation::Array{foundation::Value(c[0]), foundation::Value(c[1]),
                                               foundation::Value(c[2]), foundation::Value(c[3])});
}

// Stores 8-bit RGBA in LZW-compressed strips, top row first. bitmapFromTiff is the way back, and
// swaps red and blue again.
foundation::Result<foundation::Data> tiffData(const graph::Bitmap& bitmap) {
    if (bitmap.width <= 0 || bitmap.height <= 0)
        return foundation::Error{foundation::format("cannot store a %dx%d image", bitmap.width, bitmap.height)};
    const std::size_t width = std::size_t(bitmap.width);
    const std::size_t height = std::size_t(bitmap.height);
    // The order of the tests matters: the first keeps width * 4 from wrapping, and the second
    // makes bytesPerRow nonzero before it is divided by. The last row may lack its padding: a 2x3
    // image with 16 bytes a row needs 2 * 16 + 8 = 40 bytes, not 48.
    if (width > std::numeric_limits<std::size_t>::max() / 4 || bitmap.bytesPerRow < width * 4 ||
        height > std::numeric_limits<std::size_t>::max() / bitmap.bytesPerRow ||
        bitmap.bytes.size() < (height - 1) * bitmap.bytesPerRow + width * 4)
        return foundation::Error{foundation::format("cannot store a %dx%d image of %zu bytes, %zu a row", bitmap.width,
                                                    bitmap.height, bitmap.bytes.size(), bitmap.bytesPerRow)};
    MemoryFile file;
    std::string message;
    {
        // The inner block closes the TIFF before file.bytes is moved out below; moving earlier
        // would leave the open handle writing into an emptied buffer.
        TiffRef tiff = openMemoryTiff(file, "w", message);
        if (!tiff) return foundation::Error{"cannot make TIFF data: " + message};
        // A bitmap's colours are already multiplied by alpha, and associated alpha tells a reader
        // just that, so it does not multiply them a second time.
        const std::uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
        TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
        TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, std::uint32_t(height));
        TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 4);
        TIFFSetField(tiff.get(), TIFFTAG_EXTRASAMPLES, 1, extra);
        TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // The default strip size is worked out from the row size, so the width, the bits and the
        // samples per pixel have to be set first.
        TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.get(), 0));
        std::vector<std::uint8_t> row(width * 4);
        for (std::size_t y = 0; y < height; ++y) {
            const std::uint8_t* source = bitmap.bytes.data() + y * bitmap.bytesPerRow;
            for (std::size_t x = 0; x < width; ++x) {
                // BGRA to RGBA.
                row[x * 4 + 0] = source[x * 4 + 2];
                row[x * 4 + 1] = source[x * 4 + 1];
                row[x * 4 + 2] = source[x * 4 + 0];
                row[x * 4 + 3] = source[x * 4 + 3];
            }
            if (TIFFWriteScanline(tiff.get(), row.data(), std::uint32_t(y), 0) < 0)
                return foundation::Error{"cannot make TIFF data: " + message};
        }
        // TIFFClose returns nothing, so the pending data is flushed here, where a failure can
        // still be turned into an error.
        if (!TIFFFlush(tiff.get())) return foundation::Error{"cannot make TIFF data: " + message};
    }
    return std::move(file.bytes);
}

foundation::Result<graph::Bitmap> bitmapFromTiff(std::span<const std::uint8_t> data) {
    if (data.size() > kMaxStoredImageBytes)
        return foundation::Error{foundation::format("cannot read TIFF data: %zu bytes is over the limit of %zu",
                                                    data.size(), kMaxStoredImageBytes)};
    MemoryFile file;
    file.bytes.assign(data.begin(), data.end());
    std::string message;
    TiffRef tiff = openMemoryTiff(file, "r", message);
    if (!tiff) return foundation::Error{"cannot read TIFF data: " + message};
    // Starting from 0 sends a file that lacks a size tag into the range check below.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    // The header's size is checked before anything is allocated for it.
    if (width == 0 || height == 0 || width > kMaxStoredImageSide || height > kMaxStoredImageSide)
        return foundation::Error{foundation::format("cannot read TIFF data: a %ux%u image is out of range (at most "
                                                    "%ux%u)",
                                                    width, height, kMaxStoredImageSide, kMaxStoredImageSide)};
    std::vector<std::uint32_t> raster(std::size_t(width) * height);
    // ORIENTATION_TOPLEFT puts the top row first, as tiffData wrote it. The final 1 makes libtiff
    // stop at the first read error rather than return a partly filled raster as a success.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 1))
        return foundation::Error{"cannot read TIFF data: " + message};
    graph::Bitmap bitmap;
    bitmap.width = int(width);
    bitmap.height = int(height);
    bitmap.bytesPerRow = std::size_t(width) * 4;
    bitmap.bytes.resize(raster.size() * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) {
        // libtiff's RGBA raster holds premultiplied components, as a bitmap does.
        bitmap.bytes[i * 4 + 0] = std::uint8_t(TIFFGetB(raster[i]));
        bitmap.bytes[i * 4 + 1] = std::uint8_t(TIFFGetG(raster[i]));
        bitmap.bytes[i * 4 + 2] = std::uint8_t(TIFFGetR(raster[i]));
        bitmap.bytes[i * 4 + 3] = std::uint8_t(TIFFGetA(raster[i]));
    }
    return bitmap;
}

// An image becomes TIFF data, a colour input's array becomes text, and other values are stored as
// they are. None means that the value cannot be stored, and currentSettings then leaves out that
// one key rather than give up the whole save.
std::optional<foundation::Value> storedForm(const graph::PortValue& value, std::optional<graph::PortType> type) {
    if (value.isImage()) {
        foundation::Result<graph::Bitmap> pixels = value.image().readPixels();
        if (!pixels) return std::nullopt;
        foundation::Result<foundation::Data> tiff = tiffData(*pixels);
        if (!tiff) return std::nullopt;
        return foundation::Value(std::move(tiff).value());
    }
    if (type == graph::PortType::Color) {
        std::optional<std::string> text = colorText(value.value());
        if (!text) return std::nullopt;
        return foundation::Value(std::move(*text));
    }
    return value.value();
}

// ---- The controller ----

SettingsController::SettingsController(Context context) : mContext(std::move(context)) {
    // These three are used without a check. The other members of the context may be empty, and
    // each use tests for that.
    assert(mContext.defaults && mContext.mainLoop && mContext.bundle);
}

// Asked anew for each operation, since the renderer can be absent or replaced; callers must handle
// null.
Renderer* SettingsController::renderer() const { return mContext.renderer ? mContext.renderer() : nullptr; }

// Without a renderer the result is an empty dictionary, not a null value.
foundation::Value SettingsController::currentSettings() {
    foundation::Dictionary settings;
    Renderer* r = renderer();
    if (!r) return foundation::Value(std::move(settings));
    for (const std::string& key : r->inputKeys()) {
        if (leftOutOfSettings(key)) continue;
        const graph::PortValue value = r->inputPortValue(key);
        if (value.isNull()) continue;
        std::optional<foundation::Value> stored = storedForm(value, r->inputType(key));
        if (!stored) {
            KestromLog("leaving %@ out of the settings: its value has no stored form", key);
            continue;
        }
        // One value that no property list can hold (a null inside, text that
        // is no UTF-8) would make the defaults refuse the whole dictionary.
        foundation::Result<foundation::Data> encoded = foundation::plist::encode(*stored, foundation::plist::Format::Binary);
        // The encoding is just a trial: its bytes are dropped and the value itself goes into the
        // dictionary.
        if (!encoded) {
            KestromLog("leaving %@ out of the settings: %@", key, encoded.message());
            continue;
        }
        settings.emplace(key, std::move(*stored));
    }
    return foundation::Value(std::move(settings));
}

// Walks the renderer's inputs, not the dictionary: a stored key that the renderer does not have is
// ignored, and an input with no stored value keeps its current one. The refresh at the end runs
// even if nothing could be applied. May be called off the main loop.
void SettingsController::applySettingsDict(const foundation::Value& settings) {
    KestromLog("applying: %@", settings);
    Renderer* r = renderer();
    const foundation::Dictionary* stored = settings.getDictionary();
    if (r && stored) {
        for (const std::string& key : r->inputKeys()) {
            if (neverApplied(key)) continue;
            const auto found = stored->find(key);
            if (found == stored->end()) continue;
            foundation::Value value = found->second;
            // Undoes colorText. A colour stored as an array is no string and passes through
            // unchanged.
            if (r->inputType(key) == graph::PortType::Color && value.isString())
                value = colorFromText(*value.getString());
            if (key == "compositionIdentifier" && value.isString()) {
                std::optional<std::string> path = resolveCompositionID(*value.getString());
                if (!path) {
                    KestromLog("not applying the composition %@: a relative identifier names a file in the "
                               "Compositions folder",
                               value);
                    continue;
                }
                value = foundation::Value(std::move(*path));
            }
            KestromLog("setting: %@ => %@", key, value);
            r->setInputValue(key, value);
        }
    }
    // The refresh must run on the main loop. From elsewhere the call waits for it, so on return
    // the properties match the inputs just set.
    if (mContext.mainLoop->isCurrent()) {
        updateUIFromCompInputs();
        return;
    }
    // The posted call may run after this object is gone, so it tests the token before it touches
    // this.
    std::weak_ptr<int> alive = mAlive;
    mContext.mainLoop->postAndWait([this, alive] {
        if (alive.lock()) updateUIFromCompInputs();
    });
}

void SettingsController::saveSettings(const std::string& defaultsKey) {
    mContext.defaults->setObject(defaultsKey, currentSettings());
    // Written after the current event, which may change more defaults.
    foundation::UserDefaults* defaults = mContext.defaults;
    std::weak_ptr<int> alive = mAlive;
    // Captures the defaults and the key rather than this; the token keeps the pointer from being
    // used once the controller, and perhaps the defaults' owner, is gone.
    mContext.mainLoop->post([alive, defaults, defaultsKey] {
        if (!alive.lock()) return;
        if (!defaults->synchronize())
            KestromErrorLog("cannot write the settings (%@) to the defaults file %@: they stay pending for the next write",
                            defaultsKey, defaults->filePath());
    });
    // On the main loop this runs before the posted write, so the settings and the composition's
    // parameters reach the file together.
    saveCompParams();
}

void SettingsController::saveCurrentSettings() { saveSettings(kCurrentSettingsKey); }

void SettingsController::restoreSettings(const std::string& defaultsKey) {
    KestromLog("restoreSettings");
    std::optional<foundation::Dictionary> settings = mContext.defaults->dictionaryForKey(defaultsKey);
    // With nothing stored under the key, the properties are still refreshed, from the values the
    // composition has now.
    if (!settings) {
        updateUIFromCompInputs();
        return;
    }
    applySettingsDict(foundation::Value(std::move(*settings)));
}

void SettingsController::saveThePrefs() { saveCurrentSettings(); }

void SettingsController::refreshFromPrefs() {
    if (!mContext.defaults->synchronize())
        KestromErrorLog("cannot read the defaults file %@ again: restoring the settings as last read",
                        mContext.defaults->filePath());
    restoreSettings(kCurrentSettingsKey);
}

// Empty and absolute identifiers come back unchanged. "Blur.qtz" becomes a path in the
// Compositions folder, while "a/b.qtz" and any relative name containing ".." give none.
std::optional<std::string> SettingsController::resolveCompositionID(const std::string& identifier) const {
    if (identifier.empty() || identifier.front() == '/') return identifier;
    // A relative identifier is a file name: it must stay inside the folder.
    if (identifier.find('/') != std::string::npos || identifier.find("..") != std::string::npos) return std::nullopt;
    const std::string folder = mContext.bundle->pathForResource("Compositions", "")
                                   .value_or(mContext.bundle->resourcePath() + "/Compositions");
    return folder + "/" + identifier;
}

void SettingsController::applyCompParams(const foundation::Value& params, const std::string& compositionID) {
    const std::optional<std::string> path = resolveCompositionID(compositionID);
    if (!path) {
        KestromLog("not storing the parameters of %@: a relative identifier names a file in the Compositions folder",
                   compositionID);
        return;
    }
    if (params.isNull()) return;
    // The parameters of all compositions share one dictionary, so it is read, changed in one entry
    // and stored whole. The resolved path is the key, which lets a relative name and its full path
    // meet in the same entry. The file itself is written by a later synchronize.
    foundation::Dictionary all = mContext.defaults->dictionaryForKey(kCompParamsKey).value_or(foundation::Dictionary{});
    all[*path] = params;
    mContext.defaults->setObject(kCompParamsKey, foundation::Value(std::move(all)));
}

ParametersPanel* SettingsController::parametersPanel() const {
    return mContext.parametersPanel ? mContext.parametersPanel() : nullptr;
}

foundation::Value SettingsController::currentCompParams() const {
    ParametersPanel* panel = parametersPanel();
    return panel ? panel->parameters(true) : foundation::Value(foundation::Dictionary{});
}

void SettingsController::saveCompParams() {
    ParametersPanel* panel = parametersPanel();
    if (!panel) return;
    const std::string& path = panel->compositionID();
    // The slash in the suffix makes it match a whole file name in whatever folder: "/x/My Share
    // Media.qtz" is still saved.
    if (path.empty() || path.ends_with("/Share Media.qtz")) return;
    // A null dictionary (nothing applied or changed yet) writes nothing.
    applyCompParams(currentCompParams(), path);
}

void SettingsController::setCompInput(const std::string& key, const foundation::Value& value) {
    // With no renderer the value is dropped, not kept for a later one.
    if (Renderer* r = renderer()) r->setInputValue(key, value);
}

void SettingsController::setProperty(const foundation::Value& value, const char* name) {
    // A refresh, not a user change: the preset's modified mark stays.
    if (PictureProperties* properties = mContext.properties ? mContext.properties() : nullptr) {
        properties->refreshValueForKey(value, name);
    }
}

// Carries values one way, from the composition's inputs to the properties and the hardware rows. A
// null input leaves its property as it was.
void SettingsController::updateUIFromCompInputs() {
    assert(mContext.mainLoop->isCurrent());
    Renderer* r = renderer();
    if (!r) return;
    // Narrows to float and widens again, so 0.1 becomes about 0.1000000015: the properties get
    // float precision whatever the input held.
    auto asFloat = [](const foundation::Value& v) { return foundation::Value(double(float(v.toReal()))); };

    // The software adjustments.
    static constexpr std::pair<const char*, const char*> kAdjustments[] = {
        {"wblevel", "softwareWhiteBalance"}, {"exposure", "exposure"}, {"Saturation", "saturation"},
        {"Contrast", "contrast"},            {"gamma", "gamma"},       {"sharplevel", "sharpness"},
        {"tintlevel", "tint"}};
    for (const auto& [input, property] : kAdjustments) {
        const foundation::Value value = r->inputValue(input);
        if (!value.isNull()) setProperty(asFloat(value), property);
    }

    // The camera's hardware values, and their rows with the lock each
    // row's switch shows (the brightness row's is the exposure lock).
    struct Hardware {
        const char* input;
        const char* property;
        const char* lock;
    };
    static constexpr Hardware kHardware[] = {{"inputFocus", "focus", "inputFocusLock"},
                                             {"inputBrightness", "brightness", "inputExposureLock"},
                                             {"inputWhiteBalance", "whiteBalance", "inputWhiteBalanceLock"}};
    for (const Hardware& h : kHardware) {
        const foundation::Value value = r->inputValue(h.input);
        if (!value.isNull()) setProperty(asFloat(value), h.property);
        // The row is told even when the value is null, with 0 in its place, so that its lock still
        // shows.
        if (mContext.hardwareRows) {
            const foundation::Value lock = r->inputValue(h.lock);
            // The lock may be a boolean or a number. A nonzero number counts as locked; a value
            // that gives no number counts as unlocked.
            const bool locked = lock.isBool() ? lock.getBool().value_or(false) : lock.getReal().value_or(0) != 0;
            mContext.hardwareRows(h.input, float(value.getReal().value_or(0)), locked);
        }
    }

    if (const foundation::Value flip = r->inputValue("flip_horizontal"); !flip.isNull())
        setProperty(foundation::Value(flip.toBool()), "mirrorButtonState");

    // The geometry: the inverse of what pan, tilt and zoom write.
    const foundation::Value scaleValue = r->inputValue("Scale");
    const foundation::Value xValue = r->inputValue("X_Position");
    const foundation::Value yValue = r->inputValue("Y_Position");
    // All three are needed, since pan and tilt are divided by the scale; with one missing, none of
    // the three properties changes.
    if (!scaleValue.isNull() && !xValue.isNull() && !yValue.isNull()) {
        const double s = scaleValue.toReal();
        const double x = xValue.toReal();
        const double y = yValue.toReal();
        const Size size = mContext.rendererSize ? mContext.rendererSize() : Size{640, 480};
        const double ratio = size.height / size.width;
        // Solves x = (0.5 - pan) * s, y = (0.5 - tilt) * ratio * s and s = 2 / zoom. With s = 1, x
        // = 0.25, y = 0.1875 and a ratio of 0.75, pan is 0.25, tilt is 0.5 - 0.25 = 0.25 and zoom
        // is 2. Whoever changes the writing side must change these lines with it.
        const double pan = 0.5 - x / s;
        const double tilt = 0.5 - y / (ratio * s);
        const double zoom = 2 / s;
        // A scale of 0 (or one that is no number) has no inverse: the
        // properties keep their values rather than become infinite.
        if (!std::isfinite(s) || s == 0 || !std::isfinite(pan) || !std::isfinite(tilt) || !std::isfinite(zoom)) {
            KestromLog("keeping pan, tilt and zoom: no inverse of Scale %@ at X %@, Y %@ for %@", scaleValue, xValue,
                       yValue, sizeText(size));
        } else {
            setProperty(foundation::Value(double(float(pan))), "pan");
            setProperty(foundation::Value(double(float(tilt))), "tilt");
            setProperty(foundation::Value(double(float(zoom))), "zoom");
        }
    }

    if (const foundation::Value rotation = r->inputValue("Rotation"); !rotation.isNull())
        setProperty(foundation::Value(std::int64_t(std::int32_t(rotation.toInteger()))), "rotation");

    if (const foundation::Value composition = r->inputValue("compositionIdentifier");
        composition.isString() && mContext.effectPicker)
        mContext.effectPicker->selectCompositionWithID(*composition.getString());
}

}  // namespace controller

// ---- Made by the agent controller ----

std::unique_ptr<controller::SettingsPersistence> AppController::makeSettings() {
    controller::SettingsController::Context c;
    // These point at members of this AppController, so the settings object must not outlive it.
    c.defaults = &mDefaults;
    c.mainLoop = &mMainLoop;
    c.bundle = &mBundle;
    // Loaded at each call, so a renderer chosen later is found without making the settings anew.
    c.renderer = [this] { return mChoiceRenderer.load(); };
    c.properties = [this] { return &pictureProperties(); };  // the adjustments are made after this link
    c.effectPicker = mEffectPicker.get();     // likewise
    // rendererSize() takes mAspectLock, so a refresh that meets a change of aspect on another
    // thread waits for it and then reads the finished size.
    c.rendererSize = [this] { return rendererSize(); };
    c.parametersPanel = [this] { return parametersPanel(); };
    // The picture controls are made after this link.
    c.hardwareRows = [this](const std::string& valueKey, float value, bool locked) {
        // A refresh that comes before the controls exist skips its rows.
        if (mPictureControls) mPictureControls->setValsFor(valueKey, value, locked);
    };
    return std::make_unique<controller::SettingsController>(std::move(c));
}
