// Who sends the analytics batches: the installation's client id, kept in the
// registry, and the User-Agent text of the batch post.
#pragma once

#include <string>

namespace Home::Measurement {

// The client id stored as the string value "ClientId" under
// HKEY_LOCAL_MACHINE in the key the resource string "registry_settings"
// names; when there is none (missing, empty, or of another type) a new one,
// two random 32-bit numbers as "%08u.%08u". With doNotStore false a new id
// is also written there (a failed write is ignored), unless the read failed
// because the key file's lock wait ran out. Never fails.
std::string GetClientId(bool doNotStore);

}  // namespace Home::Measurement

namespace Home {

// "<product> <version>/<build> (<OS part>;<locale>)", built on the first call
// (the OS part from GetSystemInfo(): "Linux 6.1" on Linux) and kept for the
// life of the process. Any thread may call it.
std::string GetUserAgentWithOsInfo();

}  // namespace Home
