// The picture properties as the stepping engine sees them: plain values by
// name, every write recorded, and a watch for a step of one thread landing
// between another thread's read and write of the same property.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/AppControllerLinks.h"
#include "foundation/Value.h"

namespace steptest {

class FakeProperties final : public controller::PictureProperties {
public:
    struct Write {
        std::string key;
        foundation::Value value;
        std::thread::id thread;
    };

    void set(const std::string& key, foundation::Value value) {
        std::lock_guard lock(mMutex);
        mValues[key] = std::move(value);
    }
    float floatValue(const std::string& key) const {
        std::lock_guard lock(mMutex);
        auto it = mValues.find(key);
        return it == mValues.end() ? -12345.0f : float(it->second.toReal());
    }
    std::vector<Write> writes() const {
        std::lock_guard lock(mMutex);
        return mWrites;
    }
    std::vector<float> writtenValues(const std::string& key) const {
        std::vector<float> values;
        for (const Write& w : writes()) {
            if (w.key == key) values.push_back(float(w.value.toReal()));
        }
        return values;
    }
    int interleaved() const { return mInterleaved.load(); }

    foundation::Value valueForKey(const std::string& key) const override {
        std::lock_guard lock(mMutex);
        auto& reader = mReaderOf[key];
        if (reader != std::thread::id() && reader != std::this_thread::get_id()) ++mInterleaved;
        reader = std::this_thread::get_id();
        auto it = mValues.find(key);
        return it == mValues.end() ? foundation::Value() : it->second;
    }
    void setValueForKey(const foundation::Value& value, const std::string& key) override {
        // Widen the window in which another thread's read could slip in.
        std::this_thread::yield();
        std::lock_guard lock(mMutex);
        auto& reader = mReaderOf[key];
        if (reader != std::this_thread::get_id()) ++mInterleaved;
        reader = std::thread::id();
        mValues[key] = value;
        mWrites.push_back({key, value, std::this_thread::get_id()});
    }

private:
    mutable std::mutex mMutex;
    std::map<std::string, foundation::Value> mValues;
    std::vector<Write> mWrites;
    mutable std::map<std::string, std::thread::id> mReaderOf;  // read, not yet written back
    mutable std::atomic<int> mInterleaved{0};
};

inline foundation::Value button(const std::string& property, double multiplier, bool animate = false) {
    foundation::Dictionary d{{"property", property}, {"multiplier", multiplier}};
    if (animate) d["animate"] = true;
    return foundation::Value(d);
}

}  // namespace steptest
