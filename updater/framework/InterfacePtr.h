// Counted handle through which one module (the holder) uses the interface X
// of another module (the server).
//
// While non-empty it accounts for 1 in the server's reference count and 1 in
// the holder's held-interface count. Obtain one from
// ModuleDispatcher::GetInterface<X>(); keep it as a member and release it
// (reset() or destruction) no later than the end of the holder's Finalize.
// A handle may be copied and dropped on any thread; using the interface after
// the server was finalised is a fault of the holder.
#pragma once

#include "framework/Module.h"
#include "framework/ModulePtr.h"

#include <utility>

namespace Korvane::Bax {

template <class X>
class InterfacePtr {
public:
    InterfacePtr() = default;

    // Charges a new handle on `server` to `holder` (which may be none: then
    // only the server's reference is counted).
    InterfacePtr(ModulePtr server, Module* holder) : server_(std::move(server)), holder_(holder) {
        if (!server_) {
            holder_ = nullptr;
        }
        AddHeld();
    }

    InterfacePtr(const InterfacePtr& other) : server_(other.server_), holder_(other.holder_) { AddHeld(); }
    InterfacePtr(InterfacePtr&& other) noexcept
        : server_(std::move(other.server_)), holder_(std::exchange(other.holder_, nullptr)) {}
    ~InterfacePtr() { reset(); }

    InterfacePtr& operator=(const InterfacePtr& other) {
        if (this != &other) {
            InterfacePtr copy(other);
            swap(copy);
        }
        return *this;
    }
    InterfacePtr& operator=(InterfacePtr&& other) noexcept {
        if (this != &other) {
            reset();
            server_ = std::move(other.server_);
            holder_ = std::exchange(other.holder_, nullptr);
        }
        return *this;
    }

    // Gives back the holder's count, then the server's reference; empties the handle.
    void reset() noexcept {
        if (holder_ != nullptr) {
            holder_->heldInterfaceCount_.fetch_sub(1);
            holder_ = nullptr;
        }
        server_.reset();
    }
    void swap(InterfacePtr& other) noexcept {
        server_.swap(other.server_);
        std::swap(holder_, other.holder_);
    }

    // The interface, or none when the handle is empty or the server does not implement X.
    X* get() const { return server_ ? dynamic_cast<X*>(server_.get()) : nullptr; }
    X* operator->() const { return get(); }
    X& operator*() const { return *get(); }
    explicit operator bool() const { return static_cast<bool>(server_); }

private:
    void AddHeld() noexcept {
        if (holder_ != nullptr) {
            holder_->heldInterfaceCount_.fetch_add(1);
        }
    }

    ModulePtr server_;
    Module* holder_ = nullptr;
};

}  // namespace Korvane::Bax
