/*
 * Drives the plain and the shared file backend through a LoggingManager and judges them by the
 * files they leave on disk. The fixture points a manager at a temporary folder; a test then tunes
 * a channel with a small configuration, logs through LogTo and compares file contents, sizes or
 * properties with exact values. Flags are zero throughout, so a record is its message and a line
 * feed and sizes can be worked out by hand. Where processes compete for one file, a child runs a
 * manager of its own and reports through its exit code, in which each non-zero value names the
 * step that failed.
 */
#include "logging/FileBackend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/LoggingManager.h"
#include "support/ChildProcess.h"
#include "support/LogTo.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using UninstallerTest::LogTo;
using UninstallerTest::ReadFile;

// A missing file gives -1 and an empty one 0. The rotation tests need the difference: they wait
// for the backup to appear and then expect a current file that exists but is empty.
off_t SizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// With an empty name the backend derives the file from the channel, so "app" writes to app.log in
// the manager's folder.
FileConfig File(const std::string& name) {
  FileConfig config;
  config.flags = 0;  // the message alone
  config.file = name;
  return config;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class FileBackendTest : public testing::Test {
 protected:
  _log_init_config_t Init() {
    _log_init_config_t config{};
    config.dir = folder.Path().c_str();
    return config;
  }
  void SetUp() override {
    _log_init_config_t config = Init();
    manager.InitializeEx(&config, nullptr);
  }

  // Members are destroyed in reverse order, so the manager is gone before the folder its files lie
  // in.
  UninstallerTest::TemporaryFolder folder;
  LoggingManager manager;
};

TEST_F(FileBackendTest, EventCrossingTheLimitLandsInTheBackup) {
  ASSERT_EQ(manager.TuneChannel("app", File("")), 0u);
  const std::string path = folder.File("app.log"), backup = path + ".bak";
  const std::string record(999, 'x');  // 1000 bytes with the line feed
  int events = 0;
  while (SizeOf(backup) < 0) {
    LogTo(manager, "app", INFORMATION, "%s", record.c_str());
    ++events;
    // Ends the loop with a failure if rotation never comes, where it would otherwise run on and
    // fill the disk.
    ASSERT_LT(events, 2000);
  }
  EXPECT_EQ(events, 1049);  // 1049000 bytes > 1 MiB, 1048000 are not
  // The limit is checked after the write: the record that crosses 1048576 bytes stays whole in the
  // file that becomes the backup, and no record is split over the two.
  EXPECT_EQ(SizeOf(backup), 1049000);
  EXPECT_EQ(SizeOf(path), 0);
  LogTo(manager, "app", INFORMATION, "next");
  EXPECT_EQ(ReadFile(path), "next\n");
  // A second rotation replaces the old backup.
  for (int i = 0; i < 1049; ++i) LogTo(manager, "app", INFORMATION, "%s", record.c_str());
  // The 5 bytes of "next\n" and 1049 records of 1000 bytes. After 1048 of them the file holds
  // 1048005 bytes, still below the limit, so the last one triggers the rotation again.
  EXPECT_EQ(SizeOf(backup), 1049005);
  EXPECT_EQ(SizeOf(path), 0);
}

TEST_F(FileBackendTest, OneDayRotatesAnOldFileAndIgnoresTheSize) {
  const std::string path = folder.Write("day.log", "yesterday\n");
  // 0600, as the writer makes its files (a root writer sets any other aside).
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Access and modification time both go back three full days, so the file is from an earlier day
  // whatever the hour at which the test runs.
  utimbuf old{time(nullptr) - 3 * 86400, time(nullptr) - 3 * 86400};
  ASSERT_EQ(utime(path.c_str(), &old), 0);
  FileConfig config = File("day.log");
  config.oneday = true;
  // Far below the 36 bytes of the second record, so a size check still in force would rotate the
  // file and break the last comparison.
  config.maxSize = 10;
  ASSERT_EQ(manager.TuneChannel("day", config), 0u);
  LogTo(manager, "day", INFORMATION, "first today");
  // The event that finds the file out of date is still appended to it before the rotation, so it
  // ends up in the backup and the new file starts with the event after it.
  EXPECT_EQ(ReadFile(path + ".bak"), "yesterday\nfirst today\n");
  LogTo(manager, "day", INFORMATION, "second today, longer than ten bytes");
  LogTo(manager, "day", INFORMATION, "third");
  EXPECT_EQ(ReadFile(path), "second today, longer than ten bytes\nthird\n");
}

TEST_F(FileBackendTest, NamesAndProperties) {
  ASSERT_EQ(manager.TuneChannel("app", File("")), 0u);
  ASSERT_EQ(manager.TuneChannel("pid", File("run-{pid}.log")), 0u);
  UninstallerTest::TemporaryFolder other;
  // An absolute name is taken as it is, outside the folder the manager was given.
  const std::string absolute = other.File("abs.log");
  ASSERT_EQ(manager.TuneChannel("abs", File(absolute)), 0u);
  struct Case {
    const char* channel;
    const char* property;
    std::string value;
  } cases[] = {
      {"app", "log-file-0", folder.File("app.log")},
      {"app", "log-file-1", folder.File("app.log.bak")},
      {"pid", "log-file-0", folder.File("run-" + std::to_string(getpid()) + ".log")},
      {"abs", "log-file-0", absolute},
      {"app", "number-of-logs", "2"},
      {"app", "active", "1"},
      {"app", "file", "app.log"},
      {"app", "homeDir", folder.Path()},
  };
  for (const Case& c : cases) {
    std::string value;
    EXPECT_EQ(manager.GetProperty(c.channel, c.property, value), 0u) << c.property;
    EXPECT_EQ(value, c.value) << c.channel << " " << c.property;
  }
  std::string value;
  // Two logs are reported, the file and its backup, so the valid indexes are 0 and 1.
  EXPECT_EQ(manager.GetProperty("app", "log-file-2", value), LOGGING_RC_NO_SUCH_PROPERTY);
  EXPECT_EQ(manager.SetProperty("app", "file", "x"), LOGGING_RC_READ_ONLY);
  // Unlike the file name, the size limit can be changed on a live channel, and a hexadecimal value
  // is accepted.
  EXPECT_EQ(manager.SetProperty("app", "maxSize", "0x10"), 0u);
  LogTo(manager, "abs", INFORMATION, "absolute");
  EXPECT_EQ(ReadFile(absolute), "absolute\n");
}

TEST_F(FileBackendTest, ReadLogTails) {
  ASSERT_EQ(manager.TuneChannel("app", File("")), 0u);
  for (int i = 1; i <= 5; ++i) LogTo(manager, "app", INFORMATION, "line %d", i);
  struct Case {
    // Zero asks for the whole file; a number above the lines present gives all of them and is no
    // error.
    int lines;
    std::string text;
  } cases[] = {
      {0, "line 1\nline 2\nline 3\nline 4\nline 5\n"},
      {2, "line 4\nline 5\n"},
      {5, "line 1\nline 2\nline 3\nline 4\nline 5\n"},
      {9, "line 1\nline 2\nline 3\nline 4\nline 5\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(manager.ReadLog("app", c.lines, out, 0), 0u);
    EXPECT_EQ(out, c.text) << c.lines;
  }
  std::string out;
  EXPECT_EQ(manager.ReadLog("app", 0, out, 1), LOGGING_RC_NO_ACCESS);
}

// The second process neither writes nor, with append off, empties the file
// that the first one holds; it says once on stderr that its lines are lost.
TEST_F(FileBackendTest, SecondProcessOnTheSameFileLosesItsEvents) {
  // Only the child's append setting varies. The parent opens the file in the same way in both
  // rounds.
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "append off");
    ASSERT_EQ(manager.TuneChannel("app", File("")), 0u);
    LogTo(manager, "app", INFORMATION, "parent");
    const std::string dir = folder.Path();
    auto result = UninstallerTest::RunInChild([&] {
      LoggingManager child;
      _log_init_config_t config{};
      config.dir = dir.c_str();
      child.InitializeEx(&config, nullptr);
      FileConfig second = File("");
      second.append = append;
      // Tuning has to succeed even though the file is taken. The loss shows later, in the "active"
      // property, which must read 0.
      if (child.TuneChannel("app", second) != 0) return 1;
      LogTo(child, "app", INFORMATION, "child");
      LogTo(child, "app", INFORMATION, "child again");
      std::string active;
      child.GetProperty("app", "active", active);
      return active == "0" ? 0 : 2;
    });
    EXPECT_EQ(result.exitCode, 0) << result.output;
    const std::string notice = "FileIo(" + folder.File("app.log") + "): log file locked";
    size_t first = result.output.find(notice);
    EXPECT_NE(first, std::string::npos) << result.output;
    // Two events were lost but the notice must come once, so the search goes on just behind the
    // first hit.
    EXPECT_EQ(result.output.find(notice, first + 1), std::string::npos) << result.output;
    LogTo(manager, "app", INFORMATION, "parent again");
    EXPECT_EQ(ReadFile(folder.File("app.log")), "parent\nparent again\n");
    struct stat info {};
    ASSERT_EQ(stat(folder.File("app.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0002, 0u);  // never world-writable
    // Closes the parent's file and gives up its hold before the unlink, so the next round starts
    // on a new file and can expect exactly two lines again.
    manager.RemoveAllChannels();
    ASSERT_EQ(unlink(folder.File("app.log").c_str()), 0);
  }
}

// ---- Shared file

SharedFileConfig Shared(uint32_t maxSize) {
  SharedFileConfig config;
  config.flags = 0;
  config.maxSize = maxSize;
  return config;
}

TEST_F(FileBackendTest, SharedFileTwoProcessesAcrossARotation) {
  const std::string dir = folder.Path();
  constexpr int kLines = 400;
  std::vector<std::unique_ptr<UninstallerTest::Child>> children;
  for (int p = 0; p < 2; ++p) {
    children.push_back(std::make_unique<UninstallerTest::Child>([&dir, p] {
      LoggingManager child;
      _log_init_config_t config{};
      config.dir = dir.c_str();
      child.InitializeEx(&config, nullptr);
      if (child.TuneChannel("shared", Shared(10000)) != 0) return 1;
      // Each line is 19 characters and a line feed. The process number and the counter make it
      // unique, which the set below relies on.
      for (int i = 0; i < kLines; ++i) LogTo(child, "shared", INFORMATION, "process %d line %04d", p, i);
      return 0;
    }));
    ASSERT_TRUE(children.back()->Started());
  }
  for (const auto& child : children) EXPECT_EQ(child->Wait(), 0);
  // 2 x 400 lines of 20 bytes: one rotation at 10000 bytes.
  std::string file = ReadFile(folder.File("shared.log"));
  // The rotation comes with the 501st line, at 10020 bytes, and leaves 5980 bytes for the new
  // file. A second rotation would replace the backup and lose lines, so the limit and the line
  // count must be changed together.
  std::string backup = ReadFile(folder.File("shared.log.bak"));
  EXPECT_GT(backup.size(), 10000u);
  std::vector<std::string> lines = Lines(backup + file);
  EXPECT_EQ(lines.size(), 2u * kLines);
  // The line count shows that nothing was lost; the set shows that no line was doubled or mixed
  // with one of the other process.
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 2u * kLines);
}

TEST_F(FileBackendTest, SharedFileLockHeldTooLongLosesTheEvent) {
  const std::string dir = folder.Path();
  const std::string panic = folder.File("panic.log");
  auto result = UninstallerTest::RunInChild([&] {
    // The process's manager reports through its "panic" channel.
    FileConfig panicFile = File(panic);
    if (Logger.TuneChannel("panic", panicFile) != 0) return 1;
    LoggingManager manager;
    _log_init_config_t config{};
    config.dir = dir.c_str();
    manager.InitializeEx(&config, nullptr);
    if (manager.TuneChannel("shared", Shared(100000)) != 0) return 2;
    // flock() locks belong to the open file description, so this separate open conflicts with the
    // backend's own descriptor even inside one process.
    int fd = open((dir + "/shared.log").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 3;
    auto start = std::chrono::steady_clock::now();
    LogTo(manager, "shared", INFORMATION, "lost");
    auto elapsed = std::chrono::steady_clock::now() - start;
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    printf("%ld\n", ms);
    // The writer has to keep trying for about three seconds before it drops the event, but must
    // not hang. The time printed above appears in the failure message.
    return ms >= 2900 && ms < 10000 ? 0 : 4;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(ReadFile(folder.File("shared.log")), "");
  std::string report = ReadFile(panic);
  // 11 is EAGAIN on Linux, the answer of a non-blocking flock() while another holder has the lock.
  EXPECT_NE(report.find("FileIo(" + folder.File("shared.log") + "): flock(LOCK_EX) failed: 11"), std::string::npos)
      << report;
}

}  // namespace
}  // namespace Logging
