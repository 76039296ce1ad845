/*
 * Joins a home directory, from the environment or built in, with the fixed socket path.
 */
#include "agentcore/LocalIPC.h"

#include <cstdlib>

namespace Quorix {

std::string GetLocalIPCObjectName() {
    const char* value = std::getenv("BRIMEL_HOME");
    std::string home = value != nullptr ? value : "/Library/Application Support/Korvane/Agent";
    // An empty value and "/" both give "/var/run/brimel/brimel.sock".
    if (value != nullptr && !home.empty() && home.back() == '/') {
        home.pop_back();
    }
    return home + "/var/run/brimel/brimel.sock";
}

}  // namespace Quorix
