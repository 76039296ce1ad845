#pragma once

#include <chrono>
#include <thread>

namespace UninstallerTest {

// Polls condition on the monotonic clock until it holds or timeout passes;
// its last answer.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace UninstallerTest
