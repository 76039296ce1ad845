#include "app/MountPoints.h"

#include <fstream>
#include <sstream>

namespace Halvstone {
namespace {

// path with each "\ooo" (three octal digits) turned into its byte.
std::string Unescaped(const std::string& path) {
  std::string plain;
  for (size_t i = 0; i < path.size(); ++i) {
    const auto octal = [&](size_t at) { return at < path.size() && path[at] >= '0' && path[at] <= '7'; };
    if (path[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      plain += static_cast<char>((path[i + 1] - '0') * 64 + (path[i + 2] - '0') * 8 + (path[i + 3] - '0'));
      i += 3;
    } else {
      plain += path[i];
    }
  }
  return plain;
}

}  // namespace

std::vector<std::string> MountPoints() {
  // A line: "id parent major:minor root mountpoint options ..."; the kernel
  // escapes blanks inside paths, so the fields split at blanks.
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) points.push_back(Unescaped(point));
  }
  return points;
}

}  // namespace Halvstone
