#include "logging/GzCompressor.h"

#include <sys/stat.h>

#include <cstdarg>
#include <string>

#include <gtest/gtest.h>

#include "logging/GzipFiles.h"
#include "logging/LoggingManager.h"
#include "support/LogTo.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using UninstallerTest::Exists;
using UninstallerTest::LogTo;
using UninstallerTest::ReadFile;

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class GzCompressorTest : public testing::Test {
 protected:
  // The thread of the last compression ends by itself; it is joined as the
  // logging shutdown of a program joins it.
  void TearDown() override { GzCompressor::Shutdown(); }

  LogScopeConfig Scope(uint32_t maxSize) {
    LogScopeConfig config;
    config.folder = folder.Path();
    config.flags = 0;  // the message alone
    config.compress = LogScopeConfig::CompressOld;
    config.maxSize = maxSize;
    config.maxFiles = 10;
    return config;
  }
  // Logs lines records of 100 bytes each; returns their text.
  std::string LogLines(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
      char line[128];
      snprintf(line, sizeof line, "%06d %092d", i, i * 7919);
      LogTo(manager, "app", INFORMATION, "%s", line);
      text += std::string(line) + "\n";
    }
    manager.FlushBuffers();
    GzCompressor::WaitFor(folder.File("app."));
    return text;
  }
  // Files 9 to 1 unpacked, then the plain file 0; every rotated file must be
  // a clean gzip file and no temporary file may be left.
  std::string AllText() {
    std::string text;
    for (int i = 9; i >= 1; --i) {
      const std::string path = folder.File("app." + std::to_string(i) + ".log.gz");
      EXPECT_FALSE(Exists(path + ".tmp"));
      if (!Exists(path)) continue;
      EXPECT_TRUE(GzipTestPasses(path)) << path;
      text += Zcat(path);
    }
    return text + ReadFile(folder.File("app.0.log"));
  }

  UninstallerTest::TemporaryFolder folder;
  LoggingManager manager;
};

TEST_F(GzCompressorTest, RotatedFilesBecomeGzip) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(3000)), 0u);
  const std::string text = LogLines(100);
  EXPECT_TRUE(Exists(folder.File("app.0.log")));
  EXPECT_FALSE(Exists(folder.File("app.0.log.gz")));
  EXPECT_TRUE(Exists(folder.File("app.3.log.gz")));
  EXPECT_FALSE(Exists(folder.File("app.1.log")));
  EXPECT_EQ(AllText(), text);
  struct stat info {};
  ASSERT_EQ(stat(folder.File("app.1.log.gz").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0002, 0u);
}

// Rotations follow each other while the compressor still works on the files
// they would rename: they wait for it, and no file is lost or left plain.
TEST_F(GzCompressorTest, RotationWhileCompressingLosesNoFile) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(200000)), 0u);
  const std::string text = LogLines(17000);  // eight rotations within a few writes
  EXPECT_TRUE(Exists(folder.File("app.8.log.gz")));
  EXPECT_EQ(AllText(), text);
}

TEST_F(GzCompressorTest, FailuresKeepTheSource) {
  const std::string source = folder.Write("kept.1.log.gz", "plain text\n");
  // The temporary file cannot be made: a folder stands at its name.
  ASSERT_EQ(mkdir((source + ".tmp").c_str(), 0700), 0);
  ASSERT_TRUE(GzCompressor::Schedule(source, source + ".tmp"));
  GzCompressor::WaitFor(source);
  EXPECT_EQ(ReadFile(source), "plain text\n");
  EXPECT_TRUE(IsDirectory(source + ".tmp"));

  // A source that is gone leaves nothing behind.
  const std::string missing = folder.File("missing.1.log.gz");
  ASSERT_TRUE(GzCompressor::Schedule(missing, missing + ".tmp"));
  GzCompressor::WaitFor(missing);
  EXPECT_FALSE(Exists(missing));
  EXPECT_FALSE(Exists(missing + ".tmp"));

  // A leftover temporary file is removed first; Shutdown finishes the queue.
  const std::string other = folder.Write("other.1.log.gz", "other text\n");
  folder.Write("other.1.log.gz.tmp", "stale");
  ASSERT_TRUE(GzCompressor::Schedule(other, other + ".tmp"));
  GzCompressor::Shutdown();
  EXPECT_EQ(Zcat(other), "other text\n");
  EXPECT_FALSE(Exists(other + ".tmp"));
  // Work is taken again after a shutdown.
  const std::string again = folder.Write("again.1.log.gz", "again\n");
  ASSERT_TRUE(GzCompressor::Schedule(again, again + ".tmp"));
  GzCompressor::WaitFor(again);
  EXPECT_EQ(Zcat(again), "again\n");
}

}  // namespace
}  // namespace Logging
