// The unit's folders below the agent home folder (GetBrimelHome).
#pragma once

#include <string>

namespace Korvane::Bax {

// The agent home folder joined with "etc": the default config folder.
std::string GetUnitConfigFolder();

// The agent home folder joined with "var" and "qsm-downloader": the default
// working folder.
std::string GetUnitWorkingFolder();

}  // namespace Korvane::Bax
