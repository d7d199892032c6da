// Test harness for the settings persistence: a renderer link with an input
// table shaped like the root composition's (no GL), picture properties and
// an effect picker that record what they are given, and a settings
// controller on a private defaults domain and a virtual-clock main loop.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppControllerFixture.h"
#include "FrameServerFixture.h"
#include "engine/AppControllerSettings.h"
#include "foundation/Bundle.h"
#include "foundation/Clock.h"
#include "foundation/RunLoop.h"
#include "foundation/UserDefaults.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"
#include "graph/Image.h"
#include "graph/Port.h"

namespace settingstest {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;
using graph::PortType;
using graph::PortValue;

struct Input {
    std::string key;
    PortType type;
    PortValue value;
};

// The root composition's published inputs (at their defaults), plus a colour,
// an image and a structure input, which the root composition does not have
// but effect compositions do.
inline std::vector<Input> rootInputs() {
    return {
        {"inputEnabled", PortType::Boolean, Value(false)},
        {"inputDevice", PortType::String, Value("")},
        {"targetWidth", PortType::Index, Value(640)},
        {"targetHeight", PortType::Index, Value(480)},
        {"sluiceServerName", PortType::String, Value("")},
        {"sluiceAppName", PortType::String, Value("")},
        {"paused", PortType::Boolean, Value(false)},
        {"interceptPictures", PortType::Boolean, Value(false)},
        {"compInputX", PortType::Number, Value(0.0)},
        {"compInputY", PortType::Number, Value(0.0)},
        {"compositionIdentifier", PortType::String, Value("")},
        {"wblevel", PortType::Number, Value(0.0)},
        {"exposure", PortType::Number, Value(0.0)},
        {"Saturation", PortType::Number, Value(0.0)},
        {"Contrast", PortType::Number, Value(0.0)},
        {"gamma", PortType::Number, Value(0.5)},
        {"sharplevel", PortType::Number, Value(0.0)},
        {"tintlevel", PortType::Number, Value(0.0)},
        {"inputFocus", PortType::Number, Value(0.0)},
        {"inputFocusLock", PortType::Boolean, Value(false)},
        {"inputExposureLock", PortType::Boolean, Value(false)},
        {"inputBrightness", PortType::Number, Value(0.5)},
        {"inputWhiteBalanceLock", PortType::Boolean, Value(false)},
        {"inputWhiteBalance", PortType::Number, Value(0.5)},
        {"flip_horizontal", PortType::Boolean, Value(false)},
        {"Scale", PortType::Number, Value(2.0)},
        {"X_Position", PortType::Number, Value(0.0)},
        {"Y_Position", PortType::Number, Value(0.0)},
        {"Rotation", PortType::Number, Value(0.0)},
        {"RotateAspect", PortType::Boolean, Value(false)},
        {"tintColor", PortType::Color, Value(Array{Value(1.0), Value(1.0), Value(1.0), Value(1.0)})},
        {"overlay", PortType::Image, PortValue()},
        {"layout", PortType::Structure, Value(Dictionary{})},
    };
}

// A renderer link with an input table: values set are kept as given (the
// real table converts them at the next frame) and every set is recorded
// with its thread.
class InputTable {
public:
    InputTable() : mInputs(rootInputs()) {}

    std::vector<std::string> keys() const {
        std::lock_guard lock(mMutex);
        std::vector<std::string> keys;
        for (const Input& input : mInputs) keys.push_back(input.key);
        return keys;
    }
    std::optional<PortType> type(const std::string& key) const {
        std::lock_guard lock(mMutex);
        if (const Input* input = find(key)) return input->type;
        return std::nullopt;
    }
    PortValue get(const std::string& key) const {
        std::lock_guard lock(mMutex);
        const Input* input = find(key);
        return input ? input->value : PortValue();
    }
    // Test side: changes a value without recording a set.
    void put(const std::string& key, PortValue value) {
        std::lock_guard lock(mMutex);
        if (Input* input = find(key)) input->value = std::move(value);
    }
    void remove(const std::string& key) {
        std::lock_guard lock(mMutex);
        std::erase_if(mInputs, [&](const Input& input) { return input.key == key; });
    }
    void set(const std::string& key, const Value& value) {
        std::lock_guard lock(mMutex);
        mSets.push_back({key, value, std::this_thread::get_id()});
        if (Input* input = find(key)) input->value = value;
    }

    struct Set {
        std::string key;
        Value value;
        std::thread::id thread;
    };
    std::vector<Set> sets() const {
        std::lock_guard lock(mMutex);
        return mSets;
    }
    std::vector<std::string> setKeys() const {
        std::vector<std::string> keys;
        for (const Set& set : sets()) keys.push_back(set.key);
        return keys;
    }
    // Back to the composition's defaults, as a fresh process has them.
    void reset() {
        std::lock_guard lock(mMutex);
        mInputs = rootInputs();
        mSets.clear();
    }
    void clearSets() {
        std::lock_guard lock(mMutex);
        mSets.clear();
    }

private:
    const Input* find(const std::string& key) const {
        for (const Input& input : mInputs)
            if (input.key == key) return &input;
        return nullptr;
    }
    Input* find(const std::string& key) {
        for (Input& input : mInputs)
            if (input.key == key) return &input;
        return nullptr;
    }

    mutable std::mutex mMutex;
    std::vector<Input> mInputs;
    std::vector<Set> mSets;
};

// A renderer link of class Base whose inputs are an InputTable: the
// composition's keys, types and values as the settings read and write them.
template <class Base>
class OverTable : public Base {
public:
    template <class... Args>
    explicit OverTable(InputTable& table, Args&&... args) : Base(std::forward<Args>(args)...), mTable(table) {}
    void setInputValue(const std::string& key, const Value& value) override { mTable.set(key, value); }
    Value inputValue(const std::string& key) const override { return mTable.get(key).value(); }
    std::vector<std::string> inputKeys() const override { return mTable.keys(); }
    std::optional<PortType> inputType(const std::string& key) const override { return mTable.type(key); }
    PortValue inputPortValue(const std::string& key) const override { return mTable.get(key); }

private:
    InputTable& mTable;
};

// A renderer that is nothing but its inputs.
class BareRenderer : public controller::Renderer {
public:
    void setFrameSender(LumivoFrameSender&) override {}
    void setContext(gl::GLContext&) override {}
    void initMe(controller::Size) override {}
    void clientsChanged() override {}
    bool haveClients() const override { return false; }
    std::size_t numClients() const override { return 0; }
    void setFormatSize(controller::Size) override {}
    void timerThreadLoop() override {}
};
using TableRenderer = OverTable<BareRenderer>;

// Every property set by name, in order, with its thread.
class RecordingProperties : public controller::PictureProperties {
public:
    void setValueForKey(const Value& value, const std::string& key) override {
        std::lock_guard lock(mMutex);
        mSets.push_back({key, value, std::this_thread::get_id()});
    }
    struct Set {
        std::string key;
        Value value;
        std::thread::id thread;
    };
    std::vector<Set> sets() const {
        std::lock_guard lock(mMutex);
        return mSets;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> keys;
        for (const Set& set : sets()) keys.push_back(set.key);
        return keys;
    }
    // The last value set under the key; null when never set.
    Value last(const std::string& key) const {
        Value found;
        for (const Set& set : sets())
            if (set.key == key) found = set.value;
        return found;
    }
    void clear() {
        std::lock_guard lock(mMutex);
        mSets.clear();
    }

private:
    mutable std::mutex mMutex;
    std::vector<Set> mSets;
};

class SelectingPicker : public controller::EffectPicker {
public:
    void selectCompositionWithID(const std::string& path) override { selected.push_back(path); }
    std::vector<std::string> selected;
};

// A small premultiplied BGRA bitmap with distinct pixels and padded rows.
inline graph::Bitmap sampleBitmap() {
    graph::Bitmap bitmap;
    bitmap.width = 3;
    bitmap.height = 2;
    bitmap.bytesPerRow = 16;
    bitmap.bytes.assign(bitmap.bytesPerRow * 2, 0xEE);  // padding that must not be read
    const std::uint8_t pixels[6][4] = {{10, 20, 30, 255}, {0, 0, 0, 0},     {40, 50, 60, 128},
                                       {255, 255, 255, 255}, {1, 2, 3, 4}, {90, 0, 70, 200}};
    for (int i = 0; i < 6; ++i)
        for (int c = 0; c < 4; ++c) bitmap.bytes[std::size_t(i / 3) * 16 + std::size_t(i % 3) * 4 + c] = pixels[i][c];
    return bitmap;
}

// The pixels of a bitmap without row padding.
inline std::vector<std::uint8_t> packed(const graph::Bitmap& bitmap) {
    std::vector<std::uint8_t> out;
    for (int y = 0; y < bitmap.height; ++y) {
        const auto row = bitmap.bytes.begin() + std::ptrdiff_t(std::size_t(y) * bitmap.bytesPerRow);
        out.insert(out.end(), row, row + bitmap.width * 4);
    }
    return out;
}

class SettingsTest : public ::testing::Test {
protected:
    SettingsTest()
        : mConfigEnv("XDG_CONFIG_HOME", mDir.path() + "/config"),
          mLoop(mClock),
          mBundlePath(agenttest::makeBundle(mDir.path())),
          mBundle(foundation::Bundle::forPath(mBundlePath)) {
        mDefaults = std::make_unique<foundation::UserDefaults>(kDomain);
    }

    static constexpr const char* kDomain = "com.example.settings-test";

    std::unique_ptr<controller::SettingsController> makeSettings(foundation::UserDefaults& defaults) {
        controller::SettingsController::Context c;
        c.defaults = &defaults;
        c.mainLoop = &mLoop;
        c.bundle = &mBundle;
        c.renderer = [this]() -> controller::Renderer* { return mHaveRenderer ? &mRenderer : nullptr; };
        c.properties = [this] { return &mProperties; };
        c.effectPicker = &mPicker;
        c.rendererSize = [this] { return mSize; };
        return std::make_unique<controller::SettingsController>(std::move(c));
    }
    controller::SettingsController& settings() {
        if (!mSettings) mSettings = makeSettings(*mDefaults);
        return *mSettings;
    }

    void drain() {
        mClock.advance(std::chrono::milliseconds(0));
        while (mLoop.runOnce()) {
        }
    }
    // The domain as another program reads it from its file.
    Dictionary storedDomain() {
        foundation::UserDefaults reader(kDomain);
        return reader.dictionaryRepresentation();
    }
    std::string compositionsFolder() const { return mBundlePath + "/Contents/Resources/Compositions"; }

    foundation::test::TempDir mDir;
    foundation::test::ScopedEnv mConfigEnv;
    foundation::VirtualClock mClock;
    foundation::RunLoop mLoop;
    frametest::LogCapture mLog{mClock};
    std::string mBundlePath;
    foundation::Bundle mBundle;
    std::unique_ptr<foundation::UserDefaults> mDefaults;
    InputTable mTable;
    TableRenderer mRenderer{mTable};
    bool mHaveRenderer = true;
    RecordingProperties mProperties;
    SelectingPicker mPicker;
    controller::Size mSize{640, 480};
    std::unique_ptr<controller::SettingsController> mSettings;
};

}  // namespace settingstest
