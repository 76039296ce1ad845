#include "app/KextManager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

// At most kMaxPlistBytes of the open file fd when it is a regular file;
// nullopt when it is anything else or cannot be read.
std::optional<std::string> ReadRegular(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text(kMaxPlistBytes, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// The regular file at path, as ReadRegular reads it. The bundle lies in a
// folder others may have filled: a FIFO or a device there must not hold the
// run, so the open does not wait and the type is checked on what was opened.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = ReadRegular(fd);
  close(fd);
  return text;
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
  const std::optional<std::string> text = ReadRegularFile(path + "/Contents/Info.plist");
  if (!text) return std::nullopt;
  return IdentifierIn(*text);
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
