#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <ratio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/InterruptableSleep.h"
#include "scheduler/Scheduler.h"
#include "scheduler/ThreadPool.h"
#include "support/ClockShift.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Korvane::Test::WaitFor;
using Tarvik::Clock;
using Tarvik::TimePoint;

// Bound on how long a test waits for something that must happen; it only
// guards against a hang, it measures nothing.
constexpr auto kPatience = 20s;

TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

// A task that runs once at the time it is added for.
class OnceTask : public Tarvik::Task {
public:
    explicit OnceTask(std::function<void()> f) : Task(std::move(f), false, false) {}
    TimePoint get_new_time() const override { return Now(); }
};

// Thread-safe record of what ran, in order.
class Journal {
public:
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        changed_.notify_all();
    }
    // Waits until at least `count` entries are in; false on a hang.
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return entries_.size() >= count; });
    }
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// The state letter of one of this process's threads ('S': sleeping).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// True when every thread of this process but the caller sleeps.
bool OtherThreadsAsleep() {
    const pid_t self = ::gettid();
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (tid != self && ThreadState(tid) != 'S') return false;
    }
    return true;
}

TEST(InterruptableSleepTest, InterruptWithNobodySleepingEndsTheNextSleepOnlyOnce) {
    Tarvik::InterruptableSleep sleeper;
    sleeper.interrupt();
    const auto before = Now();
    sleeper.sleep_until(before + 60s);  // would hang the test without the pending interrupt
    EXPECT_LT(Now() - before, 30s);

    // The return cleared the flag: the next sleep waits for its time.
    const auto start = Now();
    sleeper.sleep_until(start + 50ms);
    EXPECT_GE(Now() - start, 50ms);

    sleeper.interrupt();
    // Returns only because of the pending interrupt; a later interrupt frees
    // the sleeper when the test fails.
    auto sleeping = std::async(std::launch::async, [&] { sleeper.sleep(); });
    const bool ended = sleeping.wait_for(kPatience) == std::future_status::ready;
    if (!ended) sleeper.interrupt();
    EXPECT_TRUE(ended) << "the pending interrupt did not end the sleep";
}

TEST(InterruptableSleepTest, InterruptWakesASleeperWithoutTimeLimit) {
    Tarvik::InterruptableSleep sleeper;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> woken{false};
    std::thread sleeping([&] {
        tid = ::gettid();
        sleeper.sleep();
        woken = true;
    });
    // The interrupt comes once the thread sleeps in the kernel.
    WaitFor([&] { return tid != 0 && ThreadState(tid) == 'S'; }, kPatience);
    EXPECT_FALSE(woken);
    sleeper.interrupt();
    EXPECT_TRUE(WaitFor([&] { return woken.load(); }, kPatience)) << "the interrupt did not wake the sleeper";
    // Frees the sleeper when the test failed, so that the join ends.
    WaitFor(
        [&] {
            sleeper.interrupt();
            return woken.load();
        },
        kPatience);
    sleeping.join();
}

TEST(SchedulerTest, EqualTimesRunInTheOrderAddedAndEarlierTimesFirst) {
    Journal journal;
    Tarvik::Scheduler scheduler;
    const auto due = Now() + 300ms;
    for (const char* name : {"a", "b", "c", "d"})
        scheduler.add_task(due, std::make_shared<OnceTask>([&journal, name] { journal.Add(name); }));
    scheduler.add_task(due - 1ms, std::make_shared<OnceTask>([&] { journal.Add("early"); }));

    ASSERT_TRUE(journal.WaitFor(5));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"early", "a", "b", "c", "d"}));
}

TEST(SchedulerTest, PastTimeRunsRightAwayAndOneShotTaskRunsOnce) {
    Journal journal;
    Tarvik::Scheduler scheduler;
    ASSERT_TRUE(WaitFor(OtherThreadsAsleep, kPatience));  // the thread now sleeps on an empty table
    scheduler.add_task(Now() - 1h, std::make_shared<OnceTask>([&] { journal.Add("once"); }));
    ASSERT_TRUE(journal.WaitFor(1));

    // Later passes (woken by a recurring task) do not run it again.
    auto tick = std::make_shared<Tarvik::EveryTask>(10ms, [&] { journal.Add("tick"); });
    scheduler.add_task(tick->get_new_time(), tick);
    ASSERT_TRUE(journal.WaitFor(6));
    const auto entries = journal.Entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "once"), 1);
}

TEST(SchedulerTest, EveryTaskFirstRunsOnePeriodAfterAddingThenOnePeriodAfterEachRunEnds) {
    const auto period = 100ms;
    std::mutex mutex;
    std::vector<std::pair<TimePoint, TimePoint>> runs;  // start, end
    Journal journal;
    Tarvik::Scheduler scheduler;
    auto task = std::make_shared<Tarvik::EveryTask>(period, [&] {
        const auto start = Now();
        std::this_thread::sleep_for(250ms);  // longer than the period
        {
            std::lock_guard<std::mutex> lock(mutex);
            runs.emplace_back(start, Now());
        }
        journal.Add("run");
    });
    const auto added = Now();
    scheduler.add_task(task->get_new_time(), task);

    ASSERT_TRUE(journal.WaitFor(3));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(runs[0].first - added, period);
    // No catch-up run: each next run starts a full period after the last ended.
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i].first - runs[i - 1].second, period);
}

TEST(SchedulerTest, DestructionWaitsForTheRunningTaskAndTheRestOfItsPass) {
    Journal journal;
    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    auto scheduler = std::make_unique<Tarvik::Scheduler>();
    const auto due = Now() + 100ms;
    scheduler->add_task(due, std::make_shared<OnceTask>([&] {
                            {
                                std::lock_guard<std::mutex> lock(mutex);
                                started = true;
                            }
                            cv.notify_all();
                            std::this_thread::sleep_for(300ms);
                            journal.Add("slow");
                        }));
    scheduler->add_task(due, std::make_shared<OnceTask>([&] { journal.Add("next"); }));
    scheduler->add_task(Now() + 1h, std::make_shared<OnceTask>([&] { journal.Add("never"); }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return started; }));
    }
    scheduler.reset();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"slow", "next"}));
}

// Runs `body` on a thread of its own; true when it returned within the
// patience. A body that hangs is left behind (the test has failed anyway).
bool ReturnsInTime(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([body = std::move(body), done] {
        body();
        done->set_value();
    }).detach();
    return returned.wait_for(kPatience) == std::future_status::ready;
}

TEST(SchedulerTest, DestroyingAnIdleSchedulerReturns) {
    EXPECT_TRUE(ReturnsInTime([] { Tarvik::Scheduler empty; })) << "empty scheduler";
    EXPECT_TRUE(ReturnsInTime([] {
        Tarvik::Scheduler far;
        far.add_task(Now() + 24h, std::make_shared<OnceTask>([] {}));
    })) << "scheduler with a task due tomorrow";
}

TEST(SchedulerTest, ThrowingTaskKeepsTheThreadAndItsSchedule) {
    Journal journal;
    Tarvik::Scheduler scheduler;
    auto thrower = std::make_shared<Tarvik::EveryTask>(10ms, [&] {
        journal.Add("throw");
        throw std::runtime_error("task failed");
    });
    auto odd = std::make_shared<Tarvik::EveryTask>(10ms, [] { throw 42; });
    scheduler.add_task(thrower->get_new_time(), thrower);
    scheduler.add_task(odd->get_new_time(), odd);
    ASSERT_TRUE(journal.WaitFor(3));  // the failing task ran again after failing

    scheduler.add_task(Now(), std::make_shared<OnceTask>([&] { journal.Add("after"); }));
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto entries = journal.Entries();
            return std::find(entries.begin(), entries.end(), "after") != entries.end();
        },
        kPatience));
}

// Due times do not follow the wall clock: after it steps back a recurring
// task keeps its period, and after it steps forward a task due in an hour
// does not run at once.
TEST(SchedulerTest, AStepOfTheWallClockNeitherStopsNorHurriesTheTasks) {
    using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
    const struct {
        const char* name;
        std::chrono::nanoseconds step;
    } cases[] = {
        {"one day back", -Days(1)},
        {"ten years back", -Days(3653)},
        {"forty days forward", Days(40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Korvane::Test::ClockShift clocks;
        Journal journal;
        Tarvik::Scheduler scheduler;
        auto hourly = std::make_shared<Tarvik::EveryTask>(1h, [&] { journal.Add("hour"); });
        auto tick = std::make_shared<Tarvik::EveryTask>(20ms, [&] { journal.Add("tick"); });
        scheduler.add_task(hourly->get_new_time(), hourly);
        scheduler.add_task(tick->get_new_time(), tick);
        ASSERT_TRUE(journal.WaitFor(1));

        clocks.SetWallClock(c.step);
        // Three more runs: the last of them comes from a pass after the step.
        EXPECT_TRUE(journal.WaitFor(journal.Entries().size() + 3)) << "the recurring task stopped";
        const auto entries = journal.Entries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "hour"), 0) << "the hourly task ran early";
    }
}

// The threads of this process, as the kernel counts them.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// True when ThreadCount() reaches `count` within the patience (a joined
// thread leaves the kernel's count a moment after the join returned).
bool ThreadCountBecomes(int count) {
    return WaitFor([count] { return ThreadCount() == count; }, kPatience);
}

TEST(ThreadPoolTest, StartsAndJoinsItsThreads) {
    // A sanitizer's runtime starts a helper thread of its own with the
    // process's first thread: start one first, so that the count holds
    // only the pool's threads. That thread itself leaves the kernel's list a
    // moment after the join: the count is taken once its task is gone.
    std::atomic<pid_t> first{0};
    std::thread([&first] { first = ::gettid(); }).join();
    const std::string task = "/proc/self/task/" + std::to_string(first.load());
    ASSERT_TRUE(WaitFor([&task] { return !std::filesystem::exists(task); }, kPatience)) << task << " stays";
    const int before = ThreadCount();
    ASSERT_GT(before, 0);
    for (int threads : {0, 1, 5}) {
        {
            Korvane::Bax::ThreadPool pool(static_cast<std::uint64_t>(threads));
            EXPECT_TRUE(ThreadCountBecomes(before + threads))
                << threads << " threads asked for, " << ThreadCount() << " counted beside " << before;
        }
        EXPECT_TRUE(ThreadCountBecomes(before)) << "threads left running after the pool of " << threads;
    }
}

}  // namespace
