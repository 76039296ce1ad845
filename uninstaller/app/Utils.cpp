#include "app/Utils.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "app/AppLog.h"
#include "app/FrameworkCtl.h"
#include "app/KextManager.h"
#include "app/LaunchdJobs.h"
#include "app/SystemPaths.h"
#include "app/Units.h"

namespace Halvstone::Utils {

std::mutex SelfDefenseMutex;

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
  std::lock_guard<std::mutex> lock_;  // held for the whole scope
  ClientConnection* connection_ = nullptr;
  bool opened_ = false;
};

}  // namespace

bool CreatePath(const std::string& path) { return RunCommand("mkdir -p " + Quote(SystemPath(path))) == 0; }

bool CopyFile(const std::string& from, const std::string& to) { return CopyTree(SystemPath(from), SystemPath(to)); }

void DeleteFile(const std::string& path) { RunCommand("rm -rf " + Quote(WithoutTrailingSlash(SystemPath(path)))); }

bool PreserveFile(const std::string& path) {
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
