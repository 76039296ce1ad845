#pragma once
// The value of a registry value: one of five types, each stored under its
// own type name (registry/RegValueImpl.h has the text forms).
#include <variant>
#include <vector>

#include "core/String.h"

namespace Common {

// Alternatives in index order: "TString", "TMultiString", "Tdword",
// "Tqword", "TBinaryValue".
using RegistryVariable =
    std::variant<String, std::vector<String>, unsigned int, unsigned long long, std::vector<unsigned char>>;

}  // namespace Common
