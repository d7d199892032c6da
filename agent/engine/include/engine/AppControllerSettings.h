// The agent controller's settings persistence: the picture's current input
// values kept in the agent's defaults under "_CurrentSettings_" (saved when
// video stops and on "LumivoSaveThePrefs", restored when clients arrive and
// on "LumivoRefreshFromPrefs"), the effect parameters of each composition in
// "CompParams", the stored forms of colours (text) and images (TIFF data)
// that every settings dictionary uses, and the refresh of the picture
// properties from the root composition's inputs.
//
// A settings dictionary maps input keys of the root composition to stored
// forms of their values. Every input goes in except "compInput..." (the
// effect's position restarts centred), "inputEnabled" and "paused"; the camera
// and source choice and the render size ("inputDevice", "targetWidth",
// "targetHeight", "sluiceServerName", "sluiceAppName") are never taken back
// from one.
//
// Owner: the agent controller, through its settings-persistence link, for the
// life of the process.
//
// Threads. Saving, restoring, the notice handlers and updateUIFromCompInputs:
// the main thread. applySettingsDict and currentSettings: any thread; the
// refresh of the properties that applying ends with runs on the main thread
// and is waited for. Inputs are only ever set through the renderer link's
// input table (applied at the next frame), never written into the running
// composition. No lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/AppControllerLinks.h"
#include "foundation/Bundle.h"
#include "foundation/Result.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/Value.h"
#include "graph/Image.h"
#include "graph/Port.h"

namespace controller {

inline constexpr char kCurrentSettingsKey[] = "_CurrentSettings_";
inline constexpr char kCompParamsKey[] = "CompParams";

// ---- Stored forms (any thread) ----

// "R=%g G=%g B=%g A=%g" of a colour (an array of four numbers: red, green,
// blue, alpha), numbers as the C locale prints them whatever the process's
// locale. None for anything that is no colour.
std::optional<std::string> colorText(const foundation::Value& color);
// Reads a colour text leniently: four numbers in the order red, green, blue,
// alpha, with any of "RGBA=", blanks and line ends skipped before each; at
// the first place that holds no number the rest read as 0. Numbers are read
// in the C locale.
foundation::Value colorFromText(std::string_view text);

// TIFF data with LZW compression of a bitmap (8-bit BGRA, premultiplied, top
// row first), stored as RGBA with associated alpha.
foundation::Result<foundation::Data> tiffData(const graph::Bitmap& bitmap);
// A bitmap of TIFF data, any layout libtiff reads. Stored data comes from
// outside (a defaults file, a preset), so pictures over kMaxStoredImageSide
// on a side or data over kMaxStoredImageBytes are refused before anything
// is decoded.
inline constexpr std::uint32_t kMaxStoredImageSide = 4096;
inline constexpr std::size_t kMaxStoredImageBytes = std::size_t(64) << 20;
foundation::Result<graph::Bitmap> bitmapFromTiff(std::span<const std::uint8_t> data);

// The stored form of an input's value: a colour port's colour as its text,
// an image as its TIFF data, anything else as itself. None when the value
// has no stored form (a colour that is none, an image that cannot be read).
std::optional<foundation::Value> storedForm(const graph::PortValue& value, std::optional<graph::PortType> type);

class SettingsController final : public SettingsPersistence {
public:
    // What the settings read and drive. Empty functions answer "none".
    struct Context {
        foundation::UserDefaults* defaults = nullptr;  // required
        foundation::RunLoop* mainLoop = nullptr;       // required
        const foundation::Bundle* bundle = nullptr;    // required: its "Compositions" folder
        // The renderer once it exists (any thread), else null.
        std::function<Renderer*()> renderer;
        // The picture properties by name (main thread); empty or null: none.
        std::function<PictureProperties*()> properties;
        // The effect picker (main thread); null: none.
        EffectPicker* effectPicker = nullptr;
        // The render size (any thread).
        std::function<Size()> rendererSize;
        // The current effect's parameters panel (main thread), else null.
        std::function<ParametersPanel*()> parametersPanel;
        // The hardware row for a value input shows a value and a lock (main
        // thread); empty: no rows.
        std::function<void(const std::string& valueKey, float value, bool locked)> hardwareRows;
    };

    explicit SettingsController(Context context);
    SettingsController(const SettingsController&) = delete;
    SettingsController& operator=(const SettingsController&) = delete;

    // ---- Settings dictionaries ----
    // Any thread: the root composition's inputs as a settings dictionary.
    // A value that no property list can hold is left out with a log line.
    foundation::Value currentSettings() override;
    // Any thread: sets every input the dictionary holds (bar the camera,
    // source and size inputs), then refreshes the properties on the main
    // thread and waits for it.
    void applySettingsDict(const foundation::Value& settings);

    // ---- Saving and restoring (main thread) ----
    // Stores currentSettings under the key, then has the defaults written
    // after the current event (a failed write is logged).
    void saveSettings(const std::string& defaultsKey);
    void saveCurrentSettings() override;
    void setMovie() { saveSettings(kCurrentSettingsKey); }
    // Applies the dictionary under the key; without one, only refreshes the
    // properties from the composition.
    void restoreSettings(const std::string& defaultsKey) override;
    void restoreParams() { restoreSettings(kCurrentSettingsKey); }
    void saveThePrefs() override;
    void refreshFromPrefs() override;

    // ---- Effect parameters (main thread) ----
    // Stores a composition's parameter dictionary in "CompParams" under its
    // resolved path; a null dictionary or a refused identifier writes nothing.
    void applyCompParams(const foundation::Value& params, const std::string& compositionID);
    // The parameters panel's parameters in their stored forms (null while
    // the panel has none), or an empty dictionary without a panel.
    foundation::Value currentCompParams() const;
    // Writes the parameters panel's parameters under its composition path;
    // without a panel, or before it has parameters, nothing. The media-sharing
    // composition's entry is left to media sharing.
    void saveCompParams() override;
    // Any thread.
    void setCompInput(const std::string& key, const foundation::Value& value);

    // ---- The properties (main thread) ----
    // Brings the picture properties into line with the composition's inputs:
    // the software adjustments, the hardware mirrors and their rows (a
    // missing value shows as 0, a missing lock as automatic), the mirror,
    // the geometry (the inverse of pan, tilt and zoom), the rotation, then
    // the effect.
    void updateUIFromCompInputs() override;

    // Any thread: the path a composition identifier names. Absolute paths
    // stay; a relative one is a file name inside the bundle's "Compositions"
    // folder and is refused (none) when it holds "/" or ".." (it would
    // reach outside the folder); "" stays "".
    std::optional<std::string> resolveCompositionID(const std::string& identifier) const;

private:
    Renderer* renderer() const;
    ParametersPanel* parametersPanel() const;
    void setProperty(const foundation::Value& value, const char* name);

    Context mContext;
    // Checked by queued work before it touches the settings.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace controller
