/*
 * Finds the effective user's home folder, or the override when one is set, and builds the log
 * folder path from it. The log path is composed as text first and then created through the
 * directory layer; each failing step returns the composed text.
 */
#include "home/HomeDir.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "core/StringConversion.h"
#include "core/UserDatabase.h"
#include "file/posix_dir.h"
#include "home/SystemRoot.h"

namespace Home {

namespace {

// Built on first use; later reads and writes are not synchronised.
std::optional<Common::String>& HomeOverride() {
  static std::optional<Common::String> home;
  return home;
}

// The home folder of uid from the user database; empty when there is none.
Common::String HomeOfUser(uid_t uid) {
  Common::String home;
  const std::string recorded = Common::UserHomeFolder(uid);
  if (!recorded.empty()) Common::ConvertFromUtf8(home, recorded.c_str());
  return home;
}

Common::String Utf16(const char16_t* text) { return Common::String(reinterpret_cast<const unsigned short*>(text)); }

// The superuser's home: its logs go to the machine's log folder.
bool IsRootHome(const Common::String& home) {
  // Without the empty test, a user with no home would count as root whenever uid 0 has no entry
  // either.
  return home == Utf16(u"/var/root") || (!home.empty() && home == HomeOfUser(0));
}

}  // namespace

Common::String GetHomeDir() {
  if (HomeOverride()) return *HomeOverride();
  return HomeOfUser(geteuid());
}

Common::String GetProductLogsPath(const Common::String& sub) {
  Common::String home = GetHomeDir();
  // With home cleared, the path starts at the system root's own Library folder.
  if (IsRootHome(home)) home.clear();
  Common::String path;
  Common::ConvertFromUtf8(path, SystemRoot().c_str());
  path += home + Utf16(u"/Library/Logs/Korvane/");
  if (!sub.empty()) path += sub + Utf16(u"/");

  std::unique_ptr<rio_dir> root(OpenOSFiles());
  if (!root) return path;
  std::unique_ptr<i_dir> folder(root->OpenDir(path.c_str()));
  auto* writable = dynamic_cast<rio_dir*>(folder.get());
  if (!writable || root->HasError()) return path;
  CreateDirRecursive(writable, nullptr);
  if (writable->HasError()) return path;
  const u16* full = writable->FullPath();
  return full ? Common::String(full) : path;
}

void SetHomeDirForTest(std::optional<Common::String> home) { HomeOverride() = std::move(home); }

}  // namespace Home
