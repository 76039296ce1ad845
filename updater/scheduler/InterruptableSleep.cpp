#include "scheduler/InterruptableSleep.h"

namespace Tarvik {

void InterruptableSleep::sleep_until(TimePoint time) {
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait_until(lock, time, [this] { return interrupted_; });
    interrupted_ = false;
}

void InterruptableSleep::sleep() {
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait(lock, [this] { return interrupted_; });
    interrupted_ = false;
}

void InterruptableSleep::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    wakeup_.notify_one();
}

}  // namespace Tarvik
