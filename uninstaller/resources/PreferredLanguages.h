#pragma once
// The user's preferred languages, as the system's language preferences give
// them. Here they come from the environment: the ':'-separated LANGUAGE,
// then the first set of LC_ALL, LC_MESSAGES and LANG; codeset and modifier
// are stripped ("de_DE.UTF-8@euro" gives "de_DE"), "C", "POSIX" and empty
// items are skipped. Read with secure_getenv.
#include <string>
#include <vector>

namespace Common {

std::vector<std::string> PreferredLanguages();

}  // namespace Common
