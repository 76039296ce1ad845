// A pthread mutex that clang's thread-safety analysis knows. Its owner sets
// it up with the attributes it needs (Native) and reports failures its own
// way; Lock and Unlock return the POSIX result.
#pragma once

#include <pthread.h>

#include "core/ThreadAnnotations.h"

namespace Common {

class CAPABILITY("mutex") PosixMutex {
 public:
  PosixMutex() = default;
  PosixMutex(const PosixMutex&) = delete;
  PosixMutex& operator=(const PosixMutex&) = delete;

  // For pthread_mutex_init, pthread_mutex_destroy and condition waits.
  pthread_mutex_t* Native() { return &mutex_; }

  int Lock() ACQUIRE() { return pthread_mutex_lock(&mutex_); }
  int Unlock() RELEASE() { return pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace Common
