// Error numbers of module 0 raised by the locks, events and semaphores. The
// errors carry no text; the formatter shows them by code and line tag.
#pragma once

#include "core/Error.h"

namespace Common {

enum SyncErrorNumber : unsigned {
  ERROR_SYNC_CONDITION = 12,    // a condition-variable step failed (POSIX error attached)
  ERROR_EVENT_CREATE = 13,      // Event could not be created (reason: the failed step)
  ERROR_EVENT_SET = 14,         // Event::Set failed (reason: the failed step)
  ERROR_EVENT_RESET = 15,       // Event::Reset failed (reason: the failed step)
  ERROR_EVENT_WAIT = 17,        // Event::Wait failed (reason: the failed step)
  ERROR_SYNC_MUTEX_INIT = 18,   // a mutex or mutex-attribute step failed (POSIX error attached)
  ERROR_SYNC_LOCK = 19,         // locking an event's or a waiter's mutex failed (POSIX error attached)
  ERROR_SEMAPHORE_CREATE = 20,  // Semaphore could not be created
  ERROR_SEMAPHORE_SIGNAL = 21,  // a post failed
  ERROR_SEMAPHORE_WAIT = 22,    // a wait failed other than by interruption
};

}  // namespace Common
