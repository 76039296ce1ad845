/*
 * Checks the starting of shell commands: the exit status handed back, pipes to and from the child,
 * and the environment, descriptors and signal state it begins with. A pipe variable carries the
 * child's descriptor number into the call and the parent's end of the pipe out of it. Most cases
 * let the command report its own state, then read its output to the end, close the pipe and reap
 * the child, in that order. Reads have a time limit, and the case that could hang while spawning
 * runs in a child process of its own.
 */
#include "core/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

namespace {

constexpr auto kWait = std::chrono::seconds(30);

// Reads until end of file, at most kWait.
std::string ReadAll(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is checked before poll is called, because poll takes a negative timeout
    // to mean no limit. Each round uses what is left of the one deadline, so a child that writes
    // slowly cannot extend it.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "no end of file from the child";
      return text;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// Gives the exit code from 0 to 255, -1 for a child ended by a signal and -2 if waitpid itself
// fails, so the three outcomes stay distinct.
int Reap(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Outcome {
  int status;
  std::string output;
};

// Runs a command with a pipe from its descriptor 1.
Outcome RunCapturing(const char* command, bool clearDyld = false, const char** environment = nullptr) {
  int out = 1;
  const pid_t pid = LinuxEx::CreateProcessNoWait(command, clearDyld, nullptr, &out, environment);
  if (pid < 0) return {-3, ""};
  Outcome outcome;
  // Read before reaping: a child that fills the pipe blocks until someone reads, and waiting for
  // it first would then not end.
  outcome.output = ReadAll(out);
  close(out);
  outcome.status = Reap(pid);
  return outcome;
}

// The command goes through a shell, so an unknown name yields the shell's 127 and not a failed
// start. The value -1 stands both for an end by a signal and for a command that was not started.
TEST(ProcessTest, ExitStatusesAndFailures) {
  const struct {
    const char* command;
    int status;
  } cases[] = {
      {"exit 3", 3},
      {"true", 0},
      {"exit 255", 255},
      {"kill -9 $$", -1},  // ended by a signal
      {"kill -TERM $$", -1},
      {"no-such-command-here", 127},
      {"", -1},  // nothing started
      {nullptr, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxEx::CreateProcessWait(c.command, false, nullptr), c.status) << (c.command ? c.command : "null");
  }
}

TEST(ProcessTest, PipeVariablesOnRefusalAndFailure) {
  // Both variables name the child's descriptor 1, which cannot serve two pipes, so the call is
  // refused before it writes to either of them.
  int in = 1, out = 1;
  EXPECT_EQ(LinuxEx::CreateProcessNoWait("cat", false, &in, &out, nullptr), -1);
  EXPECT_EQ(in, 1);  // same descriptor: untouched
  EXPECT_EQ(out, 1);
  in = 0;
  out = 1;
  EXPECT_EQ(LinuxEx::CreateProcessNoWait("", false, &in, &out, nullptr), -1);
  EXPECT_EQ(in, -1);  // rules made, start failed
  EXPECT_EQ(out, -1);
  in = -4;
  EXPECT_EQ(LinuxEx::CreateProcessNoWait("cat", false, &in, nullptr, nullptr), -1);
  EXPECT_EQ(in, -1);
}

TEST(ProcessTest, CatRoundTrip) {
  int in = 0, out = 1;
  const pid_t pid = LinuxEx::CreateProcessNoWait("cat", false, &in, &out, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_GE(in, 3);
  ASSERT_GE(out, 3);
  // Close-on-exec keeps these ends out of other children. A stray copy of the write end would stop
  // cat from seeing the end of its input.
  EXPECT_TRUE(fcntl(in, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(out, F_GETFD) & FD_CLOEXEC);
  const std::string sent = "bytes through cat\n" + std::string(100000, 'x');
  // Writing needs its own thread. The 100018 bytes exceed the usual 64 KiB of a Linux pipe, so cat
  // would block on its full output while the parent, still writing, blocked on cat's input.
  std::thread writer([in, &sent] {
    size_t done = 0;
    while (done < sent.size()) {
      const ssize_t n = write(in, sent.data() + done, sent.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing the last write end is what makes cat finish, and with it ReadAll.
    close(in);
  });
  const std::string received = ReadAll(out);
  writer.join();
  close(out);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(Reap(pid), 0);
}

TEST(ProcessTest, PipeOnAHighDescriptor) {
  // The child gets the pipe as descriptor 7. The listing must show 7 but no further number, so the
  // descriptor the pipe had before it was moved to 7 has to be closed in the child.
  int out = 7;
  const pid_t pid =
      LinuxEx::CreateProcessNoWait("echo on seven >&7; exec ls /proc/self/fd >&7", false, nullptr, &out, nullptr);
  ASSERT_GT(pid, 0);
  // 3 is the folder ls reads.
  EXPECT_EQ(ReadAll(out), "on seven\n0\n1\n2\n3\n7\n");
  close(out);
  EXPECT_EQ(Reap(pid), 0);
}

TEST(ProcessTest, EnvironmentChanges) {
  UninstallerTest::ScopedEnvironment env;
  env.Set("KORVANE_T_SET", "old");
  env.Set("KORVANE_T_REMOVED", "present");
  env.Set("KORVANE_T_KEPT", "kept");
  env.Set("DYLD_LIBRARY_PATH", "/dyld/lib");
  env.Set("DYLD_INSERT_LIBRARIES", "/dyld/insert.dylib");
  env.Set("KORVANE_ERROR_REPORT_FILE", "/tmp/report");
  // The form ${X-unset} prints the word only if the variable is missing, which tells a removed
  // variable from an empty one.
  const char* show =
      "echo \"$KORVANE_T_SET|${KORVANE_T_REMOVED-unset}|$KORVANE_T_KEPT|$KORVANE_T_NEW|"
      "${DYLD_LIBRARY_PATH-unset}|${DYLD_INSERT_LIBRARIES-unset}|${KORVANE_ERROR_REPORT_FILE-absent}\"";
  // An entry is split at its first '=', so the first one sets the value "b=c". A name without '='
  // removes the variable, and an empty entry is skipped. The report file variable stays absent
  // even when a change sets it.
  const char* changes[] = {"KORVANE_T_SET=b=c",
                           "KORVANE_T_REMOVED",
                           "",
                           "KORVANE_T_NEW=new",
                           "KORVANE_ERROR_REPORT_FILE=/tmp/again",
                           nullptr};
  const struct {
    const char* what;
    bool clearDyld;
    const char** environment;
    std::string expected;
  } cases[] = {
      {"no changes", false, nullptr, "old|present|kept||/dyld/lib|/dyld/insert.dylib|absent\n"},
      {"DYLD cleared", true, nullptr, "old|present|kept||unset|unset|absent\n"},
      {"changes", false, changes, "b=c|unset|kept|new|/dyld/lib|/dyld/insert.dylib|absent\n"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunCapturing(show, c.clearDyld, c.environment);
    EXPECT_EQ(outcome.status, 0) << c.what;
    EXPECT_EQ(outcome.output, c.expected) << c.what;
  }
  // A change may set a DYLD variable back after the removal.
  const char* setBack[] = {"DYLD_LIBRARY_PATH=/mine", nullptr};
  // The value survives because the DYLD variables are cleared first and the changes applied
  // afterwards.
  EXPECT_EQ(RunCapturing("echo \"$DYLD_LIBRARY_PATH\"", true, setBack).output, "/mine\n");
}

// A whole environment given to the start: the child sees only it (then
// the changes); nothing of the parent's passes, not even what the loader,
// the shell or the C library would act on.
TEST(ProcessTest, AWholeEnvironmentReplacesTheParents) {
  UninstallerTest::ScopedEnvironment env;
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "GCONV_PATH", "TZ", "TMPDIR", "HOME", "LANG"})
    env.Set(name, std::string("/parent/") + name);
  env.Set("KORVANE_ERROR_REPORT_FILE", "/tmp/report");
  // The shell's own environment, as the start handed it over.
  const char* show = "cat /proc/$$/environ | tr '\\0' '\\n'";
  const char* changes[] = {"KORVANE_T_NEW=new", "KORVANE_T_GONE", nullptr};
  // In the last case A=3 replaces A=1 in its place, "C" has nothing to remove and the empty entry
  // is skipped. The report file and DYLD entries are dropped, then the changes add KORVANE_T_NEW
  // and remove KORVANE_T_GONE, which leaves three lines.
  const struct {
    const char* what;
    LinuxEx::StartOptions options;
    std::string expected;
  } cases[] = {
      {"only PATH", {.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"}}, "PATH=/usr/bin:/bin\n"},
      {"nothing at all", {.environment = std::vector<std::string>{}}, ""},
      {"entries as changes to an empty one, then the changes",
       {.environment = std::vector<std::string>{"A=1", "B=2", "A=3", "C", "", "KORVANE_T_GONE=x",
                                                "KORVANE_ERROR_REPORT_FILE=/tmp/mine", "DYLD_LIBRARY_PATH=/d"},
        .clearDyldVariables = true,
        .changes = changes},
       "A=3\nB=2\nKORVANE_T_NEW=new\n"},
  };
  for (const auto& c : cases) {
    int out = 1;
    const pid_t pid = LinuxEx::CreateProcessNoWait(show, c.options, nullptr, &out);
    ASSERT_GT(pid, 0) << c.what;
    EXPECT_EQ(ReadAll(out), c.expected) << c.what;
    close(out);
    EXPECT_EQ(Reap(pid), 0) << c.what;
  }
  // Without one, the parent's environment is the base, as for the flat calls.
  const LinuxEx::StartOptions inherit{.changes = changes};
  EXPECT_EQ(LinuxEx::CreateProcessWait("[ \"$TZ|$KORVANE_T_NEW\" = '/parent/TZ|new' ]", inherit), 0);
}

TEST(ProcessTest, StandardDescriptorsWithoutPipes) {
  UninstallerTest::TemporaryFolder folder;
  const std::string report = folder.File("report");
  // The report goes to a file because the command's own output is discarded. The links are read
  // through $$, the shell's process id, since readlink's own output is redirected to the file. A
  // status of 1 from read means end of file.
  const std::string command = "read -r line; echo \"read=$?\" >'" + report +
                              "'; readlink /proc/$$/fd/0 /proc/$$/fd/1 " + "/proc/$$/fd/2 >>'" + report +
                              "'; echo discarded; echo discarded >&2";
  EXPECT_EQ(LinuxEx::CreateProcessWait(command.c_str(), false, nullptr), 0);
  std::FILE* file = std::fopen(report.c_str(), "r");
  ASSERT_NE(file, nullptr);
  char text[256] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(text, n), "read=1\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST(ProcessTest, InheritedDescriptorIsClosed) {
  UninstallerTest::TemporaryFolder folder;
  // Opened without close-on-exec, on purpose, at a low and a high number.
  const int low = open(folder.Write("a", "a").c_str(), O_RDONLY);
  ASSERT_GE(low, 3);
  // The copy made by dup2 does not have close-on-exec set either. The call fails if the limit on
  // open files is 900 or lower.
  const int high = dup2(low, 900);
  ASSERT_EQ(high, 900);
  // ls lists its own descriptors (3 is the folder it reads); not the shell's,
  // which may hold pipes of a pipeline for a moment.
  const Outcome outcome = RunCapturing("exec ls /proc/self/fd");
  close(low);
  close(high);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "0\n1\n2\n3\n");
}

TEST(ProcessTest, SignalsStartAtTheirDefaults) {
  struct sigaction ignore {
  }, oldPipe{}, oldFileSize{};
  // Ignored signals and the signal mask survive an exec, so the child has defaults only if the
  // start resets them.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGXFSZ, &ignore, &oldFileSize);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
  // The command reports its own masks: the shell hands them on to what it runs.
  const Outcome outcome = RunCapturing("exec grep -E '^Sig(Ign|Blk)' /proc/self/status");
  // The parent's state is restored before the expectations, so a failure here does not affect
  // later tests.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGXFSZ, &oldFileSize, nullptr);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessTest, SpawningWhileOtherThreadsAllocate) {
  // In a child of its own, so that a hang is cut off and reported.
  const auto result = UninstallerTest::RunInChild(
      [] {
        // A fork copies only the calling thread. If another thread holds the allocator's lock at
        // that moment, the lock stays held in the child, and an allocation there before the exec
        // could hang. Four busy threads and 100 starts make that overlap likely.
        std::atomic<bool> stop{false};
        std::vector<std::thread> allocators;
        for (int t = 0; t < 4; ++t) {
          allocators.emplace_back([&stop, t] {
            std::vector<std::unique_ptr<std::string>> kept(64);
            for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
              kept[i % kept.size()] = std::make_unique<std::string>(16 + (i * 37 + t) % 4096, 'a');
            }
          });
        }
        int failures = 0;
        for (int i = 0; i < 100; ++i) {
          if (LinuxEx::CreateProcessWait("exit 7", false, nullptr) != 7) ++failures;
        }
        stop = true;
        for (auto& thread : allocators) thread.join();
        // At most 100, so the count fits into an exit code without wrapping.
        return failures;
      },
      std::chrono::seconds(90));
  EXPECT_FALSE(result.timedOut) << "spawning hung";
  EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
