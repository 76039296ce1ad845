/*
 * Drains a module's queued futures at shutdown.
 */
#include "framework/Module.h"

namespace Korvane::Bax {

void Module::WaitUnfinishedTasks() {
    Korvane::MutexLock lock(taskMutex_);
    stopping_ = true;
    while (!pendingTasks_.empty()) {
        // Calling wait() on a future without shared state is undefined, so such entries are just
        // dropped.
        if (pendingTasks_.front().valid()) {
            pendingTasks_.front().wait();
        }
        pendingTasks_.pop_front();
    }
}

}  // namespace Korvane::Bax
