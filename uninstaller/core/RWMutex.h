// A recursive reader/writer lock. Any thread may use it.
//
// A thread may take several read holds, take read holds while it holds the
// write lock, take the write lock again while it holds it, and take the write
// lock while it holds read holds when no other thread reads. Every release
// wakes all blocked threads, which compete again: readers are not held back
// by a waiting writer, so neither side has priority.
//
// Errors of the internal semaphore (21, 22) and a failed allocation pass to
// the caller with the lock in the state it had before the call.
#pragma once

#include <cstdint>

#include "core/Mutex.h"
#include "core/NonCopyable.h"
#include "core/Semaphore.h"
#include "core/ThreadAnnotations.h"

namespace Common {

class CAPABILITY("rwmutex") RWMutex : private NonCopyable {
 public:
  RWMutex();
  ~RWMutex();

  void LockForReading() ACQUIRE_SHARED();
  // Releases the calling thread's newest read hold; nothing when it holds
  // none.
  void UnlockAfterReading() RELEASE_SHARED();

  void LockForWriting() ACQUIRE();
  void UnlockAfterWriting() RELEASE();

  // Threads blocked waiting for the lock and not yet woken (for tests and
  // diagnostics).
  int64_t WaitingCount() EXCLUDES(mutex_);

 private:
  // One read hold of one thread.
  struct Reader {
    Reader* next;
    uint64_t thread;
  };

  bool OnlyReader(uint64_t thread) const REQUIRES(mutex_);
  void WakeAll() REQUIRES(mutex_);
  static void FreeList(Reader* list);

  // Changed by the write owner alone: set under mutex_ when it becomes the
  // owner, raised under mutex_, lowered without it.
  int64_t writeDepth_ = 0;
  int64_t waiting_ GUARDED_BY(mutex_) = 0;        // threads blocked on semaphore_
  uint64_t writer_ GUARDED_BY(mutex_) = 0;        // the write owner, 0 for none
  Reader* readers_ GUARDED_BY(mutex_) = nullptr;  // newest first
  Reader* free_ GUARDED_BY(mutex_) = nullptr;     // records kept for reuse
  Semaphore semaphore_{0};
  Mutex mutex_;
};

}  // namespace Common
