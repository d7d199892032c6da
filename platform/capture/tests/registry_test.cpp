// capture::Registry over fake backends: the list in the backends' order, the
// diff of each re-list into notices on the loop, and snapshots that never
// show a re-list half done.
#include "capture/Registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "capture/testing/FakeCaptureBackend.h"
#include "foundation/testing/Wait.h"

namespace capture {
namespace {

using foundation::test::runUntil;
using testing::FakeCaptureBackend;
using testing::FakeCaptureCameraSpec;
using testing::fakeCaptureCamera;

// Checks a Registry by changing the cameras of fake backends and comparing what it lists and posts
// with what those changes should give. Notices turns each device notification into a Seen, and
// tests take them as one vector, so their order is compared too. The fixture tests call make()
// first, then change a backend, then run the loop, since a posted change reaches the registry
// there. The two plain tests put the backend on a second thread's loop, to check where the refresh
// runs and what a late one does.
struct Seen {
    std::string name;
    const void* object;
    std::string uniqueID;
    std::thread::id thread;
    // Leaves the thread out, so expected lists can give {} for it; tests that care compare the
    // thread on its own.
    bool operator==(const Seen& other) const {
        return name == other.name && object == other.object && uniqueID == other.uniqueID;
    }
};

// gtest prints a Seen through this when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << seen.name << " " << seen.uniqueID << " @" << seen.object;
}

// Every notice of the registry, in order.
class Notices {
public:
    // One observer for each name, all appending to the same list, so the order between different
    // kinds of notice is kept. The callbacks hold this, so a Notices must stay where it was built.
    explicit Notices(foundation::NotificationCenter& center) {
        for (const char* name : {kDeviceWasConnectedNotification, kDeviceWasDisconnectedNotification,
                                 kDeviceAttributeDidChangeNotification}) {
            mObservations.push_back(center.addObserver(name, [this](const foundation::Notification& n) {
                const std::string* id = n.userInfo["uniqueID"].getString();
                std::lock_guard lock(mMutex);
                mSeen.push_back({n.name, n.object, id ? *id : "<none>", std::this_thread::get_id()});
            }));
        }
    }
    // Empties the list as it hands it over, so the next take() shows just what came after this
    // one.
    std::vector<Seen> take() {
        std::lock_guard lock(mMutex);
        return std::exchange(mSeen, {});
    }
    // Leaves the notices in place, so a wait can poll it and the test can still take() them
    // afterwards.
    std::size_t count() {
        std::lock_guard lock(mMutex);
        return mSeen.size();
    }

private:
    std::mutex mMutex;
    std::vector<Seen> mSeen;
    // Declared last and so destroyed first, before the list and the mutex that the callbacks use.
    std::vector<foundation::Observation> mObservations;
};

std::vector<std::string> ids(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> result;
    for (const auto& device : devices) result.push_back(device->uniqueID());
    return result;
}

class RegistryTest : public ::testing::Test {
protected:
    // There are two backends even when second is left empty, so settle() can ask both.
    void make(std::vector<FakeCaptureCameraSpec> first, std::vector<FakeCaptureCameraSpec> second = {}) {
        auto a = std::make_unique<FakeCaptureBackend>(loop, std::move(first));
        auto b = std::make_unique<FakeCaptureBackend>(loop, std::move(second));
        // Taken before the moves below. The registry owns the backends from then on, so these
        // pointers are good as long as it lives.
        backendA = a.get();
        backendB = b.get();
        std::vector<std::unique_ptr<Backend>> backends;
        backends.push_back(std::move(a));
        backends.push_back(std::move(b));
        registry = std::make_unique<Registry>(std::move(backends), loop, center);
    }
    // Runs the loop until every change the backends posted was handled.
    void settle(int changes) {
        // Counts from make() on, over both backends, and needs the exact total: a number too low
        // or too high runs into the timeout.
        ASSERT_TRUE(runUntil(loop, [&] { return backendA->changesHandled() + backendB->changesHandled() == changes; }));
    }

    foundation::RunLoop loop;
    foundation::NotificationCenter center;
    // Observes before make() builds the registry, so a notice posted while it is built would be
    // caught as well.
    Notices notices{center};
    FakeCaptureBackend* backendA = nullptr;
    FakeCaptureBackend* backendB = nullptr;
    // Last member, so the registry goes before the loop and the center it was given.
    std::unique_ptr<Registry> registry;
};

TEST_F(RegistryTest, ListsTheBackendsCamerasInOrderAtOnce) {
    auto muxed = fakeCaptureCamera("dv");
    muxed.description.mediaType = MediaType::Muxed;
    make({fakeCaptureCamera("a"), fakeCaptureCamera("b"), muxed}, {fakeCaptureCamera("c")});
    EXPECT_EQ(ids(registry->inputDevices(MediaType::Video)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ids(registry->inputDevices(MediaType::Muxed)), (std::vector<std::string>{"dv"}));
    ASSERT_NE(registry->deviceWithUniqueID("c"), nullptr);
    EXPECT_EQ(registry->deviceWithUniqueID("c")->uniqueID(), "c");
    EXPECT_EQ(registry->deviceWithUniqueID("nope"), nullptr);
    // Gives a notice waiting on the loop the chance to arrive; without this pass the empty list
    // would prove little.
    loop.runOnce();
    EXPECT_TRUE(notices.take().empty()) << "the first list is no change";
}

TEST_F(RegistryTest, PostsWhatEachReListChanged) {
    make({fakeCaptureCamera("a"), fakeCaptureCamera("b"), fakeCaptureCamera("c")});
    const auto before = registry->inputDevices(MediaType::Video);
    // These references keep b alive after its removal, so the new Device for "d" cannot reuse its
    // address and confuse the pointer checks.
    std::shared_ptr<Device> a = before[0], b = before[1], c = before[2];

    backendA->removeCamera("b");
    backendB->addCamera(fakeCaptureCamera("d"));
    // A copy with the same unique id and another name: an attribute change, not a new camera.
    auto renamed = backendA->camera("c")->description();
    renamed.localizedName = "Renamed";
    backendA->changeCamera("c", renamed);
    EXPECT_EQ(ids(registry->inputDevices(MediaType::Video)), (std::vector<std::string>{"a", "b", "c"}))
        << "nothing changes before the loop runs";
    // Two changes on the first backend and one on the second.
    settle(3);

    const auto after = registry->inputDevices(MediaType::Video);
    ASSERT_EQ(ids(after), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(after[0], a) << "an unchanged camera keeps its Device";
    EXPECT_EQ(after[1], c);
    EXPECT_EQ(c->localizedDisplayName(), "Renamed");
    EXPECT_FALSE(b->isConnected());
    EXPECT_EQ(b->open()->code, kDeviceGoneError);
    EXPECT_TRUE(a->isConnected());

    // The first refresh saw all three changes; the others found nothing new.
    const auto seen = notices.take();
    // Posted as gone, changed, new, although the test removed, added and then renamed.
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {kDeviceWasDisconnectedNotification, b.get(), "b", {}},
                        {kDeviceAttributeDidChangeNotification, c.get(), "c", {}},
                        {kDeviceWasConnectedNotification, after[2].get(), "d", {}},
                    }));
    for (const auto& notice : seen) EXPECT_EQ(notice.thread, std::this_thread::get_id()) << notice;
}

TEST_F(RegistryTest, ACameraThatCameBackIsANewDevice) {
    make({fakeCaptureCamera("a"), fakeCaptureCamera("b")});
    const auto old = registry->deviceWithUniqueID("a");
    // One change that swaps the camera under an unchanged id, so a diff by id alone would miss it.
    backendA->replaceCamera("a");
    settle(1);
    const auto fresh = registry->deviceWithUniqueID("a");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->deviceID(), old->deviceID());
    EXPECT_FALSE(old->isConnected());
    EXPECT_TRUE(fresh->isConnected());
    EXPECT_EQ(ids(registry->inputDevices(MediaType::Video)), (std::vector<std::string>{"a", "b"}));
    // Gone comes before new: an observer that tracks cameras by id would otherwise end up without
    // this one.
    EXPECT_EQ(notices.take(), (std::vector<Seen>{
                                  {kDeviceWasDisconnectedNotification, old.get(), "a", {}},
                                  {kDeviceWasConnectedNotification, fresh.get(), "a", {}},
                              }));
}

TEST_F(RegistryTest, AReListWithoutChangesPostsNothing) {
    make({fakeCaptureCamera("a")});
    const auto before = registry->inputDevices(MediaType::Video);
    // Announces a change while the list stays as it was; the direct refresh() below takes the same
    // diff without a backend's prompting.
    backendA->postChange();
    settle(1);
    registry->refresh();
    // Compares pointers, so the Device objects themselves must have survived, not just their ids.
    EXPECT_EQ(registry->inputDevices(MediaType::Video), before);
    EXPECT_TRUE(notices.take().empty());
}

TEST_F(RegistryTest, ASecondCameraUnderTheSameIdIsLeftOut) {
    // The earlier backend wins, so "First" is the name expected.
    make({fakeCaptureCamera("a", "First")}, {fakeCaptureCamera("a", "Second")});
    auto listed = registry->inputDevices(MediaType::Video);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->localizedDisplayName(), "First");
    registry->refresh();
    EXPECT_TRUE(notices.take().empty()) << "the second one is no change either";
}

// A backend on another thread's loop: its change reaches the registry on the
// registry's loop.
TEST(Registry, RefreshesOnItsOwnLoop) {
    foundation::RunLoop loop;
    foundation::NotificationCenter center;
    Notices notices(center);
    foundation::LoopThread other("hotplug");
    auto backend = std::make_unique<FakeCaptureBackend>(other.loop());
    FakeCaptureBackend* fake = backend.get();
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::move(backend));
    Registry registry(std::move(backends), loop, center);

    fake->addCamera(fakeCaptureCamera("a"));
    // The camera is handled on the other thread while this one runs its own loop, where the
    // refresh has to arrive.
    ASSERT_TRUE(runUntil(loop, [&] { return notices.count() == 1; }));
    const auto seen = notices.take();
    EXPECT_EQ(seen[0].name, kDeviceWasConnectedNotification);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
}

TEST(Registry, ARefreshPostedAfterItWentDoesNothing) {
    foundation::RunLoop loop;
    foundation::NotificationCenter center;
    Notices notices(center);
    foundation::LoopThread other("hotplug");
    auto backend = std::make_unique<FakeCaptureBackend>(other.loop());
    FakeCaptureBackend* fake = backend.get();
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(std::move(backend));
    auto registry = std::make_unique<Registry>(std::move(backends), loop, center);
    fake->addCamera(fakeCaptureCamera("a"));
    // The change was handled on the other loop: the refresh it posted waits
    // on this one.
    ASSERT_TRUE(foundation::test::waitUntil([&] { return fake->changesHandled() == 1; }));
    // Destroys the backend too, so fake must not be used from here on.
    registry.reset();
    // Runs the refresh left in the queue, which has to notice that its registry is gone.
    loop.runOnce();
    EXPECT_EQ(notices.count(), 0u);
}

// Readers on other threads see one whole list or the other, never a mix.
TEST_F(RegistryTest, SnapshotsAreNeverHalfDone) {
    make({fakeCaptureCamera("a"), fakeCaptureCamera("b")});
    const std::vector<std::string> small{"a", "b"};
    // Shares no id with the small list and differs in length, so a half-made list such as "b",
    // "c", "d" equals neither.
    const std::vector<std::string> large{"c", "d", "e", "f"};
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto listed = ids(registry->inputDevices(MediaType::Video));
                // Counted here and checked after the join, so a reader just goes on.
                if (listed != small && listed != large) mixed.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        // Six changes are made before the loop runs, so the backend passes through mixed states
        // that no re-list should see.
        for (const auto& id : small) backendA->removeCamera(id);
        for (const auto& id : large) backendA->addCamera(fakeCaptureCamera(id));
        loop.runOnce();
        // Makes sure the round reaches the new list even if the single loop pass left a refresh
        // waiting.
        registry->refresh();
        for (const auto& id : large) backendA->removeCamera(id);
        for (const auto& id : small) backendA->addCamera(fakeCaptureCamera(id));
        loop.runOnce();
        registry->refresh();
    }
    // Without at least one read, a count of zero mixed lists would mean nothing.
    ASSERT_TRUE(foundation::test::waitUntil([&] { return reads.load() > 0; }));
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace capture
