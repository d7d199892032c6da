// The object registry: ids, ownership, the status codes it answers plug-ins,
// and the notices it delivers on its loop.
#include "dal/ObjectRegistry.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "dal/FourCC.h"

namespace dal {
namespace {

// Stand-ins for plug-in references: the registry only compares them.
DalPlugInRef fakeRef(int n) { return reinterpret_cast<DalPlugInRef>(std::uintptr_t(0x1000 * n)); }

// Each test gets a fresh registry with two plug-ins already added and one observer that copies
// every notice it is given into a vector. Tests call the registry, run the loop with drain(), then
// compare the vector. Because nothing is shared between tests, ids and notice counts can be
// checked as exact numbers.
class DalRegistryTest : public ::testing::Test {
protected:
    DalRegistryTest() {
        registry.addPlugIn(a);
        registry.addPlugIn(b);
        observation = registry.observe([this](const ObjectNotice& notice) { notices.push_back(notice); });
    }
    // Runs the loop until runOnce() returns false, so that every queued notice has reached its
    // observers before a test counts them.
    void drain() {
        while (loop.runOnce()) {
        }
    }
    // Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
    // returns a value. After a failed create the test therefore carries on with whatever id holds,
    // which starts as 0.
    DalObjectID make(DalPlugInRef plugIn, DalObjectID owner, DalClassID classId) {
        DalObjectID id = 0;
        EXPECT_EQ(registry.create(plugIn, owner, classId, id), kDalStatusNoError);
        return id;
    }
    // The owner is the object under which the published and died ids sit, not one of those that
    // change. Returns the status unchecked so that refusals can be tested too.
    DalStatus publish(DalPlugInRef plugIn, DalObjectID owner, std::vector<DalObjectID> published,
                      std::vector<DalObjectID> died = {}) {
        return registry.publishedAndDied(plugIn, owner, published, died);
    }

    // Declared before the registry, which is built on it, and so destroyed after it.
    foundation::RunLoop loop;
    ObjectRegistry registry{loop};
    // The member initialisers of a and b run before the constructor body, which hands both to
    // addPlugIn.
    DalPlugInRef a = fakeRef(1);
    DalPlugInRef b = fakeRef(2);
    std::vector<ObjectNotice> notices;
    // Declared last so that it is destroyed first: the observation ends while the vector its
    // callback writes to and the registry still exist.
    ObjectRegistry::Observation observation;
};

TEST_F(DalRegistryTest, IdsRiseFromTwoAndObjectsStayHiddenUntilPublished) {
    // The system object is there without any create call, and it is the root owner for devices.
    const auto system = registry.find(kDalObjectSystem);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->classId, DalClassID(kDalClassSystem));

    const DalObjectID device = make(a, kDalObjectSystem, kDalClassDevice);
    const DalObjectID stream = make(a, device, kDalClassStream);
    EXPECT_EQ(device, 2u);
    EXPECT_EQ(stream, 3u);
    // find() sees an object as soon as it is created, while publishedObjects() leaves it out until
    // it is published.
    const auto info = registry.find(stream);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->classId, DalClassID(kDalClassStream));
    EXPECT_EQ(info->owner, device);
    EXPECT_EQ(info->plugIn, a);
    EXPECT_FALSE(info->published);
    EXPECT_TRUE(registry.publishedObjects(kDalClassDevice).empty());

    // A stream can be published under a device that is itself still hidden, so the order here is
    // children first.
    ASSERT_EQ(publish(a, device, {stream}), kDalStatusNoError);
    ASSERT_EQ(publish(a, kDalObjectSystem, {device}), kDalStatusNoError);
    const auto devices = registry.publishedObjects(kDalClassDevice);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, device);
    // Without a class the list covers all classes: system object, device and stream make 3.
    EXPECT_EQ(registry.publishedObjects().size(), 3u);  // with the system object
}

TEST_F(DalRegistryTest, RefusesWhatAPlugInMayNotDo) {
    const DalObjectID device = make(a, kDalObjectSystem, kDalClassDevice);
    const DalObjectID stream = make(a, device, kDalClassStream);
    const DalObjectID otherDevice = make(b, kDalObjectSystem, kDalClassDevice);
    DalObjectID id = 0;

    // All the calls run, from top to bottom, while this array is filled, before the loop below
    // compares anything. They share one registry, so each row relies on the refused calls above it
    // having left no trace.
    const struct {
        const char* what;
        DalStatus status;
        DalStatus expected;
    } rows[] = {
        {"create for an unknown plug-in", registry.create(fakeRef(9), kDalObjectSystem, kDalClassDevice, id),
         kDalStatusIllegalOperation},
        {"create without a class", registry.create(a, kDalObjectSystem, 0, id), kDalStatusIllegalOperation},
        {"create under an unknown owner", registry.create(a, 77, kDalClassStream, id), kDalStatusBadObject},
        {"create under another plug-in's object", registry.create(a, otherDevice, kDalClassStream, id),
         kDalStatusBadObject},
        {"publish an unknown object", publish(a, kDalObjectSystem, {77}), kDalStatusBadObject},
        {"publish another plug-in's object", publish(a, kDalObjectSystem, {otherDevice}), kDalStatusBadObject},
        {"publish under the wrong owner", publish(a, kDalObjectSystem, {stream}), kDalStatusIllegalOperation},
        {"publish one object twice in a call", publish(a, kDalObjectSystem, {device, device}),
         kDalStatusIllegalOperation},
        {"publish and kill in one call", publish(a, kDalObjectSystem, {device}, {device}),
         kDalStatusIllegalOperation},
        {"kill another plug-in's object", publish(a, kDalObjectSystem, {}, {otherDevice}), kDalStatusBadObject},
        {"announce changes of an unknown object",
         registry.propertiesChanged(a, 77, std::vector<DalPropertyAddress>{{kDalObjectPropertyName, 0, 0}}),
         kDalStatusBadObject},
    };
    for (const auto& row : rows) EXPECT_EQ(statusText(row.status), statusText(row.expected)) << row.what;

    // A refused call changed nothing: the valid half of a mixed call too.
    EXPECT_EQ(publish(a, kDalObjectSystem, {device, stream}), DalStatus(kDalStatusIllegalOperation));
    // The device alone would have been accepted. The stream belongs to the device and not to the
    // system object, so the whole call is refused and the device stays hidden.
    EXPECT_FALSE(registry.find(device)->published);
    EXPECT_TRUE(registry.find(otherDevice));
    ASSERT_EQ(publish(a, kDalObjectSystem, {device}), kDalStatusNoError);
    EXPECT_EQ(publish(a, kDalObjectSystem, {device}), DalStatus(kDalStatusIllegalOperation)) << "published twice";
    drain();
    // The one notice comes from the single accepted publish; creating the three objects sent none.
    ASSERT_EQ(notices.size(), 1u) << "refused calls send no notice";
}

TEST_F(DalRegistryTest, NoticesGoOutOnTheLoopInOrder) {
    const DalObjectID device = make(a, kDalObjectSystem, kDalClassDevice);
    const DalObjectID stream = make(a, device, kDalClassStream);
    ASSERT_EQ(publish(a, device, {stream}), kDalStatusNoError);
    ASSERT_EQ(publish(a, kDalObjectSystem, {device}), kDalStatusNoError);
    const DalPropertyAddress changed{kDalStreamPropertyFormatDescription, kDalScopeGlobal, kDalElementMain};
    ASSERT_EQ(registry.propertiesChanged(a, stream, std::span(&changed, 1)), kDalStatusNoError);
    EXPECT_TRUE(notices.empty()) << "notices wait for the loop";

    drain();
    // Two publish calls and one property change give three notices, in the order of the calls.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0].kind, ObjectNotice::Kind::PublishedAndDied);
    // For a publish notice, object is the owner passed in the call; for a property change, further
    // down, it is the changed object itself.
    EXPECT_EQ(notices[0].object, device);
    EXPECT_EQ(notices[0].published, std::vector<DalObjectID>{stream});
    EXPECT_EQ(notices[1].object, DalObjectID(kDalObjectSystem));
    EXPECT_EQ(notices[1].published, std::vector<DalObjectID>{device});
    EXPECT_EQ(notices[2].kind, ObjectNotice::Kind::PropertiesChanged);
    EXPECT_EQ(notices[2].object, stream);
    EXPECT_EQ(notices[2].plugIn, a);
    ASSERT_EQ(notices[2].addresses.size(), 1u);
    EXPECT_EQ(notices[2].addresses[0].selector, DalPropertySelector(kDalStreamPropertyFormatDescription));
}

TEST_F(DalRegistryTest, ADeadObjectTakesWhatItOwnsWithIt) {
    const DalObjectID device = make(a, kDalObjectSystem, kDalClassDevice);
    const DalObjectID stream = make(a, device, kDalClassStream);
    const DalObjectID hidden = make(a, device, kDalClassStream);  // never published
    ASSERT_EQ(publish(a, device, {stream}), kDalStatusNoError);
    ASSERT_EQ(publish(a, kDalObjectSystem, {device}), kDalStatusNoError);
    drain();
    // Drops the two publish notices so that index 0 below is the death.
    notices.clear();

    ASSERT_EQ(publish(a, kDalObjectSystem, {}, {device}), kDalStatusNoError);
    EXPECT_FALSE(registry.find(device));
    EXPECT_FALSE(registry.find(stream));
    EXPECT_FALSE(registry.find(hidden));
    drain();
    ASSERT_EQ(notices.size(), 1u);
    // The call named only the device, yet the stream it owned is reported too, after its owner.
    // The hidden stream is gone as well but goes unmentioned, since no observer was ever told of
    // it.
    EXPECT_EQ(notices[0].died, (std::vector<DalObjectID>{device, stream}));
}

TEST_F(DalRegistryTest, RemovingAPlugInForgetsAllItsObjects) {
    const DalObjectID device = make(a, kDalObjectSystem, kDalClassDevice);
    const DalObjectID stream = make(a, device, kDalClassStream);
    const DalObjectID unpublished = make(a, kDalObjectSystem, kDalClassDevice);
    const DalObjectID others = make(b, kDalObjectSystem, kDalClassDevice);
    ASSERT_EQ(publish(a, device, {stream}), kDalStatusNoError);
    ASSERT_EQ(publish(a, kDalObjectSystem, {device}), kDalStatusNoError);
    drain();
    notices.clear();

    // Unlike a kill through publishedAndDied, this takes no ids: everything the plug-in made goes,
    // published or not, while the other plug-in's device stays.
    registry.removePlugIn(a);
    EXPECT_FALSE(registry.find(device));
    EXPECT_FALSE(registry.find(stream));
    EXPECT_FALSE(registry.find(unpublished));
    EXPECT_TRUE(registry.find(others));
    DalObjectID id = 0;
    // A removed plug-in is answered with the same status as one that was never added.
    EXPECT_EQ(registry.create(a, kDalObjectSystem, kDalClassDevice, id), DalStatus(kDalStatusIllegalOperation));
    drain();
    // One notice covers the whole removal and lists just the published objects.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].died, (std::vector<DalObjectID>{device, stream}));
}

TEST_F(DalRegistryTest, ChangesOfUnpublishedObjectsConcernNobody) {
    const DalObjectID device = make(a, kDalObjectSystem, kDalClassDevice);
    const DalPropertyAddress changed{kDalObjectPropertyName, kDalScopeGlobal, kDalElementMain};
    // The call succeeds because the object exists and belongs to the caller; an unknown id gets
    // kDalStatusBadObject instead. Only the notice is left out.
    EXPECT_EQ(registry.propertiesChanged(a, device, std::span(&changed, 1)), kDalStatusNoError);
    drain();
    EXPECT_TRUE(notices.empty());
}

TEST_F(DalRegistryTest, AnEndedObservationGetsNoPendingNotice) {
    // Declared before the observation that fills it, so it outlives the callback's reference to
    // it.
    std::vector<ObjectNotice> second;
    auto other = registry.observe([&](const ObjectNotice& notice) { second.push_back(notice); });
    const DalObjectID device = make(a, kDalObjectSystem, kDalClassDevice);
    ASSERT_EQ(publish(a, kDalObjectSystem, {device}), kDalStatusNoError);
    // Ends the fixture's observation after the notice was queued but before the loop delivers it.
    // The second observer still gets its copy, so the notice itself isn't cancelled.
    observation = {};
    drain();
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(second.size(), 1u);
}

// Doesn't use the fixture, because here the registry has to die before its loop and before the
// observation.
TEST(DalRegistryLifetime, NoticesOfAGoneRegistryAreDropped) {
    foundation::RunLoop loop;
    int delivered = 0;
    // Lives outside the block, so it is still held when the registry goes and is itself destroyed
    // only afterwards.
    ObjectRegistry::Observation observation;
    {
        ObjectRegistry registry(loop);
        registry.addPlugIn(fakeRef(1));
        observation = registry.observe([&](const ObjectNotice&) { ++delivered; });
        DalObjectID device = 0;
        ASSERT_EQ(registry.create(fakeRef(1), kDalObjectSystem, kDalClassDevice, device), kDalStatusNoError);
        // Leaves a notice waiting on the loop when the block ends and destroys the registry.
        ASSERT_EQ(registry.publishedAndDied(fakeRef(1), kDalObjectSystem, std::span(&device, 1), {}),
                  kDalStatusNoError);
    }
    // Runs the loop with the registry gone: whatever it left queued must neither call the observer
    // nor touch the destroyed object.
    while (loop.runOnce()) {
    }
    EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace dal
