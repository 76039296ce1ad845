/*
 * Walks the registered modules through their lifecycle: forwards for Initialize and Start,
 * backwards for Finish and Finalize. The registry holds the records and their order; modules_
 * keeps borrowed pointers to them, filled at initialisation and used to serve lookups from the
 * dispatcher. The initialized_ flag decides whether shutdown needs the full walk, and destroyed_
 * shuts off lookups and a second Destroy from the destructor.
 */
#include "framework/ModuleManager.h"

#include "framework/ModuleDispatcher.h"
#include "framework/TypeName.h"

namespace Korvane::Bax {
namespace {

// The registry's record and the manager's working pointer; any further
// reference is a handle some module has not given back.
constexpr std::int32_t kReferencesWhileFinalizing = 2;

}  // namespace

ModuleManager::ModuleManager() : registry_(ModuleRegistry::Get()) {}

ModuleManager::~ModuleManager() {
    if (!destroyed_) {
        Destroy();
    }
}

void ModuleManager::InitializeAllModules() {
    const auto& order = registry_.GetModulesRegistrationOrder();
    for (const auto& key : order) {
        modules_.insert_or_assign(key, registry_.GetModule(key));
    }
    for (const auto& key : order) {
        ModulePtr module(modules_.at(key)->GetModule());
        const ModuleDispatcher dispatcher(*this, module.get());
        if (!module->Initialize(dispatcher)) {
            throw ModuleException("Failed to initialize module " + TypeName(key));
        }
        // Set before the next module's turn, so that modules later in the order can already obtain
        // this one's interfaces in their own Initialize.
        module->initialized_ = true;
    }
    initialized_ = true;
}

void ModuleManager::StartAllModules() {
    if (!initialized_) {
        InitializeAllModules();
    }
    for (const auto& key : registry_.GetModulesRegistrationOrder()) {
        ModulePtr module(modules_.at(key)->GetModule());
        // The dispatcher is a temporary that dies when the call returns, so a module must not keep
        // a reference to it.
        module->Start(ModuleDispatcher(*this, module.get()));
    }
}

void ModuleManager::Destroy() {
    if (!initialized_) {
        // Set before the modules are deleted, so a lookup made from a module's destructor throws
        // instead of searching tables that are being torn down.
        destroyed_ = true;
        modules_.clear();
        registry_.Destroy(true);
        return;
    }
    try {
        const ModuleRegistry::RegistrationOrder order = registry_.GetModulesRegistrationOrder();
        // Every module is stopped and drained before the first is finalised. destroyed_ is still
        // false here, so lookups keep working in both passes.
        Finish(order);
        Finalize(order);
    } catch (...) {
        // Some module may still point at another: deleting any of them now
        // could free memory still in use, so all are abandoned.
        destroyed_ = true;
        modules_.clear();
        registry_.Destroy(false);
        throw;
    }
    initialized_ = false;
    destroyed_ = true;
    // These pointers would dangle once the registry deletes its records.
    modules_.clear();
    registry_.Destroy(true);
}

void ModuleManager::Finish(const ModuleRegistry::RegistrationOrder& order) {
    for (auto key = order.rbegin(); key != order.rend(); ++key) {
        ModulePtr module(registry_.GetModule(*key)->GetModule());
        module->Finish();
        module->WaitUnfinishedTasks();
    }
}

void ModuleManager::Finalize(const ModuleRegistry::RegistrationOrder& order) {
    for (auto key = order.rbegin(); key != order.rend(); ++key) {
        const ModuleInfo* info = registry_.GetModule(*key);
        ModulePtr module(info->GetModule());
        // With no handle outstanding the count is 2 and passes; one InterfacePtr still held by
        // another module makes it 3 and throws. Reverse order makes this work: modules registered
        // later have had their Finalize, and so their chance to release handles, before this one
        // is checked.
        if (module->GetReferenceCount() > kReferencesWhileFinalizing) {
            throw ModuleException("Module '" + info->GetName() + "' is about to be finalized but still referenced.");
        }
        module->Finalize(ModuleDispatcher(*this, module.get()));
        if (module->GetHeldInterfaceCount() > 0) {
            throw ModuleException("Module '" + info->GetName() +
                                  "' is finalized but still owns interfaces to other modules.");
        }
    }
}

ModulePtr ModuleManager::GetModuleServing(std::type_index interfaceType) const {
    if (destroyed_) {
        throw ModuleException("Modules are de-initialized.");
    }
    const ModuleInfo* server = registry_.GetInterfaceModule(interfaceType);
    if (server == nullptr) {
        return ModulePtr();
    }
    // A module registered after InitializeAllModules has no entry here:
    // at() throws std::out_of_range.
    const ModuleInfo* own = modules_.at(server->GetKey());
    if (!own->GetModule()->IsInitialized()) {
        throw ModuleException("Module '" + own->GetName() + "' not initialized.");
    }
    // The returned handle counts as a reference, so a caller that keeps it until this module's
    // finalisation makes Finalize throw.
    return ModulePtr(own->GetModule());
}

}  // namespace Korvane::Bax
