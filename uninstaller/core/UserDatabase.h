// Look-ups in the system's user database.
#pragma once

#include <sys/types.h>

#include <string>

namespace Common {

// The home folder of uid as the user database records it; empty when there
// is no such user, the entry has no home folder, or the database cannot be
// read. Any thread may call it.
std::string UserHomeFolder(uid_t uid);

}  // namespace Common
