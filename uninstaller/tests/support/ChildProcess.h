#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace UninstallerTest {

// How a child made by RunInChild ended.
struct ChildResult {
  bool timedOut = false;  // killed after the time limit
  int exitCode = -1;      // exit status 0 to 255, -1 when ended by a signal
  int signal = 0;         // the ending signal, 0 when it exited
  std::string output;     // everything the child wrote to its stdout and stderr
};

// Forks, runs body in the child with stdout and stderr going to a pipe, and
// ends the child with body's return value (an escaping exception gives 125).
// The parent collects the output and waits at most timeout; a child still
// running then is killed. For tests of process-wide state (first-use
// initialisation, exit handlers): the child starts from the parent's state
// and changes nothing in the parent. Fork only while no other thread of the
// test holds a lock the child may need.
ChildResult RunInChild(const std::function<int()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A forked process that runs body beside the test and ends with body's
// return value (an escaping exception gives 125); body may also exec
// another program. The child keeps the parent's standard descriptors. The
// destructor kills (SIGKILL) and reaps a child still running. Not
// thread-safe; fork only while no other thread of the test holds a lock the
// child may need.
class Child {
 public:
  explicit Child(const std::function<int()>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the fork succeeded.
  bool Started() const { return pid_ > 0; }
  // The child's process id; -1 when the fork failed or once it is reaped.
  pid_t Pid() const { return pid_; }
  // Waits at most timeout for the child to end: its exit status 0 to 255,
  // -1 when ended by a signal (or never started), -2 when still running.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Whether the child has ended (reaping it), without waiting.
  bool Ended();
  // Kills the child with SIGKILL and reaps it.
  void Kill();
  // The wait status waitpid gave once the child was reaped; 0 before.
  int Status() const { return status_; }

 private:
  bool Reap(int flags);

  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace UninstallerTest
