// Where the agent core's unix socket is.
#pragma once

#include <string>

namespace Quorix {

// BRIMEL_HOME (one trailing "/" removed; "/Library/Application Support/
// Korvane/Agent" when unset) followed by "/var/run/brimel/brimel.sock".
// Read anew on every call; never fails.
std::string GetLocalIPCObjectName();

}  // namespace Quorix
