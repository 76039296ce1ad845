#include "app/RunLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/SystemPaths.h"

namespace Halvstone {
namespace {

std::atomic<int> g_held{0};

}  // namespace

RunLock::RunLock() : path_(SystemPath(kRunLockFolder) + "/" + kRunLockName) {
  // The folder's own path may be a link of the system's (/var/run -> /run):
  // what counts is the folder it opens, which no one but root may write.
  const int folder = open(SystemPath(kRunLockFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    reason_ = std::string("its folder cannot be opened: ") + std::strerror(errno);
    return;
  }
  struct stat info {};
  if (fstat(folder, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(folder);
    reason_ = "its folder is not root's alone";
    return;
  }
  fd_ = openat(folder, kRunLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int openError = errno;
  close(folder);
  if (fd_ < 0) {
    reason_ = std::string("it cannot be opened: ") + std::strerror(openError);
    return;
  }
  if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    reason_ = "it is not a plain file of root's";
  } else if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    state_ = State::Held;
    ++g_held;
    return;
  } else if (errno == EWOULDBLOCK) {
    state_ = State::Busy;
  } else {
    reason_ = std::string("it cannot be locked: ") + std::strerror(errno);
  }
  close(fd_);
  fd_ = -1;
}

RunLock::~RunLock() {
  if (state_ == State::Held) --g_held;
  if (fd_ >= 0) close(fd_);  // releases the lock
}

bool RunLock::HeldByThisProcess() { return g_held.load() > 0; }

}  // namespace Halvstone
