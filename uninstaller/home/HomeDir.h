// The user's home folder and the product's log folder.
#pragma once

#include <optional>

#include "core/String.h"

namespace Home {

// The home folder of the effective user from the user database; empty when
// the user has no entry. Any thread may call it.
Common::String GetHomeDir();

// The product's log folder for the sub-folder sub: the home folder (none for
// root, whose logs lie in the machine's folder) followed by
// "/Library/Logs/Korvane/" and, when sub is not empty, sub and "/". Every
// missing folder is created (mode 0755); the result is then the folder's
// normalised absolute path, ending with "/". Failures are not reported: the
// caller gets the path as built, which then may not exist.
Common::String GetProductLogsPath(const Common::String& sub);

// Test seam, only tests call it: GetHomeDir() answers home from now on;
// nullopt goes back to the user database. Must not race a reader.
void SetHomeDirForTest(std::optional<Common::String> home);

}  // namespace Home
