// Where and how log files are opened. A process whose effective user is root
// writes its logs only where no other user can reach them: in a folder owned
// by root that only root may write, below folders that are root's and either
// not writable by others or sticky, into files only root can open. Otherwise
// a user could hold a lock that silences the log, or plant a link that makes
// root write or truncate a file of the user's choice. Other processes keep
// the usual rules (0664 less the umask, any folder).
//
// The functions may be called from any thread; a LogFileNotices belongs to
// one channel and is used under its owner's serialisation.
#pragma once

#include <sys/types.h>

#include <string>

namespace Logging {

// True when the process's effective user is root.
bool RunsAsRoot();
// The permission bits a new log file is created with: 0600 in a root
// process, 0664 (before the umask) otherwise.
mode_t LogFileMode();
// open(2) of a log file: O_NOFOLLOW and O_CLOEXEC are added to flags, and a
// file created gets LogFileMode(). A root process opening for writing never
// changes the mode of a file in place (another user who opened it before
// would keep it open): a regular file at the path that is not root's or not
// 0600 is set aside first (as SetAsideForeignLog does), and with O_CREAT a
// new one is made with O_EXCL, so the file written is always one that only
// root has ever been able to open. The descriptor, or -1 with errno set
// (ENOENT without O_CREAT when the file was set aside).
int OpenLogFile(const std::string& path, int flags);
// In a root process: when the entry at path is a regular file that is not
// root's or not 0600, renames it to path + ".foreign" (replacing an older
// one) and says so on stderr. True when the entry was set aside. Nothing
// outside root, nor in a folder CheckLogFolder refuses. For rotated files
// of a channel, which the writer renames but never opens for writing.
bool SetAsideForeignLog(const std::string& path);
// The folder part of path: up to its last '/', "/" for a file at the root,
// "." without any '/'.
std::string FolderOf(const std::string& path);
// Whether this process may keep logs in folder. Always true outside root. In
// a root process the folder, with every link on the way to it resolved, must
// be owned by root and not writable by group or others, and each folder
// above it owned by root and either not writable by group or others or
// sticky; a link on the way must be owned by root. On false, why names the
// folder or link at fault and the fault.
bool CheckLogFolder(const std::string& folder, std::string& why);

// Says on stderr, once per channel, why its log is not written: one line per
// refused folder, and one line the first time the file's lock cannot be
// taken. who starts each line ("FileIo(/var/log/a.log)").
class LogFileNotices {
 public:
  // CheckLogFolder(folder); a refusal of a folder not reported before is
  // written as one line.
  bool FolderAllowed(const std::string& who, const std::string& folder);
  void LockFailed(const std::string& who);

 private:
  std::string refused_;  // the folder of the last refusal reported
  bool lockReported_ = false;
};

}  // namespace Logging
