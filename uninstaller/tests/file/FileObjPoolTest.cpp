// The descriptor pool within one process: arbitration between descriptors,
// parking and reuse, waiters, and many threads at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include "PoolTestHelpers.h"
#include "file/FileLocks.h"
#include "file/FileObjPool.h"
#include "support/TemporaryFolder.h"

namespace {

using UninstallerTest::TemporaryFolder;
using namespace PoolTest;

// Exercises the descriptor pool within one process, where system record locks cannot conflict
// because they belong to the process; the conflicts seen here come from the pool's own bookkeeping
// per descriptor. Most requests go through Lock(), which returns 0 or the errno. Blocking requests
// run on threads, and a test must see them counted by LinuxExWaitingRequestsForTest before it
// releases the region they wait for. Each test has its own 200-byte file, so regions and parked
// descriptors do not carry over.
class FileObjPoolTest : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
  std::string path_ = folder_.Write("data", std::string(200, 'x'));
};

TEST_F(FileObjPoolTest, TwoDescriptorsShareAndConflict) {
  Fd a(path_, O_RDWR), b(path_, O_RDWR), c(path_, O_RDWR);
  EXPECT_EQ(Lock(a, F_SETLK, F_RDLCK, 0, 10), 0);
  EXPECT_EQ(Lock(b, F_SETLK, F_RDLCK, 0, 10), 0) << "shared and shared";
  // Byte 5 lies inside both shared regions [0, 10), and F_SETLK fails at once instead of waiting.
  EXPECT_EQ(Lock(c, F_SETLK, F_WRLCK, 5, 1), EAGAIN) << "shared against exclusive";

  // -1 is neither success nor an errno, so it marks a request that is still waiting.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = Lock(c, F_SETLKW, F_WRLCK, 5, 1); });
  // The request must be queued before a unlocks, or the count checked below could still be 0. The
  // count is per file: c waits, yet a's descriptor reports it.
  ASSERT_TRUE(WaitFor([&] { return LinuxExWaitingRequestsForTest(a.fd) == 1; }));
  EXPECT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 10), 0);
  EXPECT_EQ(LinuxExWaitingRequestsForTest(a.fd), 1) << "b still holds its shared region";
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(Lock(b, F_SETLK, F_UNLCK, 0, 10), 0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(Lock(a, F_SETLK, F_RDLCK, 0, 100), EAGAIN) << "c now holds byte 5 exclusively";
}

TEST_F(FileObjPoolTest, OwnRegionConflictsAndNeverWaitsForItself) {
  Fd a(path_, O_RDWR), b(path_, O_RDWR);
  ASSERT_EQ(Lock(a, F_SETLK, F_RDLCK, 0, 10), 0);
  // Under plain fcntl a new lock would replace the process's old one; in the pool a descriptor's
  // own shared [0, 10) blocks its exclusive byte 5. Waiting could never end, hence EDEADLK on the
  // next line.
  EXPECT_EQ(Lock(a, F_SETLK, F_WRLCK, 5, 1), EAGAIN);
  EXPECT_EQ(Lock(a, F_SETLKW, F_WRLCK, 5, 1), EDEADLK);

  // Queued behind b's region; once b lets go only a's own region is left.
  ASSERT_EQ(Lock(b, F_SETLK, F_RDLCK, 0, 10), 0);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = Lock(a, F_SETLKW, F_WRLCK, 0, 10); });
  ASSERT_TRUE(WaitFor([&] { return LinuxExWaitingRequestsForTest(a.fd) == 1; }));
  EXPECT_EQ(Lock(b, F_SETLK, F_UNLCK, 0, 10), 0);
  // The join returns only if a's own region is checked again when b unlocks; a check made just on
  // entry would leave the thread asleep.
  waiter.join();
  EXPECT_EQ(result.load(), EDEADLK);
  EXPECT_EQ(LinuxExWaitingRequestsForTest(a.fd), 0);
}

TEST_F(FileObjPoolTest, CountedRegionAndExactUnlock) {
  Fd a(path_, O_RDWR), b(path_, O_RDWR);
  ASSERT_EQ(Lock(a, F_SETLK, F_RDLCK, 0, 10), 0);
  // Locking the identical region again raises its count, so two unlocks are needed before b can
  // lock it exclusively.
  ASSERT_EQ(Lock(a, F_SETLK, F_RDLCK, 0, 10), 0);
  // Bytes 1 to 9 are all locked, but an unlock must name the start and length of a held region; it
  // cannot carve out a part as fcntl would.
  EXPECT_EQ(Lock(a, F_SETLK, F_UNLCK, 1, 9), EINVAL) << "another start";
  EXPECT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 11), EINVAL) << "another length";
  EXPECT_EQ(Lock(b, F_SETLK, F_UNLCK, 0, 10), EINVAL) << "another descriptor";
  EXPECT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 10), 0);
  EXPECT_EQ(Lock(b, F_SETLK, F_WRLCK, 0, 10), EAGAIN) << "count 2: one unlock keeps it";
  EXPECT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 10), 0);
  EXPECT_EQ(Lock(b, F_SETLK, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 10), EINVAL) << "nothing left to unlock";
}

TEST_F(FileObjPoolTest, RequestsRefusedBeforeTheyReachTheFile) {
  Fd a(path_, O_RDWR);
  // The end is checked without overflowing: start 10 with length LLONG_MAX - 9 would end at
  // LLONG_MAX + 1 and is refused, while the last request of this test ends at LLONG_MAX and
  // succeeds.
  struct Case {
    const char* what;
    int cmd;
    short whence;
    off_t start, length;
    int error;
  } cases[] = {
      {"F_GETLK", F_GETLK, SEEK_SET, 0, 1, ENOTSUP},
      {"SEEK_CUR", F_SETLK, SEEK_CUR, 0, 1, ENOTSUP},
      {"negative start", F_SETLK, SEEK_SET, -1, 1, EINVAL},
      {"negative length", F_SETLK, SEEK_SET, 10, -5, EINVAL},
      {"ends beyond the largest offset", F_SETLK, SEEK_SET, 10, LLONG_MAX - 9, EINVAL},
      {"largest offset to the end", F_SETLK, SEEK_SET, LLONG_MAX, 0, EINVAL},
  };
  for (const Case& c : cases) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = c.whence;
    fl.l_start = c.start;
    fl.l_len = c.length;
    // Cleared so that an errno left by the previous case cannot pass the check. Lock() is not used
    // because it fixes l_whence to SEEK_SET.
    errno = 0;
    EXPECT_EQ(LinuxExRangeLock(a.fd, c.cmd, &fl), -1) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  errno = 0;
  EXPECT_EQ(LinuxExRangeLock(a.fd, F_SETLK, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  // Descriptor 0 did not come from LinuxExOpen, so the pool refuses to lock or close it whether or
  // not it is open.
  EXPECT_EQ(Lock(0, F_SETLK, F_WRLCK, 0, 1), EBADF);
  errno = 0;
  EXPECT_EQ(LinuxExClose(0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(Lock(a, F_SETLK, F_WRLCK, LLONG_MAX - 10, 10), 0) << "ends exactly at the largest offset";
}

TEST_F(FileObjPoolTest, ClosedDescriptorIsParkedAndReusedFromTheStart) {
  Fd holder(path_, O_RDWR);
  int second = LinuxExOpen(path_.c_str(), O_RDWR, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(Lock(holder, F_SETLK, F_WRLCK, 0, 10), 0);
  // Moves away from the start so that offset 0 after the reuse proves a reset.
  ASSERT_EQ(lseek(second, 50, SEEK_SET), 50);
  ASSERT_EQ(LinuxExClose(second), 0);
  EXPECT_TRUE(IsOpen(second)) << "parked, not closed: closing would drop the holder's record lock";

  int readOnly = LinuxExOpen(path_.c_str(), O_RDONLY, 0);
  EXPECT_NE(readOnly, second) << "only the same access mode is reused";
  ASSERT_EQ(LinuxExClose(readOnly), 0);

  int reused = LinuxExOpen(path_.c_str(), O_RDWR, 0);
  EXPECT_EQ(reused, second);
  EXPECT_EQ(lseek(reused, 0, SEEK_CUR), 0);
  ASSERT_EQ(LinuxExClose(reused), 0);

  // Close() sets fd to -1, so the number is saved for the check after it.
  int held = holder.fd;
  // With the last descriptor in use gone, no record lock is left to protect, and the parked ones
  // are closed too.
  holder.Close();
  EXPECT_FALSE(IsOpen(held));
  EXPECT_FALSE(IsOpen(second)) << "closed with the last descriptor";
  EXPECT_FALSE(IsOpen(readOnly));
}

TEST_F(FileObjPoolTest, CloseWakesOnlyTheOldestGrantableWaiter) {
  Fd holder(path_, O_RDWR), first(path_, O_RDWR), second(path_, O_RDWR), third(path_, O_RDWR);
  ASSERT_EQ(Lock(holder, F_SETLK, F_WRLCK, 0, 10), 0);
  std::atomic<int> r1{-1}, r2{-1}, r3{-1};
  std::thread t1([&] { r1 = Lock(first, F_SETLKW, F_WRLCK, 0, 5); });
  // Each thread starts only once the one before is queued, which fixes the order of age as first,
  // second, third.
  ASSERT_TRUE(WaitFor([&] { return LinuxExWaitingRequestsForTest(holder.fd) == 1; }));
  std::thread t2([&] { r2 = Lock(second, F_SETLKW, F_RDLCK, 5, 5); });
  ASSERT_TRUE(WaitFor([&] { return LinuxExWaitingRequestsForTest(holder.fd) == 2; }));
  std::thread t3([&] { r3 = Lock(third, F_SETLKW, F_WRLCK, 0, 10); });
  ASSERT_TRUE(WaitFor([&] { return LinuxExWaitingRequestsForTest(holder.fd) == 3; }));

  // Both first and second could be granted now; only the oldest is.
  holder.Close();
  t1.join();
  EXPECT_EQ(r1.load(), 0);
  // Asked through first, since holder is closed. One release granted one request, although
  // second's shared [5, 10) does not overlap first's [0, 5).
  EXPECT_EQ(LinuxExWaitingRequestsForTest(first.fd), 2);
  EXPECT_EQ(r2.load(), -1);

  // Each release grants the next request that fits: second now gets its region, while third needs
  // all of [0, 10).
  ASSERT_EQ(Lock(first, F_SETLK, F_UNLCK, 0, 5), 0);
  t2.join();
  EXPECT_EQ(r2.load(), 0);
  EXPECT_EQ(LinuxExWaitingRequestsForTest(first.fd), 1) << "third overlaps second's shared region";
  // Closing gives up the region without an explicit unlock, which is enough to let third through.
  second.Close();
  t3.join();
  EXPECT_EQ(r3.load(), 0);
}

TEST_F(FileObjPoolTest, WholeFileOnlyObjectTakesFlockLocks) {
  FileLocks::SetFileSystemTypeNameLookupForTest([](dev_t) { return std::string("smbfs"); });
  Fd a(path_, O_RDWR), b(path_, O_RDWR);
  // The file system type matters only while the file is opened: the lookup is reset before the
  // first lock, yet ranges are still refused below. Resetting it here also keeps it from reaching
  // other tests.
  FileLocks::SetFileSystemTypeNameLookupForTest(nullptr);
  EXPECT_EQ(Lock(a, F_SETLK, F_WRLCK, 0, 10), ENOTSUP) << "no ranges on this file system";
  // Start 0 with length 0 means the whole file, the one region that can be locked here.
  EXPECT_EQ(Lock(a, F_SETLK, F_WRLCK, 0, 0), 0);
  EXPECT_EQ(Lock(b, F_SETLK, F_RDLCK, 0, 0), EAGAIN);
  EXPECT_EQ(Lock(a, F_SETLK, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(Lock(b, F_SETLK, F_RDLCK, 0, 0), 0);
}

TEST_F(FileObjPoolTest, OpenTimeLocksConflictBetweenOpeners) {
  int exclusive = LinuxExOpen(path_.c_str(), O_RDWR | O_EXLOCK | O_NONBLOCK, 0);
  ASSERT_GE(exclusive, 0);
  // The flags did not ask for close-on-exec; the pool adds it.
  EXPECT_TRUE(fcntl(exclusive, F_GETFD) & FD_CLOEXEC);
  errno = 0;
  EXPECT_EQ(LinuxExOpen(path_.c_str(), O_RDONLY | O_SHLOCK | O_NONBLOCK, 0), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  int plain = LinuxExOpen(path_.c_str(), O_RDONLY, 0);
  EXPECT_GE(plain, 0) << "an open without a lock is not refused";
  // The plain descriptor stays open, so the shared opens below succeed only if the exclusive lock
  // ends with its own descriptor.
  ASSERT_EQ(LinuxExClose(exclusive), 0);
  int shared1 = LinuxExOpen(path_.c_str(), O_RDONLY | O_SHLOCK | O_NONBLOCK, 0);
  int shared2 = LinuxExOpen(path_.c_str(), O_RDONLY | O_SHLOCK | O_NONBLOCK, 0);
  EXPECT_GE(shared1, 0);
  EXPECT_GE(shared2, 0);
  for (int fd : {plain, shared1, shared2}) EXPECT_EQ(LinuxExClose(fd), 0);
}

// Threads open, lock, unlock and close descriptors of two files at random. A
// thread waits only while it holds no region, so no cycle of waiters can form.
TEST_F(FileObjPoolTest, ThreadsLockingAndClosingAtRandom) {
  std::string paths[] = {path_, folder_.Write("other", std::string(64, 'y'))};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  // Fixed seeds repeat each thread's choices from run to run; only the interleaving varies.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    threads.emplace_back([&, seed] {
      std::mt19937 random(seed);
      for (int round = 0; round < 300; ++round) {
        bool writable = random() % 2;
        int fd = LinuxExOpen(paths[random() % 2].c_str(), writable ? O_RDWR : O_RDONLY, 0);
        if (fd < 0) {
          ++unexpected;
          continue;
        }
        int held = 0;
        for (int step = 0; step < 3; ++step) {
          struct flock fl {};
          fl.l_type = (writable && random() % 2) ? F_WRLCK : F_RDLCK;  // F_WRLCK needs write access
          fl.l_whence = SEEK_SET;
          // Starts of 0 to 39 with lengths of 1 to 20 end at 59 at the latest, inside the smaller
          // 64-byte file and close enough to collide often.
          fl.l_start = random() % 40;
          fl.l_len = 1 + random() % 20;
          int cmd = held == 0 ? F_SETLKW : F_SETLK;
          if (LinuxExRangeLock(fd, cmd, &fl) == 0) {
            ++held;
            if (random() % 2) {
              fl.l_type = F_UNLCK;
              // Reuses the same start and length, as an unlock must match a held region exactly.
              if (LinuxExRangeLock(fd, F_SETLK, &fl) != 0)
                ++unexpected;
              else
                --held;
            }
          } else if (errno != EAGAIN && errno != EDEADLK) {
            ++unexpected;
          }
        }
        // Up to three regions may still be held here; closing must release them, or other threads
        // could wait forever.
        if (LinuxExClose(fd) != 0) ++unexpected;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Everything was given back: a new descriptor can lock all of either file.
  for (const std::string& p : paths) {
    // An exclusive request for the whole file that does not wait fails with EAGAIN if a single
    // region was left behind.
    Fd fd(p, O_RDWR);
    EXPECT_EQ(Lock(fd, F_SETLK, F_WRLCK, 0, 0), 0);
  }
}

}  // namespace
