#include "core/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace LinuxEx {
namespace {

const char kShell[] = "/bin/bash";
const char kErrorReportVariable[] = "KORVANE_ERROR_REPORT_FILE";
constexpr int kSetUpFailed = 127;

// The name part of an environment entry or change: up to the first "=".
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Applies one change to a copy of the environment: "NAME=value" replaces the
// first NAME (or appends it), a bare "NAME" removes it; duplicates go.
void ApplyChange(std::vector<std::string>& environment, const std::string& change) {
  if (change.empty()) return;
  const std::string_view name = NameOf(change);
  const bool sets = name.size() < change.size();
  auto sameName = [name](const std::string& entry) { return NameOf(entry) == name; };
  auto at = std::find_if(environment.begin(), environment.end(), sameName);
  if (at == environment.end()) {
    if (sets) environment.push_back(change);
    return;
  }
  if (sets) *at++ = change;
  environment.erase(std::remove_if(at, environment.end(), sameName), environment.end());
}

// Closes the descriptors from to to (inclusive); in the child.
void CloseRange(unsigned from, unsigned to, long maxDescriptor) {
  if (from > to || close_range(from, to, 0) == 0) return;
  const long last = std::min<long>(to, maxDescriptor - 1);
  for (long fd = from; fd <= last; ++fd) close(static_cast<int>(fd));
}

void CloseDescriptor(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// Spawning is split so that the child runs only async-signal-safe calls: all
// memory it needs (arguments, environment, descriptor plan) is built before
// fork; the child duplicates and closes descriptors, resets signals and
// calls execve. A fork from a multithreaded parent therefore never touches a
// lock another thread held (malloc's included).
class Process {
 public:
  class Impl;
};

class Process::Impl {
 public:
  enum class Direction { Input, Output };  // the child reads / writes

  struct RemapRule {
    int childFd;
    int* callerFd;  // receives the parent's end
    Direction direction;
    int pipe[2] = {-1, -1};  // read end, write end; -1 when not owned here
  };

  explicit Impl(const char* commandLine) : commandLine_(commandLine ? commandLine : "") {}
  ~Impl() { ClosePipes(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void AddEnvironmentChange(const char* change) { environmentChanges_.emplace_back(change); }
  // The changes apply to these entries (made into an environment from
  // nothing) in place of the parent's environment.
  void SetBaseEnvironment(const std::vector<std::string>& entries) { baseEnvironment_ = entries; }

  // Sets *callerFd to -1; a second rule for the same child descriptor is ignored.
  void AddRule(int childFd, int* callerFd, Direction direction) {
    *callerFd = -1;
    rules_.emplace(childFd, RemapRule{childFd, callerFd, direction});
  }

  // Starts the child once; returns its process id or -1.
  pid_t Start();

 private:
  // Everything the child needs, made before fork.
  struct ChildPlan {
    std::vector<std::string> environment;
    std::vector<char*> envp;
    char* argv[4];
    std::vector<int> sources;  // child ends of the pipes, in rule order
    std::vector<int> targets;  // the rules' child descriptors, ascending
    int moveAbove;             // child ends are moved above every target first
    bool nullFor[3];           // descriptors 0 to 2 that read and write /dev/null
    long maxDescriptor;        // for closing without close_range
  };

  bool CreatePipes();
  void FailRules();
  void ClosePipes();
  ChildPlan MakePlan();
  [[noreturn]] static void RunChild(const ChildPlan& plan);

  static int ChildEnd(const RemapRule& rule) { return rule.pipe[rule.direction == Direction::Input ? 0 : 1]; }
  static int& ParentEnd(RemapRule& rule) { return rule.pipe[rule.direction == Direction::Input ? 1 : 0]; }
  static int& ChildEndRef(RemapRule& rule) { return rule.pipe[rule.direction == Direction::Input ? 0 : 1]; }

  std::string commandLine_;
  std::vector<std::string> environmentChanges_;
  std::optional<std::vector<std::string>> baseEnvironment_;  // unset: the parent's
  std::map<int, RemapRule> rules_;                           // by child descriptor, ascending
  pid_t pid_ = -1;
};

bool Process::Impl::CreatePipes() {
  for (auto& [fd, rule] : rules_) {
    if (fd < 0 || pipe2(rule.pipe, O_CLOEXEC) != 0) return false;
    *rule.callerFd = ParentEnd(rule);
  }
  return true;
}

void Process::Impl::FailRules() {
  ClosePipes();
  for (auto& [fd, rule] : rules_) *rule.callerFd = -1;
}

void Process::Impl::ClosePipes() {
  for (auto& [fd, rule] : rules_) {
    CloseDescriptor(rule.pipe[0]);
    CloseDescriptor(rule.pipe[1]);
  }
}

Process::Impl::ChildPlan Process::Impl::MakePlan() {
  ChildPlan plan{};
  if (baseEnvironment_) {
    for (const auto& entry : *baseEnvironment_) ApplyChange(plan.environment, entry);
  } else {
    for (char** entry = environ; entry && *entry; ++entry) plan.environment.emplace_back(*entry);
  }
  for (const auto& change : environmentChanges_) ApplyChange(plan.environment, change);
  ApplyChange(plan.environment, kErrorReportVariable);
  for (auto& entry : plan.environment) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.argv[0] = const_cast<char*>(kShell);
  plan.argv[1] = const_cast<char*>("-c");
  plan.argv[2] = commandLine_.data();
  plan.argv[3] = nullptr;
  plan.moveAbove = 3;
  for (const auto& [fd, rule] : rules_) {
    plan.sources.push_back(ChildEnd(rule));
    plan.targets.push_back(fd);
    plan.moveAbove = std::max(plan.moveAbove, fd + 1);
  }
  for (int fd = 0; fd < 3; ++fd) plan.nullFor[fd] = rules_.count(fd) == 0;
  plan.maxDescriptor = sysconf(_SC_OPEN_MAX);
  return plan;
}

// In the child: only async-signal-safe calls from here on.
void Process::Impl::RunChild(const ChildPlan& plan) {
  // Move the child ends out of the way first, so that no duplication onto a
  // target overwrites an end not yet placed.
  int moved[64];
  const size_t rules = plan.sources.size();
  if (rules > sizeof moved / sizeof moved[0]) _exit(kSetUpFailed);
  for (size_t i = 0; i < rules; ++i) {
    moved[i] = fcntl(plan.sources[i], F_DUPFD_CLOEXEC, plan.moveAbove);
    if (moved[i] < 0) _exit(kSetUpFailed);
  }
  for (size_t i = 0; i < rules; ++i) {
    if (dup2(moved[i], plan.targets[i]) < 0) _exit(kSetUpFailed);
  }
  if (plan.nullFor[0] || plan.nullFor[1] || plan.nullFor[2]) {
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) _exit(kSetUpFailed);
    for (int fd = 0; fd < 3; ++fd) {
      if (!plan.nullFor[fd]) continue;
      const bool placed = fd == devNull ? fcntl(fd, F_SETFD, 0) == 0 : dup2(devNull, fd) >= 0;
      if (!placed) _exit(kSetUpFailed);
    }
  }
  // Close everything from 3 up except the targets (ascending).
  unsigned from = 3;
  for (const int target : plan.targets) {
    if (target < 3) continue;
    CloseRange(from, static_cast<unsigned>(target) - 1, plan.maxDescriptor);
    from = static_cast<unsigned>(target) + 1;
  }
  CloseRange(from, ~0u, plan.maxDescriptor);
  // Handlers and ignored signals of the parent (the file layer ignores
  // SIGXFSZ) do not pass to the command.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(kShell, plan.argv, plan.envp.data());
  _exit(kSetUpFailed);
}

pid_t Process::Impl::Start() {
  if (pid_ != -1) return pid_;
  if (commandLine_.empty()) {
    FailRules();
    return -1;
  }
  if (!CreatePipes()) {
    FailRules();
    return -1;
  }
  const ChildPlan plan = MakePlan();
  // All signals stay blocked from fork until the child has reset them, so no
  // handler of the parent runs in the child.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    FailRules();
    errno = forkError;
    return -1;
  }
  for (auto& [fd, rule] : rules_) {
    CloseDescriptor(ChildEndRef(rule));
    ParentEnd(rule) = -1;  // now the caller's
  }
  pid_ = pid;
  return pid_;
}

int CreateProcessNoWait(const char* commandLine, bool clearDyldVariables, int* childStdin, int* childStdout,
                        const char** environment) {
  const StartOptions options{.clearDyldVariables = clearDyldVariables, .changes = environment};
  return CreateProcessNoWait(commandLine, options, childStdin, childStdout);
}

int CreateProcessNoWait(const char* commandLine, const StartOptions& options, int* childStdin, int* childStdout) {
  if (childStdin && childStdout && *childStdin == *childStdout) return -1;
  Process::Impl process(commandLine);
  if (options.environment) process.SetBaseEnvironment(*options.environment);
  if (options.clearDyldVariables) {
    process.AddEnvironmentChange("DYLD_LIBRARY_PATH");
    process.AddEnvironmentChange("DYLD_INSERT_LIBRARIES");
  }
  for (const char** change = options.changes; change && *change; ++change) process.AddEnvironmentChange(*change);
  if (childStdin) process.AddRule(*childStdin, childStdin, Process::Impl::Direction::Input);
  if (childStdout) process.AddRule(*childStdout, childStdout, Process::Impl::Direction::Output);
  return process.Start();
}

int CreateProcessWait(const char* commandLine, bool clearDyldVariables, const char** environment) {
  return CreateProcessWait(commandLine, StartOptions{.clearDyldVariables = clearDyldVariables, .changes = environment});
}

int CreateProcessWait(const char* commandLine, const StartOptions& options) {
  const pid_t pid = CreateProcessNoWait(commandLine, options, nullptr, nullptr);
  if (pid == -1) return -1;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace LinuxEx
