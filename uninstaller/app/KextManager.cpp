#include "app/KextManager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/FrameworkCtl.h"
#include "app/LocalSocket.h"
#include "app/SystemPaths.h"

namespace Halvstone::Kext {
namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;
constexpr size_t kMaxIdentifier = 255;

// The text of the first <string> after <key>CFBundleIdentifier</key>.
std::optional<std::string> IdentifierIn(const std::string& plist) {
  const std::string key = "<key>CFBundleIdentifier</key>";
  const size_t at = plist.find(key);
  if (at == std::string::npos) return std::nullopt;
  const size_t open = plist.find("<string>", at + key.size());
  if (open == std::string::npos) return std::nullopt;
  const size_t begin = open + 8;
  const size_t end = plist.find("</string>", begin);
  if (end == std::string::npos || end == begin || end - begin > kMaxIdentifier) return std::nullopt;
  std::string identifier = plist.substr(begin, end - begin);
  for (char c : identifier)
    if (c == '\n' || c == '\r' || c == ' ' || c == '<') return std::nullopt;
  return identifier;
}

// One answer line of at most 32 bytes within the time limit; empty on failure.
std::string ReadLine(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kLocalServiceAnswerWait;
  std::string line;
  while (line.size() < 32) {
    char c = 0;
    if (ReceiveBefore(fd, &c, 1, deadline) <= 0) return {};
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

}  // namespace

std::optional<std::string> BundleIdentifier(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  std::ifstream in(path + "/Contents/Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxPlistBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return IdentifierIn(text);
}

int UnloadKextWithIdentifier(const std::string& identifier) {
  const int fd = ConnectToRootPeer(SystemPath("/run/korvane-sim/kextd.sock"));
  if (fd < 0) return kClientReturnOffline;
  const std::string request = "unload " + identifier + "\n";
  int code = kClientReturnOffline;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const std::string line = ReadLine(fd);
    char* end = nullptr;
    const long value = std::strtol(line.c_str(), &end, 10);
    if (!line.empty() && end && *end == '\0') code = static_cast<int>(value);
  }
  close(fd);
  return code;
}

}  // namespace Halvstone::Kext
