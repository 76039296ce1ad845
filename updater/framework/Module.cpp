#include "framework/Module.h"

namespace Korvane::Bax {

void Module::WaitUnfinishedTasks() {
    std::lock_guard<std::mutex> lock(taskMutex_);
    stopping_ = true;
    while (!pendingTasks_.empty()) {
        if (pendingTasks_.front().valid()) {
            pendingTasks_.front().wait();
        }
        pendingTasks_.pop_front();
    }
}

}  // namespace Korvane::Bax
