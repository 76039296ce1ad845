// The one process-wide table of registered modules and the interfaces they
// serve.
//
// Not thread-safe: registration and the lifecycle run on the service's main
// thread only. The registry owns the ModuleInfo records (and through them the
// modules) until Destroy.
#pragma once

#include "framework/ModuleInfo.h"

#include <map>
#include <typeindex>
#include <vector>

namespace Korvane::Bax {

class ModuleRegistry {
public:
    using Modules = std::map<std::type_index, const ModuleInfo*>;
    using Interfaces = std::map<std::type_index, const ModuleInfo*>;
    using RegistrationOrder = std::vector<std::type_index>;

    // The one registry, created on first use, destroyed at process exit
    // (which frees only its tables, never a module).
    static ModuleRegistry& Get();

    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // Takes ownership of `info` and appends its key to the registration
    // order; does nothing when the key is already registered.
    void RegisterModule(const ModuleInfo* info);

    // Maps `interfaceType` to the module of `info`. Throws ModuleException
    // "Module hasn't been registered!" when the module is unknown and
    // "Interface registered multiple times!" when the interface is taken.
    void RegisterInterface(const ModuleInfo* info, std::type_index interfaceType);

    // The record of the module with `key`, or none.
    const ModuleInfo* GetModule(std::type_index key) const;
    // The record of the module serving `interfaceType`, or none.
    const ModuleInfo* GetInterfaceModule(std::type_index interfaceType) const;

    const Modules& GetRegisteredModules() const { return modules_; }
    const Interfaces& GetRegisteredInterfaces() const { return interfaces_; }
    const RegistrationOrder& GetModulesRegistrationOrder() const { return order_; }

    // With deleteModules, deletes every record and its module in reverse
    // registration order; without, abandons them (they may still be
    // referenced). In both cases the registry is empty afterwards.
    void Destroy(bool deleteModules);

private:
    ModuleRegistry() = default;
    ~ModuleRegistry() = default;

    Modules modules_;
    Interfaces interfaces_;
    RegistrationOrder order_;
};

}  // namespace Korvane::Bax
