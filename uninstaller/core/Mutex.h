// A recursive mutex. Any thread may use it; the thread that locks it must
// unlock it as often as it locked it.
#pragma once

#include <pthread.h>

#include "core/NonCopyable.h"

class Mutex : private Common::NonCopyable {
 public:
  // Creation failures are not reported (the lock calls then fail).
  Mutex();
  ~Mutex();

  // The POSIX result; callers may ignore it.
  int Lock();
  int Unlock();

 private:
  pthread_mutex_t mutex_;
};

// Holds a Mutex for a scope; Unlock and Lock let the holder step out of it
// (for example around a blocking wait) and back in.
class MutexGuard : private Common::NonCopyable {
 public:
  explicit MutexGuard(Mutex& mutex) : mutex_(mutex) { Lock(); }
  ~MutexGuard() {
    if (held_) {
      mutex_.Unlock();
    }
  }
  void Lock() {
    mutex_.Lock();
    held_ = true;
  }
  void Unlock() {
    held_ = false;
    mutex_.Unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = false;
};
