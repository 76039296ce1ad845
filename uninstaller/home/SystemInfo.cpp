/*
 * Describes the running Linux system from uname, os-release and the firmware files, turning their
 * text into numbers or strings. Version queries end in the three-number GetOSVersion, which passes
 * the kernel release to ParseKernelRelease. The version string and the comparison are free
 * functions over a SystemInfo reference, so they also work on an object supplied by the test
 * factory. Unreadable sources yield empty strings or zeros instead of errors.
 */
#include "home/SystemInfo.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

#include "core/StringConversion.h"
#include "home/FormatString.h"
#include "home/SystemRoot.h"

namespace Home {

namespace {

// Spelled out as zero-terminated 16-bit units, from which a Common::String is built.
const unsigned short kOsVersionFormat[] = {'{', '0', '}', '.', '{', '1', '}', 0};
const unsigned short kLinux[] = {'L', 'i', 'n', 'u', 'x', 0};

constexpr size_t kMaxSmallFile = 16384;  // os-release and firmware fields are far smaller

// At most kMaxSmallFile bytes of the file at path; empty when unreadable.
std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  // The limit is checked before each read, so short reads can carry the text past it: 100 bytes
  // and then four full buffers give 16484, which the resize below cuts to 16384.
  while (text.size() < kMaxSmallFile) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and what was read so far is kept.
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  if (text.size() > kMaxSmallFile) text.resize(kMaxSmallFile);
  return text;
}

// Without a newline, find gives npos and substr takes the whole text. Leading blanks stay.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// The value of KEY=value in an os-release text, without its quotes.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Including the "=" makes the match exact: NAME matches neither PRETTY_NAME= nor NAME_X=. The
    // first matching line wins.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    // Trailing blanks and a carriage return go first, otherwise they would hide the closing quote
    // from the test below.
    std::string value = FirstLine(line.substr(key.size() + 1));
    // The length test keeps a lone quote character from counting as both ends. Escapes inside the
    // quotes are left as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

Common::String FromUtf8(const std::string& text) {
  Common::String out;
  // Clearing drops any partial output, so text that fails to convert gives an empty string.
  if (!Common::ConvertFromUtf8(out, text.c_str(), text.size())) out.clear();
  return out;
}

std::string FirmwareField(const char* name) {
  return FirstLine(ReadSmallFile(SystemRoot() + "/sys/class/dmi/id/" + name));
}

// A function-local static is constructed on first use, whatever the initialisation order of other
// globals. An empty function means no factory is set.
std::function<std::shared_ptr<SystemInfo>()>& Factory() {
  static std::function<std::shared_ptr<SystemInfo>()> factory;
  return factory;
}

}  // namespace

const Common::String OS_VERSION_FORMAT = kOsVersionFormat;

namespace Detail {

void ParseKernelRelease(const std::string& release, int& major, int& minor, int& patch) {
  int* fields[] = {&major, &minor, &patch};
  // All three are zeroed first because the loop below may stop early: "5.15-rc1" gives 5, 15 and
  // 0.
  for (int* field : fields) *field = 0;
  size_t at = 0;
  for (int* field : fields) {
    bool any = false;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9') {
      // The range test comes before the multiplication, so a long run of digits stops at INT_MAX
      // instead of overflowing a signed int.
      const int digit = release[at++] - '0';
      *field = *field > (INT_MAX - digit) / 10 ? INT_MAX : *field * 10 + digit;
      any = true;
    }
    // Going on needs at least one digit followed by a dot, so "6..3" gives 6, 0, 0.
    if (!any || at >= release.size() || release[at] != '.') break;
    ++at;
  }
}

}  // namespace Detail

bool SystemInfoImpl::GetOSVersion(int& major, int& minor) {
  int patch = 0;
  return GetOSVersion(major, minor, patch);
}

bool SystemInfoImpl::GetOSVersion(int& major, int& minor, int& patch) {
  utsname names{};
  // A failed uname passes an empty release, which parses to three zeros.
  Detail::ParseKernelRelease(uname(&names) == 0 ? names.release : "", major, minor, patch);
  return true;
}

Common::String SystemInfoImpl::GetOSVersion() { return GetOSVersionString(*this); }

Common::String SystemInfoImpl::GetOSVersionFriendlyName() {
  return FromUtf8(OsReleaseValue(ReadSmallFile(SystemRoot() + "/etc/os-release"), "PRETTY_NAME"));
}

Common::String SystemInfoImpl::GetOSType() { return kLinux; }

// The type is the firmware's product_name, while GetHardwareModel below reads product_family.
Common::String SystemInfoImpl::GetHardwareType() { return FromUtf8(GetHardwareModelType()); }

Common::String SystemInfoImpl::GetHardwareModel() { return FromUtf8(FirmwareField("product_family")); }

bool SystemInfoImpl::IsOSVersionEqualOrGreater(int major, int minor, int patch) {
  // The Home:: qualifier is needed because this member hides the free function of the same name.
  return Home::IsOSVersionEqualOrGreater(*this, major, minor, patch);
}

std::string SystemInfoImpl::GetHardwareModelType() { return FirmwareField("product_name"); }

std::shared_ptr<SystemInfo> GetSystemInfo() {
  if (Factory()) return Factory()();
  return std::make_shared<SystemInfoImpl>();
}

Common::String GetOSVersionString(SystemInfo& info) {
  // Starts at zero because the result of GetOSVersion is ignored; an object that sets nothing
  // gives "0.0".
  int major = 0;
  int minor = 0;
  info.GetOSVersion(major, minor);
  return FormatString(OS_VERSION_FORMAT, major, minor);
}

bool IsOSVersionEqualOrGreater(SystemInfo& info, int major, int minor, int patch) {
  int runningMajor = 0;
  int runningMinor = 0;
  int runningPatch = 0;
  info.GetOSVersion(runningMajor, runningMinor, runningPatch);
  // Shifts and ORs in unsigned arithmetic (no overflow), read back as signed.
  auto pack = [](int a, int b, int c) {
    // 6.1.0 packs to 0x06010000 and 5.15.200 to 0x050F00C8, so the major number decides before the
    // minor and the patch.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
                                     static_cast<std::uint32_t>(c));
  };
  return pack(runningMajor, runningMinor, runningPatch) >= pack(major, minor, patch);
}

void SetSystemInfoForTest(std::function<std::shared_ptr<SystemInfo>()> factory) { Factory() = std::move(factory); }

}  // namespace Home
