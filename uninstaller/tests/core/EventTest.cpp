/*
 * Checks events with automatic and manual reset: which waiter a Set releases, how long a signal
 * stays, and what a time limit does to a queued waiter. The hand-over tests start their threads
 * through a helper that lets each one queue before the next starts, so the order of return can be
 * compared with a known order of arrival. The object a single thread blocks on is also tested
 * alone, and a last test uses an event as a lock around a plain counter.
 */
#include "core/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/WaitFor.h"

namespace {

using UninstallerTest::WaitFor;

// Waiters started one after another, each known to be blocked before the
// next starts; records the order in which they come back.
class Waiters {
 public:
  explicit Waiters(Event& event) : event_(event) {}
  // Joining blocks until each Wait has returned, so every waiter without a time limit needs its
  // signal before the scope ends. The tests declare the event first, so it outlives these threads.
  ~Waiters() {
    for (std::thread& t : threads_) t.join();
  }

  void Start(int count, unsigned ms = Event::kInfinite) {
    for (int i = 0; i < count; ++i) {
      size_t before = event_.WaitingCount();
      size_t returnedBefore = Returned().size();
      // Ids run on across calls of Start: after Start(1, 20) the next Start(1) creates waiter 1.
      int id = static_cast<int>(threads_.size());
      threads_.emplace_back([this, id, ms] {
        bool signalled = event_.Wait(ms);
        // Locked only after Wait is over, so a blocked waiter never holds up Returned(). Threads
        // released together may append in either order.
        std::lock_guard<std::mutex> lock(mutex_);
        returned_.push_back({id, signalled});
      });
      // Queued, or already back when a short time limit ran out.
      ASSERT_TRUE(WaitFor([&] { return event_.WaitingCount() == before + 1 || Returned().size() > returnedBefore; }));
    }
  }

  // (waiter, result) in the order they returned.
  std::vector<std::pair<int, bool>> Returned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
  }

  // Waits for exactly this many, so one waiter too many does not satisfy it.
  bool WaitForReturned(size_t count) {
    return WaitFor([&] { return Returned().size() == count; });
  }

 private:
  Event& event_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::pair<int, bool>> returned_;  // protected by mutex_
};

using Returned = std::vector<std::pair<int, bool>>;

TEST(EventTest, SignalledAutomaticEventIsTakenByTheFirstTest) {
  // The first argument selects manual reset, the second the initial signal.
  Event event(false, true);
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));
  EXPECT_EQ(event.WaitingCount(), 0u);  // tests never queue
}

TEST(EventTest, SetWithoutWaiterStaysUntilOneWaitTakesIt) {
  Event event(false, false);
  event.Set();
  event.Set();  // already signalled: no second signal
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0));

  Event manual(true, false);
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.Wait(0));
}

TEST(EventTest, AutomaticSetReleasesExactlyTheOldestWaiter) {
  Event event(false, false);
  Waiters waiters(event);
  waiters.Start(3);

  event.Set();
  ASSERT_TRUE(waiters.WaitForReturned(1));
  EXPECT_EQ(waiters.Returned(), (Returned{{0, true}}));
  ASSERT_TRUE(WaitFor([&] { return event.WaitingCount() == 2; }));
  EXPECT_FALSE(event.Wait(0));  // the signal went to the waiter

  // One Set at a time, each followed by a wait for the return; otherwise the two released threads
  // could race for the log.
  event.Set();
  ASSERT_TRUE(waiters.WaitForReturned(2));
  event.Set();
  ASSERT_TRUE(waiters.WaitForReturned(3));
  EXPECT_EQ(waiters.Returned(), (Returned{{0, true}, {1, true}, {2, true}}));
  EXPECT_FALSE(event.Wait(0));
}

TEST(EventTest, ManualSetReleasesEveryWaiterAndStaysSignalled) {
  Event event(true, false);
  Waiters waiters(event);
  waiters.Start(3);

  event.Set();
  ASSERT_TRUE(waiters.WaitForReturned(3));
  // Only the results are compared, since all three were released at once and may be logged in any
  // order.
  for (const auto& [id, signalled] : waiters.Returned()) EXPECT_TRUE(signalled) << id;
  EXPECT_TRUE(event.Wait(0));
  EXPECT_TRUE(event.Wait(0));
}

TEST(EventTest, TimedWaitEndsFalseAfterItsTime) {
  Event event(false, false);
  // Taken before the wait begins. Only a lower bound is checked, because the scheduler may add any
  // delay.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Wait(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(event.WaitingCount(), 0u);
}

TEST(EventTest, TimedOutWaiterIsPassedOver) {
  Event event(false, false);
  Waiters waiters(event);
  waiters.Start(1, 20);
  waiters.Start(1);
  ASSERT_TRUE(waiters.WaitForReturned(1));  // the first one's time ran out
  EXPECT_EQ(waiters.Returned(), (Returned{{0, false}}));

  event.Set();
  ASSERT_TRUE(waiters.WaitForReturned(2));
  EXPECT_EQ(waiters.Returned(), (Returned{{0, false}, {1, true}}));
  EXPECT_FALSE(event.Wait(0));

  waiters.Start(1, 20);
  ASSERT_TRUE(waiters.WaitForReturned(3));
  event.Set();  // only a timed-out waiter was there: the event stays signalled
  EXPECT_TRUE(event.Wait(0));
}

TEST(EventWaiterTest, TimedOutWaiterIsNeverReleased) {
  Event event(false, false);
  EventWaiter waiter;
  EXPECT_EQ(waiter.Wait(1), nullptr);
  EXPECT_FALSE(waiter.Release(&event));
  EXPECT_EQ(waiter.Wait(0), nullptr);

  // Here the release comes first: the waiter keeps the event, so even a wait without limit returns
  // at once.
  EventWaiter released;
  EXPECT_TRUE(released.Release(&event));
  EXPECT_FALSE(released.Release(&event));
  EXPECT_EQ(released.Wait(Event::kInfinite), &event);
}

TEST(EventTest, AutomaticEventAsALockKeepsAnExactCount) {
  // Signalled means unlocked: Wait takes the signal and Set gives it back. The counter is a plain
  // long, so two threads inside together could lose an increment of the 4 * 1000.
  Event event(false, true);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        event.Wait();
        ++counter;
        event.Set();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

}  // namespace
