#include "core/Semaphore.h"

#include <pthread.h>

#include <new>

#include "core/PosixMutex.h"
#include "core/SyncErrors.h"

namespace {

// One blocked Wait, on the waiting thread's stack while it waits.
struct Waiter {
  pthread_cond_t condition;
  bool granted = false;
  Waiter* next = nullptr;
};

}  // namespace

// Counts not yet taken and the queue of blocked waiters, oldest first.
// Invariant: count is 0 while the queue is not empty (a post goes to the
// oldest waiter before it raises the count).
struct Semaphore::Cell {
  Common::PosixMutex mutex;
  unsigned long long count GUARDED_BY(mutex) = 0;
  Waiter* head GUARDED_BY(mutex) = nullptr;
  Waiter* tail GUARDED_BY(mutex) = nullptr;
};

namespace {

class SCOPED_CAPABILITY CellLock {
 public:
  explicit CellLock(Common::PosixMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~CellLock() RELEASE() { mutex_.Unlock(); }
  CellLock(const CellLock&) = delete;
  CellLock& operator=(const CellLock&) = delete;

 private:
  Common::PosixMutex& mutex_;
};

}  // namespace

// Nobody else can reach the cell while it is made or destroyed.
Semaphore::Semaphore(unsigned initial) NO_THREAD_SAFETY_ANALYSIS {
  cell_.reset(new (std::nothrow) Cell);
  if (!cell_) {
    throw Common::Error(COMMON_LINE_TAG("Semaphore::Semaphore"), Common::ERROR_SEMAPHORE_CREATE);
  }
  int rc = pthread_mutex_init(cell_->mutex.Native(), nullptr);
  if (rc != 0) {
    throw Common::Error(COMMON_LINE_TAG("Semaphore::Semaphore"), Common::ERROR_SEMAPHORE_CREATE).AddPosixError(rc);
  }
  cell_->count = initial;
}

Semaphore::~Semaphore() { pthread_mutex_destroy(cell_->mutex.Native()); }

void Semaphore::Signal(unsigned n) {
  CellLock lock(cell_->mutex);
  for (unsigned i = 0; i < n; ++i) {
    Waiter* waiter = cell_->head;
    if (waiter == nullptr) {
      ++cell_->count;
      continue;
    }
    cell_->head = waiter->next;
    if (cell_->head == nullptr) {
      cell_->tail = nullptr;
    }
    waiter->granted = true;
    int rc = pthread_cond_signal(&waiter->condition);
    if (rc != 0) {
      throw Common::Error(COMMON_LINE_TAG("Semaphore::Signal"), Common::ERROR_SEMAPHORE_SIGNAL).AddPosixError(rc);
    }
  }
}

void Semaphore::Wait() {
  CellLock lock(cell_->mutex);
  if (cell_->count > 0) {
    --cell_->count;
    return;
  }
  Waiter waiter;
  int rc = pthread_cond_init(&waiter.condition, nullptr);
  if (rc != 0) {
    throw Common::Error(COMMON_LINE_TAG("Semaphore::Wait"), Common::ERROR_SEMAPHORE_WAIT).AddPosixError(rc);
  }
  if (cell_->tail != nullptr) {
    cell_->tail->next = &waiter;
  } else {
    cell_->head = &waiter;
  }
  cell_->tail = &waiter;
  // pthread_cond_wait fails only on misuse; the waiter stays queued until a
  // post grants it, so it never leaves the queue holding a dangling entry.
  while (!waiter.granted) {
    pthread_cond_wait(&waiter.condition, cell_->mutex.Native());
  }
  pthread_cond_destroy(&waiter.condition);
}

size_t Semaphore::WaitingCount() {
  CellLock lock(cell_->mutex);
  size_t count = 0;
  for (const Waiter* waiter = cell_->head; waiter != nullptr; waiter = waiter->next) {
    ++count;
  }
  return count;
}
