// The directory watcher: folders polled in turn about once a second, the
// first look silent, a change reported once and the folder paused until it
// is resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <vector>

#include "FileTestHelpers.h"
#include "file/posix_dir.h"
#include "support/TemporaryFolder.h"
#include "support/WaitFor.h"

namespace {

using namespace FileTest;
using Clock = std::chrono::steady_clock;
using UninstallerTest::TemporaryFolder;
using UninstallerTest::WaitFor;

std::mutex g_looksMutex;
std::map<std::string, std::vector<Clock::time_point>> g_looks;  // guarded by g_looksMutex

void RecordLook(const std::string& path) {
  std::lock_guard lock(g_looksMutex);
  g_looks[path].push_back(Clock::now());
}

std::size_t Looks(const std::string& path) {
  std::lock_guard lock(g_looksMutex);
  return g_looks[path].size();
}

std::vector<Clock::time_point> LookTimes(const std::string& path) {
  std::lock_guard lock(g_looksMutex);
  return g_looks[path];
}

// Counts changes and remembers the path of the folder it was handed.
class CountingNotification : public i_dir::notification {
 public:
  void OnChange(i_dir* changed) override {
    auto* dir = dynamic_cast<posix_dir*>(changed);
    std::lock_guard lock(mutex);
    paths.push_back(dir ? dir->Path() : "(not a posix_dir)");
    ++calls;
  }
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> paths;  // guarded by mutex
};

TEST(PosixDirWatcher, TwoFoldersLookedAtInTurnChangesReportedOnce) {
  SetDirectoryWatcherLookHookForTest(RecordLook);
  TemporaryFolder first, second;
  posix_dir a(first.Path()), b(second.Path());
  auto* callback = new CountingNotification;  // one reference: ours
  a.EnableNotification(callback);
  EXPECT_EQ(a.GetError().GetCode(), 0u);
  b.EnableNotification(callback);
  EXPECT_EQ(b.GetError().GetCode(), 0u);

  // Three looks at each: the first only records the folder's time.
  ASSERT_TRUE(WaitFor([&] { return Looks(first.Path()) >= 3 && Looks(second.Path()) >= 3; }));
  EXPECT_EQ(callback->calls.load(), 0);
  for (const std::string& path : {first.Path(), second.Path()}) {
    std::vector<Clock::time_point> times = LookTimes(path);
    std::cout << "looks at " << path << ", ms apart:";
    for (std::size_t i = 1; i < times.size(); ++i) {
      auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]).count();
      std::cout << ' ' << apart;
      // Two folders: a wake-up every 500 ms, each folder every other one.
      EXPECT_GE(apart, 990) << path;
    }
    std::cout << "\n";
  }

  // A change in the first folder: one call, with that folder.
  first.Write("new", "x");
  ASSERT_TRUE(WaitFor([&] { return callback->calls.load() == 1; }));
  {
    std::lock_guard lock(callback->mutex);
    EXPECT_EQ(callback->paths.at(0), first.Path());
  }
  // Paused: the second folder is still looked at, the first is not.
  const std::size_t firstLooks = Looks(first.Path()), secondLooks = Looks(second.Path());
  first.Write("newer", "x");
  ASSERT_TRUE(WaitFor([&] { return Looks(second.Path()) >= secondLooks + 3; }));
  EXPECT_EQ(Looks(first.Path()), firstLooks);
  EXPECT_EQ(callback->calls.load(), 1);

  // Resumed: the time seen last is the one recorded at the change, so the
  // second file counts as a change.
  a.ResumeNotification();
  ASSERT_TRUE(WaitFor([&] { return callback->calls.load() == 2; }));
  EXPECT_GT(Looks(first.Path()), firstLooks);

  a.EnableNotification(nullptr);
  b.EnableNotification(nullptr);
  SetDirectoryWatcherLookHookForTest(nullptr);
  callback->Release();
}

TEST(PosixDirWatcher, CallbackReferencesFollowTheWatch) {
  TemporaryFolder folder;
  auto* callback = new CountingNotification;
  {
    posix_dir dir(folder.Path());
    dir.EnableNotification(callback);
    EXPECT_EQ(callback->AddRef(), 3u);  // ours, the watch's, this one
    callback->Release();
    auto* replacement = new CountingNotification;
    dir.EnableNotification(replacement);  // the first callback's reference goes
    EXPECT_EQ(callback->AddRef(), 2u);
    callback->Release();
    replacement->Release();  // the watch keeps it alive
  }                          // destroying a watched folder stops the watch and frees its callback
  EXPECT_EQ(callback->AddRef(), 2u);
  callback->Release();
  callback->Release();
}

}  // namespace
