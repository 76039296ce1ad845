// What a module is handed in Initialize, Start and Finalize: the manager's
// stop flag and the interfaces of other modules, charged to the module being
// called (the requester).
#pragma once

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "framework/ModuleException.h"
#include "framework/ModuleManager.h"
#include "framework/TypeName.h"

#include <typeindex>
#include <utility>

namespace Korvane::Bax {

class ModuleDispatcher {
public:
    ModuleDispatcher(const ModuleManager& manager, Module* requester) : manager_(manager), requester_(requester) {}

    bool IsStoped() const { return manager_.IsStoped(); }

    // A handle on the initialised module serving X, held by the requester.
    // Throws the texts of ModuleManager::GetModule, and "Couldn't get
    // interface for type <X>" when no module serves X or the serving module
    // does not implement it. Inside Initialize only modules registered
    // earlier are initialised.
    template <class X>
    InterfacePtr<X> GetInterface() const {
        ModulePtr server = manager_.GetModule<X>();
        if (!server || dynamic_cast<X*>(server.get()) == nullptr) {
            throw ModuleException("Couldn't get interface for type " + TypeName(typeid(X)));
        }
        return InterfacePtr<X>(std::move(server), requester_);
    }

    const ModuleManager& GetManager() const { return manager_; }
    Module* GetRequester() const { return requester_; }

private:
    const ModuleManager& manager_;
    Module* requester_;
};

}  // namespace Korvane::Bax
