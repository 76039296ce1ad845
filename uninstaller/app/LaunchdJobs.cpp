#include "app/LaunchdJobs.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app/SystemPaths.h"
#include "core/StringConversion.h"
#include "core/Thread.h"
#include "home/HomeDir.h"

namespace Halvstone::Utility {
namespace {

constexpr int kPasses = 19;
std::atomic<unsigned> g_pauseMs{200};

void Pause() { Common::Sleep(g_pauseMs.load()); }

// The thread's own identity: the raw system call, because glibc's setresuid
// switches every thread of the process.
int SetThreadUid(uid_t uid) { return static_cast<int>(syscall(SYS_setresuid, -1, uid, -1)); }

std::string HomeOfTargetUser() {
  UserGuard guard;
  std::string home;
  const Common::String wide = Home::GetHomeDir();
  Common::ConvertToUtf8(home, wide.c_str(), wide.size());
  return home;
}

}  // namespace

std::string GetPlistPath(const std::string& label, PlistParams::JobType kind) {
  switch (kind) {
    case PlistParams::UserAgent: return HomeOfTargetUser() + "/Library/LaunchAgents/" + label + ".plist";
    case PlistParams::SystemAgent: return SystemPath("/Library/LaunchAgents/" + label + ".plist");
    case PlistParams::Daemon:
    default: return SystemPath("/Library/LaunchDaemons/" + label + ".plist");
  }
}

void RemoveLaunchPlist(const std::string& label) { RunCommand("launchctl remove " + Quote(label)); }

void StopPlistEvent(const std::string& label, PlistParams::JobType kind) {
  RunCommand("launchctl stop " + Quote(label));
  RunCommand("launchctl unload -F " + Quote(GetPlistPath(label, kind)));
}

bool StopPlist(const std::string& label, const std::string& binary, PlistParams::JobType kind) {
  for (int pass = 0; pass < kPasses; ++pass) {
    StopPlistEvent(label, kind);
    Pause();
    if (!IsBinaryExecuted(binary)) return true;
  }
  return false;
}

bool StartLaunchPlist(const std::string& label, const std::string& binary, PlistParams::JobType kind) {
  const std::string load = "launchctl load -F " + Quote(GetPlistPath(label, kind));
  const std::string start = "launchctl start " + Quote(label);
  for (int pass = 0; pass < kPasses; ++pass) {
    StopPlistEvent(label, kind);
    Pause();
    if (RunCommand(load) != 0) continue;
    if (RunCommand(start) == 0) return true;
    Pause();
    if (IsBinaryExecuted(binary)) return true;
    Pause();
  }
  return false;
}

bool IsPlistLoaded(const std::string& label) { return RunCommand("launchctl list | grep -F -e " + Quote(label)) == 0; }

bool IsBinaryExecuted(const std::string& binary) { return RunCommand(BinaryPresenceCommand(binary)) == 0; }

std::string BinaryPresenceCommand(const std::string& binary) {
  // Departs from the documented check, which counts a process of that name
  // whatever folder it runs from: another user's look-alikes (copies named
  // like the product's programs, run from /tmp) made every stop fail and
  // every kill loop run to its end. Only an executable below one of the
  // product's folders counts now; killall by name stays as it was.
  //
  // Executable paths, not the 15-character "comm"; a replaced file shows as
  // "<path> (deleted)". The name and the folders reach awk through its
  // environment (not "-v", which would read backslashes as escapes) and are
  // compared as fixed strings: the name at the end, a folder at the start.
  std::string folders;
  for (const std::string& folder : ProductProgramFolders()) folders += folder + "\n";
  return "ps -eo exe= | sed -e 's/ (deleted)$//' | n=" + Quote("/" + binary) + " d=" + Quote(folders) +
         " awk 'BEGIN { n = ENVIRON[\"n\"]; k = split(ENVIRON[\"d\"], d, \"\\n\") }"
         " length($0) >= length(n) && substr($0, length($0) - length(n) + 1) == n {"
         " for (i = 1; i <= k; i++) if (d[i] != \"\" && index($0, d[i]) == 1) f = 1 }"
         " END { exit !f }'";
}

std::vector<std::string> ProductProgramFolders() {
  return {SystemPath("/Library/Application Support/Korvane/"), SystemPath("/Library/PrivilegedHelperTools/"),
          SystemPath("/Applications/Korvane Halvstone.app/")};
}

UserGuard::UserGuard() {
  const char* value = secure_getenv("USER_ID");
  target_ = value ? std::atoi(value) : 0;
  if (target_ == 0) return;
  uid_t real = 0, effective = 0, saved = 0;
  savedValid_ = getresuid(&real, &effective, &saved) == 0;
  saved_ = static_cast<int>(effective);
  SetThreadUid(static_cast<uid_t>(target_));
}

UserGuard::~UserGuard() {
  if (target_ == 0) return;
  if (savedValid_ && saved_ != target_)
    SetThreadUid(static_cast<uid_t>(saved_));
  else if (!savedValid_)
    SetThreadUid(getuid());
}

void SetPassPauseForTest(unsigned ms) { g_pauseMs = ms; }

}  // namespace Halvstone::Utility
