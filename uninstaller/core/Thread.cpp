/*
 * Gives the calling thread's handle as a number and sleeps for a time in milliseconds.
 */
#include "core/Thread.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace Common {

uint64_t GetCurrentThreadId() {
  static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "a thread handle must fit 64 bits");
  return static_cast<uint64_t>(pthread_self());
}

void Sleep(unsigned ms) {
  struct timespec remaining = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the unslept time back into remaining, so a retry after a signal waits only
  // for the rest; any other error ends the loop.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace Common
