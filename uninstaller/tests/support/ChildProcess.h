#pragma once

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
ChildResult RunInChild(const std::function<int()>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace UninstallerTest
