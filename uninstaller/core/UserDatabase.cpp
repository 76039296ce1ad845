#include "core/UserDatabase.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace Common {

std::string UserHomeFolder(uid_t uid) {
  // An entry larger than the suggested buffer gives ERANGE: grow and ask
  // again, up to a bound no real entry reaches.
  constexpr std::size_t kLargest = std::size_t{1} << 24;
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
  std::vector<char> buffer;
  struct passwd entry {};
  struct passwd* found = nullptr;
  int result = 0;
  for (;;) {
    buffer.resize(size);
    result = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (result != ERANGE || size > kLargest) break;
    size *= 2;
  }
  if (result != 0 || found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

}  // namespace Common
