// Helpers of the graph tests: compositions written inline as property-list
// XML, a recording patch class, temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Plist.h"
#include "foundation/testing/TempDir.h"
#include "graph/Composition.h"
#include "graph/Patch.h"
#include "graph/PatchRegistry.h"

namespace graphtest {

// A whole composition file around the entries of its root dictionary.
inline std::string plistXml(const std::string& rootEntries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict>" +
           rootEntries + "</dict></plist>\n";
}

inline foundation::Result<std::shared_ptr<const graph::Composition>> compose(const std::string& rootEntries,
                                                                             std::string path = "test.qtz") {
    auto value = foundation::plist::decode(plistXml(rootEntries));
    if (!value) return value.error();
    return graph::Composition::fromValue(*value, std::move(path));
}

// <key>k</key><string>v</string> and friends, to keep fixtures short.
inline std::string str(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// A node dictionary: id, class and extra entries.
inline std::string node(const std::string& id, const std::string& cls, const std::string& extra = "") {
    return "<dict>" + str("id", id) + str("class", cls) + extra + "</dict>";
}

inline std::string connection(const std::string& from, const std::string& to) {
    return "<dict>" + str("from", from) + str("to", to) + "</dict>";
}

inline std::string nodes(const std::string& list) {
    return "<key>nodes</key><array>" + list + "</array>";
}

inline std::string connections(const std::string& list) {
    return "<key>connections</key><array>" + list + "</array>";
}

// A temporary folder removed at the end of the test, with files written
// into it by name.
class TempDir : public foundation::test::TempDir {
public:
    std::string write(const std::string& name, const std::string& contents) const {
        std::string p = path() + "/" + name;
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }
};

// Records what happens to patches of class "Recorder" (hooks and
// executions, as "<id>:<event>"). Its ports: Number "inputValue", Number
// "outputValue" (= input + 1). Settings: "mode" ("processor", "consumer",
// "provider"), "fail" ("start" or "execute") to make that hook fail.
struct RecorderLog {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

inline RecorderLog& recorderLog() {
    static RecorderLog log;
    return log;
}

class RecorderPatch : public graph::Patch {
public:
    explicit RecorderPatch(graph::ExecutionMode mode) : Patch(mode) {
        graph::PortInfo in{"inputValue", graph::PortType::Number, {}, {}, {}, {}};
        graph::PortInfo out{"outputValue", graph::PortType::Number, {}, {}, {}, {}};
        mIn = *addInputPort(in);
        mOut = *addOutputPort(out);
    }
    foundation::Result<void> setup(const foundation::Dictionary& settings, graph::SetupContext&) override {
        if (auto it = settings.find("fail"); it != settings.end()) mFail = *it->second.getString();
        return {};
    }
    bool startExecution(graph::ExecutionContext&) override {
        recorderLog().add(identifier() + ":start");
        return mFail != "start";
    }
    void enableExecution(graph::ExecutionContext&) override { recorderLog().add(identifier() + ":enable"); }
    void disableExecution(graph::ExecutionContext&) override { recorderLog().add(identifier() + ":disable"); }
    void stopExecution(graph::ExecutionContext&) override { recorderLog().add(identifier() + ":stop"); }
    bool execute(graph::ExecutionContext&, double, const foundation::Value&) override {
        recorderLog().add(identifier() + ":execute");
        mOut->setValue(mIn->numberValue() + 1);
        return mFail != "execute";
    }

private:
    graph::InputPort* mIn;
    graph::OutputPort* mOut;
    std::string mFail;
};

inline void registerRecorders() {
    static bool done = [] {
        (void)graph::PatchRegistry::registerClass(
            "Recorder", [] { return std::make_unique<RecorderPatch>(graph::ExecutionMode::Processor); });
        (void)graph::PatchRegistry::registerClass(
            "RecorderConsumer", [] { return std::make_unique<RecorderPatch>(graph::ExecutionMode::Consumer); });
        (void)graph::PatchRegistry::registerClass(
            "RecorderProvider", [] { return std::make_unique<RecorderPatch>(graph::ExecutionMode::Provider); });
        return true;
    }();
    (void)done;
}

}  // namespace graphtest
