// Scoped holds of a Common::RWMutex for reading and for writing.
#pragma once

#include "core/RWMutex.h"

namespace Logging {

class ReadGuard {
 public:
  explicit ReadGuard(Common::RWMutex& lock) : lock_(lock) { lock_.LockForReading(); }
  ~ReadGuard() { lock_.UnlockAfterReading(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  Common::RWMutex& lock_;
};

class WriteGuard {
 public:
  explicit WriteGuard(Common::RWMutex& lock) : lock_(lock) { lock_.LockForWriting(); }
  ~WriteGuard() { lock_.UnlockAfterWriting(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  Common::RWMutex& lock_;
};

}  // namespace Logging
