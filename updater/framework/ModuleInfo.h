// The registry's record of one module: its registration name, its module key
// (one distinct type per factory function) and a reference to the module.
//
// The record owns the module: destroying the record gives back its reference
// and deletes the module. It is always the first reference to its module.
#pragma once

#include "framework/Module.h"
#include "framework/ModulePtr.h"

#include <string>
#include <typeindex>

namespace Korvane::Bax {

class ModuleInfo {
public:
    // Takes ownership of `module`.
    ModuleInfo(std::string name, std::type_index key, Module* module);
    ~ModuleInfo();

    ModuleInfo(const ModuleInfo&) = delete;
    ModuleInfo& operator=(const ModuleInfo&) = delete;

    const std::string& GetName() const { return name_; }
    std::type_index GetKey() const { return key_; }
    Module* GetModule() const { return module_.get(); }

private:
    std::string name_;
    std::type_index key_;
    ModulePtr module_;
};

}  // namespace Korvane::Bax
