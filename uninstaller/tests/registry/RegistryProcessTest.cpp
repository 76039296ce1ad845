// Key files shared between processes: concurrent changes merged at save,
// the byte-0 locks and their bound, saves that fail or are cut short, and
// the home folder of a user without a user-database entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include "RegistryTestHelpers.h"
#include "core/TraceLogic.h"
#include "registry/helpers.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"
#include "support/OtherUser.h"
#include "support/WaitFor.h"

namespace {

using namespace RegistryTest;
using Common::RegistryVariable;
using Common::RegKey;
using Common::RegValue;
using UninstallerTest::Child;
using UninstallerTest::ReadFile;
using UninstallerTest::WaitFor;

const String kSettings = W("Software\\Korvane\\Settings");

class RegistryProcessTest : public RegistryFixture {
 protected:
  // A mark is an empty file in the temporary folder, which parent and children share. It stays
  // until removed, so a test that uses a name again has to delete the mark first, or the next wait
  // ends at once.
  void Mark(const std::string& name) const { folder.Write("mark-" + name, ""); }
  bool Marked(const std::string& name) const { return std::filesystem::exists(folder.File("mark-" + name)); }
  // Answers false when the mark doesn't appear in time, so callers have to check the result.
  bool WaitMark(const std::string& name) const {
    return WaitFor([&] { return Marked(name); });
  }

  void WriteSettings(const std::string& name, const RegistryVariable& value) const {
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_TRUE(
        Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W(name).c_str(), value, false).IsSuccess());
  }
  // The error is dropped. On failure the caller gets an empty pointer and must test it before use.
  std::unique_ptr<RegKey> OpenSettings() const {
    std::unique_ptr<RegKey> key;
    Common::RegistryCreateKey(HKEY_LOCAL_MACHINE, kSettings.c_str(), key);
    return key;
  }
  // Changes a key that stays open. The change reaches the key file when the key is let go, which
  // lets the tests below choose the moment of the save.
  static bool Set(RegKey& key, const std::string& name, const RegistryVariable& value) {
    return Common::RegistryWriteValue(key, W(name).c_str(), value, false).IsSuccess();
  }

  // A child that holds a lock of byte 0 of the key file (F_RDLCK or F_WRLCK)
  // with a plain descriptor until the mark "release" appears.
  std::unique_ptr<Child> HoldLock(short type) {
    const std::string path = MachineKeyFile("Settings");
    auto child = std::make_unique<Child>([this, path, type] {
      // fcntl grants a read lock only on a descriptor open for reading and a write lock only on
      // one open for writing, so the mode follows the lock type.
      const int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      lock.l_len = 1;
      // F_SETLKW blocks until the lock is granted, so the mark "locked" can't appear before the
      // lock is held.
      if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) return 1;
      Mark("locked");
      // The descriptor is never closed. The lock lasts until the child exits, so after "release"
      // the parent has to wait for the child before it can count on the lock being gone.
      return WaitMark("release") ? 0 : 2;
    });
    // ASSERT can't be used in a function that returns a value, so a holder that got no lock only
    // marks the test as failed.
    EXPECT_TRUE(WaitMark("locked"));
    return child;
  }
};

TEST_F(RegistryProcessTest, BothProcessesAddValuesToOneKeyAndBothSurvive) {
  WriteSettings("Base", W("0"));
  auto adder = [this](const std::string& mine, const std::string& theirs) {
    // The names are captured by value because the returned function runs after this call has
    // ended.
    return [this, mine, theirs] {
      std::unique_ptr<RegKey> key = OpenSettings();
      // The key stays open across the wait below, and its change is saved when the function
      // returns. Each child therefore opened the key before the other's value was in the file, and
      // a save that simply wrote its own view would drop that value.
      if (!key || !Set(*key, mine, W(mine))) return 1;
      Mark(mine);
      if (!WaitMark(theirs)) return 2;  // both have read the file before either saves
      return 0;
    };
  };
  Child a(adder("A", "B")), b(adder("B", "A"));
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  // The values are expected in name order although Base was written first, so the result doesn't
  // depend on which child saved last.
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "A=TString:\"A\" B=TString:\"B\" Base=TString:\"0\"");
}

// Both values exist beforehand and each child changes one. Each holds a stale 1 for the other's
// value, and writing that back would undo the other change; only values changed through a key may
// go into the merge.
TEST_F(RegistryProcessTest, OneChangesXTheOtherYAndBothChangesSurvive) {
  WriteSettings("X", 1u);
  WriteSettings("Y", 1u);
  auto changer = [this](const std::string& mine, const std::string& theirs) {
    return [this, mine, theirs] {
      std::unique_ptr<RegKey> key = OpenSettings();
      if (!key || !Set(*key, mine, 2u)) return 1;
      Mark(mine);
      return WaitMark(theirs) ? 0 : 2;
    };
  };
  Child x(changer("X", "Y")), y(changer("Y", "X"));
  EXPECT_EQ(x.Wait(), 0);
  EXPECT_EQ(y.Wait(), 0);
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "X=Tdword:\"2\" Y=Tdword:\"2\"");
}

TEST_F(RegistryProcessTest, AValueOnlyReadNeverOverwritesAnotherProcesssChange) {
  WriteSettings("V", W("1"));
  WriteSettings("W", W("1"));
  // The reader reads V, even writes back the very data it read, and changes
  // W; it saves after the other process saved its change of V.
  Child reader([this] {
    std::unique_ptr<RegKey> key = OpenSettings();
    RegistryVariable v;
    if (!key || !Common::RegistryReadVarValue(*key, W("V").c_str(), v, false).IsSuccess()) return 1;
    // Writing back the "1" that was read must not count as a change of V. Otherwise this save, the
    // later of the two, would put "1" over the other process's "2". W is a real change and has to
    // be saved.
    if (!Set(*key, "V", v) || !Set(*key, "W", W("2"))) return 2;
    Mark("read");
    return WaitMark("changed") ? 0 : 3;
  });
  Child changer([this] {
    if (!WaitMark("read")) return 1;
    std::unique_ptr<RegKey> key = OpenSettings();
    if (!key || !Set(*key, "V", W("2"))) return 2;
    // The save happens here and must come before the mark. Otherwise the reader could save first,
    // and the test would no longer show a stale reader saving last.
    key.reset();
    Mark("changed");
    return 0;
  });
  EXPECT_EQ(changer.Wait(), 0);
  EXPECT_EQ(reader.Wait(), 0);
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "V=TString:\"2\" W=TString:\"2\"");
}

TEST_F(RegistryProcessTest, AReaderHoldingTheSharedLockMakesTheSaverWaitThenWrite) {
  WriteSettings("V", W("1"));
  const std::string before = ReadFile(MachineKeyFile("Settings"));
  // A save needs the exclusive lock, which the kernel refuses while another process holds a shared
  // one.
  std::unique_ptr<Child> holder = HoldLock(F_RDLCK);
  Child saver([this] {
    // The bound is far longer than the half second below, so the saver is still waiting, and
    // hasn't given up, when the lock is released.
    Common::Registry::SetKeyFileLockWaitForTest(std::chrono::seconds(60));
    Mark("saving");
    const bool ok =
        Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("V").c_str(), W("2"), false).IsSuccess();
    Mark("saved");
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(WaitMark("saving"));
  // Here the wait is meant to run out: "saved" must not appear within 500 ms. The file is compared
  // before the release, since afterwards the saver may write at any time.
  EXPECT_FALSE(WaitFor([&] { return Marked("saved"); }, std::chrono::milliseconds(500)))
      << "the save went ahead while a reader held the lock";
  EXPECT_EQ(ReadFile(MachineKeyFile("Settings")), before);
  Mark("release");
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(saver.Wait(), 0);
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "V=TString:\"2\"");
}

// Records the errors reported to the core's trace sinks.
class ReportedErrors : public Common::TraceLogic {
 public:
  struct Report {
    Common::EventLevel level;
    unsigned code;
    std::string path;
  };
  // The recorder is registered for exactly its own lifetime; without the removal in the destructor
  // the core would go on calling a destroyed object.
  ReportedErrors() { Common::AddTraceLogic(*this); }
  ~ReportedErrors() override { Common::RemoveTraceLogic(*this); }
  void Trace(const char*, Common::EventLevel, unsigned, unsigned, const unsigned short*) override {}
  void TraceWithFields(const char*, Common::EventLevel, unsigned, unsigned, const unsigned short*,
                       const Common::EventField*, int) override {}
  void TraceError(const char*, Common::EventLevel level, const Common::Error& error) override {
    // An error without a "path" field gives null here and is recorded with an empty path. The text
    // is copied, so a report doesn't depend on the error it came from.
    const char* path = error.GetAString("path");
    reports.push_back({level, error.GetCode(), path ? path : ""});
  }
  using Common::TraceLogic::Trace;
  using Common::TraceLogic::TraceError;
  using Common::TraceLogic::TraceWithFields;

  std::vector<Report> reports;
};

TEST_F(RegistryProcessTest, ALockHeldPastTheBoundLeavesTheFileUnchanged) {
  WriteSettings("V", W("1"));
  const std::string keyFile = MachineKeyFile("Settings");
  const std::string before = ReadFile(keyFile);
  struct Case {
    short heldLock;
    unsigned readCode;  // a read that times out answers the lock error, never "not found"
    const char* what;
  };
  // A reader can share F_RDLCK, so its read succeeds and only the save times out. F_WRLCK shuts
  // out both.
  for (const Case& c : {Case{F_RDLCK, 0, "a reader holds the shared lock"},
                        Case{F_WRLCK, 0x40017, "a writer holds the exclusive lock"}}) {
    // Marks of the round before would let HoldLock return before the lock is held, and let the new
    // holder exit at once. In the first round there is nothing to remove, which is no error.
    std::filesystem::remove(folder.File("mark-locked"));
    std::filesystem::remove(folder.File("mark-release"));
    std::unique_ptr<Child> holder = HoldLock(c.heldLock);
    Child saver([this, c, keyFile] {
      // Set inside the child, so the short bound doesn't affect the parent.
      Common::Registry::SetKeyFileLockWaitForTest(std::chrono::milliseconds(200));
      ReportedErrors reported;
      RegistryVariable v;
      const Common::Error read =
          Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("V").c_str(), v, false);
      if (read.GetCode() != c.readCode) {
        std::printf("the read answered %x\n", read.GetCode());
        return 10;
      }
      // The save happens when the call lets its handles go; a save that
      // times out writes nothing and is reported with the key file's path.
      if (!Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("V").c_str(), W("2"), false)
               .IsSuccess()) {
        return 11;
      }
      for (const ReportedErrors::Report& report : reported.reports) {
        std::printf("reported: level %d, code %x, path %s\n", report.level, report.code, report.path.c_str());
      }
      // One report in all: in the F_WRLCK round the read has timed out as well, but its error went
      // to the caller and must not be reported too. Exit codes 10 to 13 tell which check failed.
      if (reported.reports.size() != 1) return 12;
      const ReportedErrors::Report& report = reported.reports[0];
      return report.level == Common::EventLevelError && report.code == 0x40017 && report.path == keyFile ? 0 : 13;
    });
    EXPECT_EQ(saver.Wait(), 0) << c.what;
    EXPECT_EQ(ReadFile(keyFile), before) << c.what;
    Mark("release");
    EXPECT_EQ(holder->Wait(), 0);
  }
}

TEST_F(RegistryProcessTest, ASaveThatRunsOutOfRoomPartWayLeavesTheOldBytes) {
  const std::string mountPoint = folder.File("small");
  std::filesystem::create_directory(mountPoint);
  // The mount and the changed registry root stay in the child. With its own mount namespace the
  // small file system disappears when the child ends.
  auto result = UninstallerTest::RunInChild([&] {
    // Making all mounts private first keeps the tmpfs from spreading to the parent's namespace.
    // These calls need privileges; where they are refused, exit code 77 turns into a skipped test.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
      std::printf("no private tmpfs: %s\n", std::strerror(errno));
      return 77;
    }
    Common::SetRegistryRootForTest(mountPoint);
    const String settings = W("Software\\Korvane\\Settings");
    if (!Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, settings.c_str(), W("V").c_str(), W("old"), false)
             .IsSuccess()) {
      return 1;
    }
    const std::string keyFile = mountPoint + MachineFolder() + "/Settings.config";
    const std::string before = ReadFile(keyFile);
    // Fill the file system, then leave room for a little less than the new document.
    {
      FILE* filler = std::fopen((mountPoint + "/filler").c_str(), "w");
      std::string block(4096, 'x');
      // Flushing after every block makes a full file system show up at once instead of in stdio's
      // buffer. The loop ends at the first block that doesn't fit.
      while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      if (filler) std::fclose(filler);
      // Cutting 16384 bytes frees four blocks of 4096.
      std::filesystem::resize_file(mountPoint + "/filler", std::filesystem::file_size(mountPoint + "/filler") - 16384);
    }
    // 65536 letters can't fit into the 16384 bytes just freed, so the save has to fail after it
    // has begun to write.
    const std::string big(64 * 1024, 'b');
    // The result is ignored; what counts is the file's bytes and whether V can still be read.
    Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, settings.c_str(), W("Big").c_str(), W(big), false);
    const std::string after = ReadFile(keyFile);
    if (after != before) {
      std::printf("the key file changed: %zu bytes before, %zu after\n", before.size(), after.size());
      return 2;
    }
    RegistryVariable v;
    if (!Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, settings.c_str(), W("V").c_str(), v, false).IsSuccess() ||
        v != RegistryVariable(W("old"))) {
      return 3;
    }
    std::printf("kept %zu bytes\n", before.size());
    return 0;
  });
  if (result.exitCode == 77) GTEST_SKIP() << result.output;
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

// True while another process holds a write lock on byte 0 of the file.
bool HoldsWriteLock(const std::string& path) {
  // A read-only descriptor is enough, because F_GETLK only asks about a lock and takes none.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
  // The kernel replaces l_type with F_UNLCK when nothing conflicts, else with the type of the lock
  // in the way. A reader's lock conflicts too but comes back as F_RDLCK, so it isn't taken for a
  // save.
  const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
  // Closing any descriptor of a file drops all fcntl locks this process holds on it, so don't call
  // this while the process itself has the key file locked.
  close(fd);
  return held;
}

// The Fill values and Counter as the registry reads them now: "" when one of
// the Fill values is missing or changed, else "Counter=<n>" ("Counter=?"
// when Counter can't be read).
std::string ReadFillsAndCounter() {
  std::unique_ptr<RegKey> key;
  if (!Common::RegistryOpenKey(HKEY_LOCAL_MACHINE, kSettings.c_str(), key, false).IsSuccess()) return "";
  for (int i = 0; i < 20; ++i) {
    RegistryVariable fill;
    // Each Fill value is one letter repeated 16384 times, from 'a' for Fill0 to 't' for Fill19, so
    // a cut or swapped value doesn't compare equal.
    if (!Common::RegistryReadVarValue(*key, W("Fill" + std::to_string(i)).c_str(), fill, false).IsSuccess() ||
        fill != RegistryVariable(W(std::string(16384, 'a' + i % 26)))) {
      return "";
    }
  }
  RegistryVariable counter;
  if (!Common::RegistryReadVarValue(*key, W("Counter").c_str(), counter, false).IsSuccess() ||
      !std::holds_alternative<unsigned>(counter)) {
    return "Counter=?";
  }
  return "Counter=" + std::to_string(std::get<unsigned>(counter));
}

TEST_F(RegistryProcessTest, AProcessKilledBetweenAnyTwoStepsOfASaveLosesNoValue) {
  using Common::Registry::KeyFileStep;
  struct Case {
    KeyFileStep killedAt;
    const char* what;
    bool newDocument;  // the next open reads the new document, else the old one
  };
  // In the order of a save. The turning point is the truncation: before it the key file is still
  // whole and the old document counts; from then on the finished sidecar stands in for a key file
  // that is empty or partly written.
  const Case cases[] = {
      {KeyFileStep::kLocked, "locked", false},
      {KeyFileStep::kStaleSidecarGone, "stale sidecar removed", false},
      {KeyFileStep::kSidecarCreated, "sidecar created", false},
      {KeyFileStep::kSidecarWritten, "sidecar written", false},
      {KeyFileStep::kSidecarSynced, "sidecar synced", false},
      {KeyFileStep::kTruncated, "key file truncated", true},
      {KeyFileStep::kWritten, "key file written", true},
      {KeyFileStep::kSynced, "key file synced", true},
      {KeyFileStep::kSidecarRemoved, "sidecar removed", true},
  };
  for (int i = 0; i < 20; ++i) WriteSettings("Fill" + std::to_string(i), W(std::string(16384, 'a' + i % 26)));
  const std::string keyFile = MachineKeyFile("Settings");
  unsigned counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSettings("Counter", counter);
    const std::string before = ReadFile(keyFile);
    Child saver([this, c, counter] {
      Common::Registry::SetKeyFileStepHookForTest([c](KeyFileStep step) {
        // SIGKILL can't be caught and no destructor runs, so nothing is tidied up at the chosen
        // step. The hook is set in the child only, and the parent's saves aren't hit.
        if (step == c.killedAt) raise(SIGKILL);
      });
      Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("Counter").c_str(), counter + 1, false);
      return 0;
    });
    EXPECT_EQ(saver.Wait(), -1) << "killed by its signal";
    // Read before ReadFillsAndCounter, whose open repairs the file and would hide what the kill
    // left.
    const std::string left = ReadFile(keyFile);
    if (!c.newDocument) EXPECT_EQ(left, before) << "the key file is untouched until the sidecar is whole";
    // In the fifth case the counter is 8 and the save of 9 dies before the truncation, so 8 is
    // read. In the sixth it is 10, the save of 11 dies after the truncation, and 11 is read.
    EXPECT_EQ(ReadFillsAndCounter(), "Counter=" + std::to_string(counter + (c.newDocument ? 1 : 0)));
    // The open settled the key file: it holds the document read, alone.
    EXPECT_NE(DescribeFile(keyFile), "(unreadable)");
    EXPECT_FALSE(std::filesystem::exists(keyFile + ".saving"));
    EXPECT_FALSE(std::filesystem::exists(keyFile + ".corrupt"));
    // Steps of two keep the rounds apart: the 11 that one round may leave is never the 12 the next
    // one starts from.
    counter += 2;
  }
}

TEST_F(RegistryProcessTest, ChildrenKilledWhileSavingLeaveWhatTheNextOpenReadsWhole) {
  // A document of a few hundred kilobytes, so that saves take a while.
  for (int i = 0; i < 20; ++i) WriteSettings("Fill" + std::to_string(i), W(std::string(16384, 'a' + i % 26)));
  const std::string keyFile = MachineKeyFile("Settings");
  // The fixed seed repeats the same random numbers on each run, but the moments of the kills still
  // depend on the machine.
  std::mt19937 random(12345);
  int whole = 0, restored = 0;
  for (int round = 0; round < 30; ++round) {
    {
      Child saver([this] {
        for (unsigned i = 0;; ++i) {
          if (!Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("Counter").c_str(), i, false)
                   .IsSuccess()) {
            return 1;
          }
          // Marked after the first write has returned, so at least one save is complete before the
          // parent starts timing.
          if (i == 0) Mark("saving");
        }
      });
      ASSERT_TRUE(WaitMark("saving"));
      // A random moment while the child holds the exclusive lock of a save:
      // time one locked phase, then kill somewhere inside the next one.
      ASSERT_TRUE(WaitFor([&] { return HoldsWriteLock(keyFile); }));
      const auto locked = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitFor([&] { return !HoldsWriteLock(keyFile); }));
      const auto phase =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - locked);
      ASSERT_TRUE(WaitFor([&] { return HoldsWriteLock(keyFile); }));
      // Sleeps between 0 and phase microseconds, both included; the + 1 also prevents a division
      // by zero when the phase measured is 0.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (phase.count() + 1)));
      saver.Kill();
      // Otherwise the next round would find this mark and start timing before its own child has
      // saved anything.
      std::filesystem::remove(folder.File("mark-saving"));
    }
    // The file left may be empty or cut short; the next open reads the whole
    // old or new document all the same, and leaves it whole on disk.
    const std::string left = ReadFile(keyFile);
    (Common::Registry::LoadXmlData(left) ? whole : restored) += 1;
    const std::string read = ReadFillsAndCounter();
    // rfind from position 0 tests for a prefix. An empty answer, which means a missing or changed
    // Fill value, fails here.
    EXPECT_EQ(read.rfind("Counter=", 0), 0u) << "round " << round << ": a value was lost";
    EXPECT_NE(read, "Counter=?") << "round " << round;
    EXPECT_NE(DescribeFile(keyFile), "(unreadable)") << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(keyFile + ".saving")) << "round " << round;
    EXPECT_FALSE(std::filesystem::exists(keyFile + ".corrupt")) << "round " << round;
    // After the recovery the key must also take a new value and give it back, with no lock or
    // leftover file in the way.
    WriteSettings("Check", static_cast<unsigned>(round));
    RegistryVariable check;
    ASSERT_TRUE(Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("Check").c_str(), check, false)
                    .IsSuccess())
        << "round " << round;
    EXPECT_EQ(check, RegistryVariable(static_cast<unsigned>(round)));
  }
  // Printed and not checked, since the split depends on timing.
  std::printf("after 30 kills: %d whole, %d restored from the sidecar\n", whole, restored);
}

TEST(RegistryHomeTest, WithoutHomeAndUserEntryTheUserKeysLandInTheMachineFolder) {
  using UninstallerTest::kOtherUid;
  const std::string unavailable = UninstallerTest::OtherUserUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  UninstallerTest::TemporaryFolder folder;
  // The other user has to create the registry folders in here, and the folder belongs to the
  // test's own user until now.
  ASSERT_EQ(chown(folder.Path().c_str(), kOtherUid, kOtherUid), 0);
  // The removed HOME and the changed user id stay in that process; the test process keeps its own.
  EXPECT_IN_FRESH_PROCESS([&] {
    unsetenv("HOME");
    if (!UninstallerTest::BecomeOtherUser()) {
      std::fprintf(stderr, "cannot become uid %u\n", static_cast<unsigned>(kOtherUid));
      return 1;
    }
    Common::SetRegistryRootForTest(folder.Path());
    if (!Common::RegistryWriteValue(HKEY_CURRENT_USER, W("Prefs").c_str(), W("v").c_str(), W("1"), false).IsSuccess()) {
      std::fprintf(stderr, "writing failed\n");
      return 2;
    }
    // With no home folder known, the home part of the path is empty, which leaves the machine
    // folder. The .hkcu_ prefix keeps the user's keys apart from machine keys there.
    const std::string expected = folder.Path() + MachineFolder() + "/.hkcu_Prefs.config";
    if (!std::filesystem::exists(expected)) {
      std::fprintf(stderr, "no %s\n", expected.c_str());
      return 3;
    }
    return 0;
  });
}

}  // namespace
