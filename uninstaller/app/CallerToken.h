// The caller token: a fixed transformation of the machine id whose constants
// are build settings shared with the calling installer.
#pragma once

#include <string>

#include "core/Guid.h"

namespace Halvstone {

// The token's text (36 upper-case characters) for the machine id.
std::string ComputeCallerToken(const Common::GuidTemplate<Common::LittleEndian>& machineId);

// True when given equals expected, compared in constant time over expected.
bool TokenMatches(const std::string& given, const std::string& expected);

}  // namespace Halvstone
