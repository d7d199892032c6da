// A host table for driving the plug-in as a camera application would,
// without loading a bundle: it hands out object ids, records what the
// plug-in publishes and announces as died, queues what it posts to the main
// thread, and answers a bundle identifier the test chooses. Calls through
// the plug-in's interface table go through the helpers below.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dal/PlugInInterface.h"

namespace plugintest {

// Plays the camera application's side of the host interface, so tests can drive the plug-in inside
// their own process. The callbacks receive the table pointer, and those that need the host find it
// through of(); what they record is kept under mMutex. Posted work waits in a queue until the test
// calls runMainThread, which puts its timing in the test's hands. The free functions go the other
// way and call the plug-in's own table to read and set properties.
class FakeDalHost {
public:
    struct Created {
        DalObjectID id;
        DalObjectID owner;
        DalClassID classId;
    };
    struct Notice {
        DalObjectID owner;
        std::vector<DalObjectID> published;
        std::vector<DalObjectID> died;
    };

    explicit FakeDalHost(std::string bundleIdentifier) : mBundleIdentifier(std::move(bundleIdentifier)) {
        mTable.table.size = sizeof(DalHostInterface);
        mTable.table.version = DAL_HOST_INTERFACE_VERSION;
        mTable.table.ObjectCreate = &objectCreate;
        mTable.table.ObjectsPublishedAndDied = &publishedAndDied;
        mTable.table.ObjectPropertiesChanged = &propertiesChanged;
        mTable.table.PostToMainRunLoop = &postToMain;
        mTable.table.CopyMainBundleIdentifier = &copyBundleIdentifier;
        // Must be set before the table is handed out, since of() follows it without a check.
        mTable.self = this;
    }
    // A copied table would carry a self that still leads to the original host.
    FakeDalHost(const FakeDalHost&) = delete;
    FakeDalHost& operator=(const FakeDalHost&) = delete;

    const DalHostInterface* table() const { return &mTable.table; }

    // Returns a copy, so the caller can go through it while other threads create objects.
    std::vector<Created> created() const {
        std::lock_guard lock(mMutex);
        return mCreated;
    }
    std::vector<Notice> notices() const {
        std::lock_guard lock(mMutex);
        return mNotices;
    }
    // Runs what the plug-in posted to the main thread so far.
    int runMainThread() {
        // Swapped out so that the work runs without mMutex; work that posts again or creates an
        // object would otherwise lock it twice. Anything posted meanwhile waits for the next call
        // and is not counted in this one.
        std::vector<std::pair<void (*)(void*), void*>> work;
        {
            std::lock_guard lock(mMutex);
            work.swap(mPosted);
        }
        for (auto& [fn, context] : work) fn(context);
        return int(work.size());
    }

private:
    struct Table {
        DalHostInterface table;  // first: the plug-in's host pointer leads back here
        FakeDalHost* self;
    };
    // Works because table is the first member of Table and so shares its address. The pointer must
    // be the one table() returned, not one to a copy of the interface struct.
    static FakeDalHost& of(const DalHostInterface* host) { return *reinterpret_cast<const Table*>(host)->self; }

    static DalStatus objectCreate(const DalHostInterface* host, DalPlugInRef, DalObjectID owner, DalClassID classId,
                                  DalObjectID* outId) {
        FakeDalHost& self = of(host);
        std::lock_guard lock(self.mMutex);
        *outId = self.mNextId++;
        self.mCreated.push_back({*outId, owner, classId});
        return kDalStatusNoError;
    }
    static DalStatus publishedAndDied(const DalHostInterface* host, DalPlugInRef, DalObjectID owner,
                                      std::uint32_t publishedCount, const DalObjectID* published,
                                      std::uint32_t diedCount, const DalObjectID* died) {
        FakeDalHost& self = of(host);
        std::lock_guard lock(self.mMutex);
        // Copies both arrays, so the notice does not depend on the plug-in's buffers after the
        // call. A count of 0 gives an empty list.
        self.mNotices.push_back({owner, std::vector<DalObjectID>(published, published + publishedCount),
                                 std::vector<DalObjectID>(died, died + diedCount)});
        return kDalStatusNoError;
    }
    static DalStatus propertiesChanged(const DalHostInterface*, DalPlugInRef, DalObjectID, std::uint32_t,
                                       const DalPropertyAddress*) {
        // Accepted but not recorded, so tests cannot observe property changes through this host.
        return kDalStatusNoError;
    }
    static DalStatus postToMain(const DalHostInterface* host, DalPlugInRef, void (*work)(void*), void* context) {
        FakeDalHost& self = of(host);
        std::lock_guard lock(self.mMutex);
        // The context must stay valid until runMainThread passes it to the function.
        self.mPosted.emplace_back(work, context);
        return kDalStatusNoError;
    }
    static DalStatus copyBundleIdentifier(const DalHostInterface* host, char* buffer, std::uint32_t capacity,
                                          std::uint32_t* outSize) {
        FakeDalHost& self = of(host);
        // Counts the closing NUL: an identifier of 10 characters needs 11 bytes.
        const auto needed = std::uint32_t(self.mBundleIdentifier.size() + 1);
        // Set before the capacity check, so a caller can ask for the size with a null buffer,
        // ignore the refusal and call again.
        if (outSize) *outSize = needed;
        if (!buffer || capacity < needed) return kDalStatusBadPropertySize;
        std::memcpy(buffer, self.mBundleIdentifier.c_str(), needed);
        return kDalStatusNoError;
    }

    Table mTable{};
    // Constant after construction, which lets copyBundleIdentifier read it without mMutex.
    const std::string mBundleIdentifier;
    mutable std::mutex mMutex;
    // Counts up and never goes back, so the first two objects get 100 and 101 and a dead object's
    // identifier is not handed out again.
    DalObjectID mNextId = 100;
    std::vector<Created> mCreated;
    std::vector<Notice> mNotices;
    std::vector<std::pair<void (*)(void*), void*>> mPosted;
};

// The plug-in's table, reached through its reference.
inline const DalPlugInInterface& tableOf(DalPlugInRef ref) { return **ref; }

inline DalPropertyAddress address(DalPropertySelector selector, DalPropertyScope scope = kDalScopeGlobal) {
    return DalPropertyAddress{selector, scope, kDalElementMain};
}

// Reads a property as a host does: its size, then its bytes, asking again
// (a few times) when the answer grew in between. The status of the first
// failing call, or 0.
inline DalStatus getProperty(DalPlugInRef ref, DalObjectID object, DalPropertySelector selector,
                             std::vector<std::uint8_t>& out, DalPropertyScope scope = kDalScopeGlobal) {
    const DalPropertyAddress a = address(selector, scope);
    DalStatus status = kDalStatusNoError;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::uint32_t size = 0;
        // A failure here ends the read at once; only the data call below is retried.
        if (DalStatus s = tableOf(ref).ObjectGetPropertyDataSize(ref, object, &a, 0, nullptr, &size)) return s;
        // Bytes the plug-in counts as used but never writes show up as 0xEE instead of passing for
        // zeros.
        out.assign(size, 0xEE);
        std::uint32_t used = 0;
        status = tableOf(ref).ObjectGetPropertyData(ref, object, &a, 0, nullptr, size, &used, out.data());
        if (status == kDalStatusNoError) {
            // The answer may have shrunk since the size call, so the unused filler is cut off.
            out.resize(used);
            return status;
        }
        // Only a size refusal is worth another round: if the size call said 8 and the answer now
        // takes 12 bytes, the next attempt asks again and allocates 12.
        if (status != kDalStatusBadPropertySize) return status;
    }
    // Reached after three size refusals in a row, so it returns kDalStatusBadPropertySize.
    return status;
}

inline std::string textProperty(DalPlugInRef ref, DalObjectID object, DalPropertySelector selector) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(getProperty(ref, object, selector, bytes), kDalStatusNoError);
    // EXPECT_EQ does not stop the test, so a failed read gets this far. Emptiness is tested first
    // because back() on an empty vector is undefined.
    if (bytes.empty() || bytes.back() != 0) return "<not a text>";
    return std::string(reinterpret_cast<const char*>(bytes.data()));
}

template <class T>
T valueProperty(DalPlugInRef ref, DalObjectID object, DalPropertySelector selector,
                DalPropertyScope scope = kDalScopeGlobal) {
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(getProperty(ref, object, selector, bytes, scope), kDalStatusNoError);
    // Stays value-initialized when the size is wrong, so the caller gets a defined value from a
    // read that has already failed the test.
    T value{};
    EXPECT_EQ(bytes.size(), sizeof(T));
    if (bytes.size() == sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

// The size can be given apart from T, so a test can send a wrong length and expect a refusal. A
// size above sizeof(T) would let the plug-in read past the value.
template <class T>
DalStatus setProperty(DalPlugInRef ref, DalObjectID object, DalPropertySelector selector, const T& value,
                      std::uint32_t size = sizeof(T)) {
    const DalPropertyAddress a = address(selector);
    return tableOf(ref).ObjectSetPropertyData(ref, object, &a, 0, nullptr, size, &value);
}

}  // namespace plugintest
