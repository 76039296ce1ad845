#include "logging/GzWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/CountingTracer.h"
#include "logging/GzipFiles.h"
#include "logging/LoggingManager.h"
#include "support/ChildProcess.h"
#include "support/LogTo.h"
#include "support/TemporaryFolder.h"
#include "support/WaitFor.h"

namespace Logging {
namespace {

using UninstallerTest::Exists;
using UninstallerTest::LogTo;
using UninstallerTest::ReadFile;

constexpr const char* kBegin = "\n------ begin of restored log ------\n";
constexpr const char* kEnd = "\n------ end of restored log ------\n";

// Text that deflate cannot squeeze much: a line number and pseudo-random hex.
std::string Line(int index, int length = 100) {
  static const char kHex[] = "0123456789abcdef";
  uint32_t state = static_cast<uint32_t>(index) * 2654435761u + 1;
  std::string line = std::to_string(index) + " ";
  for (int i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    line += kHex[(state >> 16) & 15];
  }
  return line;
}

class GzWriterTest : public testing::Test {
 protected:
  LogScopeConfig Scope(uint32_t maxSize, uint32_t flags = 0) {
    LogScopeConfig config;
    config.folder = folder.Path();
    config.flags = flags;  // the message alone
    config.compress = LogScopeConfig::CompressGzip;
    config.maxSize = maxSize;
    config.maxFiles = 10;
    return config;
  }
  std::string Name(const std::string& prefix, int index) {
    return folder.File(prefix + "." + std::to_string(index) + ".log.gz");
  }

  UninstallerTest::TemporaryFolder folder;
  LoggingManager manager;
};

// Files across rotations: each passes gzip -t, zcat gives exactly the lines
// written, and no member holds more than 64 KiB but for its last record.
TEST_F(GzWriterTest, MembersAcrossRotations) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(100000)), 0u);
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    // Now and then a record near the largest one an event holds.
    std::string line = Line(i, i % 97 == 0 ? 16000 : 100);
    LogTo(manager, "app", INFORMATION, "%s", line.c_str());
    expected += line + "\n";
    if (i % 700 == 0) manager.FlushBuffers();
  }
  manager.FlushBuffers();
  std::string all;
  int files = 0;
  for (int i = 9; i >= 0; --i) {
    const std::string path = Name("app", i);
    if (!Exists(path)) continue;
    ++files;
    SCOPED_TRACE(path);
    EXPECT_TRUE(GzipTestPasses(path));
    std::vector<std::string> members;
    ASSERT_TRUE(Members(ReadFile(path), members));
    for (const std::string& member : members) {
      ASSERT_FALSE(member.empty());
      ASSERT_EQ(member.back(), '\n');
      size_t last = member.rfind('\n', member.size() - 2);
      size_t lastRecord = last == std::string::npos ? member.size() : member.size() - last - 1;
      EXPECT_LE(member.size() - lastRecord, GzWriter::CHUNK_SIZE);
    }
    all += Zcat(path);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0002, 0u);
  }
  EXPECT_GE(files, 4);
  EXPECT_FALSE(Exists(Name("app", 10)));
  EXPECT_TRUE(all == expected) << all.size() << " bytes against " << expected.size();
  std::string tail;
  ASSERT_EQ(manager.ReadLog("app", 2, tail, 0), 0u);
  EXPECT_EQ(tail, Line(3998) + "\n" + Line(3999) + "\n");
}

TEST_F(GzWriterTest, FlushWithNothingNewStartsNoMember) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(1 << 20)), 0u);
  const std::string path = Name("app", 0);
  std::vector<std::string> members;
  LogTo(manager, "app", INFORMATION, "one");
  manager.FlushBuffers();
  const std::string once = ReadFile(path);
  ASSERT_TRUE(Members(once, members));
  EXPECT_EQ(members, std::vector<std::string>{"one\n"});
  manager.FlushBuffers();
  manager.FlushBuffers();
  EXPECT_EQ(ReadFile(path), once);
  LogTo(manager, "app", INFORMATION, "two");
  manager.FlushBuffers();
  ASSERT_TRUE(Members(ReadFile(path), members));
  EXPECT_EQ(members, (std::vector<std::string>{"one\n", "two\n"}));
  // Closing leaves no empty member behind; opening again appends.
  ASSERT_EQ(manager.RemoveChannel("app"), 0u);
  ASSERT_TRUE(Members(ReadFile(path), members));
  EXPECT_EQ(members.size(), 2u);
  ASSERT_EQ(manager.TuneChannel("app", Scope(1 << 20)), 0u);
  LogTo(manager, "app", INFORMATION, "three");
  manager.FlushBuffers();
  ASSERT_TRUE(Members(ReadFile(path), members));
  EXPECT_EQ(members, (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

// A timed pass of the manager thread hands new lines to the writer without
// flushing it; a flush asked for after that pass still waits for the writer's
// flush, and returns only when the lines are in the file.
TEST_F(GzWriterTest, FlushAfterATimedPassWaitsForTheFile) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(1 << 20)), 0u);
  const std::string path = Name("app", 0);
  LogTo(manager, "app", INFORMATION, "first");
  manager.FlushBuffers();
  LogScopeManager::HoldForTest(true);
  LogTo(manager, "app", INFORMATION, "second");
  uint32_t queued = 0;
  ASSERT_EQ(manager.GetDWordProperty("app", "queued", queued), 0u);
  ASSERT_GT(queued, 0u);
  LogScopeManager::HoldForTest(false);
  // Nothing wakes the manager thread, so the pass that takes the line is a
  // timed one; it leaves the line in the compressor.
  ASSERT_TRUE(
      UninstallerTest::WaitFor([&] { return manager.GetDWordProperty("app", "queued", queued) == 0u && queued == 0; }));
  LogScopeManager::HoldForTest(true);
  auto flush = std::async(std::launch::async, [&] { manager.FlushBuffers(); });
  const bool returnedWhileHeld = flush.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  const std::string textThen = Zcat(path);
  LogScopeManager::HoldForTest(false);
  flush.get();
  EXPECT_FALSE(returnedWhileHeld && textThen.find("second") == std::string::npos)
      << "the flush returned before the line reached the file";
  EXPECT_EQ(Zcat(path), "first\nsecond\n");
}

// ---- The tail check, one damage per row

struct Damage {
  const char* name;
  // Damages the file's bytes; second is the offset of the second member.
  std::string (*apply)(std::string bytes, size_t second);
  enum { Restored, RestoredPart, Fresh, Kept, Clean, RestoredAlone } outcome;
};

const Damage kDamages[] = {
    {"last member without its trailer", [](std::string b, size_t) { return b.substr(0, b.size() - 8); },
     Damage::Restored},
    {"cut inside the deflate data",
     [](std::string b, size_t second) { return b.substr(0, second + 10 + (b.size() - second - 18) / 2); },
     Damage::RestoredPart},
    {"flipped CRC byte",
     [](std::string b, size_t) {
       b[b.size() - 8] = static_cast<char>(b[b.size() - 8] ^ 0x5A);
       return b;
     },
     Damage::Restored},
    {"small garbage appended", [](std::string b, size_t) { return b + std::string(100, 'x'); }, Damage::Restored},
    {"garbage over 128 KiB appended", [](std::string b, size_t) { return b + std::string(0x20000 + 100, 'x'); },
     Damage::Kept},
    {"18 bytes", [](std::string b, size_t) { return b.substr(0, 18); }, Damage::Fresh},
    {"5 bytes", [](std::string b, size_t) { return b.substr(0, 5); }, Damage::Fresh},
    {"clean file", [](std::string b, size_t) { return b; }, Damage::Clean},
    {"lone first member without its trailer", [](std::string b, size_t second) { return b.substr(0, second - 8); },
     Damage::RestoredAlone},
};

TEST_F(GzWriterTest, TailRepair) {
  const std::string first = "first A\nfirst B\n";
  const std::string second = "second A\nsecond B\nsecond C\n";
  const std::string path = Name("app", 0);
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    ASSERT_EQ(manager.TuneChannel("app", Scope(1 << 20)), 0u);
    LogTo(manager, "app", INFORMATION, "first A");
    LogTo(manager, "app", INFORMATION, "first B");
    manager.FlushBuffers();
    const size_t secondOffset = ReadFile(path).size();
    LogTo(manager, "app", INFORMATION, "second A");
    LogTo(manager, "app", INFORMATION, "second B");
    LogTo(manager, "app", INFORMATION, "second C");
    ASSERT_EQ(manager.RemoveChannel("app"), 0u);
    const std::string damaged = damage.apply(ReadFile(path), secondOffset);
    folder.Write("app.0.log.gz", damaged);

    // The check runs when the channel opens the file again; with OF_DEBUG
    // its findings are written into the log.
    const bool debug = damage.outcome == Damage::Clean;
    ASSERT_EQ(manager.TuneChannel("app", Scope(1 << 20, debug ? uint32_t{OF_DEBUG} : 0u)), 0u);
    LogTo(manager, "app", INFORMATION, "after");
    manager.FlushBuffers();
    ASSERT_EQ(manager.RemoveChannel("app"), 0u);

    EXPECT_TRUE(GzipTestPasses(path));
    const std::string text = Zcat(path);
    const std::string corrupt = path + ".corrupt";
    EXPECT_EQ(Exists(corrupt), damage.outcome == Damage::Kept);
    switch (damage.outcome) {
      case Damage::Restored: EXPECT_EQ(text, first + kBegin + second + kEnd + "after\n"); break;
      case Damage::RestoredPart: {
        const std::string head = first + kBegin;
        const std::string foot = std::string(kEnd) + "after\n";
        ASSERT_GE(text.size(), head.size() + foot.size());
        EXPECT_EQ(text.substr(0, head.size()), head);
        EXPECT_EQ(text.substr(text.size() - foot.size()), foot);
        std::string part = text.substr(head.size(), text.size() - head.size() - foot.size());
        EXPECT_EQ(second.substr(0, part.size()), part);
        break;
      }
      case Damage::Fresh: EXPECT_EQ(text, "after\n"); break;
      case Damage::Kept:
        EXPECT_EQ(text, "after\n");
        EXPECT_TRUE(ReadFile(corrupt) == damaged);
        break;
      case Damage::Clean:
        EXPECT_EQ(text.substr(0, first.size() + second.size()), first + second);
        EXPECT_NE(text.find("@@ chunk is valid\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("restored"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 6), "after\n");
        break;
      case Damage::RestoredAlone: EXPECT_EQ(text, kBegin + first + kEnd + "after\n"); break;
    }
    remove(path.c_str());
    remove(corrupt.c_str());
  }
}

// Lines of Line(i) from first on, at least size bytes of them.
std::string Lines(int first, size_t size) {
  std::string text;
  for (int i = first; text.size() < size; ++i) text += Line(i) + "\n";
  return text;
}

// Files of valid members reopen with every member kept, whatever the size
// of a member's text or of the last member; what the tail check drops is
// logged again, at most 128 KiB of it; damage in front of a last member
// larger than the tail cannot be repaired, and the file is set aside.
TEST_F(GzWriterTest, TailCheckKeepsEveryValidMember) {
  const std::string record = Lines(0, 150000);  // one record, more text than the tail holds
  const std::string large = Lines(0, 400000);   // more than the tail, compressed
  ASSERT_GE(record.size(), GzWriter::kTailSize);
  ASSERT_LT(Member(record).size(), GzWriter::kTailSize);
  ASSERT_GT(Member(large).size(), GzWriter::kTailSize);
  std::string flipped = Member("first\n");
  flipped[flipped.size() - 8] = static_cast<char>(flipped[flipped.size() - 8] ^ 0x5A);
  std::string cut = Member("last\n");
  cut.resize(cut.size() - 8);
  // Forty damaged members of 5000 letters each: more text than is kept.
  std::string manyDamaged;
  std::string manyText;
  for (int i = 0; i < 40; ++i) {
    const std::string letters(5000, static_cast<char>('a' + i % 26));
    std::string member = Member(letters);
    member[member.size() - 8] = static_cast<char>(member[member.size() - 8] ^ 0x5A);
    manyDamaged += member;
    manyText += letters;
  }
  const std::string restoredMany = kBegin + manyText.substr(0, GzWriter::kTailSize) + kEnd;
  const struct {
    const char* name;
    std::string bytes;
    std::string text;  // what the file holds after "after" was logged; empty: set aside
  } rows[] = {
      {"a 150,000-byte record alone", Member(record), record + "after\n"},
      {"a 150,000-byte record after another", Member("first\n") + Member(record), "first\n" + record + "after\n"},
      {"a last member larger than the tail", Member("first\n") + Member(large), "first\n" + large + "after\n"},
      {"a member larger than the tail alone", Member(large), large + "after\n"},
      {"a member without its trailer after one larger than the tail", Member(large) + cut,
       large + kBegin + "last\n" + kEnd + "after\n"},
      {"damaged members with more text than is kept", Member("first\n") + manyDamaged,
       "first\n" + restoredMany + "after\n"},
      {"a damaged member in front of one larger than the tail", flipped + Member(large), ""},
  };
  const std::string path = Name("app", 0);
  const std::string corrupt = path + ".corrupt";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // 0600, as the writer makes its files (a root writer sets any other aside).
    ASSERT_EQ(chmod(folder.Write("app.0.log.gz", row.bytes).c_str(), 0600), 0);
    ASSERT_EQ(manager.TuneChannel("app", Scope(1 << 20)), 0u);
    LogTo(manager, "app", INFORMATION, "after");
    manager.FlushBuffers();
    ASSERT_EQ(manager.RemoveChannel("app"), 0u);
    EXPECT_TRUE(GzipTestPasses(path));
    const std::string text = Zcat(path);
    const bool setAside = row.text.empty();
    EXPECT_EQ(Exists(corrupt), setAside);
    if (setAside) {
      EXPECT_EQ(text, "after\n");
      EXPECT_TRUE(ReadFile(corrupt) == row.bytes);
    } else {
      EXPECT_TRUE(text == row.text) << text.size() << " bytes against " << row.text.size()
                                    << "; the file starts: " << text.substr(0, 200);
    }
    remove(path.c_str());
    remove(corrupt.c_str());
  }
}

// Each file that cannot be repaired is set aside: the newest as ".corrupt",
// the older ones as ".corrupt.1", ".corrupt.2", at most as many as the
// channel has files.
TEST_F(GzWriterTest, SetAsideCopiesRotate) {
  LogScopeConfig config = Scope(1 << 20);
  config.maxFiles = 3;
  const std::string path = Name("app", 0);
  std::vector<std::string> damaged;
  for (int i = 0; i < 5; ++i) {
    damaged.push_back(Member("valid " + std::to_string(i) + "\n") +
                      std::string(GzWriter::kTailSize + 100, static_cast<char>('0' + i)));
    folder.Write("app.0.log.gz", damaged.back());
    ASSERT_EQ(manager.TuneChannel("app", config), 0u);
    ASSERT_EQ(manager.RemoveChannel("app"), 0u);
  }
  EXPECT_TRUE(ReadFile(path + ".corrupt") == damaged[4]);
  EXPECT_TRUE(ReadFile(path + ".corrupt.1") == damaged[3]);
  EXPECT_TRUE(ReadFile(path + ".corrupt.2") == damaged[2]);
  EXPECT_FALSE(Exists(path + ".corrupt.3"));
}

// Runs the helper GzWriterHelper.<name> of this binary in a new process (a
// fork of this one could inherit locks held by its other threads), with
// kFolderVariable naming folder. Its output lands in folder/<name>.out. The
// wait status; -1 when it ran over three minutes (killed), well past the one
// minute a helper gives itself.
constexpr const char* kFolderVariable = "GZ_WRITER_TEST_FOLDER";

int RunHelper(const std::string& name, const std::string& folder) {
  const std::string filter = "--gtest_filter=GzWriterHelper." + name;
  const std::string environment = std::string(kFolderVariable) + "=" + folder;
  const std::string output = folder + "/" + name + ".out";
  std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
  envp.push_back(const_cast<char*>(environment.c_str()));
  envp.push_back(nullptr);
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  UninstallerTest::Child child([&] {
    dup2(out, 1);
    dup2(out, 2);
    execve(argv[0], argv.data(), envp.data());
    return 127;
  });
  close(out);
  if (!child.Started()) return -1;
  if (child.Wait(std::chrono::minutes(3)) == -2) return -1;  // killed by the destructor
  return child.Status();
}

std::string HelperFolder() {
  const char* folder = getenv(kFolderVariable);
  return folder ? folder : "";
}

// The helpers are test bodies of their own only in the process RunHelper
// starts (registered below when kFolderVariable is set), so that the test
// listing, and CTest, never show them.

// Writes at full speed, flushing after every 2000 lines and noting in
// "progress" how many lines were flushed; another thread kills the process
// while the writing goes on.
void KilledHelper() {
  const std::string dir = HelperFolder();
  LogScopeConfig config;
  config.folder = dir;
  config.flags = 0;
  config.maxSize = 64u << 20;
  LoggingManager child;
  ASSERT_EQ(child.TuneChannel("app", config), 0u);
  std::atomic<int> rounds{0};
  std::thread killer([&] {
    UninstallerTest::WaitFor([&] { return rounds.load() >= 30; }, std::chrono::minutes(1));
    kill(getpid(), SIGKILL);
  });
  FILE* out = fopen((dir + "/progress").c_str(), "w");
  ASSERT_NE(out, nullptr);
  for (int i = 0;; ++i) {
    LogTo(child, "app", INFORMATION, "%s", Line(i).c_str());
    if (i % 2000 != 1999) continue;
    child.FlushBuffers();
    fprintf(out, "%d\n", i + 1);
    fflush(out);
    rounds.fetch_add(1);
  }
}

// Opens the channel on the file another process writes: refused, and
// reported as a failed lock.
void SecondHelper() {
  const std::string dir = HelperFolder();
  CountingTracer panic;
  _log_init_config_t init{};
  const uint32_t cookie = Logger.InitializeEx(&init, &panic.table);
  ASSERT_NE(cookie, 0u);
  LogScopeConfig config;
  config.folder = dir;
  config.flags = 0;
  LoggingManager child;
  ASSERT_EQ(child.TuneChannel("app", config), 0u);
  LogTo(child, "app", INFORMATION, "child");
  child.FlushBuffers();
  // The manager lets go of the tracer before it goes.
  Logger.Deinitialize(cookie);
  bool refused = false;
  for (const TracedEvent& event : panic.Events()) {
    std::string text(event.text.begin(), event.text.end());
    refused |= text.find("gzWriter(app.0.log.gz): flock() failed: " + std::to_string(EAGAIN)) != std::string::npos;
  }
  EXPECT_TRUE(refused);
}

class Helper : public testing::Test {
 public:
  explicit Helper(void (*body)()) : body_(body) {}
  void TestBody() override { body_(); }

 private:
  void (*body_)();
};

[[maybe_unused]] const bool kHelpersRegistered = [] {
  if (HelperFolder().empty()) return false;
  for (const auto& [name, body] : {std::pair{"Killed", &KilledHelper}, std::pair{"Second", &SecondHelper}}) {
    testing::RegisterTest("GzWriterHelper", name, nullptr, nullptr, __FILE__, __LINE__,
                          [body = body]() -> testing::Test* { return new Helper(body); });
  }
  return true;
}();

// A writer killed at full speed leaves a file that is repaired on the next
// open, with every line flushed before the kill.
TEST_F(GzWriterTest, KilledWriterLosesNothingFlushed) {
  int status = RunHelper("Killed", folder.Path());
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << ReadFile(folder.File("Killed.out"));
  std::string progress = ReadFile(folder.File("progress"));
  ASSERT_GE(progress.size(), 2u);
  int flushed = std::stoi(progress.substr(progress.rfind('\n', progress.size() - 2) + 1));
  ASSERT_GT(flushed, 0);

  ASSERT_EQ(manager.TuneChannel("app", Scope(64u << 20)), 0u);
  LogTo(manager, "app", INFORMATION, "reopened");
  manager.FlushBuffers();
  const std::string path = Name("app", 0);
  EXPECT_TRUE(GzipTestPasses(path));
  std::string text = Zcat(path);
  // Lines 0 to flushed-1 stand in order at the start (the restored text of
  // a damaged member may follow them).
  std::string expected;
  for (int i = 0; i < flushed; ++i) expected += Line(i) + "\n";
  EXPECT_TRUE(text.compare(0, expected.size(), expected) == 0)
      << "flushed " << flushed << " lines, file holds " << text.size() << " bytes";
  EXPECT_EQ(text.substr(text.size() - 9), "reopened\n");
}

// While one process writes the file, another is refused and its data
// dropped, also after the first closed many members (whose duplicated
// descriptors zlib closed).
TEST_F(GzWriterTest, SecondProcessIsRefused) {
  ASSERT_EQ(manager.TuneChannel("app", Scope(1 << 20)), 0u);
  for (int i = 0; i < 50; ++i) {
    LogTo(manager, "app", INFORMATION, "parent %d", i);
    manager.FlushBuffers();
  }
  const std::string path = Name("app", 0);
  std::vector<std::string> members;
  ASSERT_TRUE(Members(ReadFile(path), members));
  ASSERT_EQ(members.size(), 50u);
  int status = RunHelper("Second", folder.Path());
  const std::string output = ReadFile(folder.File("Second.out"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Said once on stderr, however often the second writer tried.
  const std::string notice = "gzWriter(app.0.log.gz): log file locked by another process";
  const size_t first = output.find(notice);
  EXPECT_NE(first, std::string::npos) << output;
  EXPECT_EQ(output.find(notice, first + 1), std::string::npos) << output;
  // Another open of the file in this process is refused as well.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_NE(fd, -1);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), -1);
  close(fd);
  LogTo(manager, "app", INFORMATION, "parent again");
  manager.FlushBuffers();
  EXPECT_TRUE(GzipTestPasses(path));
  std::string text = Zcat(path);
  EXPECT_EQ(text.find("child"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 13), "parent again\n");
}

// A file that can take no more (here a file size limit, as a full disk)
// loses the members it cannot hold whole, and only those: the file stays a
// chain of whole members, and once there is room again, writing goes on.
TEST_F(GzWriterTest, MembersTheDiskCannotHoldAreTakenOffWhole) {
  constexpr rlim_t kLimit = 40000;
  const std::string path = Name("app", 0);
  auto result = UninstallerTest::RunInChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    LoggingManager child;
    if (child.TuneChannel("app", Scope(64u << 20)) != 0) return 3;
    limit.rlim_cur = kLimit;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
    // Members of about 10 KiB of text, 5 KiB deflated: the limit is
    // reached after a few.
    for (int i = 0; i < 2000; ++i) {
      LogTo(child, "app", INFORMATION, "%s", Line(i).c_str());
      if (i % 100 == 99) child.FlushBuffers();
    }
    limit.rlim_cur = unlimited;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    LogTo(child, "app", INFORMATION, "room again");
    child.FlushBuffers();
    return 0;
  });
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(GzipTestPasses(path));
  std::vector<std::string> members;
  ASSERT_TRUE(Members(ReadFile(path), members));
  // Whole lines in the order they were logged (a member lost takes its
  // lines along), then the line logged once there was room.
  std::vector<std::string> lines;
  std::istringstream text(Zcat(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "room again");
  lines.pop_back();
  int next = 0;
  for (const std::string& line : lines) {
    const int index = atoi(line.c_str());
    EXPECT_EQ(line, Line(index));
    EXPECT_GE(index, next) << "out of order";
    next = index + 1;
  }
  EXPECT_GT(lines.size(), 0u);
  EXPECT_LT(lines.size(), 2000u) << "the limit was never reached";
}

// A Write or Flush from a thread other than the writer's is reported and
// does nothing.
TEST_F(GzWriterTest, ForeignThreadIsRefused) {
  const std::string home = folder.Path() + "/";
  auto result = UninstallerTest::RunInChild([&] {
    struct Backend : LogScopeBackend {
      explicit Backend(const std::string& dir) : LogScopeBackend(dir) {}
      LogScopeConfig& Record() { return Config; }
    } backend(home);
    backend.Record().prefix = "direct";
    std::string dir = home;
    {
      GzWriter writer(backend, dir);
      writer.ApplyConfig();
      const std::string record = "owner\n";
      LogScopeBackend::Sizes sizes{record.size()};
      writer.Write(std::vector<char>(record.begin(), record.end()), sizes);
      std::thread other([&] {
        const std::string foreign = "foreign\n";
        LogScopeBackend::Sizes more{foreign.size()};
        writer.Write(std::vector<char>(foreign.begin(), foreign.end()), more);
        writer.Flush();
      });
      other.join();
    }
    return Zcat(home + "direct.0.log.gz") == "owner\n" ? 0 : 1;
  });
  EXPECT_EQ(result.exitCode, 0) << result.output;
  size_t first = result.output.find("Assertion failed: ThreadId == GetCurrentThreadId()");
  ASSERT_NE(first, std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Assertion failed", first + 1), std::string::npos);
}

}  // namespace
}  // namespace Logging
