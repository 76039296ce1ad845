// One run of the uninstaller at a time: an exclusive lock on a file in a
// folder only root can write.
#pragma once

#include <string>

namespace Halvstone {

// The lock file (below SystemPath's root). It stays in place after a run:
// removing it could let two runs lock two different files.
inline constexpr const char* kRunLockFolder = "/var/run";
inline constexpr const char* kRunLockName = "korvane_uninstaller.lock";

// Takes the run lock once, never waiting, and holds it until destroyed (or
// until the process ends, however it ends). Not for several threads.
class RunLock {
 public:
  enum class State {
    Held,        // this object holds the lock
    Busy,        // another run holds it
    Unavailable  // the folder is missing or not root's alone, or the lock
                 // file is not a plain file of root's: nothing is locked
  };

  RunLock();
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  State GetState() const { return state_; }
  // The lock file's path (below the root).
  const std::string& Path() const { return path_; }
  // Why the lock is Unavailable; empty otherwise.
  const std::string& Reason() const { return reason_; }

  // Whether a RunLock of this process holds the lock now.
  static bool HeldByThisProcess();

 private:
  std::string path_;
  std::string reason_;
  State state_ = State::Unavailable;
  int fd_ = -1;
};

}  // namespace Halvstone
