// Scoped holds of a Common::RWMutex for reading and for writing.
#pragma once

#include "core/RWMutex.h"
#include "core/ThreadAnnotations.h"

namespace Logging {

// Takes the read lock in the constructor and gives it back in the destructor, so every way out of
// the scope unlocks. It keeps only a reference: the mutex must outlive the guard.
class SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(Common::RWMutex& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.LockForReading(); }
  ~ReadGuard() RELEASE() { lock_.UnlockAfterReading(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  Common::RWMutex& lock_;
};

// Not copyable, since a second copy would unlock the same hold twice.
class SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(Common::RWMutex& lock) ACQUIRE(lock) : lock_(lock) { lock_.LockForWriting(); }
  ~WriteGuard() RELEASE() { lock_.UnlockAfterWriting(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  Common::RWMutex& lock_;
};

}  // namespace Logging
