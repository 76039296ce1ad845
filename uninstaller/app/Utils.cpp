#include "app/Utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "app/AppLog.h"
#include "app/FrameworkCtl.h"
#include "app/KextManager.h"
#include "app/LaunchdJobs.h"
#include "app/SystemPaths.h"
#include "app/Units.h"

namespace Halvstone::Utils {

Common::PlainMutex SelfDefenseMutex;

namespace {

const std::string kAppBundle = "/Applications/Korvane Halvstone.app";

// The path without its last component; empty for an empty path.
std::string GetFileDirectory(const std::string& path) {
  if (path.empty()) return {};
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The preservation folder, made 0700 when missing; usable only when it is a
// folder (not a link) of the effective user that no one else may write.
bool PreservationFolderIsSafe() {
  const std::string folder = SystemPath(kPreservationFolder);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Where path is preserved (below the root), its parent folder made; empty
// when the folder cannot be used.
std::string GetPreservationPath(const std::string& path) {
  const std::string target = SystemPath(kPreservationFolder) + path;
  if (PreservationFolderIsSafe()) {
    if (Exists(target)) return target;
    if (RunCommand("mkdir -p " + Quote(GetFileDirectory(target))) == 0) return target;
  }
  APP_LOG(4) << "Unable to create preservation directory: '" << target << "'";
  return {};
}

// Entries whose preservation failed while they existed: the path below the
// root -> the path as the product knows it. They stay in place.
Common::PlainMutex g_keptMutex;
std::map<std::string, std::string> g_kept GUARDED_BY(g_keptMutex);

// True when path is entry itself or a folder above it.
bool AtOrAbove(const std::string& path, const std::string& entry) {
  return entry == path || (entry.size() > path.size() && entry.compare(0, path.size(), path) == 0 &&
                           (path.back() == '/' || entry[path.size()] == '/'));
}

// The kept entries at or below path (below the root): path -> product path.
std::map<std::string, std::string> KeptAtOrBelow(const std::string& path) {
  Common::PlainLock lock(g_keptMutex);
  std::map<std::string, std::string> found;
  for (const auto& [entry, known] : g_kept)
    if (AtOrAbove(path, entry)) found.emplace(entry, known);
  return found;
}

// The names in a real folder (not followed through a link); empty when it
// cannot be read.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* listing = fdopendir(fd);
  if (!listing) {
    close(fd);
    return names;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

// Removes everything at path but the kept entries and the folders above
// them. Nothing is followed through a link: a link above a kept entry
// stays as it is.
void RemoveAllBut(const std::string& path, const std::map<std::string, std::string>& kept) {
  if (kept.count(path)) return;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  // One "rm -rf" for many entries, its command line kept far below the
  // system's limit.
  constexpr size_t kMaxRemovalLine = 64 * 1024;
  std::string removal;
  for (const std::string& name : FolderNames(path)) {
    const std::string child = path + "/" + name;
    bool above = false;
    for (const auto& entry : kept) above = above || AtOrAbove(child, entry.first);
    if (above) {
      RemoveAllBut(child, kept);
      continue;
    }
    removal += " " + Quote(child);
    if (removal.size() > kMaxRemovalLine) {
      RunCommand("rm -rf" + removal);
      removal.clear();
    }
  }
  if (!removal.empty()) RunCommand("rm -rf" + removal);
}

bool CopyTree(const std::string& from, const std::string& to) {
  // "-c" (a clone) exists only on macOS; GNU cp refuses it.
  return RunCommand("cp -R  " + Quote(from) + " " + Quote(to)) == 0;
}

class WithoutSelfDefenceScope {
 public:
  WithoutSelfDefenceScope() : lock_(SelfDefenseMutex) {
    const int opened = FrameworkCtlOpenConnection(&connection_);
    if (opened != 0) {
      APP_LOG(4) << "Cannot open frameworkctl connection: " << opened;
      return;
    }
    opened_ = true;
    const int kext = FrameworkCtlRequestSetKextSelfDefence(&connection_, 1);
    if (kext != 0) APP_LOG(4) << "Framework didn't allow to remove Self-Defense: " << kext;
    const int file = FrameworkCtlRequestDisableFileSelfDefence(&connection_);
    if (file == 0)
      Utility::StopPlist(CommonFiles::GetFrameworkSupportIdentifier(), CommonFiles::GetFrameworkSupportBinaryName(),
                         Utility::PlistParams::Daemon);
    else
      APP_LOG(4) << "Cannot disable Self-Defense: " << file;
  }
  ~WithoutSelfDefenceScope() {
    if (!opened_) return;
    FrameworkCtlCloseConnection(&connection_);
    Utility::StartLaunchPlist(CommonFiles::GetFrameworkSupportIdentifier(),
                              CommonFiles::GetFrameworkSupportBinaryName(), Utility::PlistParams::Daemon);
  }
  WithoutSelfDefenceScope(const WithoutSelfDefenceScope&) = delete;
  WithoutSelfDefenceScope& operator=(const WithoutSelfDefenceScope&) = delete;

 private:
  Common::PlainLock lock_;  // held for the whole scope
  ClientConnection* connection_ = nullptr;
  bool opened_ = false;
};

}  // namespace

bool CreatePath(const std::string& path) { return RunCommand("mkdir -p " + Quote(SystemPath(path))) == 0; }

bool CopyFile(const std::string& from, const std::string& to) { return CopyTree(SystemPath(from), SystemPath(to)); }

void DeleteFile(const std::string& path) {
  const std::string target = WithoutTrailingSlash(SystemPath(path));
  const std::map<std::string, std::string> kept = KeptAtOrBelow(target);
  if (kept.empty()) {
    RunCommand("rm -rf " + Quote(target));
    return;
  }
  for (const auto& entry : kept) APP_LOG(4) << "Unable to preserve '" << entry.second << "'; it stays in place";
  RemoveAllBut(target, kept);
}

namespace {

// The copy into the preservation folder; an older copy stays unless it
// succeeded.
bool CopyToPreservation(const std::string& path) {
  const std::string target = GetPreservationPath(path);
  APP_LOG(2) << "Preserving '" << path << "' in to '" << target << "'";
  if (target.empty()) return false;
  const std::string temporary = target + ".preserving";
  RunCommand("rm -rf " + Quote(temporary));
  if (!CopyTree(SystemPath(path), temporary)) {
    RunCommand("rm -rf " + Quote(temporary));
    return false;  // an older copy stays
  }
  RunCommand("rm -rf " + Quote(target));
  return RunCommand("mv -f -T " + Quote(temporary) + " " + Quote(target)) == 0;
}

}  // namespace

bool PreserveFile(const std::string& path) {
  const bool preserved = CopyToPreservation(path);
  const std::string entry = WithoutTrailingSlash(SystemPath(path));
  Common::PlainLock lock(g_keptMutex);
  if (preserved)
    g_kept.erase(entry);
  else if (Exists(entry))
    g_kept[entry] = WithoutTrailingSlash(path);
  return preserved;
}

bool HoldsKeptEntry(const std::string& path) { return !KeptAtOrBelow(WithoutTrailingSlash(SystemPath(path))).empty(); }

std::string GetAppPath() { return kAppBundle + "/Contents/MacOS/"; }

std::string GetDestinationKextPath(const std::string& kextPath) {
  std::string name;
  if (!kextPath.empty() && kextPath.back() != '/') {
    std::vector<char> copy(kextPath.begin(), kextPath.end());
    copy.push_back('\0');
    name = basename(copy.data());
  }
  if (name.empty() || name == "/" || name == "." || name == "..") {
    APP_LOG(4) << "Kext name is missing";
    return {};
  }
  return "/Library/Extensions/" + name;
}

void UninstallKext(const std::string& kextPath) {
  const std::string dest = GetDestinationKextPath(kextPath);
  if (dest.empty()) return;
  UnloadKext(kextPath);
  DeleteFile(dest);
}

void UnloadKext(const std::string& kextPath) {
  const std::string dest = GetDestinationKextPath(kextPath);
  if (dest.empty()) return;
  const std::optional<std::string> identifier = Kext::BundleIdentifier(SystemPath(dest));
  if (!identifier) {
    APP_LOG(4) << "Cannot unload kext! Path '" << dest << "' is not a bundle";
    return;
  }
  const int status = Kext::UnloadKextWithIdentifier(*identifier);
  if (status != 0)
    APP_LOG(4) << "Unload of kext at '" << dest << "' failed with status " << status;
  else
    APP_LOG(2) << "Kext at '" << dest << "' unloaded";
}

void RunWithoutSelfDefense(const std::function<void()>& work) {
  WithoutSelfDefenceScope scope;
  work();
}

}  // namespace Halvstone::Utils
