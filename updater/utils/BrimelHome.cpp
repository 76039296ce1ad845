/*
 * Resolves the agent home folder from the environment, with a fixed path as fallback.
 */
#include "utils/BrimelHome.h"

#include <cstdlib>

namespace Korvane::Bax {

std::string GetBrimelHome() {
    if (const char* home = std::getenv("BRIMEL_HOME")) {
        return home;
    }
    return "/Library/Application Support/Korvane/Agent";
}

}  // namespace Korvane::Bax
