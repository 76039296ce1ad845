// Readable run-time type names for the framework's failure texts.
#pragma once

#include <string>
#include <typeindex>

namespace Korvane::Bax {

// The demangled name of `type` ("Korvane::Updater::Configurator"); the
// compiler's raw name when it cannot be demangled. Never throws beyond
// std::bad_alloc.
std::string TypeName(std::type_index type);

}  // namespace Korvane::Bax
