// Test helpers for the plug-in: a private runtime folder, captured
// system-log lines, waiting for what should come soon, and a fake of the
// agent's frame server that records every call.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/SystemLog.h"
#include "foundation/Value.h"
#include "ipc/Remote.h"
#include "shared/LVFrameProtocol.h"

namespace plugintest {

using namespace std::chrono_literals;

// How long a test waits for something that should come at once; only a
// failing test ever waits this long.
constexpr auto kPatience = 20s;

// A fresh folder, removed with its contents; XDG_RUNTIME_DIR and HOME point
// into it for its life, so every endpoint lives there and nowhere else.
class PrivateRuntime {
public:
    PrivateRuntime() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/plugin-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
        mPath = pattern;
        keep("XDG_RUNTIME_DIR", mPath);
        keep("HOME", mPath);
    }
    ~PrivateRuntime() {
        for (auto it = mOld.rbegin(); it != mOld.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
        ::nftw(
            mPath.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;
    const std::string& path() const { return mPath; }

private:
    void keep(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        mOld.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::string mPath;
    std::vector<std::pair<std::string, std::optional<std::string>>> mOld;
};

// Captures system-log lines for its life.
class LogCapture {
public:
    LogCapture() {
        foundation::setSystemLogSink([this](std::string_view line) {
            std::lock_guard lock(mMutex);
            mLines.emplace_back(line);
        });
    }
    ~LogCapture() { foundation::setSystemLogSink({}); }
    bool contains(std::string_view part) const {
        std::lock_guard lock(mMutex);
        for (const auto& l : mLines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mMutex);
        return mLines;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

// Waits until done() holds or kPatience passes; whether it held.
inline bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The agent's frame server as the plug-in sees it: LVFrameProtocol with
// answers the test sets, every call recorded. A null answer stands for
// "nothing"; an answer of std::nullopt makes the call raise.
class FakeFrameServer : public ipc::RemoteObject {
public:
    struct Call {
        std::string selector;
        std::vector<foundation::Value> args;
    };

    const ipc::Protocol& remoteProtocol() const override { return LVFrameProtocol::protocol(); }

    ipc::RemoteValue invoke(const ipc::Invocation& call) override {
        std::lock_guard lock(mMutex);
        Call record{std::string(call.selector), {}};
        for (const auto& a : call.args) record.args.push_back(a.value());
        mCalls.push_back(std::move(record));
        std::optional<foundation::Value> answer;
        if (call.selector == LVFrameProtocol::kGetAvailableFormats) answer = mFormats;
        else if (call.selector == LVFrameProtocol::kPingFrame) answer = mPingAnswer;
        else answer = foundation::Value();
        if (!answer) throw std::runtime_error("the frame server raised");
        return *answer;
    }

    void setFormats(std::optional<foundation::Value> formats) {
        std::lock_guard lock(mMutex);
        mFormats = std::move(formats);
    }
    void setPingAnswer(std::optional<foundation::Value> answer) {
        std::lock_guard lock(mMutex);
        mPingAnswer = std::move(answer);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mMutex);
        return mCalls;
    }
    std::vector<Call> callsOf(std::string_view selector) const {
        std::lock_guard lock(mMutex);
        std::vector<Call> out;
        for (const auto& c : mCalls)
            if (c.selector == selector) out.push_back(c);
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Call> mCalls;
    std::optional<foundation::Value> mFormats = foundation::Value(foundation::Array{13, 17});
    std::optional<foundation::Value> mPingAnswer = foundation::Value("LumivoSluiceServer");
};

}  // namespace plugintest
