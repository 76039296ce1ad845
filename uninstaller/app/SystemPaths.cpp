#include "app/SystemPaths.h"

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
  return LinuxEx::CreateProcessWait(commandLine.c_str(), false, nullptr);
}

}  // namespace Halvstone
