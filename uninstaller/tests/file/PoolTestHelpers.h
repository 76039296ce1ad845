#pragma once
// Small helpers for the descriptor pool's tests.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "file/FileObjPool.h"
#include "support/WaitFor.h"

namespace PoolTest {

// A descriptor from the pool, given back by the destructor.
struct Fd {
  Fd(const std::string& path, int flags) : fd(LinuxExOpen(path.c_str(), flags, 0)) { EXPECT_GE(fd, 0) << path; }
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void Close() {
    if (fd >= 0) {
      EXPECT_EQ(LinuxExClose(fd), 0);
    }
    fd = -1;
  }
  int fd;
};

// LinuxExRangeLock over [start, start + length): 0, or the errno it failed with.
inline int Lock(int fd, int cmd, short type, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  errno = 0;
  return LinuxExRangeLock(fd, cmd, &fl) == 0 ? 0 : errno;
}
inline int Lock(const Fd& fd, int cmd, short type, off_t start, off_t length) {
  return Lock(fd.fd, cmd, type, start, length);
}

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

using UninstallerTest::WaitFor;

}  // namespace PoolTest
