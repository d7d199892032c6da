// SimpleQueue: a bounded first-in first-out queue between one producer (a
// stream's thread) and its consumer (the host). Enqueue never blocks and
// never grows the queue: when it is full it says so and leaves the element
// with the caller, who drops the frame.
//
// Owner: shared by the stream that fills it and the host that drains it.
// Thread rules: any thread; every operation takes the queue's own lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace media {

enum class QueueStatus {
    Ok,
    Full,  // capacity elements are waiting; nothing was enqueued
};

template <class T>
class SimpleQueue {
public:
    // A queue for at most `capacity` elements (a queue of capacity 0 accepts none).
    explicit SimpleQueue(std::size_t capacity) : mSlots(capacity) {}
    SimpleQueue(const SimpleQueue&) = delete;
    SimpleQueue& operator=(const SimpleQueue&) = delete;

    // Moves the element in only when there is room; on Full it is untouched.
    [[nodiscard]] QueueStatus enqueue(T&& element) { return put(std::move(element)); }
    [[nodiscard]] QueueStatus enqueue(const T& element) { return put(element); }

    // The oldest element, or nothing when the queue is empty.
    std::optional<T> dequeue() {
        std::lock_guard lock(mMutex);
        if (mCount == 0) return std::nullopt;
        std::optional<T> element = std::move(mSlots[mHead]);
        mSlots[mHead].reset();
        mHead = (mHead + 1) % mSlots.size();
        --mCount;
        return element;
    }

    std::size_t count() const {
        std::lock_guard lock(mMutex);
        return mCount;
    }
    std::size_t capacity() const { return mSlots.size(); }

private:
    template <class U>
    QueueStatus put(U&& element) {
        std::lock_guard lock(mMutex);
        if (mCount == mSlots.size()) return QueueStatus::Full;
        mSlots[(mHead + mCount) % mSlots.size()].emplace(std::forward<U>(element));
        ++mCount;
        return QueueStatus::Ok;
    }

    mutable std::mutex mMutex;
    // A ring of capacity slots; mCount of them from mHead on hold elements.
    std::vector<std::optional<T>> mSlots;  // guarded by mMutex (the size is fixed)
    std::size_t mHead = 0;                 // guarded by mMutex
    std::size_t mCount = 0;                // guarded by mMutex
};

}  // namespace media
