// A mutex and its scoped holder that clang's thread-safety analysis knows
// (see thread_annotations.h): a field declared GUARDED_BY(mutex_) can then
// only be touched where the compiler sees mutex_ held.
#pragma once

#include <condition_variable>
#include <mutex>

#include "utils/thread_annotations.h"

namespace Korvane {

// A std::mutex (not recursive). Prefer MutexLock to calling Lock/Unlock.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

    // The standard names, so that std::lock_guard and std::unique_lock take
    // it too (tests use them; the analysis does not follow those).
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, like std::unique_lock: it
// may be released and taken again in between, and a condition variable can
// wait on it (the mutex is held again when the wait returns).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

    // Waits on `condition` until `ready()` holds. `ready` runs with the mutex
    // held; a lambda states that with REQUIRES(thatMutex) after its
    // parameter list.
    template <typename Ready>
    void Wait(std::condition_variable& condition, Ready ready) {
        condition.wait(lock_, std::move(ready));
    }
    // The same, giving up after `limit`; the last answer of `ready`.
    template <typename Duration, typename Ready>
    bool WaitFor(std::condition_variable& condition, Duration limit, Ready ready) {
        return condition.wait_for(lock_, limit, std::move(ready));
    }

    // The same, giving up at `time`; the last answer of `ready`.
    template <typename TimePoint, typename Ready>
    bool WaitUntil(std::condition_variable& condition, TimePoint time, Ready ready) {
        return condition.wait_until(lock_, time, std::move(ready));
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace Korvane
