#include "app/Utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "app/AppLog.h"
#include "app/FrameworkCtl.h"
#include "app/KextManager.h"
#include "app/LaunchdJobs.h"
#include "app/MountPoints.h"
#include "app/RunLock.h"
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

// Departure: the documented "rm -rf" goes on into every file system mounted
// below what it deletes. "--one-file-system" keeps it on the file system of
// the path it was given; mount points of that same file system are found
// first (MountsAtOrBelow).
constexpr const char* kRemoval = "rm -rf --one-file-system";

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
// The mount points (below the root) that a deletion has left and logged.
std::set<std::string> g_mountsLogged GUARDED_BY(g_keptMutex);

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

// The mount points at or below path (below the root; a link there is not
// followed, so nothing lies below it): the mount point as reached through
// path -> as the product knows it, below known. "rm --one-file-system"
// alone does not find them all: a folder of the same file system mounted
// with --bind looks like any other folder.
std::map<std::string, std::string> MountsAtOrBelow(const std::string& path, const std::string& known) {
  std::map<std::string, std::string> found;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return found;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return found;
  const std::string resolved = real;
  for (const std::string& point : MountPoints()) {
    if (!AtOrAbove(resolved, point)) continue;
    const std::string rest = point.substr(resolved.size());
    found.emplace(path + rest, known + rest);
  }
  return found;
}

// Logs each mount point once a run.
void LogMountsLeft(const std::map<std::string, std::string>& mounts) {
  std::vector<std::string> first;
  {
    Common::PlainLock lock(g_keptMutex);
    for (const auto& [point, known] : mounts)
      if (g_mountsLogged.insert(point).second) first.push_back(known);
  }
  for (const std::string& known : first)
    APP_LOG(4) << "'" << known << "' is a mount point; it stays in place with what it holds";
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
      RunCommand(std::string(kRemoval) + removal);
      removal.clear();
    }
  }
  if (!removal.empty()) RunCommand(std::string(kRemoval) + removal);
}

bool CopyTree(const std::string& from, const std::string& to) {
  // "-c" (a clone) exists only on macOS; GNU cp refuses it.
  // Departure: the documented "cp -R" copies a link given as from as the
  // link, whose target the run may delete next, and gives the copy root's
  // owner and the time of the copy. "-H" copies what the link names (links
  // inside a folder stay links; a link that names nothing fails), "-p"
  // keeps mode, owner and times.
  return RunCommand("cp -R -H -p " + Quote(from) + " " + Quote(to)) == 0;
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
  std::map<std::string, std::string> kept = KeptAtOrBelow(target);
  for (const auto& entry : kept) APP_LOG(4) << "Unable to preserve '" << entry.second << "'; it stays in place";
  const std::map<std::string, std::string> mounts = MountsAtOrBelow(target, WithoutTrailingSlash(path));
  LogMountsLeft(mounts);
  kept.insert(mounts.begin(), mounts.end());
  if (kept.empty()) {
    RunCommand(std::string(kRemoval) + " " + Quote(target));
    return;
  }
  RemoveAllBut(target, kept);
}

namespace {

// Puts copy at target in one step: once a copy was there, target is never
// missing, and a copy that another run places at the same time replaces
// this one whole or is replaced whole. An older copy ends up at copy's
// path (or at aside). False when copy could not be placed.
bool Place(const std::string& copy, const std::string& target, const std::string& aside) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST && renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
      return true;
    if (errno == EINVAL) {
      // A file system without these renames: the older copy goes aside
      // first, and only this run's copy takes its place.
      if (rename(target.c_str(), aside.c_str()) != 0 && errno != ENOENT) return false;
      return rename(copy.c_str(), target.c_str()) == 0;
    }
    if (errno != ENOENT) return false;  // ENOENT: the older copy went meanwhile
  }
  return false;
}

// Removes what a run killed while it preserved path left beside its copy.
// Only while this run holds the run lock: without it, the work folder may
// be another run's, busy.
void RemoveUnfinishedCopies(const std::string& target) {
  if (!RunLock::HeldByThisProcess()) return;
  const std::string folder = GetFileDirectory(target);
  const std::string prefix = target.substr(folder.size() + 1) + ".preserving";
  for (const std::string& name : FolderNames(folder))
    if (name.compare(0, prefix.size(), prefix) == 0)
      RunCommand(std::string(kRemoval) + " " + Quote(folder + "/" + name));
}

// The copy into the preservation folder; an older copy stays unless it
// succeeded. Departure: the documented copy removes the older copy first
// and copies in its place, so a copy that fails loses both, and two runs
// at once remove each other's copies. The copy is made in a work folder of
// this run's own beside the target and takes the older copy's place in one
// rename once it is whole.
bool CopyToPreservation(const std::string& path) {
  const std::string target = GetPreservationPath(path);
  APP_LOG(2) << "Preserving '" << path << "' in to '" << target << "'";
  if (target.empty()) return false;
  RemoveUnfinishedCopies(target);
  std::string work = target + ".preserving.XXXXXX";
  if (!mkdtemp(work.data())) return false;
  const bool preserved = CopyTree(SystemPath(path), work + "/copy") && Place(work + "/copy", target, work + "/older");
  RunCommand(std::string(kRemoval) + " " + Quote(work));
  return preserved;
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

bool HoldsKeptEntry(const std::string& path) {
  const std::string target = WithoutTrailingSlash(SystemPath(path));
  return !KeptAtOrBelow(target).empty() || !MountsAtOrBelow(target, path).empty();
}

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
