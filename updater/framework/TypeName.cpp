/*
 * Turns run-time type names into readable text with the C++ ABI's demangler.
 */
#include "framework/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Korvane::Bax {

std::string TypeName(std::type_index type) {
    int status = 0;
    // The demangler returns a malloc'ed buffer, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    if (status != 0 || !demangled) {
        return type.name();
    }
    return demangled.get();
}

}  // namespace Korvane::Bax
