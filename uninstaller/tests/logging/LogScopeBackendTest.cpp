#include "logging/LogScopeBackend.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/CountingTracer.h"
#include "logging/GzipFiles.h"
#include "logging/LoggingManager.h"
#include "support/LogTo.h"
#include "support/TemporaryFolder.h"

namespace Logging {
namespace {

using UninstallerTest::Exists;
using UninstallerTest::LogTo;
using UninstallerTest::ReadFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogScopeTest : public testing::Test {
 protected:
  LogScopeConfig Scope(uint32_t maxSize, uint32_t maxFiles = 10) {
    LogScopeConfig config;
    config.folder = folder.Path();
    config.flags = 0;  // the message alone
    config.compress = LogScopeConfig::CompressNone;
    config.maxSize = maxSize;
    config.maxFiles = maxFiles;
    return config;
  }
  std::string Name(const std::string& prefix, int index) {
    return folder.File(prefix + "." + std::to_string(index) + ".log");
  }
  // Files 0 to 9 of prefix, oldest first, joined.
  std::string AllText(const std::string& prefix) {
    std::string text;
    for (int i = 9; i >= 0; --i) text += ReadFile(Name(prefix, i));
    return text;
  }
  bool Traced(const std::string& text) {
    for (const TracedEvent& event : trace.Events()) {
      if (std::string(event.text.begin(), event.text.end()).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  UninstallerTest::TemporaryFolder folder;
  CountingTracer trace;
  LoggingManager manager;
};

TEST_F(LogScopeTest, NamesUpToIndexNineAndRotationBetweenRecords) {
  ASSERT_EQ(manager.TuneChannel("uninstaller", Scope(1000)), 0u);
  // Records of 300 bytes: a file ends with the one that reaches 1000 bytes.
  const std::string body(290, 'r');
  for (int i = 0; i < 60; ++i) LogTo(manager, "uninstaller", INFORMATION, "%04d %s", i, body.c_str());
  manager.FlushBuffers();
  for (int i = 0; i <= 9; ++i) EXPECT_TRUE(Exists(Name("uninstaller", i))) << i;
  EXPECT_FALSE(Exists(Name("uninstaller", 10)));
  for (int i = 1; i <= 9; ++i) {
    std::string text = ReadFile(Name("uninstaller", i));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_GE(text.size(), 1000u) << i;
    EXPECT_LT(text.size() - 300, 1000u) << i;
  }
  // The newest records survive in order; the oldest file was removed.
  std::vector<std::string> lines = Lines(AllText("uninstaller"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 4), "0059");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(std::stoi(lines[i].substr(0, 4)), std::stoi(lines[i - 1].substr(0, 4)) + 1);
  }
  std::string current;
  ASSERT_EQ(manager.GetProperty("uninstaller", "currentFile", current), 0u);
  EXPECT_EQ(current, Name("uninstaller", 0));
  ASSERT_EQ(manager.GetProperty("uninstaller", "log-file-3", current), 0u);
  EXPECT_EQ(current, Name("uninstaller", 3));
}

TEST_F(LogScopeTest, RecordLargerThanMaxSizeIsWrittenWhole) {
  ASSERT_EQ(manager.TuneChannel("big", Scope(100)), 0u);
  const std::string huge(499, 'h');
  LogTo(manager, "big", CRITICAL_ERROR, "%s", huge.c_str());
  EXPECT_EQ(ReadFile(Name("big", 0)), huge + "\n");
  LogTo(manager, "big", CRITICAL_ERROR, "after");
  EXPECT_EQ(ReadFile(Name("big", 1)), huge + "\n");
  EXPECT_EQ(ReadFile(Name("big", 0)), "after\n");
}

TEST_F(LogScopeTest, DarnHolesClosesGaps) {
  // 0600, as the writer makes its files (a root writer sets any other aside).
  for (int i : {0, 3, 4, 5}) {
    ASSERT_EQ(chmod(folder.Write("gaps." + std::to_string(i) + ".log", std::to_string(i)).c_str(), 0600), 0);
  }
  ASSERT_EQ(manager.TuneChannel("gaps", Scope(1000)), 0u);
  EXPECT_EQ(ReadFile(Name("gaps", 1)), "3");
  EXPECT_EQ(ReadFile(Name("gaps", 2)), "4");
  EXPECT_EQ(ReadFile(Name("gaps", 3)), "5");
  EXPECT_FALSE(Exists(Name("gaps", 4)));
  EXPECT_FALSE(Exists(Name("gaps", 5)));
}

TEST_F(LogScopeTest, CriticalEventIsOnDiskWhenTheCallReturns) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(100000)), 0u);
  LogTo(manager, "app", INFORMATION, "ordinary");
  LogTo(manager, "app", CRITICAL_ERROR, "critical");
  EXPECT_EQ(ReadFile(Name("app", 0)), "ordinary\ncritical\n");
  std::string out;
  ASSERT_EQ(manager.ReadLog("app", 1, out, 0), 0u);
  EXPECT_EQ(out, "critical\n");
  uint32_t reads = 0;
  ASSERT_EQ(manager.GetDWordProperty("app", "readLog", reads), 0u);
  EXPECT_EQ(reads, 1u);
}

TEST_F(LogScopeTest, TwoChannelsWithOnePrefix) {
  // Backends report through the process's manager.
  CustomConfig custom;
  custom.TracerIf = &trace.table;
  ASSERT_EQ(Logger.TuneChannel(LOGGING_TRACE_CHANNEL, custom), 0u);
  LogScopeConfig first = Scope(1000);
  first.prefix = "same";
  UninstallerTest::TemporaryFolder other;
  LogScopeConfig second = first;
  second.folder = other.Path();
  ASSERT_EQ(manager.TuneChannel("first", first), 0u);
  ASSERT_EQ(manager.TuneChannel("second", second), 0u);
  EXPECT_TRUE(Traced("!!! Two LogScope backends with the same prefix. Using autogenerated prefix: 0x"));
  std::string prefix;
  ASSERT_EQ(manager.GetProperty("second", "prefix", prefix), 0u);
  EXPECT_EQ(prefix.substr(0, 2), "0x");
  ASSERT_EQ(manager.GetProperty("first", "prefix", prefix), 0u);
  EXPECT_EQ(prefix, "same");
  EXPECT_EQ(Logger.RemoveChannel(LOGGING_TRACE_CHANNEL), 0u);
}

TEST_F(LogScopeTest, RefusedLimits) {
  EXPECT_EQ(manager.TuneChannel("zero", Scope(1000, 0)), LOGGING_RC_INVALID_PARAM);
  ASSERT_EQ(manager.TuneChannel("app", Scope(1000)), 0u);
  EXPECT_EQ(manager.SetProperty("app", "maxFiles", "0"), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(manager.SetProperty("app", "number-of-logs", "0"), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(manager.SetProperty("app", "number-of-logs", "3"), 0u);
  uint32_t files = 0;
  ASSERT_EQ(manager.GetDWordProperty("app", "maxFiles", files), 0u);
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(manager.SetProperty("app", "compress", "0"), LOGGING_RC_READ_ONLY);

  // maxSize 0 is refused after the running writer stopped; the channel
  // then drops its events, and neither a critical event nor a flush waits.
  LogTo(manager, "app", INFORMATION, "before");
  EXPECT_EQ(manager.TuneChannel("app", Scope(0)), LOGGING_RC_INVALID_PARAM);
  EXPECT_EQ(ReadFile(Name("app", 0)), "before\n");
  auto done = std::async(std::launch::async, [&] {
    LogTo(manager, "app", CRITICAL_ERROR, "dropped");
    manager.FlushBuffers();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(ReadFile(Name("app", 0)), "before\n");
}

// While the writer is held, the buffer stops at its limit; the dropped
// records are counted in one line once the writer has caught up.
TEST_F(LogScopeTest, FullBufferDropsAndCounts) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(256u << 20)), 0u);
  const std::string record(16382, 'b');  // 16383 bytes with the line feed
  const int fits = static_cast<int>(LogScopeBackend::kMaxBuffer / 16383);
  LogScopeManager::HoldForTest(true);
  for (int i = 0; i < fits + 10; ++i) LogTo(manager, "app", INFORMATION, "%s", record.c_str());
  uint32_t queued = 0;
  EXPECT_EQ(manager.GetDWordProperty("app", "queued", queued), 0u);
  EXPECT_EQ(queued, static_cast<uint32_t>(fits) * 16383);
  LogScopeManager::HoldForTest(false);
  manager.FlushBuffers();
  std::vector<std::string> lines = Lines(ReadFile(Name("app", 0)));
  ASSERT_EQ(lines.size(), static_cast<size_t>(fits + 1));
  EXPECT_EQ(lines.back(), "LogScope(app): 10 records dropped");
}

// Eight threads log levels 2 and 5 at once: every line lands exactly once
// and the usage count is exact.
TEST_F(LogScopeTest, ManyThreadsEveryLineOnce) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(64 * 1024)), 0u);
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        LogTo(manager, "app", i % 7 == 0 ? CRITICAL_ERROR : INFORMATION, "thread %d line %04d", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  manager.FlushBuffers();
  std::vector<std::string> lines = Lines(AllText("app"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
  uint64_t usage = 0;
  ASSERT_TRUE(manager.GetUsageCount("app", usage));
  EXPECT_EQ(usage, static_cast<uint64_t>(kThreads * kEach));
}

// The level test runs without the backend's lock on a copy of the level:
// the record's level and every later SetLevel decide which records are
// written and counted.
TEST_F(LogScopeTest, LevelsFromTheRecordAndFromSetLevel) {
  LogScopeConfig config = Scope(1 << 20);
  config.level = WARNING;
  ASSERT_EQ(manager.TuneChannel("levels", config), 0u);
  LogTo(manager, "levels", INFORMATION, "info 1");
  LogTo(manager, "levels", WARNING, "warning 1");
  ASSERT_EQ(manager.SetLevel("levels", INFORMATION), 0u);
  LogTo(manager, "levels", INFORMATION, "info 2");
  ASSERT_EQ(manager.SetLevel("levels", ERROR_TRACE), 0u);
  LogTo(manager, "levels", WARNING, "warning 2");
  LogTo(manager, "levels", ERROR_TRACE, "error 1");
  manager.FlushBuffers();
  EXPECT_EQ(ReadFile(Name("levels", 0)), "warning 1\ninfo 2\nerror 1\n");
  uint64_t usage = 0;
  ASSERT_TRUE(manager.GetUsageCount("levels", usage));
  EXPECT_EQ(usage, 3u);
}

// Eight threads log 16 MiB of numbered lines: the writer takes the buffer
// and hands back the one it emptied again and again under their appends,
// and they wait for it above kPaceAbove. In plain and in gzip files, every
// thread's lines arrive whole, once each and in the order logged.
TEST_F(LogScopeTest, HandedBackBuffersKeepEveryThreadsOrder) {
  struct Case {
    const char* channel;
    uint32_t compress;
    const char* file;
  };
  for (const Case& c : {Case{"plain", LogScopeConfig::CompressNone, "plain.0.log"},
                        Case{"packed", LogScopeConfig::CompressGzip, "packed.0.log.gz"}}) {
    SCOPED_TRACE(c.channel);
    LogScopeConfig config = Scope(256u << 20);
    config.compress = c.compress;
    ASSERT_EQ(manager.TuneChannel(c.channel, config), 0u);
    constexpr int kThreads = 8, kEach = 2000;
    const std::string filler(1000, 'f');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          LogTo(manager, c.channel, INFORMATION, "%d %05d %s", t, i, filler.c_str());
        }
      });
    }
    for (auto& thread : threads) thread.join();
    manager.FlushBuffers();
    std::string text = ReadFile(folder.File(c.file));
    if (c.compress == LogScopeConfig::CompressGzip) {
      std::vector<std::string> members;
      ASSERT_TRUE(Members(text, members));
      ASSERT_GT(members.size(), 1u);
      text.clear();
      for (const std::string& member : members) text += member;
    }
    std::vector<int> next(kThreads, 0);
    size_t count = 0;
    for (const std::string& line : Lines(text)) {
      int t = -1, i = -1;
      char rest[1024] = "";
      ASSERT_EQ(sscanf(line.c_str(), "%d %d %1023s", &t, &i, rest), 3) << line.substr(0, 80);
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
      ASSERT_EQ(i, next[t]) << line.substr(0, 80);
      ASSERT_EQ(rest, filler) << line.substr(0, 80);
      ++next[t];
      ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(kThreads * kEach));
  }
}

// Four threads log 96 MiB in large records of varied text into a gzip
// channel, far faster than the writer compresses and more than the buffer
// holds: they wait for the writer instead of filling the buffer to its
// limit, so no record is dropped.
TEST_F(LogScopeTest, LoggersFasterThanTheWriterWaitForItAndLoseNothing) {
  LogScopeConfig config = Scope(1024u << 20);
  config.compress = LogScopeConfig::CompressGzip;
  ASSERT_EQ(manager.TuneChannel("flood", config), 0u);
  // Letters that deflate has work with; each record a different slice.
  std::string letters(1 << 20, ' ');
  uint32_t seed = 12345;
  for (char& letter : letters) {
    seed = seed * 1103515245u + 12345u;
    letter = static_cast<char>('a' + (seed >> 16) % 26);
  }
  constexpr int kThreads = 4, kEach = 1536;  // 16 KiB records: 96 MiB
  constexpr size_t kText = 16377;            // with "t nnnn " and the line feed
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const char* text = letters.data() + (static_cast<size_t>(t * kEach + i) * 7919) % (letters.size() - kText);
        LogTo(manager, "flood", INFORMATION, "%d %04d %.*s", t, i, static_cast<int>(kText), text);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  manager.FlushBuffers();
  std::vector<std::string> members;
  ASSERT_TRUE(Members(ReadFile(folder.File("flood.0.log.gz")), members));
  std::string text;
  for (const std::string& member : members) text += member;
  std::vector<std::string> lines = Lines(text);
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_FALSE(!lines.empty() && lines.back().find("dropped") != std::string::npos) << lines.back();
}

}  // namespace
}  // namespace Logging
