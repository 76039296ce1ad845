#pragma once

#include <string>

namespace Common {

// The UTF-16 string of the uninstaller: paths, names and texts. One unit per
// element; a text handed over as `const unsigned short*` ends with a zero unit.
using String = std::basic_string<unsigned short>;

}  // namespace Common
