// The module framework's one exception type. Every failure of registration,
// lifecycle or interface lookup is reported to the caller as a
// ModuleException carrying a fixed text; the framework logs nothing itself.
#pragma once

#include <stdexcept>
#include <string>

namespace Korvane::Bax {

class ModuleException : public std::runtime_error {
public:
    explicit ModuleException(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace Korvane::Bax
