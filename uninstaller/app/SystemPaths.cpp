#include "app/SystemPaths.h"

#include <cstdlib>
#include <vector>

#include "core/Process.h"

namespace Halvstone {
namespace {

std::string& Root() {
  static std::string root;
  return root;
}

}  // namespace

std::string SystemPath(const std::string& path) { return Root() + path; }

void SetSystemPathRootForTest(const std::string& root) { Root() = root; }

std::string Quote(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

int RunCommand(const std::string& commandLine) {
  // Departs from the documented call, which runs every command with the
  // process's environment (only DYLD variables can be removed): run as root,
  // the caller's loader, locale, time zone, temporary folder and home
  // variables would reach every rm, cp, ps and killall. The environment is
  // built from scratch instead; PATH is the one variable the run sets.
  const char* path = secure_getenv("PATH");
  LinuxEx::StartOptions options;
  options.environment = std::vector<std::string>{std::string("PATH=") + (path && *path ? path : kSearchPath)};
  return LinuxEx::CreateProcessWait(commandLine.c_str(), options);
}

}  // namespace Halvstone
