#include "scheduler/Scheduler.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "logger/Log.h"

namespace Tarvik {

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler() {
    done_ = true;
    sleeper_.interrupt();
    if (thread_.joinable()) thread_.join();
}

void Scheduler::add_task(TimePoint time, std::shared_ptr<Task> task) {
    Korvane::MutexLock lock(lock_);
    // An insert with a key already present goes after the equal keys.
    tasks_.emplace(time, std::move(task));
    sleeper_.interrupt();
}

void Scheduler::run() {
    if (done_) return;
    for (;;) {
        std::optional<TimePoint> next;
        {
            Korvane::MutexLock lock(lock_);
            if (!tasks_.empty()) next = tasks_.begin()->first;
        }
        if (next)
            sleeper_.sleep_until(*next);
        else
            sleeper_.sleep();
        {
            Korvane::MutexLock lock(lock_);
            manage_tasks();
        }
        if (done_) return;
    }
}

void Scheduler::manage_tasks() {
    const TimePoint now = std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
    const auto end = tasks_.upper_bound(now);
    if (end == tasks_.begin()) return;

    std::vector<std::pair<TimePoint, std::shared_ptr<Task>>> again;
    for (auto it = tasks_.begin(); it != end; ++it) {
        Task& task = *it->second;
        // A throwing task must not end the scheduler thread (and with it the
        // process); a recurring one keeps its schedule.
        try {
            if (task.function) task.function();
        } catch (const std::exception& e) {
            KLOG(error, "Scheduler") << "scheduled task failed: " << e.what();
        } catch (...) {
            KLOG(error, "Scheduler") << "scheduled task failed with an unknown exception";
        }
        if (!task.interval && !task.recur) continue;
        // Asked after the run, so a late run is not followed by a catch-up run.
        try {
            again.emplace_back(task.get_new_time(), it->second);
        } catch (const std::exception& e) {
            KLOG(error, "Scheduler") << "scheduled task dropped, no next time: " << e.what();
        }
    }
    tasks_.erase(tasks_.begin(), end);
    for (auto& entry : again) tasks_.emplace(entry.first, std::move(entry.second));
}

}  // namespace Tarvik
