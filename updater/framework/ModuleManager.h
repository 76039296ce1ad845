// Drives the lifecycle of every registered module and hands out references
// to initialised modules by interface type.
//
// The service owns one manager. InitializeAllModules, StartAllModules and
// Destroy run on the main thread, after every module is registered; Stop and
// IsStoped may be called from any thread.
#pragma once

#include "framework/ModuleException.h"
#include "framework/ModuleInfo.h"
#include "framework/ModulePtr.h"
#include "framework/ModuleRegistry.h"

#include <atomic>
#include <map>
#include <typeindex>

namespace Korvane::Bax {

class ModuleManager {
public:
    ModuleManager();
    // Runs Destroy() unless it has run; an exception from it ends the process.
    virtual ~ModuleManager();

    ModuleManager(const ModuleManager&) = delete;
    ModuleManager& operator=(const ModuleManager&) = delete;

    // Calls Initialize on every module in registration order. Throws
    // ModuleException "Failed to initialize module <key type>" when one
    // returns false; an exception of Initialize passes unchanged. Modules
    // after a failing one are not initialised.
    void InitializeAllModules();

    // Initialises first when that has not completed, then calls Start on
    // every module in registration order; an exception stops the walk.
    void StartAllModules();

    // Finishes (and drains) every module, then finalises every module, both
    // in reverse registration order, and deletes all modules. When
    // initialisation never completed, only deletes them. Throws
    // ModuleException when a module is still referenced as its finalisation
    // comes or still holds interfaces after it; then no module is deleted.
    void Destroy();

    void Stop() { stopped_.store(true); }
    bool IsStoped() const { return stopped_.load(); }

    bool IsInitialized() const { return initialized_; }
    bool IsDestroyed() const { return destroyed_; }

    // A reference to the initialised module serving X, or an empty one when
    // no module serves X. Throws "Modules are de-initialized." after Destroy
    // and "Module '<name>' not initialized." for a module not initialised yet.
    template <class X>
    ModulePtr GetModule() const {
        return GetModuleServing(std::type_index(typeid(X)));
    }

private:
    ModulePtr GetModuleServing(std::type_index interfaceType) const;
    void Finish(const ModuleRegistry::RegistrationOrder& order);
    void Finalize(const ModuleRegistry::RegistrationOrder& order);

    // Copy of the registry's records taken by InitializeAllModules.
    std::map<std::type_index, const ModuleInfo*> modules_;
    ModuleRegistry& registry_;
    bool initialized_ = false;
    bool destroyed_ = false;
    std::atomic<bool> stopped_{false};
};

}  // namespace Korvane::Bax
