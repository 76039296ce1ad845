/*
 * Runs test code in forked processes. RunInChild sends the child's output through a pipe, reads it
 * until end of file or the deadline, then reaps the child. Child runs beside the test instead, and
 * its waiting and killing go through Reap, which remembers the wait status.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace UninstallerTest {
namespace {

[[noreturn]] void RunBody(const std::function<int()>& body, int outputFd) {
  dup2(outputFd, STDOUT_FILENO);
  dup2(outputFd, STDERR_FILENO);
  close(outputFd);
  int code = 125;
  try {
    code = body();
  } catch (...) {
    std::fputs("RunInChild: exception escaped the child's body\n", stderr);
  }
  std::fflush(nullptr);
  // _exit skips the exit handlers and static destructors inherited from the parent, so the buffers
  // are flushed by hand first.
  _exit(code);
}

// Reads until end of file or the deadline; false on time-out.
bool Drain(int fd, std::chrono::steady_clock::time_point deadline, std::string& output) {
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the time ran out; a poll error is reported as a time-out too.
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once every copy of the pipe's write end is closed, including those of
    // processes the child started.
    if (n <= 0) return true;
    output.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

ChildResult RunInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
  std::fflush(nullptr);  // nothing buffered is written twice
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("RunInChild: pipe failed");
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw std::runtime_error("RunInChild: fork failed");
  }
  if (pid == 0) {
    close(fds[0]);
    RunBody(body, fds[1]);
  }
  // With this copy open the pipe would not reach end of file, and Drain would run until the
  // deadline.
  close(fds[1]);
  ChildResult result;
  result.timedOut = !Drain(fds[0], std::chrono::steady_clock::now() + timeout, result.output);
  close(fds[0]);
  if (result.timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Child::Child(const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_ = fork();
  if (pid_ != 0) return;
  int code = 125;
  try {
    code = body();
  } catch (...) {
    std::fputs("Child: exception escaped the child's body\n", stderr);
  }
  std::fflush(nullptr);
  _exit(code);
}

Child::~Child() { Kill(); }

bool Child::Reap(int flags) {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, flags);
  // Zero means still running under WNOHANG. Any other waitpid error counts as ended, so the loop
  // in Kill cannot spin forever.
  if (done == 0 || (done < 0 && errno == EINTR)) return false;
  // Forgetting the id keeps a later Kill from signalling an unrelated process that got the same
  // number.
  pid_ = -1;
  status_ = status;
  reaped_ = true;
  return true;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0 && !reaped_) return -1;  // never started
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(WNOHANG)) {
    // Checked after a Reap, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Child::Ended() { return Reap(WNOHANG); }

void Child::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (!Reap(0)) {
  }
}

}  // namespace UninstallerTest
