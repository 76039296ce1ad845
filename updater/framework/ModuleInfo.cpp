/*
 * Ties the lifetime of a module to its record.
 */
#include "framework/ModuleInfo.h"

#include <utility>

namespace Korvane::Bax {

ModuleInfo::ModuleInfo(std::string name, std::type_index key, Module* module)
    : name_(std::move(name)), key_(key), module_(module) {}

ModuleInfo::~ModuleInfo() {
    // The pointer is saved because reset() empties the handle; reset() also writes the module's
    // counter, so it must precede the delete.
    Module* module = module_.get();
    module_.reset();
    delete module;
}

}  // namespace Korvane::Bax
