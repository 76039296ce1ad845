// Locks as another process sees them: the system record locks the pool takes
// for the process, probed from a forked child with F_GETLK.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "PoolTestHelpers.h"
#include "file/FileObjPool.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace PoolTest;
using UninstallerTest::RunInChild;
using UninstallerTest::TemporaryFolder;

// The first lock of this process over [start, start + length) that a child
// would conflict with, as "start+length", or "none".
std::string Probe(const std::string& path, off_t start, off_t length) {
  auto result = RunInChild([&] {
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) return 2;
    if (fl.l_type == F_UNLCK)
      std::printf("none");
    else
      std::printf("%lld+%lld", static_cast<long long>(fl.l_start), static_cast<long long>(fl.l_len));
    std::fflush(stdout);
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0);
  return result.output;
}

class FileLocksProcessTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
  std::string path_ = folder_.Write("data", std::string(200, 'x'));
};

TEST_F(FileLocksProcessTest, ReleaseKeepsBytesAnotherDescriptorCovers) {
  Fd outer(path_, O_RDWR), inner(path_, O_RDWR);
  ASSERT_EQ(Lock(outer, F_SETLK, F_RDLCK, 0, 100), 0);
  ASSERT_EQ(Lock(inner, F_SETLK, F_RDLCK, 20, 10), 0);
  EXPECT_EQ(Probe(path_, 0, 100), "0+100");
  ASSERT_EQ(Lock(outer, F_SETLK, F_UNLCK, 0, 100), 0);
  EXPECT_EQ(Probe(path_, 0, 20), "none");
  EXPECT_EQ(Probe(path_, 0, 100), "20+10");
  EXPECT_EQ(Probe(path_, 30, 70), "none");
}

TEST_F(FileLocksProcessTest, CountedRegionKeepsItsSystemLockUntilTheLastUnlock) {
  Fd a(path_, O_RDWR);
  ASSERT_EQ(Lock(a, F_SETLK, F_RDLCK, 0, 0), 0);
  ASSERT_EQ(Lock(a, F_SETLK, F_RDLCK, 0, 0), 0);
  EXPECT_EQ(Probe(path_, 500, 1), "0+0") << "length 0 reaches fcntl as the whole file";
  ASSERT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(Probe(path_, 0, 1), "0+0");
  ASSERT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(Probe(path_, 0, 1), "none");
}

TEST_F(FileLocksProcessTest, ClosingAnotherDescriptorKeepsTheRecordLock) {
  Fd holder(path_, O_RDWR), other(path_, O_RDONLY);
  ASSERT_EQ(Lock(holder, F_SETLK, F_WRLCK, 0, 10), 0);
  other.Close();
  EXPECT_EQ(Probe(path_, 0, 10), "0+10");

  // An open refused by a whole-file lock must not close a descriptor of the
  // file either: that too would drop the holder's record lock.
  int locked = LinuxExOpen(path_.c_str(), O_RDONLY | O_SHLOCK | O_NONBLOCK, 0);
  ASSERT_GE(locked, 0);
  EXPECT_EQ(LinuxExOpen(path_.c_str(), O_RDWR | O_EXLOCK | O_NONBLOCK, 0), -1);
  EXPECT_EQ(Probe(path_, 0, 10), "0+10");
  EXPECT_EQ(LinuxExClose(locked), 0);
  EXPECT_EQ(Probe(path_, 0, 10), "0+10");
  holder.Close();
  EXPECT_EQ(Probe(path_, 0, 10), "none");
}

}  // namespace
