/*
 * Supplies two texts that describe who is reporting: a client id, kept in the registry so that it
 * stays the same between runs, and a user agent with product, system and locale. The id is read
 * again on each call, while the user agent is put together once per process.
 */
#include "analytics/Measurement.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/FormatMessage.h"
#include "core/MessageTexts.h"
#include "core/Random.h"
#include "core/StringConversion.h"
#include "core/StringResource.h"
#include "file/FileErrors.h"
#include "home/SystemInfo.h"
#include "registry/helpers.h"

namespace Home {

namespace {

// Pads to eight digits but does not cut: 1234 and 4000000000 give "00001234.4000000000".
const char X_DOT_Y_FORMAT[] = "%08u.%08u";
const unsigned short kClientIdValue[] = {'C', 'l', 'i', 'e', 'n', 't', 'I', 'd', 0};
const unsigned short kEmpty[] = {0};
constexpr int kBuildNumber = 38450;

Common::String Widen(const char* text) {
  Common::String out;
  // Goes through unsigned char so that a byte such as 0xE9 becomes 0x00E9 and not 0xFFE9; UTF-8
  // sequences are not decoded.
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

const Common::String USER_AGENT_NAME_FORMAT = Widen("{0} {1}{2}/{3} ({4};{5})");
const Common::String MACOS_VERSION_FORMAT = Widen("{0}_{1}_{2}");

Common::String NewClientId() {
  unsigned char bytes[8] = {};
  Randomize(bytes, sizeof bytes, false);
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::memcpy(&x, bytes, 4);
  std::memcpy(&y, bytes + 4, 4);
  char text[64];
  std::snprintf(text, sizeof text, X_DOT_Y_FORMAT, x, y);
  return Widen(text);
}

std::string Narrow(const Common::String& text) {
  std::string out;
  for (unsigned short unit : text) {
    // Only the low byte is kept, which loses nothing for ids from NewClientId, as they consist of
    // digits and a dot.
    const char byte = static_cast<char>(unit & 0xFF);
    if (byte == 0) break;
    out.push_back(byte);
  }
  return out;
}

Common::String VersionText(SystemInfo& info, int type) {
  if (type != kOsMac) return info.GetOSVersion();
  int major = 0;
  int minor = 0;
  int patch = 0;
  info.GetOSVersion(major, minor, patch);
  // The parts are joined with underscores: 10, 15 and 7 give "10_15_7".
  Fdisk::FormatMessage text(MACOS_VERSION_FORMAT.c_str());
  text << major << minor << patch;
  return text;
}

Common::String OsPart() {
  std::shared_ptr<SystemInfo> info = GetSystemInfo();
  const Common::String version = VersionText(*info, info->GetOsTypeEnum());
  // Tested before the type, so an unknown system without a version gives an empty text, not
  // "Unknown".
  if (version.empty()) return {};
  switch (info->GetOsTypeEnum()) {
    case kOsWindows: return Widen("Windows NT ") + version + Widen("; ");
    case kOsMac: return Widen("Macintosh; Intel Mac OS X ") + version;
    case kOsLinux: return Widen("Linux ") + version;
    default: return Widen("Unknown");
  }
}

Common::String Locale() {
  const char* text = reinterpret_cast<const char*>(GetTextFromMessageFile(TEXT_SYSTEM_LOCALE));
  Common::String locale;
  if (text == nullptr || !Common::ConvertFromUtf8(locale, text, std::strlen(text))) return {};
  return locale;
}

std::string BuildUserAgent() {
  Common::String os = OsPart();  // the system information is released here
  Fdisk::FormatMessage text(USER_AGENT_NAME_FORMAT.c_str());
  // The arguments fill {0} to {5} in this order; without kEmpty the build number would move from
  // {3} to {2}.
  text << GetTextFromMessageFile(TEXT_PRODUCT_NAME_FOR_USER_AGENT) << GetTextFromMessageFile(TEXT_PRODUCT_VERSION)
       << kEmpty << kBuildNumber << os << Locale();
  std::string agent;
  Common::ConvertToUtf8(agent, text.c_str(), text.size());
  return agent;
}

}  // namespace

namespace Measurement {

std::string GetClientId(bool doNotStore) {
  const Common::String path = LoadStringResourceText("registry_settings");
  Common::String id;
  const Common::Error read = Common::RegistryReadValue(HKEY_LOCAL_MACHINE, path.c_str(), kClientIdValue, id, false);
  // A failed read and an empty value both lead to a new id. With doNotStore that id is not kept,
  // so the next call makes a different one.
  if (!read.IsSuccess() || id.empty()) {
    id = NewClientId();
    // A key file whose lock wait ran out may well hold an id: the new one
    // serves this call only and replaces nothing.
    if (!doNotStore && read.GetCode() != FileErrors::kLockError) {
      Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, path.c_str(), kClientIdValue, Common::RegistryVariable(id), false);
    }
  }
  return Narrow(id);
}

}  // namespace Measurement

std::string GetUserAgentWithOsInfo() {
  // Built on the first call; a later change of system version or locale does not show until the
  // program runs again.
  static const std::string userAgentWithOs = BuildUserAgent();
  return userAgentWithOs;
}

}  // namespace Home
