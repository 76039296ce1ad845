// A recursive mutex. Any thread may use it; the thread that locks it must
// unlock it as often as it locked it.
#pragma once

#include <pthread.h>

#include "core/NonCopyable.h"
#include "core/ThreadAnnotations.h"

class CAPABILITY("mutex") Mutex : private Common::NonCopyable {
 public:
  // Creation failures are not reported (the lock calls then fail).
  Mutex();
  ~Mutex();

  // The POSIX result; callers may ignore it.
  int Lock() ACQUIRE();
  int Unlock() RELEASE();

 private:
  pthread_mutex_t mutex_;
};

// Holds a Mutex for a scope; Unlock and Lock let the holder step out of it
// (for example around a blocking wait) and back in.
class SCOPED_CAPABILITY MutexGuard : private Common::NonCopyable {
 public:
  explicit MutexGuard(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { Lock(); }
  ~MutexGuard() RELEASE() {
    if (held_) {
      mutex_.Unlock();
    }
  }
  void Lock() ACQUIRE() {
    mutex_.Lock();
    held_ = true;
  }
  void Unlock() RELEASE() {
    held_ = false;
    mutex_.Unlock();
  }
  // The standard names, so that std::condition_variable_any can wait on the
  // guard (the mutex must then be held once, by this guard alone).
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  Mutex& mutex_;
  bool held_ = false;
};
