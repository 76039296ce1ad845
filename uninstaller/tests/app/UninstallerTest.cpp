#include "app/Uninstaller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "AppFixture.h"
#include "analytics/GaStorage.h"
#include "app/CallerToken.h"
#include "app/RunLock.h"
#include "app/Units.h"
#include "file/dir.h"
#include "home/HomeDir.h"
#include "home/MachineId.h"
#include "home/SystemRoot.h"
#include "support/ChildProcess.h"

namespace UninstallerTest {
namespace {

class UninstallerFlowTest : public AppFixture {};

TEST_F(UninstallerFlowTest, KillProcessEndsAProcessThatGoesAtTheFirstSignal) {
  const pid_t pid = StartProcess("korvane_quiet");
  Halvstone::KillProcess("korvane_quiet");
  EXPECT_TRUE(WaitFor([&] { return Ended(pid); }));
  EXPECT_TRUE(Logged(4, "Process '").empty());
}

TEST_F(UninstallerFlowTest, KillProcessIsBoundedAndEndsASurvivorWithKill) {
  const pid_t pid = StartProcess("korvane_drive", true);
  Halvstone::KillProcess("korvane_drive");
  EXPECT_TRUE(WaitFor([&] { return Ended(pid); }));
  EXPECT_EQ(1u, Logged(4, "Process 'korvane_drive' survived 5 passes").size());
}

TEST_F(UninstallerFlowTest, KillProcessOfAnAbsentProcessReturnsAtOnce) {
  Halvstone::KillProcess("korvane_absent_process");
  EXPECT_TRUE(Logged(4, "").empty());
}

TEST_F(UninstallerFlowTest, KillProcessLeavesALookAlikeOutsideTheProductAlone) {
  const pid_t lookAlike = StartProcess("korvane_drive", true, "/tmp");
  Halvstone::KillProcess("korvane_drive");
  EXPECT_FALSE(Ended(lookAlike));
  EXPECT_TRUE(Logged(4, "Process '").empty());
}

// A unit's program that still runs from the product's folders after the
// unit's launchd steps (its job removed before the run, a second copy that
// another property list started; here launchctl knows none of them) is
// ended as KillProcess ends it, and nothing is reported.
TEST_F(UninstallerFlowTest, AUnitEndsItsProgramsThatOutliveTheirJobs) {
  root_.Write("launchd/loaded", "com.korvane.alert-manager\n");
  const struct {
    const char* unit;
    void (*uninstall)();
    const char* binary;
    bool ignoreTerm;
    size_t survived;  // "Process '<binary>' survived 5 passes" lines
  } cases[] = {
      {"Brimel", Halvstone::Brimel::Uninstall, "brimel", false, 0},
      {"Tabrin, its program ignoring SIGTERM", Halvstone::Tabrin::Uninstall, "tabrin", true, 1},
      {"AlertManager", Halvstone::AlertManager::Uninstall, "wunsel", false, 0},
      {"Tessellon", Halvstone::Tessellon::Uninstall, "tessellon_status_server", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    LogCapture::Get().Clear();
    const pid_t pid = StartProcess(c.binary, c.ignoreTerm);
    c.uninstall();
    EXPECT_TRUE(WaitFor([&] { return Ended(pid); }));
    EXPECT_EQ(c.survived, Logged(4, "Process '" + std::string(c.binary) + "' survived 5 passes").size());
    EXPECT_TRUE(Logged(4, "Brimel uninstallation failed").empty());
    EXPECT_TRUE(Logged(4, "Alert Manager uninstallation failed").empty());
  }
}

// Only a process that outlives KillProcess too is reported: here one that
// killall cannot find by its name (started through a link of another name).
TEST_F(UninstallerFlowTest, AProgramThatSurvivesTheKillIsReported) {
  const std::string folder = root_.File(std::string(kProductFolder).substr(1));
  ASSERT_EQ(0, Halvstone::RunCommand("mkdir -p " + Halvstone::Quote(folder) + " && cp /bin/sleep " +
                                     Halvstone::Quote(folder + "/brimel")));
  ASSERT_EQ(0, symlink((folder + "/brimel").c_str(), root_.File("unnamed").c_str()));
  children_.push_back(std::make_unique<Child>([&] {
    execl(root_.File("unnamed").c_str(), "unnamed", "1000", static_cast<char*>(nullptr));
    return 127;
  }));
  ASSERT_TRUE(WaitFor([&] { return Halvstone::Utility::IsBinaryExecuted("brimel"); }));
  Halvstone::Brimel::Uninstall();
  EXPECT_EQ(1u, Logged(4, "Process 'brimel' survived 5 passes").size());
  EXPECT_EQ(1u, Logged(4, "Brimel uninstallation failed: cannot stop the service").size());
}

// One run at a time: the lock is a plain file of root's in a folder that
// only root may write, held by one RunLock, of this process or another, at
// a time. A lock that cannot be had safely locks nothing.
TEST_F(UninstallerFlowTest, TheRunLockIsHeldByOneAtATime) {
  using Halvstone::RunLock;
  const std::string folder = root_.File("var/run");
  const std::string lockFile = folder + "/korvane_uninstaller.lock";
  EXPECT_EQ(RunLock::State::Unavailable, RunLock().GetState());  // no folder
  ASSERT_EQ(0, mkdir(root_.File("var").c_str(), 0755));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  {
    RunLock first;
    ASSERT_EQ(RunLock::State::Held, first.GetState()) << first.Reason();
    EXPECT_EQ(lockFile, first.Path());
    EXPECT_TRUE(RunLock::HeldByThisProcess());
    EXPECT_EQ(RunLock::State::Busy, RunLock().GetState());
    EXPECT_EQ(0, RunInChild([] { return RunLock().GetState() == RunLock::State::Busy ? 0 : 1; }).exitCode);
  }
  EXPECT_FALSE(RunLock::HeldByThisProcess());
  EXPECT_EQ(RunLock::State::Held, RunLock().GetState());

  struct stat info {};
  ASSERT_EQ(0, stat(lockFile.c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  const struct {
    const char* name;
    std::string plant;
  } unsafe[] = {
      {"a folder others may write", "chmod 0777 " + Halvstone::Quote(folder)},
      {"a folder the group may write", "chmod 0775 " + Halvstone::Quote(folder)},
      {"a link", "rm " + Halvstone::Quote(lockFile) + " && touch " + Halvstone::Quote(root_.File("other")) +
                     " && ln -s " + Halvstone::Quote(root_.File("other")) + " " + Halvstone::Quote(lockFile)},
      {"a folder", "rm " + Halvstone::Quote(lockFile) + " && mkdir " + Halvstone::Quote(lockFile)},
      {"another user's file", geteuid() == 0 ? "chown 4321 " + Halvstone::Quote(lockFile) : "false"},
  };
  for (const auto& c : unsafe) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, Halvstone::RunCommand("rm -rf " + Halvstone::Quote(lockFile) + " && chmod 0755 " +
                                       Halvstone::Quote(folder) + " && touch " + Halvstone::Quote(lockFile)));
    if (Halvstone::RunCommand(c.plant) != 0) continue;  // not as root
    const RunLock lock;
    EXPECT_EQ(RunLock::State::Unavailable, lock.GetState());
    EXPECT_NE("", lock.Reason());
    EXPECT_FALSE(RunLock::HeldByThisProcess());
  }
}

// A second run while the first holds the lock ends with 3 at once: one line
// on stderr, no log, no launchctl and no file touched.
TEST_F(UninstallerFlowTest, ASecondRunEndsWithThreeAndDoesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the run needs root";
  ASSERT_EQ(0, Halvstone::RunCommand("mkdir -p -m 0755 " + Halvstone::Quote(root_.File("var/run"))));
  const Halvstone::RunLock first;
  ASSERT_EQ(Halvstone::RunLock::State::Held, first.GetState()) << first.Reason();
  const std::string plist = "Library/LaunchDaemons/com.korvane.wardenix-service.plist";
  root_.Write("launchd/loaded", "com.korvane.alert-manager\n");
  ASSERT_EQ(0, Halvstone::RunCommand("mkdir -p " + Halvstone::Quote(root_.File("Library/LaunchDaemons"))));
  root_.Write(plist, "plist");
  const ChildResult result = RunInChild([&] {
    Common::GuidTemplate<Common::LittleEndian> machineId{};
    Home::GetComputerId(machineId);
    std::string token = Halvstone::ComputeCallerToken(machineId);
    Home::SetSystemRootForTest(root_.Path());
    std::string name = "uninstaller", mode = "DeactivateWardenix";
    char* argv[] = {name.data(), token.data(), mode.data(), nullptr};
    return Halvstone::RunUninstaller(3, argv);
  });
  EXPECT_EQ(3, result.exitCode) << result.output;
  EXPECT_EQ(first.Path() + ": another run of the uninstaller holds this lock; this run does nothing\n", result.output);
  EXPECT_FALSE(Exists(root_.File("Library/Logs")));
  EXPECT_TRUE(LaunchctlCalls().empty());
  EXPECT_EQ("plist", ReadFile(root_.File(plist)));
}

TEST_F(UninstallerFlowTest, AlertManagerNotLoadedLeavesItsFiles) {
  root_.Write("keep.plist", "x");
  Halvstone::AlertManager::Uninstall();
  EXPECT_EQ(std::vector<std::string>{"list"}, LaunchctlCalls());
}

TEST_F(UninstallerFlowTest, BrimelNotInstalledStillSucceeds) {
  Halvstone::Brimel::Uninstall();
  EXPECT_EQ(1u, Logged(4, "Unable to save qsm-agent's configurations").size());
  EXPECT_EQ(1u, Logged(4, "Unable to save brimel registration configuration").size());
  EXPECT_EQ(1u, Logged(1, "Brimel uninstallation succeeded").size());
  EXPECT_TRUE(Logged(4, "Brimel uninstallation failed").empty());
  EXPECT_EQ(1, CountCalls("stop com.korvane.brimel"));
}

// Every unit of the table, run alone, asks launchctl and killall exactly
// this, in this order (the self-defence cannot be lifted here: no framework
// service answers, so lifting it runs nothing). A job that is an agent
// unless the run is root is stopped through the agent's property list in
// the target user's home, else through the daemon's.
TEST_F(UninstallerFlowTest, EveryUnitAsksLaunchctlAndKillallForItsJobsInOrder) {
  const std::string home = root_.File("home");
  Home::SetHomeDirForTest(Common::String(home.begin(), home.end()));
  const auto daemon = [&](const std::string& label) {
    return "unload -F " + root_.Path() + "/Library/LaunchDaemons/" + label + ".plist";
  };
  const auto agentUnlessRoot = [&](const std::string& label) {
    return geteuid() == 0 ? daemon(label) : "unload -F " + home + "/Library/LaunchAgents/" + label + ".plist";
  };
  const std::vector<std::string> frameworkSupport = {
      "stop com.korvane.framework_support", daemon("com.korvane.framework_support"),
      "remove com.korvane.framework_support", "killall -9 frameworksupport"};
  const struct {
    const char* unit;
    void (*uninstall)();
    std::vector<std::string> calls;
  } cases[] = {
      {"Brimel",
       Halvstone::Brimel::Uninstall,
       {"stop com.korvane.brimel", daemon("com.korvane.brimel"), "remove com.korvane.brimel"}},
      {"Shieldrun",
       Halvstone::Shieldrun::Uninstall,
       {"stop com.korvane.shieldrun", daemon("com.korvane.shieldrun"), "remove com.korvane.shieldrun",
        "killall -9 shieldrun"}},
      {"AlertManager (loaded)",
       Halvstone::AlertManager::Uninstall,
       {"list", "stop com.korvane.alert-manager", daemon("com.korvane.alert-manager")}},
      {"CommonFiles", Halvstone::CommonFiles::Uninstall, {}},
      {"Wardenix",
       Halvstone::Wardenix::Uninstall,
       {"stop com.korvane.wardenix-service", daemon("com.korvane.wardenix-service"), "killall -9 wardenix-service"}},
      {"FrameworkSupport", Halvstone::FrameworkSupport::Uninstall, frameworkSupport},
      {"KernelExtensions", Halvstone::KernelExtensions::Uninstall, frameworkSupport},
      {"Tabrin",
       Halvstone::Tabrin::Uninstall,
       {"stop com.korvane.tabrin", agentUnlessRoot("com.korvane.tabrin"), "remove com.korvane.tabrin"}},
      {"Tessellon",
       Halvstone::Tessellon::Uninstall,
       {"stop com.korvane.tessellon_server", agentUnlessRoot("com.korvane.tessellon_server"),
        "remove com.korvane.tessellon_server", "stop com.korvane.tessellon_status_server",
        agentUnlessRoot("com.korvane.tessellon_status_server"), "remove com.korvane.tessellon_status_server"}},
      {"ReportSender",
       Halvstone::ReportSender::Uninstall,
       {"stop com.korvane.yorl", agentUnlessRoot("com.korvane.yorl"), "remove com.korvane.yorl"}},
      {"Scheduler",
       Halvstone::Scheduler::Uninstall,
       {"stop com.korvane.scheduler", agentUnlessRoot("com.korvane.scheduler"), "remove com.korvane.scheduler"}},
  };
  root_.Write("launchd/loaded", "com.korvane.alert-manager\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    unlink(root_.File("launchd/calls").c_str());
    c.uninstall();
    EXPECT_EQ(c.calls, LaunchctlCalls());
  }
  Home::SetHomeDirForTest(std::nullopt);
}

// The caller's PATH, shell start-up files, exported functions and logging
// and assertion commands: none of them reaches what the run starts, whether
// or not it was started with raised privileges.
TEST_F(UninstallerFlowTest, EveryStartRunsWithItsOwnEnvironment) {
  const std::string ran = root_.File("ran");
  mkdir(root_.File("planted").c_str(), 0700);
  for (const char* tool : {"ps", "bash", "sed", "awk", "killall", "rm", "launchctl"}) {
    const std::string path = root_.Write(std::string("planted/") + tool,
                                         "#!/bin/sh\necho " + std::string(tool) + " >> '" + ran + "'\nexit 1\n");
    chmod(path.c_str(), 0700);
  }
  const std::string startup = root_.Write("startup", "echo startup >> '" + ran + "'\n");
  const std::vector<std::pair<const char*, std::string>> planted = {
      {"PATH", root_.File("planted") + ":/usr/sbin:/usr/bin:/sbin:/bin"},
      {"BASH_ENV", startup},
      {"ENV", startup},
      {"SHELLOPTS", "xtrace"},
      {"BASHOPTS", "extglob"},
      {"IFS", "s"},
      {"BASH_FUNC_ps%%", "() { echo function >> '" + ran + "'; }"},
      {"BASH_FUNC_sed%%", "() { echo function >> '" + ran + "'; }"},
      {"LOGGING_INIT_CMD", "tune cout level 1"},
      {"LOGGING_POST_INIT_CMD", "tune cout level 1"},
      {"KORVANE_SAFE_ASSERT", "log"},
      {"KORVANE_SAFE_ASSERT_LOGFILE", root_.File("assert.log")},
  };
  const ChildResult result = RunInChild([&] {
    for (const auto& [name, value] : planted) setenv(name, value.c_str(), 1);
    char name[] = "uninstaller";
    char* argv[] = {name, nullptr};
    const int status = Halvstone::RunUninstaller(1, argv);  // ends at the entry checks
    for (const auto& [variable, value] : planted) {
      if (const char* left = getenv(variable)) std::printf("left: %s=%s\n", variable, left);
    }
    for (char** entry = environ; *entry; ++entry) {
      if (std::string(*entry).compare(0, 10, "BASH_FUNC_") == 0) std::printf("left: %s\n", *entry);
    }
    Halvstone::KillProcess("korvane_absent_process");  // looks for it with ps, sed and awk
    return status;
  });
  EXPECT_EQ(geteuid() == 0 ? 2 : 1, result.exitCode) << result.output;
  EXPECT_EQ("left: PATH=/usr/sbin:/usr/bin:/sbin:/bin\nKilling korvane_absent_process\n", result.output);
  EXPECT_EQ("", ReadFile(ran)) << "a planted command ran";
}

// A caller that starts the run with standard descriptors closed: the files
// the run opens take none of them, so the console text goes nowhere and the
// gzip log stays whole. DeactivateWardenix: a whole run that sends nothing
// anywhere (killall is the fixture's stand-in).
TEST_F(UninstallerFlowTest, ClosedStandardDescriptorsKeepConsoleTextOutOfTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "the run needs root";
  const std::string logs = root_.File("Library/Logs/Korvane/installer");
  const std::string log = logs + "/uninstaller.0.log.gz";
  const struct {
    const char* name;
    std::vector<int> closed;
  } cases[] = {{"stdout and stderr", {1, 2}}, {"all three", {0, 1, 2}}, {"stderr", {2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, Halvstone::RunCommand("rm -rf " + Halvstone::Quote(logs)));
    const ChildResult result = RunInChild([&] {
      Common::GuidTemplate<Common::LittleEndian> machineId{};
      Home::GetComputerId(machineId);
      std::string token = Halvstone::ComputeCallerToken(machineId);
      Home::SetSystemRootForTest(root_.Path());
      std::string name = "uninstaller", mode = "DeactivateWardenix";
      char* argv[] = {name.data(), token.data(), mode.data(), nullptr};
      for (int fd : c.closed) close(fd);
      const int status = Halvstone::RunUninstaller(3, argv);
      // Each standard descriptor is open on /dev/null or on what it was.
      for (int fd : c.closed) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) < 0 || std::string(target) != "/dev/null") return 90 + fd;
      }
      return status;
    });
    EXPECT_EQ(0, result.exitCode) << result.output;
    EXPECT_EQ(0, Halvstone::RunCommand("gzip -t " + Halvstone::Quote(log) + " 2>/dev/null")) << "not whole gzip";
    ASSERT_EQ(0, Halvstone::RunCommand("zcat " + Halvstone::Quote(log) + " > " + Halvstone::Quote(root_.File("log"))));
    const std::string text = ReadFile(root_.File("log"));
    EXPECT_NE(std::string::npos, text.find("Deactivating Wardenix.")) << text;
  }
}

// What the caller's environment holds reaches no program the run starts:
// each one gets the run's own PATH and nothing else, whatever the loader,
// the C library, the shell or the tools would act on.
TEST_F(UninstallerFlowTest, ProgramsTheRunStartsGetOnlyItsOwnPath) {
  const std::vector<std::pair<const char*, std::string>> hostile = {
      {"LD_PRELOAD", root_.File("preload.so")},  // missing: the loader only complains
      {"LD_LIBRARY_PATH", root_.File("lib")},
      {"GCONV_PATH", root_.File("gconv")},
      {"LOCPATH", root_.File("locale")},
      {"NLSPATH", root_.File("nls/%N")},
      {"TZ", ":" + root_.File("zone")},
      {"TMPDIR", root_.File("tmp")},
      {"HOME", root_.File("home")},
      {"LANG", "de_DE.UTF-8"},
      {"LANGUAGE", "de"},
      {"LC_ALL", "de_DE.UTF-8"},
      {"COLUMNS", "20"},  // would cut ps's lines
      {"USER_ID", "4321"},
  };
  for (const auto& [name, value] : hostile) environment_.Set(name, value);
  const std::string path = root_.File("bin") + ":/usr/sbin:/usr/bin:/sbin:/bin";  // the fixture's stand-ins first
  const std::string seen = root_.File("seen");
  const std::string show = "cat /proc/$$/environ | tr '\\0' '\\n' >> " + Halvstone::Quote(seen);
  EXPECT_EQ(0, Halvstone::RunCommand(show));
  EXPECT_EQ("PATH=" + path + "\n", ReadFile(seen));
  // Without a PATH of its own the run's children get the standard one.
  environment_.Unset("PATH");
  ASSERT_EQ(0, unlink(seen.c_str()));
  EXPECT_EQ(0, Halvstone::RunCommand("/bin/" + show));
  EXPECT_EQ("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n", ReadFile(seen));
}

// The analytics client is made on first use; whatever it throws then, or
// any later step of the report, is logged and the run goes on.
TEST_F(UninstallerFlowTest, AnExceptionFromTheAnalyticsClientIsLoggedAndTheRunGoesOn) {
  const ChildResult result = RunInChild([] {
    Home::Analytics::SetDbPathRootForTest([]() -> rio_dir* { throw std::runtime_error("no folder"); });
    Halvstone::SendRemoveEvent();
    return LogCapture::Get().Texts(4, "Cannot send the remove event").size() == 1 ? 0 : 3;
  });
  EXPECT_EQ(0, result.exitCode) << result.output;
}

TEST(CallerTokenTest, TheTokenIsAnUpperCaseGuidTextComparedExactly) {
  Common::GuidTemplate<Common::LittleEndian> id{};
  ASSERT_TRUE(Common::Text2Guid(id, "0123ABCD-4567-89EF-0011-223344556677"));
  const std::string token = Halvstone::ComputeCallerToken(id);
  EXPECT_EQ(36u, token.size());
  std::string lower = token;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower, token);
  EXPECT_TRUE(Halvstone::TokenMatches(token, token));
  EXPECT_FALSE(Halvstone::TokenMatches(lower, token));
  EXPECT_FALSE(Halvstone::TokenMatches(token.substr(0, 35), token));
  EXPECT_FALSE(Halvstone::TokenMatches(token + "0", token));
  EXPECT_FALSE(Halvstone::TokenMatches("", token));
  Common::GuidTemplate<Common::LittleEndian> other = id;
  other.Data4[7] ^= 1;
  EXPECT_NE(token, Halvstone::ComputeCallerToken(other));
}

TEST(UninstallerEntryTest, WithoutOrWithAWrongTokenTheRunEndsWithTwoAndPrintsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the entry checks for root first";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"uninstaller"},
        std::vector<std::string>{"uninstaller", "00000000-0000-0000-0000-000000000000"}}) {
    const ChildResult result = RunInChild([&] {
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      return Halvstone::RunUninstaller(static_cast<int>(argv.size()), argv.data());
    });
    EXPECT_EQ(2, result.exitCode);
    EXPECT_EQ("", result.output);
  }
}

TEST(UninstallerEntryTest, NotRootEndsWithOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const ChildResult result = RunInChild([] {
    if (setresuid(4321, 4321, 4321) != 0) return 99;
    char name[] = "uninstaller";
    char* argv[] = {name, nullptr};
    return Halvstone::RunUninstaller(1, argv);
  });
  EXPECT_EQ(1, result.exitCode);
  EXPECT_EQ("", result.output);
}

}  // namespace
}  // namespace UninstallerTest
