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

#include "RegistryTestHelpers.h"
#include "registry/helpers.h"
#include "support/ChildProcess.h"
#include "support/FreshProcess.h"
#include "support/OtherUser.h"
#include "support/WaitFor.h"

namespace {

using namespace RegistryTest;
using Common::RegKey;
using Common::RegValue;
using Common::RegistryVariable;
using UninstallerTest::ReadFile;
using UninstallerTest::WaitFor;

const String kSettings = W("Software\\Korvane\\Settings");

// A forked process running body; killed by the destructor when still running.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int code = 125;
      try {
        code = body();
      } catch (...) {
      }
      std::fflush(nullptr);
      _exit(code);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap(0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status (-1 for a signal); -2 when it is still running at the end.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    int code = -2;
    WaitFor([&] { return Reap(WNOHANG, &code); }, timeout);
    return code;
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Reap(0);
  }

 private:
  bool Reap(int flags, int* code = nullptr) {
    if (pid_ <= 0) return true;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, flags);
    if (done == 0 || (done < 0 && errno == EINTR)) return false;
    pid_ = -1;
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  pid_t pid_ = -1;
};

class RegistryProcessTest : public RegistryFixture {
 protected:
  void Mark(const std::string& name) const { folder.Write("mark-" + name, ""); }
  bool Marked(const std::string& name) const { return std::filesystem::exists(folder.File("mark-" + name)); }
  bool WaitMark(const std::string& name) const { return WaitFor([&] { return Marked(name); }); }

  void WriteSettings(const std::string& name, const RegistryVariable& value) const {
    ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W(name).c_str(), value, false)
                    .IsSuccess());
  }
  std::unique_ptr<RegKey> OpenSettings() const {
    std::unique_ptr<RegKey> key;
    Common::RegistryCreateKey(HKEY_LOCAL_MACHINE, kSettings.c_str(), key);
    return key;
  }
  static bool Set(RegKey& key, const std::string& name, const RegistryVariable& value) {
    return Common::RegistryWriteValue(key, W(name).c_str(), value, false).IsSuccess();
  }

  // A child that holds a lock of byte 0 of the key file (F_RDLCK or F_WRLCK)
  // with a plain descriptor until the mark "release" appears.
  std::unique_ptr<Child> HoldLock(short type) {
    const std::string path = MachineKeyFile("Settings");
    auto child = std::make_unique<Child>([this, path, type] {
      const int fd = open(path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
      struct flock lock {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      lock.l_len = 1;
      if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0) return 1;
      Mark("locked");
      return WaitMark("release") ? 0 : 2;
    });
    EXPECT_TRUE(WaitMark("locked"));
    return child;
  }
};

TEST_F(RegistryProcessTest, BothProcessesAddValuesToOneKeyAndBothSurvive) {
  WriteSettings("Base", W("0"));
  auto adder = [this](const std::string& mine, const std::string& theirs) {
    return [this, mine, theirs] {
      std::unique_ptr<RegKey> key = OpenSettings();
      if (!key || !Set(*key, mine, W(mine))) return 1;
      Mark(mine);
      if (!WaitMark(theirs)) return 2;  // both have read the file before either saves
      return 0;
    };
  };
  Child a(adder("A", "B")), b(adder("B", "A"));
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "A=TString:\"A\" B=TString:\"B\" Base=TString:\"0\"");
}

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
    if (!Set(*key, "V", v) || !Set(*key, "W", W("2"))) return 2;
    Mark("read");
    return WaitMark("changed") ? 0 : 3;
  });
  Child changer([this] {
    if (!WaitMark("read")) return 1;
    std::unique_ptr<RegKey> key = OpenSettings();
    if (!key || !Set(*key, "V", W("2"))) return 2;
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
  std::unique_ptr<Child> holder = HoldLock(F_RDLCK);
  Child saver([this] {
    Common::Registry::SetKeyFileLockWaitForTest(std::chrono::seconds(60));
    Mark("saving");
    const bool ok =
        Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("V").c_str(), W("2"), false).IsSuccess();
    Mark("saved");
    return ok ? 0 : 1;
  });
  ASSERT_TRUE(WaitMark("saving"));
  EXPECT_FALSE(WaitFor([&] { return Marked("saved"); }, std::chrono::milliseconds(500)))
      << "the save went ahead while a reader held the lock";
  EXPECT_EQ(ReadFile(MachineKeyFile("Settings")), before);
  Mark("release");
  EXPECT_EQ(holder->Wait(), 0);
  EXPECT_EQ(saver.Wait(), 0);
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "V=TString:\"2\"");
}

TEST_F(RegistryProcessTest, ALockHeldPastTheBoundLeavesTheFileUnchanged) {
  WriteSettings("V", W("1"));
  const std::string before = ReadFile(MachineKeyFile("Settings"));
  struct Case {
    short heldLock;
    const char* what;
  };
  for (const Case& c : {Case{F_RDLCK, "a reader holds the shared lock"},
                        Case{F_WRLCK, "a writer holds the exclusive lock"}}) {
    std::filesystem::remove(folder.File("mark-locked"));
    std::filesystem::remove(folder.File("mark-release"));
    std::unique_ptr<Child> holder = HoldLock(c.heldLock);
    Child saver([this, c] {
      Common::Registry::SetKeyFileLockWaitForTest(std::chrono::milliseconds(200));
      // A read that times out sees an empty key; a save that times out writes nothing.
      RegistryVariable v;
      const unsigned readCode =
          Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("V").c_str(), v, false).GetCode();
      if (c.heldLock == F_WRLCK && readCode != 0xBE0082) return 10;
      if (c.heldLock == F_RDLCK && readCode != 0) return 11;
      return Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("V").c_str(), W("2"), false)
                     .IsSuccess()
                 ? 0
                 : 1;
    });
    EXPECT_EQ(saver.Wait(), 0) << c.what;
    EXPECT_EQ(ReadFile(MachineKeyFile("Settings")), before) << c.what;
    Mark("release");
    EXPECT_EQ(holder->Wait(), 0);
  }
}

TEST_F(RegistryProcessTest, ASaveThatRunsOutOfRoomPartWayLeavesTheOldBytes) {
  const std::string mountPoint = folder.File("small");
  std::filesystem::create_directory(mountPoint);
  auto result = UninstallerTest::RunInChild([&] {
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
      while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
      }
      if (filler) std::fclose(filler);
      std::filesystem::resize_file(mountPoint + "/filler", std::filesystem::file_size(mountPoint + "/filler") - 16384);
    }
    const std::string big(64 * 1024, 'b');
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
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
  const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
  close(fd);
  return held;
}

TEST_F(RegistryProcessTest, ChildrenKilledWhileSavingLeaveAFileTheNextOpenReadsOrSetsAside) {
  // A document of a few hundred kilobytes, so that saves take a while.
  for (int i = 0; i < 20; ++i) WriteSettings("Fill" + std::to_string(i), W(std::string(16384, 'a' + i % 26)));
  std::mt19937 random(12345);
  int readable = 0, empty = 0, setAside = 0;
  for (int round = 0; round < 30; ++round) {
    {
      Child saver([this] {
        for (unsigned i = 0;; ++i) {
          if (!Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("Counter").c_str(), i, false)
                   .IsSuccess()) {
            return 1;
          }
          if (i == 0) Mark("saving");
        }
      });
      ASSERT_TRUE(WaitMark("saving"));
      // A random moment while the child holds the exclusive lock of a save:
      // time one locked phase, then kill somewhere inside the next one.
      const std::string keyFile = MachineKeyFile("Settings");
      ASSERT_TRUE(WaitFor([&] { return HoldsWriteLock(keyFile); }));
      const auto locked = std::chrono::steady_clock::now();
      ASSERT_TRUE(WaitFor([&] { return !HoldsWriteLock(keyFile); }));
      const auto phase = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - locked);
      ASSERT_TRUE(WaitFor([&] { return HoldsWriteLock(keyFile); }));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (phase.count() + 1)));
      saver.Kill();
      std::filesystem::remove(folder.File("mark-saving"));
    }
    const std::string left = ReadFile(MachineKeyFile("Settings"));
    std::filesystem::remove(MachineKeyFile("Settings") + ".corrupt");
    WriteSettings("Check", static_cast<unsigned>(round));
    RegistryVariable check;
    ASSERT_TRUE(Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, kSettings.c_str(), W("Check").c_str(), check, false)
                    .IsSuccess())
        << "round " << round;
    EXPECT_EQ(check, RegistryVariable(static_cast<unsigned>(round)));
    if (left.empty()) {
      ++empty;
    } else if (Common::Registry::LoadXmlData(left)) {
      ++readable;
    } else {
      ++setAside;
      EXPECT_EQ(ReadFile(MachineKeyFile("Settings") + ".corrupt"), left) << "round " << round;
    }
    // Keep the document large for the next round.
    if (DescribeFile(MachineKeyFile("Settings")).find("Fill0") == std::string::npos) {
      for (int i = 0; i < 20; ++i) WriteSettings("Fill" + std::to_string(i), W(std::string(16384, 'a' + i % 26)));
    }
  }
  std::printf("after 30 kills: %d readable, %d empty, %d set aside\n", readable, empty, setAside);
  EXPECT_EQ(readable + empty + setAside, 30);
}

TEST(RegistryHomeTest, WithoutHomeAndUserEntryTheUserKeysLandInTheMachineFolder) {
  using UninstallerTest::kOtherUid;
  const std::string unavailable = UninstallerTest::OtherUserUnavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  UninstallerTest::TemporaryFolder folder;
  ASSERT_EQ(chown(folder.Path().c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_IN_FRESH_PROCESS([&] {
    unsetenv("HOME");
    if (!UninstallerTest::BecomeOtherUser()) {
      std::fprintf(stderr, "cannot become uid %u\n", static_cast<unsigned>(kOtherUid));
      return 1;
    }
    Common::SetRegistryRootForTest(folder.Path());
    if (!Common::RegistryWriteValue(HKEY_CURRENT_USER, W("Prefs").c_str(), W("v").c_str(), W("1"), false)
             .IsSuccess()) {
      std::fprintf(stderr, "writing failed\n");
      return 2;
    }
    const std::string expected = folder.Path() + MachineFolder() + "/.hkcu_Prefs.config";
    if (!std::filesystem::exists(expected)) {
      std::fprintf(stderr, "no %s\n", expected.c_str());
      return 3;
    }
    return 0;
  });
}

}  // namespace
