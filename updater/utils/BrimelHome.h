// The agent home folder, below which the updater keeps its settings, data
// and logs.
#pragma once

#include <string>

namespace Korvane::Bax {

// The value of the environment variable BRIMEL_HOME when it is set (even
// when empty), else "/Library/Application Support/Korvane/Agent". Read at
// every call.
std::string GetBrimelHome();

}  // namespace Korvane::Bax
