// Tests for NotificationCenter: delivery, observers added and removed while
// a post runs, and removal racing with calls on other threads.
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using foundation::Notification;
using foundation::NotificationCenter;
using foundation::Observation;
using foundation::Value;

// Each observer appends to one log, so a single comparison checks who was called and in what
// order. The Observations are declared after the log and the token their callbacks refer to, so
// they are destroyed, and the callbacks removed, first.
TEST(NotificationCenter, DeliversByNameOnThePostingThreadInAddOrder) {
    NotificationCenter center;
    std::vector<std::string> calls;
    int token = 0;
    Observation a = center.addObserver("PeersChanged", [&](const Notification& n) {
        calls.push_back("a:" + n.name);
        EXPECT_EQ(n.object, &token);
        EXPECT_TRUE(n.userInfo.isString());
        EXPECT_EQ(*n.userInfo.getString(), "info");
    });
    // An empty name matches every post. This observer still keeps its place by time of adding,
    // between "a" and "a2".
    Observation all = center.addObserver("", [&](const Notification& n) { calls.push_back("all:" + n.name); });
    Observation b = center.addObserver("WillStop", [&](const Notification& n) { calls.push_back("b:" + n.name); });
    Observation a2 = center.addObserver("PeersChanged", [&](const Notification&) { calls.push_back("a2"); });

    center.post("PeersChanged", Value("info"), &token);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:PeersChanged", "all:PeersChanged", "a2"}));

    calls.clear();
    center.post("WillStop");
    EXPECT_EQ(calls, (std::vector<std::string>{"all:WillStop", "b:WillStop"}));

    calls.clear();
    center.post("NobodyListens");
    EXPECT_EQ(calls, (std::vector<std::string>{"all:NobodyListens"}));

    // Plain variables are enough for both ids: the join orders the writes on the other thread
    // before the comparison.
    std::thread::id deliveredOn;
    Observation other = center.addObserver("FromThread", [&](const Notification&) {
        deliveredOn = std::this_thread::get_id();
    });
    std::thread::id poster;
    std::thread([&] {
        poster = std::this_thread::get_id();
        center.post("FromThread");
    }).join();
    EXPECT_EQ(deliveredOn, poster);
}

TEST(NotificationCenter, ObservationRemovesWhenDestroyedOrResetAndMovesOwnership) {
    NotificationCenter center;
    int calls = 0;
    {
        Observation o = center.addObserver("N", [&](const Notification&) { ++calls; });
        center.post("N");
    }
    center.post("N");
    // Only the post inside the block counted; leaving the block destroyed the Observation and so
    // removed its observer.
    EXPECT_EQ(calls, 1);

    Observation first = center.addObserver("N", [&](const Notification&) { ++calls; });
    // Moving hands over the one registration: the source becomes empty and the observer is neither
    // removed nor doubled, so the next post adds exactly 1.
    Observation moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_TRUE(moved);
    center.post("N");
    EXPECT_EQ(calls, 2);
    first.reset();  // empty: removes nothing
    center.post("N");
    EXPECT_EQ(calls, 3);

    Observation replaced = center.addObserver("N", [&](const Notification&) { calls += 100; });
    // Move assignment drops the observer held so far before taking over the other. Had it stayed,
    // the next post would bring the count from 3 to 104 instead of 4.
    replaced = std::move(moved);  // the +100 observer goes away
    center.post("N");
    EXPECT_EQ(calls, 4);
    replaced.reset();
    center.post("N");
    EXPECT_EQ(calls, 4);
}

TEST(NotificationCenter, DefaultCenterIsOneProcessWideCentre) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    int calls = 0;
    // This center outlives the test, so the Observation must end before the counter its callback
    // refers to. Declaring it after the counter ensures that.
    Observation o = NotificationCenter::defaultCenter().addObserver("Probe", [&](const Notification&) { ++calls; });
    std::thread([] { NotificationCenter::defaultCenter().post("Probe"); }).join();
    EXPECT_EQ(calls, 1);
}

// Changes made by observers while a post runs.
TEST(NotificationCenter, ObserversChangedDuringAPost) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // Declared ahead of the callbacks, which capture them by reference and reset or fill them
    // while a post is running.
    Observation self, later, added;

    // Removes itself: called once.
    self = center.addObserver("N", [&](const Notification&) {
        calls.push_back("self");
        // A reset from inside the observer's own callback must not wait for that callback to
        // finish, or the post would block itself for good.
        self.reset();
    });
    // Removes an observer that comes after it in this very post.
    Observation remover = center.addObserver("N", [&](const Notification&) {
        calls.push_back("remover");
        // In the first post this takes effect before "later" has its turn, so it is never called.
        // In the second post the Observation is already empty and the reset does nothing.
        later.reset();
    });
    later = center.addObserver("N", [&](const Notification&) { calls.push_back("later"); });
    // Adds one: not called by the post that added it.
    Observation adder = center.addObserver("N", [&](const Notification&) {
        calls.push_back("adder");
        // Without the guard, the second post would replace the observer just before its turn, and
        // as a new one is not called by the post that adds it, "added" would be absent from the
        // second list.
        if (!added) added = center.addObserver("N", [&](const Notification&) { calls.push_back("added"); });
    });

    center.post("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "remover", "adder"}));
    calls.clear();
    center.post("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"remover", "adder", "added"}));
}

TEST(NotificationCenter, RemovalFromAnotherThreadWaitsForTheRunningCallback) {
    NotificationCenter center;
    std::promise<void> entered;
    std::atomic<bool> callbackReturned{false};
    std::atomic<int> calls{0};
    Observation o = center.addObserver("Slow", [&](const Notification&) {
        // Only the first call signals, because setting a promise twice throws.
        if (++calls == 1) {
            entered.set_value();
            std::this_thread::sleep_for(100ms);  // removal would return in here if it did not wait
        }
        // Set as the very last step, so it is true after the reset only if the reset waited for
        // the callback to end.
        callbackReturned = true;
    });
    std::thread poster([&] { center.post("Slow"); });
    // Makes sure the callback is already running before the removal starts; otherwise the reset
    // could win and the callback would never be called.
    entered.get_future().wait();
    o.reset();
    EXPECT_TRUE(callbackReturned.load());
    poster.join();
    center.post("Slow");
    EXPECT_EQ(calls.load(), 1);
}

TEST(NotificationCenter, ConcurrentPostsAddsAndRemovals) {
    NotificationCenter center;
    std::atomic<int> counted{0};
    Observation counter = center.addObserver("Tick", [&](const Notification&) { ++counted; });
    constexpr int kThreads = 6;
    constexpr int kPosts = 2000;
    std::atomic<bool> churn{true};
    std::thread churner([&] {
        // Observers come and go while the posts run; the counter stays.
        while (churn) {
            // Declared before the Observation and so destroyed after it. As removal waits for
            // calls in progress on the posting threads, none of them can touch the counter once it
            // is gone.
            std::atomic<int> local{0};
            Observation o = center.addObserver("Tick", [&](const Notification&) { ++local; });
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) center.post("Tick");
        });
    }
    // The posters are joined first so that observers keep changing until the last post is done;
    // only then is the churning thread told to stop.
    for (auto& p : posters) p.join();
    churn = false;
    churner.join();
    // 6 threads times 2000 posts: exactly 12000 calls, so no post may skip the lasting observer or
    // call it twice while the list changes.
    EXPECT_EQ(counted.load(), kThreads * kPosts);
}
