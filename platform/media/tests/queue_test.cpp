// The bounded simple queue: order, refusal when full, threads.
#include "media/SimpleQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace media {
namespace {

TEST(SimpleQueueTest, RefusesTheElementAfterCapacityAndKeepsOrder) {
    SimpleQueue<int> queue(30);
    EXPECT_EQ(queue.capacity(), 30u);
    EXPECT_FALSE(queue.dequeue());
    for (int i = 0; i < 30; ++i) ASSERT_EQ(queue.enqueue(i), QueueStatus::Ok) << i;
    EXPECT_EQ(queue.count(), 30u);
    EXPECT_EQ(queue.enqueue(30), QueueStatus::Full);
    EXPECT_EQ(queue.count(), 30u);

    // One out makes room for one in; the ring wraps around many times.
    int next = 0, pushed = 30;
    for (int round = 0; round < 100; ++round) {
        ASSERT_EQ(queue.dequeue(), next++);
        ASSERT_EQ(queue.enqueue(pushed++), QueueStatus::Ok);
        ASSERT_EQ(queue.enqueue(-1), QueueStatus::Full);
    }
    while (auto element = queue.dequeue()) ASSERT_EQ(*element, next++);
    EXPECT_EQ(next, pushed);
    EXPECT_EQ(queue.count(), 0u);
}

TEST(SimpleQueueTest, AFullQueueLeavesTheElementWithTheCaller) {
    SimpleQueue<std::unique_ptr<int>> queue(1);
    auto first = std::make_unique<int>(1);
    ASSERT_EQ(queue.enqueue(std::move(first)), QueueStatus::Ok);
    EXPECT_EQ(first, nullptr);

    auto second = std::make_unique<int>(2);
    EXPECT_EQ(queue.enqueue(std::move(second)), QueueStatus::Full);
    ASSERT_NE(second, nullptr) << "a refused element must not be consumed";
    EXPECT_EQ(*second, 2);

    // Dequeued elements leave the queue: nothing keeps them alive inside.
    auto weakProbe = std::make_shared<int>(3);
    SimpleQueue<std::shared_ptr<int>> shared(2);
    ASSERT_EQ(shared.enqueue(weakProbe), QueueStatus::Ok);
    EXPECT_EQ(weakProbe.use_count(), 2);
    shared.dequeue().reset();
    EXPECT_EQ(weakProbe.use_count(), 1);
}

TEST(SimpleQueueTest, ACapacityOfZeroAcceptsNothing) {
    SimpleQueue<int> queue(0);
    EXPECT_EQ(queue.enqueue(1), QueueStatus::Full);
    EXPECT_FALSE(queue.dequeue());
    EXPECT_EQ(queue.count(), 0u);
}

// A producer that retries whatever did not fit and a consumer that drains:
// every element arrives once and in order, and the count never passes the
// capacity.
TEST(SimpleQueueTest, ProducerAndConsumerOnTwoThreads) {
    constexpr int kElements = 100000;
    SimpleQueue<int> queue(30);
    std::vector<int> received;
    std::atomic<bool> overfull{false};

    std::thread consumer([&] {
        while (received.size() < std::size_t(kElements)) {
            if (queue.count() > queue.capacity()) overfull = true;
            if (auto element = queue.dequeue()) {
                received.push_back(*element);
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < kElements; ++i)
        while (queue.enqueue(i) == QueueStatus::Full) std::this_thread::yield();
    consumer.join();

    EXPECT_FALSE(overfull);
    ASSERT_EQ(received.size(), std::size_t(kElements));
    for (int i = 0; i < kElements; ++i) ASSERT_EQ(received[std::size_t(i)], i);
    EXPECT_EQ(queue.count(), 0u);
}

}  // namespace
}  // namespace media
