// Counted, non-owning reference to one module.
//
// A non-empty ModulePtr accounts for 1 in the module's reference count for as
// long as it exists; it never deletes the module. Copies may be made and
// dropped on any thread (the count is atomic); the module itself must outlive
// every ModulePtr to it, which the framework checks at shutdown.
#pragma once

#include "framework/Module.h"

namespace Korvane::Bax {

class ModulePtr {
public:
    ModulePtr() = default;
    explicit ModulePtr(Module* module) : module_(module) { Acquire(); }
    ModulePtr(const ModulePtr& other) : module_(other.module_) { Acquire(); }
    ModulePtr(ModulePtr&& other) noexcept : module_(other.module_) { other.module_ = nullptr; }
    ~ModulePtr() { reset(); }

    ModulePtr& operator=(const ModulePtr& other) {
        if (this != &other) {
            ModulePtr copy(other);
            swap(copy);
        }
        return *this;
    }
    ModulePtr& operator=(ModulePtr&& other) noexcept {
        if (this != &other) {
            reset();
            module_ = other.module_;
            other.module_ = nullptr;
        }
        return *this;
    }

    // Gives the reference back and empties the handle.
    void reset() noexcept {
        if (module_ != nullptr) {
            module_->referenceCount_.fetch_sub(1);
            module_ = nullptr;
        }
    }
    void swap(ModulePtr& other) noexcept { std::swap(module_, other.module_); }

    Module* get() const { return module_; }
    Module* operator->() const { return module_; }
    Module& operator*() const { return *module_; }
    explicit operator bool() const { return module_ != nullptr; }

private:
    void Acquire() noexcept {
        if (module_ != nullptr) {
            module_->referenceCount_.fetch_add(1);
        }
    }

    Module* module_ = nullptr;
};

}  // namespace Korvane::Bax
