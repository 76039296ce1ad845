#include "logging/LogFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

namespace Logging {
namespace {

// The links followed on the way to a folder, as the system's own limit.
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string Parent(const std::string& folder) {
  size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

// A folder on the way: root's, and either closed to group and others or
// sticky (others cannot rename or remove root's entries in it). The folder
// itself (last) must be closed to group and others.
bool FolderFits(const std::string& path, const struct stat& info, bool last, std::string& why) {
  if (info.st_uid != 0) {
    why = path + " is not owned by root";
    return false;
  }
  const bool open = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (open && (last || (info.st_mode & S_ISVTX) == 0)) {
    why = path + " is writable by group or others";
    return false;
  }
  return true;
}

bool Examine(const std::string& path, struct stat& info, std::string& why) {
  if (lstat(path.c_str(), &info) == 0) return true;
  why = path + ": " + strerror(errno);
  return false;
}

}  // namespace

bool RunsAsRoot() { return geteuid() == 0; }

mode_t LogFileMode() { return RunsAsRoot() ? 0600 : 0664; }

namespace {

// A root process writes only into files that only root has ever been able
// to open.
bool RootsOwn(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & 07777) == 0600; }

// Renames the entry at path, found foreign as info tells, out of the way.
bool SetAside(const std::string& path, const struct stat& info) {
  const std::string kept = path + ".foreign";
  if (rename(path.c_str(), kept.c_str()) != 0) {
    fprintf(stderr, "%s: cannot set aside a log file of uid %u with mode %04o: %s\n", path.c_str(),
            static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777), strerror(errno));
    return false;
  }
  fprintf(stderr, "%s: a log file of uid %u with mode %04o was set aside as %s\n", path.c_str(),
          static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777), kept.c_str());
  return true;
}

// Rounds of open, set aside and create before OpenLogFile gives up: only
// another root writer of the channel can make a file at the path meanwhile.
constexpr int kRootOpenRounds = 8;

int CloseKeepingErrno(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

}  // namespace

int OpenLogFile(const std::string& path, int flags) {
  const int always = O_NOFOLLOW | O_CLOEXEC;
  if ((flags & O_ACCMODE) == O_RDONLY || !RunsAsRoot()) {
    return open(path.c_str(), flags | always, LogFileMode());
  }
  if (flags & O_EXCL) return open(path.c_str(), flags | always, 0600);
  // Departs from the documented open, which writes into whatever file is at
  // the path: a root writer writes only into a file it made itself 0600, so
  // no other user can hold it open (and lock it) from an older mode.
  for (int round = 0; round < kRootOpenRounds; ++round) {
    int fd = open(path.c_str(), (flags & ~O_CREAT) | always);
    if (fd == -1) {
      if (errno != ENOENT || (flags & O_CREAT) == 0) return -1;
      fd = open(path.c_str(), flags | O_EXCL | always, 0600);
      if (fd != -1 || errno != EEXIST) return fd;
      continue;  // another root writer made it meanwhile
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) return CloseKeepingErrno(fd);
    // A device named as a log keeps its own mode and owner.
    if (!S_ISREG(info.st_mode) || RootsOwn(info)) return fd;
    close(fd);
    if (!SetAside(path, info)) {
      errno = EACCES;
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

bool SetAsideForeignLog(const std::string& path) {
  if (!RunsAsRoot()) return false;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || RootsOwn(info)) return false;
  // Nothing is renamed in a folder that is refused for logs.
  std::string why;
  if (!CheckLogFolder(FolderOf(path), why)) return false;
  return SetAside(path, info);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Walks the folder from "/" one name at a time, resolving links by hand, so
// that every folder that decides where the path leads is looked at: none of
// them may be one that another user can change.
bool CheckLogFolder(const std::string& folder, std::string& why) {
  if (!RunsAsRoot()) return true;
  std::string path = folder;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      why = std::string("the current folder: ") + strerror(errno);
      return false;
    }
    path = Join(cwd, path);
  }
  std::deque<std::string> pending = Components(path);
  std::string current = "/";
  struct stat info {};
  if (!Examine(current, info, why) || !FolderFits(current, info, false, why)) return false;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      current = Parent(current);  // already looked at on the way down
      continue;
    }
    std::string next = Join(current, name);
    if (!Examine(next, info, why)) return false;
    if (S_ISLNK(info.st_mode)) {
      if (info.st_uid != 0) {
        why = next + " is a link not owned by root";
        return false;
      }
      char target[PATH_MAX];
      ssize_t length = readlink(next.c_str(), target, sizeof target - 1);
      if (length <= 0 || ++links > kMaxLinks) {
        why = next + ": " + (length <= 0 ? strerror(errno) : "too many links");
        return false;
      }
      std::deque<std::string> inner = Components(std::string(target, static_cast<size_t>(length)));
      pending.insert(pending.begin(), inner.begin(), inner.end());
      if (target[0] == '/') current = "/";
      continue;
    }
    if (!S_ISDIR(info.st_mode)) {
      why = next + " is not a folder";
      return false;
    }
    if (!FolderFits(next, info, false, why)) return false;
    current = next;
  }
  return Examine(current, info, why) && FolderFits(current, info, true, why);
}

bool LogFileNotices::FolderAllowed(const std::string& who, const std::string& folder) {
  std::string why;
  if (CheckLogFolder(folder, why)) return true;
  // "/var/log/" and "/var/log" are one folder.
  std::string key = folder;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  if (refused_ != key) {
    refused_ = key;
    fprintf(stderr, "%s: log folder refused: %s\n", who.c_str(), why.c_str());
  }
  return false;
}

void LogFileNotices::LockFailed(const std::string& who) {
  if (lockReported_) return;
  lockReported_ = true;
  fprintf(stderr, "%s: log file locked by another process, its lines are dropped\n", who.c_str());
}

}  // namespace Logging
