// Recurring tasks run at steady-clock times on one thread of their own: a
// step of the wall clock neither holds them back nor hurries them.
//
//   Tarvik::Scheduler scheduler;
//   auto task = std::make_shared<Tarvik::EveryTask>(std::chrono::minutes(15), [] { Refresh(); });
//   scheduler.add_task(task->get_new_time(), task);   // first run one period from now
//
// add_task may be called from any thread. Every task runs on the scheduler
// thread with the scheduler's lock held, one after the other, so:
//   - a task must not call add_task on its own scheduler, nor destroy it;
//   - whoever destroys a scheduler must not hold a lock that one of its tasks
//     takes: the destructor waits for the running pass to finish.
// A task that throws is logged; the scheduler thread goes on and a recurring
// task keeps its schedule.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "scheduler/InterruptableSleep.h"
#include "utils/Mutex.h"

namespace Tarvik {

// One scheduled task. Held through shared pointers by the scheduler and by
// whoever made it.
class Task {
public:
    explicit Task(std::function<void()> function, bool recur = false, bool interval = false)
        : function(std::move(function)), recur(recur), interval(interval) {}
    virtual ~Task() = default;

    // The due time of the next run, asked after each run of a recurring task.
    virtual TimePoint get_new_time() const = 0;

    std::function<void()> function;
    bool recur;     // queue again after each run
    bool interval;  // queue again after each run, whatever recur says
};

// A task due every `period`, counted from the moment get_new_time is asked.
class EveryTask : public Task {
public:
    EveryTask(std::chrono::microseconds period, std::function<void()> function, bool recur = true,
              bool interval = false)
        : Task(std::move(function), recur, interval), period(period) {}

    TimePoint get_new_time() const override {
        return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()) + period;
    }

    std::chrono::microseconds period;
};

class Scheduler {
public:
    // Starts the scheduler thread; throws std::system_error when it cannot.
    Scheduler();
    // Stops the thread after the pass it is in (or one last pass) and joins
    // it; then releases the tasks still queued.
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Queues `task` at `time`, after tasks already queued at an equal time,
    // and wakes the thread so that it recomputes its wake-up time. A time in
    // the past runs at the next pass. Blocks while a pass is running.
    void add_task(TimePoint time, std::shared_ptr<Task> task);

private:
    void run();
    // Runs every due task once and queues the recurring ones again.
    void manage_tasks() REQUIRES(lock_);

    // Lock order: lock_, then the sleeper's own mutex.
    std::atomic<bool> done_{false};
    InterruptableSleep sleeper_;
    Korvane::Mutex lock_;
    std::multimap<TimePoint, std::shared_ptr<Task>> tasks_ GUARDED_BY(lock_);
    std::thread thread_;  // last, so that it starts after every other field exists
};

}  // namespace Tarvik
