// OwnerMutex: a named mutex that knows which thread holds it. lock() answers
// whether it took the lock: false when the calling thread already holds it,
// so an operation that already holds the device's state mutex (a stream
// operation calling into its device) neither takes it again nor lets it go
// early. OwnerMutexGuard unlocks only what it locked.
// Thread rules: any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class OwnerMutex {
public:
    explicit OwnerMutex(std::string name) : mName(std::move(name)) {}
    OwnerMutex(const OwnerMutex&) = delete;
    OwnerMutex& operator=(const OwnerMutex&) = delete;

    // Takes the lock and answers true, or answers false at once when the
    // calling thread holds it already.
    bool lock() {
        if (isOwnedByCurrentThread()) return false;
        mMutex.lock();
        mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    // Only after a lock() that answered true.
    void unlock() {
        mOwner.store(std::thread::id(), std::memory_order_relaxed);
        mMutex.unlock();
    }
    bool isOwnedByCurrentThread() const {
        return mOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    const std::string& name() const { return mName; }

private:
    const std::string mName;
    std::mutex mMutex;
    // The holder, or no thread. Only the holder stores its own id, so a
    // thread that reads its own id here really holds the lock.
    std::atomic<std::thread::id> mOwner{};
};

class OwnerMutexGuard {
public:
    // A null mutex guards nothing.
    explicit OwnerMutexGuard(OwnerMutex* mutex) : mMutex(mutex), mLocked(mutex && mutex->lock()) {}
    ~OwnerMutexGuard() {
        if (mLocked) mMutex->unlock();
    }
    OwnerMutexGuard(const OwnerMutexGuard&) = delete;
    OwnerMutexGuard& operator=(const OwnerMutexGuard&) = delete;

private:
    OwnerMutex* mMutex;
    bool mLocked;
};
