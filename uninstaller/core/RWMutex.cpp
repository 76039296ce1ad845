/*
 * Grants shared and exclusive holds by thread id, with the write owner and the list of read holds
 * kept under a mutex. A thread that cannot enter counts itself in waiting_, drops the mutex and
 * sleeps on the semaphore, then tests its condition again. A wake-up is thus only a chance to
 * retry, not a grant.
 */
#include "core/RWMutex.h"

#include "core/Thread.h"

namespace Common {

RWMutex::RWMutex() = default;

// Nobody else can hold the lock while it is destroyed.
RWMutex::~RWMutex() NO_THREAD_SAFETY_ANALYSIS {
  FreeList(readers_);
  FreeList(free_);
}

void RWMutex::FreeList(Reader* list) {
  while (list != nullptr) {
    Reader* next = list->next;
    delete list;
    list = next;
  }
}

bool RWMutex::OnlyReader(uint64_t thread) const {
  for (const Reader* reader = readers_; reader != nullptr; reader = reader->next) {
    if (reader->thread != thread) {
      return false;
    }
  }
  return true;
}

void RWMutex::WakeAll() {
  // waiting_ is raised before the mutex is dropped, so a thread not yet asleep gets a post too;
  // the semaphore keeps it and that Wait returns at once.
  if (waiting_ > 0) {
    semaphore_.Signal(static_cast<unsigned>(waiting_));
    waiting_ = 0;
  }
}

void RWMutex::LockForReading() {
  const uint64_t self = GetCurrentThreadId();
  MutexGuard guard(mutex_);
  while (writer_ != 0 && writer_ != self) {
    ++waiting_;
    guard.Unlock();
    semaphore_.Wait();
    guard.Lock();
  }
  Reader* reader = free_;
  if (reader != nullptr) {
    free_ = reader->next;
  } else {
    reader = new Reader;
  }
  reader->thread = self;
  reader->next = readers_;
  readers_ = reader;
}

void RWMutex::UnlockAfterReading() {
  const uint64_t self = GetCurrentThreadId();
  MutexGuard guard(mutex_);
  for (Reader** link = &readers_; *link != nullptr; link = &(*link)->next) {
    Reader* reader = *link;
    if (reader->thread != self) {
      continue;
    }
    *link = reader->next;
    reader->next = free_;
    free_ = reader;
    WakeAll();
    return;
  }
}

void RWMutex::LockForWriting() {
  const uint64_t self = GetCurrentThreadId();
  MutexGuard guard(mutex_);
  if (writer_ == self) {
    ++writeDepth_;
    return;
  }
  while (writer_ != 0 || !OnlyReader(self)) {
    ++waiting_;
    guard.Unlock();
    semaphore_.Wait();
    guard.Lock();
  }
  writer_ = self;
  writeDepth_ = 1;
}

void RWMutex::UnlockAfterWriting() {
  // Needs no mutex, as the owner alone changes the depth: 2 becomes 1 and the lock stays held, 1
  // becomes 0 and it is given up.
  if (writeDepth_-- > 1) {
    return;
  }
  MutexGuard guard(mutex_);
  writer_ = 0;
  WakeAll();
}

int64_t RWMutex::WaitingCount() {
  MutexGuard guard(mutex_);
  return waiting_;
}

}  // namespace Common
