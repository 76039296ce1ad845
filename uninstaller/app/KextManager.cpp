#include "app/KextManager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/FrameworkCtl.h"
#include "app/SystemPaths.h"

namespace Halvstone::Kext {
namespace {

constexpr size_t kMaxPlistBytes = 1 << 20;
constexpr size_t kMaxIdentifier = 255;
constexpr int kAnswerWaitMs = 5000;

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

int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One answer line of at most 32 bytes within the time limit; empty on failure.
std::string ReadLine(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
  std::string line;
  while (line.size() < 32) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char c = 0;
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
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
  const int fd = Connect(SystemPath("/run/korvane-sim/kextd.sock"));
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
