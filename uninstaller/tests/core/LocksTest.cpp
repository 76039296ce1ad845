// Mutex, Semaphore, RWMutex and StaticMutex: exclusion under contention and
// the documented hand-over cases. Run also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/Mutex.h"
#include "core/RWMutex.h"
#include "core/Semaphore.h"
#include "core/StaticMutex.h"
#include "core/Thread.h"
#include "support/WaitFor.h"

namespace {

using UninstallerTest::WaitFor;

// Has to be even: the reader and writer test makes half of the threads writers and expects
// kThreads / 2 * kRounds = 4000 updates.
constexpr int kThreads = 4;
constexpr int kRounds = 2000;

// Runs body(thread index) on kThreads threads and joins them.
template <class Body>
void OnThreads(Body body) {
  // Each thread gets its own copy of body, but captures by reference still share the caller's
  // variables. After the joins the caller can read plain counters without a lock.
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(body, i);
  for (std::thread& t : threads) t.join();
}

TEST(MutexTest, ExactCountUnderContentionWithRecursiveHolds) {
  Mutex mutex;
  long counter = 0;
  OnThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      mutex.Lock();
      // The holder must get the lock again without blocking, and the first Unlock below must not
      // yet let another thread in.
      mutex.Lock();
      ++counter;
      mutex.Unlock();
      mutex.Unlock();
    }
  });
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(SemaphoreTest, SignalCountsAndBinarySemaphoreExcludes) {
  Semaphore semaphore(0);
  semaphore.Signal(0);
  semaphore.Signal(3);
  for (int i = 0; i < 3; ++i) semaphore.Wait();  // three counts, no blocking
  EXPECT_EQ(semaphore.WaitingCount(), 0u);

  // With a count of 1 the semaphore acts as a lock. Each Signal follows the same thread's Wait, so
  // the count never exceeds 1.
  Semaphore binary(1);
  long counter = 0;
  OnThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      binary.Wait();
      ++counter;
      binary.Signal(1);
    }
  });
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(SemaphoreTest, ReleasesWaitersInArrivalOrder) {
  Semaphore semaphore(0);
  std::mutex orderMutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      semaphore.Wait();
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(i);
    });
    // The next thread starts only when this one is queued, which fixes the arrival order as 0, 1,
    // 2.
    ASSERT_TRUE(WaitFor([&] { return semaphore.WaitingCount() == static_cast<size_t>(i + 1); }));
  }
  for (int released = 1; released <= 3; ++released) {
    // The next signal waits until the released thread has logged itself; two threads released
    // together could reach orderMutex in either order.
    semaphore.Signal(1);
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(orderMutex);
      return order.size() == static_cast<size_t>(released);
    }));
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(RWMutexTest, WritersExcludeEveryoneReadersSeeWholeUpdates) {
  Common::RWMutex lock;
  long first = 0;
  long second = 0;
  // Atomic because readers share the lock and may both count at the same time.
  std::atomic<long> tornReads{0};
  OnThreads([&](int index) {
    for (int i = 0; i < kRounds; ++i) {
      // Threads 0 and 2 write, 1 and 3 read. Both numbers change under one write lock, so a reader
      // that finds them different has seen half an update.
      if (index % 2 == 0) {
        lock.LockForWriting();
        ++first;
        ++second;
        lock.UnlockAfterWriting();
      } else {
        lock.LockForReading();
        if (first != second) ++tornReads;
        lock.UnlockAfterReading();
      }
    }
  });
  EXPECT_EQ(first, long{kThreads / 2} * kRounds);
  EXPECT_EQ(second, first);
  EXPECT_EQ(tornReads.load(), 0);
}

TEST(RWMutexTest, ReaderTakesTheWriteLockWhenNoOtherThreadReads) {
  Common::RWMutex lock;
  lock.LockForReading();
  lock.LockForWriting();  // no other reader: at once
  lock.LockForReading();  // the writer may read too
  lock.UnlockAfterReading();
  lock.UnlockAfterWriting();
  lock.UnlockAfterReading();

  // A second thread proves that all three holds are gone: with one left over it would block and
  // the join would not return.
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    lock.LockForWriting();
    wrote = true;
    lock.UnlockAfterWriting();
  });
  writer.join();
  EXPECT_TRUE(wrote);
}

TEST(RWMutexTest, ReaderWaitsForTheWriteLockWhileAnotherThreadReads) {
  Common::RWMutex lock;
  std::atomic<bool> otherReads{false};
  std::atomic<bool> releaseOther{false};
  std::thread other([&] {
    lock.LockForReading();
    otherReads = true;
    WaitFor([&] { return releaseOther.load(); });
    lock.UnlockAfterReading();
  });
  // The other read hold must exist before the upgrader starts, or the upgrader would get the write
  // lock at once.
  ASSERT_TRUE(WaitFor([&] { return otherReads.load(); }));

  std::atomic<bool> upgraded{false};
  std::thread upgrader([&] {
    lock.LockForReading();
    lock.LockForWriting();
    upgraded = true;
    lock.UnlockAfterWriting();
    lock.UnlockAfterReading();
  });
  // The one waiter is the upgrader, blocked in LockForWriting while it keeps its own read hold.
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingCount() == 1; }));
  EXPECT_FALSE(upgraded);
  releaseOther = true;
  other.join();
  upgrader.join();
  EXPECT_TRUE(upgraded);
}

TEST(RWMutexTest, WriteTwiceNeedsTwoReleasesAndWakesAllWaiters) {
  Common::RWMutex lock;
  lock.LockForWriting();
  lock.LockForWriting();
  std::atomic<int> readers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      lock.LockForReading();
      ++readers;
      lock.UnlockAfterReading();
    });
  }
  // All three readers must be queued before the first release, so that the unchanged count below
  // shows that nobody was woken.
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingCount() == 3; }));
  lock.UnlockAfterWriting();
  EXPECT_EQ(lock.WaitingCount(), 3);  // still held: nobody woken
  EXPECT_EQ(readers.load(), 0);
  // The hold count goes from 1 to 0 here. A single release has to wake all three, as no further
  // unlock by this thread follows.
  lock.UnlockAfterWriting();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(readers.load(), 3);
}

TEST(RWMutexTest, ReleaseByANonHolderChangesNothing) {
  Common::RWMutex lock;
  lock.LockForReading();
  std::atomic<bool> wrote{false};
  std::thread stranger([&] {
    lock.UnlockAfterReading();  // holds nothing: no effect
    lock.LockForWriting();      // so the main thread's hold still blocks it
    wrote = true;
    lock.UnlockAfterWriting();
  });
  // Had the stranger's unlock removed the main thread's hold, the write lock would have been free
  // and nobody would be waiting.
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingCount() == 1; }));
  EXPECT_FALSE(wrote);
  lock.UnlockAfterReading();
  stranger.join();
  EXPECT_TRUE(wrote);
}

TEST(RWMutexTest, ReadersAreNotHeldBackByAWaitingWriter) {
  Common::RWMutex lock;
  lock.LockForReading();
  std::thread writer([&] {
    lock.LockForWriting();
    lock.UnlockAfterWriting();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.WaitingCount() == 1; }));
  std::thread reader([&] {
    lock.LockForReading();  // at once, although a writer waits
    lock.UnlockAfterReading();
  });
  // Joined while the main thread still reads. If a waiting writer held back new readers, this
  // would never return, because the writer itself waits for the unlock below.
  reader.join();
  lock.UnlockAfterReading();
  writer.join();
}

// The five words of a StaticMutex as they lie in memory.
struct StaticMutexWords {
  // Counts every hold and every waiting thread: three nested locks give 3, one hold and one waiter
  // give 2.
  uint64_t lockers;
  // Depth of the owner's nested locks.
  uint64_t recursion;
  // Thread id of the holder, 0 when the lock is free.
  uint64_t owner;
  // Stays 0 until a thread finds the lock held by another one.
  uint64_t signal;
};

// Read atomically: other threads change these words while the test looks.
StaticMutexWords Peek(unsigned char* storage) {
  auto* words = reinterpret_cast<uint64_t*>(storage);
  // atomic_ref needs aligned words, which the alignas on the callers' storage provides. Each word
  // is loaded separately, so the four are one consistent picture only while no thread is changing
  // the lock.
  auto load = [&](int i) { return std::atomic_ref<uint64_t>(words[i]).load(); };
  return StaticMutexWords{load(0), load(1), load(2), load(3)};
}

TEST(StaticMutexTest, ZeroFilledLockIsRecursiveWithoutASemaphoreThenContended) {
  // Raw storage instead of an object: all zero bytes are the unlocked state, so no constructor
  // runs, and the words can still be read after the explicit destructor call.
  alignas(Common::StaticMutex) unsigned char storage[sizeof(Common::StaticMutex)];
  std::memset(storage, 0, sizeof(storage));
  auto* mutex = reinterpret_cast<Common::StaticMutex*>(storage);

  mutex->Lock();
  mutex->Lock();
  mutex->Lock();
  StaticMutexWords held = Peek(storage);
  EXPECT_EQ(held.lockers, 3u);
  EXPECT_EQ(held.recursion, 3u);
  EXPECT_EQ(held.owner, Common::GetCurrentThreadId());
  EXPECT_EQ(held.signal, 0u);
  mutex->Unlock();
  // One of the three holds remains, so the second thread has to block and raises lockers to 2.
  mutex->Unlock();

  std::atomic<bool> taken{false};
  std::thread second([&] {
    mutex->Lock();
    taken = true;
    mutex->Unlock();
  });
  // The second thread finds the lock held and installs the semaphore.
  ASSERT_TRUE(WaitFor([&] { return Peek(storage).signal != 0; }));
  EXPECT_FALSE(taken);
  EXPECT_EQ(Peek(storage).lockers, 2u);
  mutex->Unlock();  // the final unlock releases it
  second.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(Peek(storage).lockers, 0u);
  EXPECT_EQ(Peek(storage).owner, 0u);

  mutex->~StaticMutex();
  EXPECT_EQ(Peek(storage).signal, 0u);  // freed by the destructor
}

// Static storage is zeroed before any code runs, and zero is the unlocked state, so even early
// constructors could lock it.
Common::StaticMutex g_staticMutex;  // zero-initialised before any constructor runs

TEST(StaticMutexTest, ExactCountUnderContention) {
  long counter = 0;
  OnThreads([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      g_staticMutex.Lock();
      g_staticMutex.Lock();
      ++counter;
      g_staticMutex.Unlock();
      g_staticMutex.Unlock();
    }
  });
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(StaticMutexTest, ThreadsStillWaitingWhenItIsDestroyedGetTheLock) {
  alignas(Common::StaticMutex) unsigned char storage[sizeof(Common::StaticMutex)];
  std::memset(storage, 0, sizeof(storage));
  auto* mutex = reinterpret_cast<Common::StaticMutex*>(storage);
  mutex->Lock();
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      mutex->Lock();
      ++taken;
      mutex->Unlock();
    });
  }
  // The holder and two waiters make 3. Both must be counted before the destructor starts, or they
  // could arrive after it.
  ASSERT_TRUE(WaitFor([&] { return Peek(storage).lockers == 3; }));
  std::thread destroyer([&] { mutex->~StaticMutex(); });  // waits its turn
  // The destructor queues as a locker too, which raises the count to 4. It cannot finish before it
  // has had its own turn.
  ASSERT_TRUE(WaitFor([&] { return Peek(storage).lockers == 4; }));
  mutex->Unlock();
  for (std::thread& t : threads) t.join();
  destroyer.join();
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(Peek(storage).lockers, 0u);
  EXPECT_EQ(Peek(storage).signal, 0u);  // the last one out freed the semaphore
}

TEST(ThreadTest, IdentityIsNonZeroAndPerThread) {
  uint64_t mine = Common::GetCurrentThreadId();
  uint64_t other = 0;
  // Written by the other thread and read after the join, so a plain variable is enough.
  std::thread t([&] { other = Common::GetCurrentThreadId(); });
  t.join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, Common::GetCurrentThreadId());
}

// Atomic because the signal handler changes it, possibly in the middle of other code.
std::atomic<int> g_interruptions{0};

void CountInterruption(int) { ++g_interruptions; }

TEST(ThreadTest, SleepLastsItsWholeTimeThroughSignals) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = CountInterruption;  // no SA_RESTART: the sleep is cut short
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  g_interruptions = 0;

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> awake{false};
  std::thread interrupter([&] {
    // Signals about every 20 ms, so a sleep that gave up at the first interruption would end far
    // short of 300 ms.
    do {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!awake);
  });
  const auto start = std::chrono::steady_clock::now();
  Common::Sleep(300);
  const auto slept = std::chrono::steady_clock::now() - start;
  awake = true;
  // Joined before the old handler returns: a late SIGUSR1 under the default action would end the
  // process.
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(slept, std::chrono::milliseconds(300));
  EXPECT_GT(g_interruptions.load(), 0);
}

}  // namespace
