// Patch classes by name: registration refusals and creation errors.
#include "graph/PatchRegistry.h"

#include <gtest/gtest.h>

#include <thread>

#include "GraphTestSupport.h"

using namespace graph;

namespace {

// Registers patch classes by name, creates patches from them and checks the wording of each
// refusal. A patch that does nothing stands behind the registrations, made by a factory that
// returns a new one per call. The registry is reached through static functions and keeps its
// entries from test to test, so each test registers names of its own.
class Plain : public Patch {
public:
    Plain() : Patch(ExecutionMode::Processor) {}
    bool execute(ExecutionContext&, double, const foundation::Value&) override { return true; }
};

PatchRegistry::Factory plainFactory() {
    return [] { return std::make_unique<Plain>(); };
}

}  // namespace

TEST(PatchRegistry, EngineClassesAreThereFromTheStart) {
    // None of these is registered by the tests; they must be present without any call.
    for (const char* name : {"Splitter", "Constant", "Math", "Interpolation", "Time", "ImageDimensions"})
        EXPECT_TRUE(PatchRegistry::hasClass(name)) << name;
}

TEST(PatchRegistry, RegistrationRefusalsSayWhy) {
    ASSERT_TRUE(PatchRegistry::registerClass("CameraSource", plainFactory()));
    struct Case {
        const char* name;
        PatchRegistry::Factory factory;
        const char* expected;
    };
    // The table covers a name taken by the test, one taken by the engine, an empty factory, and
    // two malformed names: empty, and with a space.
    const Case cases[] = {
        {"CameraSource", plainFactory(), "a class of that name exists"},
        {"Math", plainFactory(), "a class of that name exists"},
        {"NoFactory", nullptr, "the factory is empty"},
        {"", plainFactory(), "a class name is made of"},
        {"has space", plainFactory(), "a class name is made of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = PatchRegistry::registerClass(c.name, c.factory);
        ASSERT_FALSE(r);
        EXPECT_NE(r.message().find(c.expected), std::string::npos) << r.message();
    }
    // A refused registration must not leave its name behind.
    EXPECT_FALSE(PatchRegistry::hasClass("NoFactory"));
    // The refused duplicate left the first registration in place.
    auto p = PatchRegistry::create("CameraSource");
    ASSERT_TRUE(p) << p.message();
    // Plain hands its base only an execution mode, so the name can come only from the registry.
    EXPECT_EQ((*p)->className(), "CameraSource");
    EXPECT_NE(dynamic_cast<Plain*>(p->get()), nullptr);
}

TEST(PatchRegistry, CreationErrorsNameTheClass) {
    // Registration accepts this factory because it does not call it; the empty result shows only
    // on creation.
    ASSERT_TRUE(PatchRegistry::registerClass("MakesNothing", [] { return std::unique_ptr<Patch>(); }));
    auto none = PatchRegistry::create("MakesNothing");
    ASSERT_FALSE(none);
    EXPECT_NE(none.message().find("the factory of patch class MakesNothing made no patch"), std::string::npos);
    auto unknown = PatchRegistry::create("Nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.message().find("unknown patch class \"Nowhere\""), std::string::npos);
}

// Four threads register 50 names each. The thread number is part of the name, as in C2_17, so the
// 200 names never collide and no refusal is expected.
TEST(PatchRegistry, ConcurrentRegistrationsAllLand) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i)
                EXPECT_TRUE(PatchRegistry::registerClass("C" + std::to_string(t) + "_" + std::to_string(i),
                                                         plainFactory()));
        });
    // The lookups start only after all threads have ended, so they check the final contents.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(PatchRegistry::hasClass("C" + std::to_string(t) + "_" + std::to_string(i)));
}
