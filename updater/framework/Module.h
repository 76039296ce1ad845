// Base class of every updater module.
//
// A module class derives from Module and from the interface class(es) it
// serves. The framework (ModuleManager) calls, on the main thread and in
// registration order, Initialize on every module, then Start on every module;
// at shutdown, in reverse registration order, Finish (followed by
// WaitUnfinishedTasks) on every module, then Finalize on every module, and
// finally deletes them.
//
// A module obtains other modules' interfaces only through the dispatcher it is
// handed (ModuleDispatcher::GetInterface), keeps the returned InterfacePtr
// handles as members and must release all of them by the end of its Finalize.
// Finish and Finalize are also called on a module whose Start never ran or
// failed part-way, so they must cope with a module that is not started.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>

#include "utils/Mutex.h"

namespace Korvane::Bax {

class ModuleDispatcher;

class Module {
public:
    Module() = default;
    virtual ~Module() = default;

    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Returns false when the module cannot work; the manager then aborts
    // start-up with a ModuleException. The default returns true.
    virtual bool Initialize(const ModuleDispatcher& dispatcher) { return true; }
    virtual void Start(const ModuleDispatcher& dispatcher) {}
    virtual void Finish() {}
    virtual void Finalize(const ModuleDispatcher& dispatcher) {}

    // Sets the stopping flag and waits, oldest first, for every queued
    // task. The task mutex stays locked during the whole wait.
    void WaitUnfinishedTasks();

    // Observers, safe from any thread.
    bool IsInitialized() const { return initialized_; }
    std::int32_t GetReferenceCount() const { return referenceCount_.load(); }
    std::int32_t GetHeldInterfaceCount() const { return heldInterfaceCount_.load(); }

private:
    friend class ModulePtr;
    friend class ModuleManager;
    template <class X>
    friend class InterfacePtr;

    Korvane::Mutex taskMutex_;
    bool stopping_ GUARDED_BY(taskMutex_) = false;
    // Results of queued asynchronous tasks, oldest first.
    std::deque<std::future<void>> pendingTasks_ GUARDED_BY(taskMutex_);

    // Set by the manager (main thread) once Initialize returned true; never cleared.
    bool initialized_ = false;
    // Number of ModulePtr handles (also those inside InterfacePtr) referring here.
    std::atomic<std::int32_t> referenceCount_{0};
    // Number of InterfacePtr handles this module holds to other modules.
    std::atomic<std::int32_t> heldInterfaceCount_{0};
};

}  // namespace Korvane::Bax
