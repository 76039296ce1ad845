// A counting semaphore without an upper bound. Waiters are released in the
// order they arrived (first in, first out). Any thread may use it.
// Failures throw Common::Error values of module 0 (20 to 22).
#pragma once

#include <cstddef>
#include <memory>

#include "core/NonCopyable.h"

class Semaphore : private Common::NonCopyable {
 public:
  // Error 20 when it cannot be created.
  explicit Semaphore(unsigned initial);
  ~Semaphore();

  // Posts n times (0 does nothing): each post releases the oldest waiter or,
  // with none, raises the count. Error 21 at the first failed post; the posts
  // made before it stay.
  void Signal(unsigned n);

  // Takes one count, waiting without a time limit while there is none.
  // Error 22 when the wait fails.
  void Wait();

  // Threads blocked in Wait (for tests and diagnostics).
  size_t WaitingCount();

 private:
  struct Cell;
  std::unique_ptr<Cell> cell_;
};
