// Stopping, starting and removing the product's launchd jobs with launchctl
// command lines, and testing whether their processes run.
#pragma once

#include <string>
#include <vector>

#include "home/Interface.h"

namespace Halvstone::Utility {

struct PlistParams {
  // Where a job's property list lies: 0 "/Library/LaunchDaemons/<label>.plist",
  // 1 "<home of USER_ID>/Library/LaunchAgents/<label>.plist",
  // 2 "/Library/LaunchAgents/<label>.plist". Other values are read as 0.
  enum JobType { Daemon = 0, UserAgent = 1, SystemAgent = 2 };
};

// The property list of the job label of this kind.
std::string GetPlistPath(const std::string& label, PlistParams::JobType kind);

// "launchctl remove <label>"; the result is ignored.
void RemoveLaunchPlist(const std::string& label);
// "launchctl stop <label>", then "launchctl unload -F <plist>"; results ignored.
void StopPlistEvent(const std::string& label, PlistParams::JobType kind);
// At most 19 passes of stop, unload, 200 ms and a look for binary; true as
// soon as its process is gone.
bool StopPlist(const std::string& label, const std::string& binary, PlistParams::JobType kind);
// At most 19 passes of stop, load and start until the job runs; true then.
bool StartLaunchPlist(const std::string& label, const std::string& binary, PlistParams::JobType kind);
// True when label occurs anywhere in "launchctl list".
bool IsPlistLoaded(const std::string& label);
// True when a process runs whose executable path ends with "/" + binary and
// lies below one of ProductProgramFolders.
bool IsBinaryExecuted(const std::string& binary);
// The shell pipeline behind IsBinaryExecuted: exits 0 when such a process runs.
std::string BinaryPresenceCommand(const std::string& binary);
// The folders the product's programs lie in, below SystemPath's root, each
// ending with "/": "/Library/Application Support/Korvane/",
// "/Library/PrivilegedHelperTools/" and "/Applications/Korvane Halvstone.app/".
std::vector<std::string> ProductProgramFolders();

// Switches the calling thread (only it) to the user in USER_ID and the
// process's group for its lifetime. USER_ID missing or 0: does nothing.
// Create and destroy it on the same thread.
class UserGuard : public Home::Interface<UserGuard, Home::InterfaceDummyBase> {
 public:
  UserGuard();
  ~UserGuard() override;
  UserGuard(const UserGuard&) = delete;
  UserGuard& operator=(const UserGuard&) = delete;

 private:
  int target_ = 0;
  int saved_ = 0;
  bool savedValid_ = false;
};

// Test seam, only tests call it: the pause between the steps of a pass
// (200 ms) from now on.
void SetPassPauseForTest(unsigned ms);

}  // namespace Halvstone::Utility
