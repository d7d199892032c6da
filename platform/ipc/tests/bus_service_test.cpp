// The object service on a private session bus: properties read and set in
// their declared types, values of another type refused before the tree
// sees them, the bus's errors for what does not exist or is read-only,
// calls from another uid refused, introspection of the objects and their
// children, a taken name, and the escaping of names into path components.
#include "ipc/BusService.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/testing/PrivateBus.h"
#include "foundation/testing/RunProgram.h"
#include "foundation/testing/ScopedEnv.h"
#include "foundation/testing/TempDir.h"

namespace {

using foundation::Value;
using ipc::BusType;

constexpr char kName[] = "com.example.BusServiceTest";
constexpr char kRoot[] = "/com/example/Test";
// Must stay kRoot plus "/thing", the child name that Tree::object() lists for the root.
constexpr char kThing[] = "/com/example/Test/thing";
constexpr char kInterface[] = "com.example.Thing";

// The root holds one child "thing" with a property of each type. Called on
// the service's loop thread; the test reads it after each call returned.
class Tree final : public ipc::BusObjectTree {
public:
    // The root has no interface and no properties and only names its child. The flag at the end of
    // each property says whether it may be written. Any path other than these two gives nullopt,
    // which callers see as kBusErrorUnknownObject.
    std::optional<ipc::BusObject> object(const std::string& path) override {
        std::lock_guard lock(mutex);
        if (path == kRoot) return ipc::BusObject{"", {}, {"thing"}};
        if (path != kThing) return std::nullopt;
        return ipc::BusObject{kInterface,
                              {{"level", BusType::Real, true},
                               {"count", BusType::Integer, true},
                               {"on", BusType::Bool, true},
                               {"label", BusType::String, true},
                               {"fixed", BusType::String, false},
                               {"parts", BusType::ObjectPaths, false},
                               {"refuses", BusType::Real, true}},
                              {}};
    }
    // "fixed", "parts" and "refuses" are answered by name, the rest from values. A name that is
    // not in the map would be added with a null Value by operator[].
    ipc::BusGetResult get(const std::string&, const std::string& property) override {
        std::lock_guard lock(mutex);
        ++calls;
        if (property == "fixed") return Value("as made");
        if (property == "parts") return Value(foundation::Array{Value(std::string(kThing))});
        if (property == "refuses") return ipc::BusError{"com.example.Error.Nope", "not now"};
        return values[property];
    }
    // Stores what arrives without a look at its type, so a wrong value that got past the service
    // would show up in stored().
    std::optional<ipc::BusError> set(const std::string&, const std::string& property, const Value& value) override {
        std::lock_guard lock(mutex);
        ++calls;
        if (property == "refuses") return ipc::BusError{"com.example.Error.Nope", "not now"};
        values[property] = value;
        return std::nullopt;
    }

    // Guards values and calls, which the service's loop thread and the test's own thread both use.
    std::mutex mutex;
    std::map<std::string, Value> values = {
        {"level", Value(0.5)}, {"count", Value(3)}, {"on", Value(false)}, {"label", Value("first")}};
    // Counts get() and set() but not object(), so an unchanged count shows that no property was
    // touched, even if the object itself was looked up.
    int calls = 0;
};

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

// The outcome of a call: its error name ("" when it succeeded).
struct Outcome {
    std::string error;
    std::string message;
};

class BusServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mBus.running()) GTEST_SKIP() << "no dbus-daemon for a private session bus";
        // Has to come before both connections are opened: sd_bus_open_user() takes the bus address
        // from this variable. The client is a connection of its own, so its calls cross the bus to
        // the service on the loop thread.
        mAddress.emplace("DBUS_SESSION_BUS_ADDRESS", mBus.address());
        mService = open({});
        ASSERT_NE(mService, nullptr);
        sd_bus* raw = nullptr;
        ASSERT_GE(sd_bus_open_user(&raw), 0);
        mClient.reset(raw);
    }
    void TearDown() override {
        // GoogleTest runs this even when SetUp() skipped, and then mService is null. Otherwise the
        // service goes on the loop thread, where open() made it, and not in the fixture's
        // destructor on the test thread.
        if (mService) mThread.loop().postAndWait([this] { mService.reset(); });
    }

    // Opens the service on the loop thread and waits, so the locals captured by reference outlive
    // the task. A failure returns null and leaves its message in *error when the caller passed
    // one.
    std::unique_ptr<ipc::BusService> open(std::function<std::optional<uid_t>(const std::string&)> callerUid,
                                          std::string* error = nullptr) {
        std::unique_ptr<ipc::BusService> service;
        mThread.loop().postAndWait([&] {
            ipc::BusService::Options o;
            o.busName = kName;
            o.rootPath = kRoot;
            o.tree = &mTree;
            o.loop = &mThread.loop();
            o.callerUid = std::move(callerUid);
            auto opened = ipc::BusService::open(std::move(o));
            if (opened)
                service = std::move(opened).value();
            else if (error)
                *error = opened.message();
        });
        return service;
    }

    // The value travels through C varargs, so its C++ type must fit the type string: an int for
    // "i", "q" and "b", a double for "d", a const char* for "s". The compiler does not check this.
    // The return code is not used, as the error struct tells the outcome.
    template <class... A>
    Outcome setProperty(const char* property, const char* type, A... value) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_set_property(mClient.get(), kName, kThing, kInterface, property, &error, type, value...);
        return outcome(error);
    }
    Outcome getProperty(const char* path, const char* property, sd_bus_message** reply = nullptr) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* m = nullptr;
        sd_bus_call_method(mClient.get(), kName, path, "org.freedesktop.DBus.Properties", "Get", &error, &m, "ss",
                           kInterface, property);
        if (reply)
            *reply = m;
        else
            sd_bus_message_unref(m);
        return outcome(error);
    }
    // Copies the texts before they are freed. sd_bus_error_free() also resets the struct, so a
    // test can hand the same variable to its next call, which wants an error that is not set.
    static Outcome outcome(sd_bus_error& error) {
        Outcome o{error.name ? error.name : "", error.message ? error.message : ""};
        sd_bus_error_free(&error);
        return o;
    }
    Value stored(const std::string& property) {
        std::lock_guard lock(mTree.mutex);
        return mTree.values[property];
    }
    int treeCalls() {
        std::lock_guard lock(mTree.mutex);
        return mTree.calls;
    }

    // The order of these members matters: mBus needs the path of mDir, and since destruction runs
    // backwards, the client goes first and mTree outlives the thread and the service that use it.
    foundation::test::TempDir mDir;
    foundation::test::PrivateBus mBus{mDir.path()};
    std::optional<foundation::test::ScopedEnv> mAddress;
    Tree mTree;
    foundation::LoopThread mThread{"bus-service"};
    std::unique_ptr<ipc::BusService> mService;
    std::unique_ptr<sd_bus, BusCloser> mClient;
};

TEST_F(BusServiceTest, PropertiesAreSetAndReadInTheirTypes) {
    // Any integer type sets a number, and arrives as a real.
    EXPECT_EQ(setProperty("level", "i", 7).error, "");
    EXPECT_EQ(stored("level"), Value(7.0));
    EXPECT_EQ(setProperty("level", "d", 0.25).error, "");
    // "q" is an unsigned 16-bit integer, while count is read back below as "x", a signed 64-bit
    // one. The declared type decides the reply, not the width that was sent.
    EXPECT_EQ(setProperty("count", "q", 9).error, "");
    EXPECT_EQ(stored("count"), Value(9));
    EXPECT_EQ(setProperty("on", "b", 1).error, "");
    EXPECT_EQ(stored("on"), Value(true));
    EXPECT_EQ(setProperty("label", "s", "second").error, "");
    EXPECT_EQ(stored("label"), Value("second"));

    sd_bus_error error = SD_BUS_ERROR_NULL;
    double level = 0;
    ASSERT_GE(sd_bus_get_property_trivial(mClient.get(), kName, kThing, kInterface, "level", &error, 'd', &level), 0);
    // The value of the second write, which replaced the 7.0.
    EXPECT_EQ(level, 0.25);
    char* label = nullptr;
    ASSERT_GE(sd_bus_get_property_string(mClient.get(), kName, kThing, kInterface, "label", &error, &label), 0);
    EXPECT_STREQ(label, "second");
    // sd_bus_get_property_string() hands over an allocated string that the caller must free.
    free(label);
    std::int64_t count = 0;
    ASSERT_GE(sd_bus_get_property_trivial(mClient.get(), kName, kThing, kInterface, "count", &error, 'x', &count), 0);
    EXPECT_EQ(count, 9);
}

TEST_F(BusServiceTest, AValueOfAnotherTypeIsRefusedBeforeTheTreeSeesIt) {
    const int before = treeCalls();
    // These are near misses: "75" reads like a number but is a string, a boolean is no number, 2.5
    // is no integer, and the integer 1 is no boolean.
    EXPECT_EQ(setProperty("level", "s", "75").error, ipc::kBusErrorInvalidArgs);
    EXPECT_EQ(setProperty("level", "b", 1).error, ipc::kBusErrorInvalidArgs);
    EXPECT_EQ(setProperty("count", "d", 2.5).error, ipc::kBusErrorInvalidArgs);
    EXPECT_EQ(setProperty("on", "i", 1).error, ipc::kBusErrorInvalidArgs);
    EXPECT_EQ(setProperty("label", "d", 1.0).error, ipc::kBusErrorInvalidArgs);
    const Outcome o = setProperty("level", "s", "75");
    EXPECT_NE(o.message.find("level takes a number"), std::string::npos) << o.message;
    // The count covers all six refused writes, and the values below are still those Tree starts
    // with.
    EXPECT_EQ(treeCalls(), before);
    EXPECT_EQ(stored("level"), Value(0.5));
    EXPECT_EQ(stored("label"), Value("first"));
}

TEST_F(BusServiceTest, WhatDoesNotExistOrIsReadOnlyGetsTheBusError) {
    EXPECT_EQ(setProperty("fixed", "s", "other").error, ipc::kBusErrorPropertyReadOnly);
    // parts holds object paths, yet a string gets the read-only error and not the one for invalid
    // arguments: the right to write is judged before the type.
    EXPECT_EQ(setProperty("parts", "s", "other").error, ipc::kBusErrorPropertyReadOnly);
    EXPECT_EQ(setProperty("missing", "d", 1.0).error, ipc::kBusErrorUnknownProperty);
    EXPECT_EQ(getProperty(kThing, "missing").error, ipc::kBusErrorUnknownProperty);
    // level exists on kThing, so only the path can be at fault here.
    EXPECT_EQ(getProperty("/com/example/Test/nothing", "level").error, ipc::kBusErrorUnknownObject);

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Spelled out because getProperty() always asks for kInterface.
    sd_bus_call_method(mClient.get(), kName, kThing, "org.freedesktop.DBus.Properties", "Get", &error, &reply, "ss",
                       "com.example.Other", "level");
    EXPECT_EQ(outcome(error).error, ipc::kBusErrorUnknownInterface);
    sd_bus_call_method(mClient.get(), kName, kThing, kInterface, "Explode", &error, &reply, "");
    EXPECT_EQ(outcome(error).error, ipc::kBusErrorUnknownMethod);

    // The tree's own refusal reaches the caller as it was made.
    const Outcome refused = setProperty("refuses", "d", 1.0);
    EXPECT_EQ(refused.error, "com.example.Error.Nope");
    EXPECT_EQ(refused.message, "not now");
    // Reads pass the tree's error on just as writes do.
    EXPECT_EQ(getProperty(kThing, "refuses").error, "com.example.Error.Nope");
}

TEST_F(BusServiceTest, GetAllListsEveryPropertyThatHasAValue) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_call_method(mClient.get(), kName, kThing, "org.freedesktop.DBus.Properties", "GetAll", &error,
                                 &raw, "s", kInterface),
              0);
    std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> reply(raw, &sd_bus_message_unref);
    std::vector<std::string> names;
    ASSERT_GE(sd_bus_message_enter_container(raw, 'a', "{sv}"), 0);
    // Returns 0 at the end of the array and a negative value on an error, and both end the loop.
    while (sd_bus_message_enter_container(raw, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(raw, "s", &name);
        // name points into the message, so the text is copied.
        names.emplace_back(name);
        // The value must be passed over, since a container with unread content cannot be exited.
        sd_bus_message_skip(raw, "v");
        sd_bus_message_exit_container(raw);
    }
    // "refuses" is absent because its get() answers with an error, which drops that property but
    // does not fail the whole call. Comparing vectors also fixes the order, which is that of
    // Tree::object().
    EXPECT_EQ(names, (std::vector<std::string>{"level", "count", "on", "label", "fixed", "parts"}));
}

TEST_F(BusServiceTest, ACallFromAnotherUidIsRefused) {
    // The name goes to a service that takes every caller for someone else.
    mThread.loop().postAndWait([this] { mService.reset(); });
    // geteuid() + 1 differs from the uid the test really runs as. The first service had to go
    // before this, as it held kName.
    mService = open([](const std::string&) { return std::optional<uid_t>(::geteuid() + 1); });
    ASSERT_NE(mService, nullptr);
    const int before = treeCalls();
    const Outcome set = setProperty("level", "d", 0.9);
    EXPECT_EQ(set.error, ipc::kBusErrorAccessDenied);
    EXPECT_NE(set.message.find("serves only its own user"), std::string::npos) << set.message;
    EXPECT_EQ(getProperty(kThing, "level").error, ipc::kBusErrorAccessDenied);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    sd_bus_call_method(mClient.get(), kName, kThing, "org.freedesktop.DBus.Introspectable", "Introspect", &error,
                       &reply, "");
    // Introspection is refused too, so another user does not even learn which properties exist.
    EXPECT_EQ(outcome(error).error, ipc::kBusErrorAccessDenied);
    EXPECT_EQ(treeCalls(), before);
    EXPECT_EQ(stored("level"), Value(0.5));

    // Unknown uids are refused as well.
    mThread.loop().postAndWait([this] { mService.reset(); });
    // An empty optional stands for a caller whose uid could not be found.
    mService = open([](const std::string&) { return std::optional<uid_t>(); });
    ASSERT_NE(mService, nullptr);
    EXPECT_EQ(getProperty(kThing, "level").error, ipc::kBusErrorAccessDenied);
}

TEST_F(BusServiceTest, IntrospectionDescribesPropertiesAndChildren) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    ASSERT_GE(sd_bus_call_method(mClient.get(), kName, kThing, "org.freedesktop.DBus.Introspectable", "Introspect",
                                 &error, &raw, ""),
              0);
    const char* xml = nullptr;
    sd_bus_message_read(raw, "s", &xml);
    // xml points into the message, so it is copied before the message is released.
    const std::string thing = xml;
    sd_bus_message_unref(raw);
    EXPECT_NE(thing.find("<interface name=\"com.example.Thing\">"), std::string::npos) << thing;
    // Declared types appear as D-Bus signatures: Real as d, String as s, and ObjectPaths as ao, an
    // array of object paths.
    EXPECT_NE(thing.find("<property name=\"level\" type=\"d\" access=\"readwrite\"/>"), std::string::npos);
    EXPECT_NE(thing.find("<property name=\"fixed\" type=\"s\" access=\"read\"/>"), std::string::npos);
    EXPECT_NE(thing.find("<property name=\"parts\" type=\"ao\" access=\"read\"/>"), std::string::npos);

    // busctl walks from "/" down through the root to its child.
    const auto tree = foundation::test::runProgram({"/usr/bin/busctl", "--user", "tree", "--list", kName});
    // Comes after the checks of the XML, so those still count where busctl is missing.
    if (tree.exitCode == -1) GTEST_SKIP() << "busctl is not installed";
    EXPECT_EQ(tree.exitCode, 0) << tree.err;
    EXPECT_NE(tree.out.find(kThing), std::string::npos) << tree.out;
}

TEST_F(BusServiceTest, ATakenNameIsReported) {
    std::string why;
    // The service from SetUp() still holds kName, so this second open() must return null and give
    // the reason.
    EXPECT_EQ(open({}, &why), nullptr);
    EXPECT_NE(why.find("another connection owns that name"), std::string::npos) << why;
}

TEST(BusPathComponent, EveryTextHasOneComponentAndComesBack) {
    struct Case {
        std::string text;
        std::string component;
    };
    // Each byte that is no letter or digit becomes "_" and two lower-case hex digits. The
    // underscore is escaped as well, which keeps the mapping reversible: "-1/cam_1" gives
    // "_2d1_2fcam_5f1". Bytes are escaped, not characters, so the two-byte letter in the last case
    // gives two escapes. An empty text gets a lone "_", as a path component cannot be empty.
    const Case cases[] = {
        {"Focus", "Focus"},
        {"White Balance", "White_20Balance"},
        {"usb-0000:00:14.0-1/cam_1", "usb_2d0000_3a00_3a14_2e0_2d1_2fcam_5f1"},
        {"", "_"},
        {"\xc3\xa9", "_c3_a9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ipc::busPathComponent(c.text), c.component) << c.text;
        EXPECT_EQ(ipc::busPathComponentText(c.component), c.text) << c.component;
    }
    // Not components made by busPathComponent: a short or bad escape, a
    // letter escaped, a character a path may not hold.
    for (const char* bad : {"_2", "a_zz", "_41", "a-b", "a/b", ""})
        EXPECT_EQ(ipc::busPathComponentText(bad), std::nullopt) << bad;
}

}  // namespace
