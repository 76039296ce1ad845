#include "framework/ModuleRegistry.h"

#include "framework/ModuleException.h"

namespace Korvane::Bax {
namespace {

// Records given up by Destroy(false). Their modules may still be referenced by
// handles, so they are never deleted; keeping them reachable here makes the
// deliberate abandonment visible to leak checkers instead of a leak.
std::vector<const ModuleInfo*>& AbandonedRecords() {
    static auto* records = new std::vector<const ModuleInfo*>();
    return *records;
}

}  // namespace

ModuleRegistry& ModuleRegistry::Get() {
    static ModuleRegistry registry;
    return registry;
}

void ModuleRegistry::RegisterModule(const ModuleInfo* info) {
    if (modules_.count(info->GetKey()) != 0) {
        return;
    }
    modules_.emplace(info->GetKey(), info);
    order_.push_back(info->GetKey());
}

void ModuleRegistry::RegisterInterface(const ModuleInfo* info, std::type_index interfaceType) {
    if (modules_.count(info->GetKey()) == 0) {
        throw ModuleException("Module hasn't been registered!");
    }
    if (interfaces_.count(interfaceType) != 0) {
        throw ModuleException("Interface registered multiple times!");
    }
    interfaces_.emplace(interfaceType, info);
}

const ModuleInfo* ModuleRegistry::GetModule(std::type_index key) const {
    auto it = modules_.find(key);
    return it == modules_.end() ? nullptr : it->second;
}

const ModuleInfo* ModuleRegistry::GetInterfaceModule(std::type_index interfaceType) const {
    auto it = interfaces_.find(interfaceType);
    return it == interfaces_.end() ? nullptr : it->second;
}

void ModuleRegistry::Destroy(bool deleteModules) {
    // Reverse registration order: a module's remaining handles point only to
    // modules registered before it, which still exist while it is deleted.
    for (auto key = order_.rbegin(); key != order_.rend(); ++key) {
        auto it = modules_.find(*key);
        if (it == modules_.end()) {
            continue;
        }
        if (deleteModules) {
            delete it->second;
        } else {
            AbandonedRecords().push_back(it->second);
        }
    }
    modules_.clear();
    interfaces_.clear();
    order_.clear();
}

}  // namespace Korvane::Bax
