// Registration of one module with the process-wide registry.
//
//   RegisterModule<>("Configurator", {typeid(Korvane::Updater::Configurator)})
//       .CreateFromFunc<&CreateConfigurator>();
//
// A module is identified by its factory function: the module key is the type
// of ModuleFromFunc<factory>. Registration checks, before the factory runs,
// that the key is new and that every dependency is served already; it then
// creates the module, hands it to the registry (which owns it from then on)
// and registers the served interfaces. Main thread only.
#pragma once

#include "framework/Module.h"
#include "framework/ModuleException.h"
#include "framework/ModuleInfo.h"
#include "framework/ModuleRegistry.h"
#include "framework/TypeName.h"

#include <deque>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace Korvane::Bax {

// `Factory` is the type of the factory functions: nothing in, a new module out.
template <typename Factory = Module* (*)()>
class RegisterModule {
public:
    using TypeList = std::deque<std::type_index>;

    // One distinct type per factory function; its type index is the module key.
    template <Factory F>
    struct ModuleFromFunc {};

    RegisterModule(std::string name, TypeList interfaces = {}, TypeList dependencies = {})
        : name_(std::move(name)), interfaces_(std::move(interfaces)), dependencies_(std::move(dependencies)) {}

    // Registers the module made by F. Returns the new module (owned by the
    // registry). Throws ModuleException "Module of same type '<key>' is
    // already registered." or "This module depends on '<type>' that is not
    // registered yet." before F is called, and the texts of
    // ModuleRegistry::RegisterInterface after the module is registered.
    // Consumes the description's type lists.
    template <Factory F>
    Module* CreateFromFunc() {
        const std::type_index key(typeid(ModuleFromFunc<F>));
        CheckUniquenessAndDependencies(key);
        Module* module = F();
        auto* info = new ModuleInfo(name_, key, module);
        RegisterModuleAndInterfaces(info);
        return module;
    }

    // Returns the records of the modules serving the dependencies.
    std::vector<const ModuleInfo*> CheckUniquenessAndDependencies(std::type_index key) {
        ModuleRegistry& registry = ModuleRegistry::Get();
        if (registry.GetModule(key) != nullptr) {
            throw ModuleException("Module of same type '" + TypeName(key) + "' is already registered.");
        }
        std::vector<const ModuleInfo*> found;
        while (!dependencies_.empty()) {
            const std::type_index dependency = dependencies_.back();
            dependencies_.pop_back();
            const ModuleInfo* server = registry.GetInterfaceModule(dependency);
            if (server == nullptr) {
                throw ModuleException("This module depends on '" + TypeName(dependency) +
                                      "' that is not registered yet.");
            }
            found.push_back(server);
        }
        return found;
    }

    // Hands `info` to the registry, then maps each listed interface to it. A
    // failure leaves the record and the interfaces mapped so far registered.
    void RegisterModuleAndInterfaces(ModuleInfo* info) {
        ModuleRegistry& registry = ModuleRegistry::Get();
        registry.RegisterModule(info);
        while (!interfaces_.empty()) {
            const std::type_index served = interfaces_.back();
            interfaces_.pop_back();
            registry.RegisterInterface(info, served);
        }
    }

private:
    std::string name_;
    TypeList interfaces_;
    TypeList dependencies_;
};

}  // namespace Korvane::Bax
