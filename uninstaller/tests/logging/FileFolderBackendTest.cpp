// The file-folder backend: one file per hive, the size limit, the fixed
// file, hives that would leave the folder, and the retention thread.
#include "logging/FileFolderBackend.h"

#include <dirent.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdarg>
#include <ctime>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "logging/LoggingManager.h"
#include "support/TemporaryFolder.h"
#include "support/WaitFor.h"

namespace Logging {
namespace {

using UninstallerTest::ReadFile;
using UninstallerTest::WaitFor;

// Being a set, the result does not depend on the order in which readdir() delivers. A folder that
// cannot be opened looks like an empty one.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

// An ASSERT in a helper leaves only the helper: the calling test goes on with the file's present
// time.
void Age(const std::string& path, time_t seconds) {
  utimbuf times{time(nullptr) - seconds, time(nullptr) - seconds};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

class FileFolderBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    // The log folder lies one level below the temporary root, so a file that escapes through ".."
    // would show up beside it.
    folder = root.File("logs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  // Removing the channels also ends their retention threads while the folder is still there.
  void TearDown() override { manager.RemoveAllChannels(); }

  FileFolderConfig Config(const char* prefix = "p_", const char* extension = "log") {
    FileFolderConfig config;
    config.folder = folder;
    config.prefix = prefix;
    config.extension = extension;
    config.flags = 0;
    // No age limit unless a test sets one, so retention by age cannot remove files behind the
    // other tests' backs.
    config.maxAge = kNoLimit;
    return config;
  }
  void Log(const char* channel, const char* format, ...) {
    va_list args;
    va_start(args, format);
    manager.Log(channel, INFORMATION, nullptr, format, &args, false);
    va_end(args);
  }

  UninstallerTest::TemporaryFolder root;
  std::string folder;
  LoggingManager manager;
};

TEST_F(FileFolderBackendTest, OneFilePerHive) {
  ASSERT_EQ(manager.TuneChannel("chan", Config()), 0u);
  Log("chan#alpha", "first %d", 1);
  Log("chan#beta", "other");
  Log("chan#alpha", "second");
  // With neither a hive nor a fixed file there is no name to write to, so this event leaves no
  // third file.
  Log("chan", "no hive");
  EXPECT_EQ(Names(folder), (std::set<std::string>{"p_alpha.log", "p_beta.log"}));
  EXPECT_EQ(ReadFile(folder + "/p_alpha.log"), "first 1\nsecond\n");
  EXPECT_EQ(ReadFile(folder + "/p_beta.log"), "other\n");
}

TEST_F(FileFolderBackendTest, WithoutExtensionTheHiveIsTheName) {
  // With both parts empty the dot before the extension is left out too.
  ASSERT_EQ(manager.TuneChannel("chan", Config("", "")), 0u);
  Log("chan#alpha", "x");
  EXPECT_EQ(Names(folder), std::set<std::string>{"alpha"});
}

TEST_F(FileFolderBackendTest, HivesThatAreNoPlainFileNameWriteNothing) {
  ASSERT_EQ(manager.TuneChannel("chan", Config("", "")), 0u);
  // Covers the empty name, the two dot names, and separators of both kinds in different places.
  // Prefix and extension are empty so that the hive alone makes the path and nothing added to it
  // hides an escape.
  for (const char* channel : {"chan#../x", "chan#..", "chan#.", "chan#", "chan#a/b", "chan#a\\b", "chan#/etc/x"}) {
    Log(channel, "escape");
  }
  EXPECT_TRUE(Names(folder).empty());
  EXPECT_EQ(Names(root.Path()), std::set<std::string>{"logs"});
}

TEST_F(FileFolderBackendTest, SizeLimitStartsTheHiveFileAnew) {
  FileFolderConfig config = Config();
  config.maxSize = 1000;
  ASSERT_EQ(manager.TuneChannel("chan", config), 0u);
  const std::string line(99, 'a');  // 100 bytes with the line feed
  // Ten lines make exactly 1000 bytes. Reaching the limit is allowed; the next record would exceed
  // it, so the file is emptied first and then holds that record alone.
  for (int i = 0; i < 10; ++i) Log("chan#h", "%s", line.c_str());
  EXPECT_EQ(ReadFile(folder + "/p_h.log").size(), 1000u);
  Log("chan#h", "fresh");
  EXPECT_EQ(ReadFile(folder + "/p_h.log"), "fresh\n");
  // Without a limit it grows.
  ASSERT_EQ(manager.TuneChannel("chan", Config()), 0u);
  for (int i = 0; i < 12; ++i) Log("chan#h", "%s", line.c_str());
  // Retuning kept the file: the 6 bytes of "fresh\n" are followed by twelve lines of 100 bytes,
  // past the former limit.
  EXPECT_EQ(ReadFile(folder + "/p_h.log").size(), 6u + 1200u);
}

TEST_F(FileFolderBackendTest, FixedFileIsTruncatedAtConfiguration) {
  // Written before the channel is tuned, as it is the tuning that empties the file.
  root.Write("logs/fixed.log", "old content\n");
  FileFolderConfig config = Config();
  config.file = "fixed.log";
  ASSERT_EQ(manager.TuneChannel("chan", config), 0u);
  Log("chan", "one");
  // With a fixed file the hive no longer selects a name, so both events share the file.
  Log("chan#alpha", "two");
  EXPECT_EQ(ReadFile(folder + "/fixed.log"), "one\ntwo\n");
  std::string value;
  EXPECT_EQ(manager.GetProperty("chan", "active", value), 0u);
  EXPECT_EQ(value, "1");
  EXPECT_EQ(manager.GetProperty("chan", "file", value), 0u);
  EXPECT_EQ(value, folder + "/fixed.log");
  EXPECT_EQ(manager.GetProperty("chan", "homeDir", value), 0u);
  EXPECT_EQ(value, folder + "/");
  EXPECT_EQ(manager.SetProperty("chan", "folder", "/"), LOGGING_RC_READ_ONLY);
}

TEST_F(FileFolderBackendTest, EmptyFolderIsRefused) {
  FileFolderConfig config = Config();
  config.folder.clear();
  EXPECT_EQ(manager.TuneChannel("chan", config), LOGGING_RC_INVALID_PARAM);
  // A refused configuration must leave no half-made channel behind.
  EXPECT_FALSE(manager.ChannelExists("chan", true));
}

TEST_F(FileFolderBackendTest, RetentionRemovesOldFilesOfItsOwnKind) {
  const time_t eightDays = 8 * 24 * 3600;
  // All three are equally old, and only the first matches both prefix and extension. The other two
  // show that either mismatch protects a file.
  for (const char* name : {"p_old.log", "q_old.log", "p_old.txt"}) {
    Age(root.Write(std::string("logs/") + name, "x"), eightDays);
  }
  root.Write("logs/p_new.log", "x");
  FileFolderConfig config = Config();
  config.maxAge = 168;
  ASSERT_EQ(manager.TuneChannel("chan", config), 0u);
  // The retention thread deletes in the background, so the test waits for the one removal and only
  // then compares the whole folder.
  EXPECT_TRUE(WaitFor([&] { return Names(folder).count("p_old.log") == 0; }));
  EXPECT_EQ(Names(folder), (std::set<std::string>{"q_old.log", "p_old.txt", "p_new.log"}));
}

TEST_F(FileFolderBackendTest, RetentionKeepsTheNewestByCount) {
  for (int i = 0; i < 5; ++i) {
    std::string name = "logs/p_" + std::to_string(i) + ".log";
    // Ages run from 500 seconds for p_0 down to 100 for p_4. The distinct times fix the order in
    // which files are given up.
    Age(root.Write(name, "x"), 100 * (5 - i));  // p_0 is the oldest
  }
  root.Write("logs/other.log", "x");
  FileFolderConfig config = Config();
  config.maxFiles = 3;
  ASSERT_EQ(manager.TuneChannel("chan", config), 0u);
  // Three files of the channel's kind and other.log, which neither counts towards the limit nor is
  // removed.
  EXPECT_TRUE(WaitFor([&] { return Names(folder).size() == 4; }));
  EXPECT_EQ(Names(folder), (std::set<std::string>{"p_2.log", "p_3.log", "p_4.log", "other.log"}));
  std::string count;
  // The count is waited for separately, as it may be updated later than the files disappear. It is
  // 3 and not 4 because it leaves out other.log.
  EXPECT_TRUE(WaitFor([&] { return manager.GetProperty("chan", "count", count) == 0 && count == "3"; }));
  // Retuning and removal stop the thread (joined, no leak under the sanitizers).
  ASSERT_EQ(manager.TuneChannel("chan", config), 0u);
  EXPECT_EQ(manager.RemoveChannel("chan"), 0u);
}

}  // namespace
}  // namespace Logging
