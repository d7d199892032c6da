// The server directory on a private session bus (scripts/test provides
// one): announcements, updates and retirements of servers, what a late
// directory learns, and notices that are not descriptions. Other tests may
// share the bus, so each test looks only at identities of its own.
#include "sharing/ServerDirectory.h"

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SharingTestEnv.h"
#include "sharing/Server.h"
#include "sharing/ServerDescription.h"

namespace {

using foundation::Dictionary;
using foundation::Value;
using sharing::ServerDirectory;
using sharingtest::waitUntil;

// An identity no other test process uses.
std::string ownIdentity(const std::string& what) {
    // With process 4321 and what "order." this gives test.dir.4321.order., to which a test appends
    // its own suffixes; what keeps the tests of one process apart.
    return "test.dir." + std::to_string(::getpid()) + "." + what;
}

// Fills in the identity, name, application and version keys; the test for unusable notices builds
// most of its dictionaries by hand to leave a key out or give it another type.
Value describe(const std::string& uuid, const std::string& name, const std::string& app) {
    return Dictionary{
        {sharing::SluiceServerDescriptionUUIDKey, uuid},
        {sharing::SluiceServerDescriptionNameKey, name},
        {sharing::SluiceServerDescriptionAppNameKey, app},
        {sharing::SluiceServerDescriptionDictionaryVersionKey, 0},
    };
}

std::string identityOf(const Value& d) {
    // A missing or non-string identity gives "", which starts with none of the prefixes used here,
    // so such a description drops out of the filtered lists.
    const std::string* s = d[sharing::SluiceServerDescriptionUUIDKey].getString();
    return s ? *s : "";
}

// The identities a directory lists that start with prefix, in its order.
std::vector<std::string> listed(const ServerDirectory& directory, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& d : directory.servers()) {
        std::string id = identityOf(d);
        // rfind with position 0 can match only at the start, so this is a prefix test that does
        // not search the rest of the string.
        if (id.rfind(prefix, 0) == 0) out.push_back(id);
    }
    return out;
}

// In-process notices a directory posted, as (name, identity).
class LocalNotices {
public:
    explicit LocalNotices(foundation::NotificationCenter& center) {
        // This one registration has to catch announcements, updates and retirements alike, since
        // the order test compares them in one sequence.
        mObservation = center.addObserver("", [this](const foundation::Notification& n) {
            std::lock_guard lock(mMutex);
            mSeen.push_back({n.name, identityOf(n.userInfo), n.object});
        });
    }
    struct Seen {
        std::string name;
        std::string uuid;
        // Kept only to compare with the directory's address, never dereferenced.
        const void* object;
    };
    std::vector<Seen> about(const std::string& prefix) const {
        std::lock_guard lock(mMutex);
        std::vector<Seen> out;
        for (const auto& s : mSeen)
            if (s.uuid.rfind(prefix, 0) == 0) out.push_back(s);
        return out;
    }

private:
    mutable std::mutex mMutex;
    std::vector<Seen> mSeen;
    // Declared last and therefore destroyed first, while the mutex and list its callback uses
    // still exist.
    foundation::Observation mObservation;
};

// Gives each test two centers: mCenter carries notices over the session bus between directories,
// and mLocal is where a directory repeats them within the process. Without a bus SetUp skips, and
// the test body does not run.
class ServerDirectoryDbusTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mCenter.postsAreDelivered()) GTEST_SKIP() << "no session bus (scripts/test starts one)";
    }
    // Comes before mCenter so that the runtime directory object is constructed before the center
    // and outlives it.
    foundation::test::PrivateRuntimeDir mRuntime;
    ipc::DistributedNotificationCenter mCenter;
    foundation::NotificationCenter mLocal;
};

TEST(ServerDirectory, MatchesByNameAndApplicationName) {
    const Value d = describe("x", "Camera Out", "Studio");
    struct Case {
        const char* name;
        const char* app;
        bool matches;
    };
    // An empty argument leaves that field open; a given one must equal the whole field, so
    // "Camera" does not match "Camera Out". Both conditions must hold, so the right name with
    // "Other" fails.
    const Case cases[] = {
        {"", "", true},          {"Camera Out", "", true},       {"", "Studio", true},
        {"Camera Out", "Studio", true}, {"Camera", "", false},   {"", "Studio 2", false},
        {"Camera Out", "Other", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServerDirectory::descriptionMatches(d, c.name, c.app), c.matches)
            << "name \"" << c.name << "\" app \"" << c.app << "\"";
    }
    // A null description has no name to compare, so it fails against "a" but passes when neither
    // field is asked for.
    EXPECT_FALSE(ServerDirectory::descriptionMatches(Value(), "a", ""));
    EXPECT_TRUE(ServerDirectory::descriptionMatches(Value(), "", ""));
}

TEST_F(ServerDirectoryDbusTest, KeepsAnnouncedServersInOrderAndRepeatsEachNotice) {
    ServerDirectory directory(mCenter, mLocal);
    LocalNotices notices(mLocal);
    const std::string prefix = ownIdentity("order.");
    const std::string a = prefix + "a", b = prefix + "b";

    directory.announce(describe(a, "A", "App"));
    directory.announce(describe(b, "B", "App"));
    ASSERT_TRUE(waitUntil([&] { return listed(directory, prefix).size() == 2; }));
    EXPECT_EQ(listed(directory, prefix), (std::vector<std::string>{a, b}));

    // An update replaces the description where it stands.
    directory.update(describe(a, "A renamed", "App"));
    ASSERT_TRUE(waitUntil([&] { return directory.serversMatching("A renamed", "").size() == 1; }));
    EXPECT_EQ(listed(directory, prefix), (std::vector<std::string>{a, b}));
    EXPECT_TRUE(directory.serversMatching("A", "App").empty());

    directory.retire(describe(a, "A renamed", "App"));
    ASSERT_TRUE(waitUntil([&] { return listed(directory, prefix).size() == 1; }));
    EXPECT_EQ(listed(directory, prefix), (std::vector<std::string>{b}));

    // Two announcements, one update and one retirement make four. They are waited for separately
    // from the list, and the exact count keeps seen[i] in range in the loop below.
    ASSERT_TRUE(waitUntil([&] { return notices.about(prefix).size() == 4; }));
    auto seen = notices.about(prefix);
    const std::vector<std::pair<std::string, std::string>> want = {
        {sharing::SluiceServerAnnounceNotification, a},
        {sharing::SluiceServerAnnounceNotification, b},
        {sharing::SluiceServerUpdateNotification, a},
        {sharing::SluiceServerRetireNotification, a},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(seen[i].name, want[i].first) << i;
        EXPECT_EQ(seen[i].uuid, want[i].second) << i;
        EXPECT_EQ(seen[i].object, &directory) << i;
    }
}

TEST_F(ServerDirectoryDbusTest, NoticesThatAreNotDescriptionsAreIgnored) {
    ServerDirectory directory(mCenter, mLocal);
    const std::string prefix = ownIdentity("bad.");
    const Value bad[] = {
        Dictionary{{sharing::SluiceServerDescriptionNameKey, "no identity"}},
        describe(prefix + "x/../y", "path-like identity", "App"),
        Dictionary{{sharing::SluiceServerDescriptionUUIDKey, prefix + "n"}, {sharing::SluiceServerDescriptionNameKey, 5}},
        Dictionary{{sharing::SluiceServerDescriptionUUIDKey, 12}},
    };
    for (const auto& d : bad) mCenter.post(sharing::SluiceServerAnnounceNotification, d);
    // A well-formed one posted last arrives after them (the bus keeps order).
    directory.announce(describe(prefix + "good", "Good", "App"));
    ASSERT_TRUE(waitUntil([&] { return !listed(directory, prefix).empty(); }));
    // Had the path-like identity or the one with a numeric name been accepted, it would stand
    // beside good in this list.
    EXPECT_EQ(listed(directory, prefix), (std::vector<std::string>{prefix + "good"}));
}

TEST_F(ServerDirectoryDbusTest, ServerIsAnnouncedToLateDirectoriesAndRetiredWhenItGoes) {
    ::setenv("LP_NUM_THREADS", "2", 0);
    auto context = gl::GLContext::create();
    if (!context) GTEST_SKIP() << "no OpenGL here: " << context.message();
    ServerDirectory first(mCenter, mLocal);
    const std::string uuid = ownIdentity("server");
    auto server = sharing::Server::create("Directory Test", **context, Dictionary{{"uuid", uuid}}, first);
    ASSERT_TRUE(server.ok()) << server.message();
    ASSERT_TRUE(waitUntil([&] { return listed(first, uuid).size() == 1; }));
    EXPECT_EQ(first.serversMatching("Directory Test", "").size(), 1u);

    // A directory made now asks the running servers to announce themselves.
    ServerDirectory late(mCenter, mLocal);
    ASSERT_TRUE(waitUntil([&] { return listed(late, uuid).size() == 1; }));
    // Other servers may be on the bus, so only the entry with this identity is compared, and in
    // full, with the server's own description.
    for (const auto& d : late.servers()) {
        if (identityOf(d) == uuid) {
            EXPECT_EQ(d, (*server)->serverDescription());
        }
    }

    // Destroys the server while both directories live; late was not given to it and has to learn
    // of the retirement from the bus.
    server.value().reset();
    EXPECT_TRUE(waitUntil([&] { return listed(first, uuid).empty() && listed(late, uuid).empty(); }));
}

}  // namespace
