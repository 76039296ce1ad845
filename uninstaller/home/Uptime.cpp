// The machine's uptime from the boot time the kernel reports.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/DateTime.h"
#include "home/SystemRoot.h"
#include "home/TimeTicksProvider.h"

namespace Home::Time {

namespace {

// /proc/stat is a few KiB; the read stops at this bound whatever the file says.
constexpr size_t kStatFileLimit = 1 << 20;

std::string ReadStatFile() {
  std::string text;
  const int fd = open((SystemRoot() + "/proc/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  while (text.size() < kStatFileLimit) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// Seconds since 1970 of the boot, from the line "btime <seconds>"; 0 when
// there is no such line.
long long BootTimeSeconds() {
  const std::string text = ReadStatFile();
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, 6, "btime ") == 0) {
      const std::string value = text.substr(pos + 6, end - pos - 6);
      char* stop = nullptr;
      errno = 0;
      const long long seconds = std::strtoll(value.c_str(), &stop, 10);
      return (errno == 0 && stop != value.c_str() && seconds > 0) ? seconds : 0;
    }
    pos = end + 1;
  }
  return 0;
}

}  // namespace

std::int64_t WindowsOsUptimeTimeTicksProvider::GetTimeTick() {
  const long long boot = BootTimeSeconds();
  if (boot == 0) return 0;
  return (static_cast<std::int64_t>(time(nullptr)) - boot) * 1000;
}

std::int64_t WindowsOsUptimeTimeTicksProvider::GetCurrentTimePoint() {
  const Common::DateTime now = Common::DateTime::Now().ToUniversalTime();
  return static_cast<std::int64_t>(now.ToTimeT()) * 1000 + now.GetMillisecond();
}

std::shared_ptr<TimeTicksProvider> CreateTimeTicksProvider() {
  return std::make_shared<WindowsOsUptimeTimeTicksProvider>();
}

}  // namespace Home::Time
