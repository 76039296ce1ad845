// The one way a test waits for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace Korvane::Test {

// Polls `condition` every `step` on the monotonic clock until it holds or
// `limit` has passed; returns its last answer. A test waits for what it can
// observe (a log line, a state, a counter), never for a fixed time.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30),
             std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace Korvane::Test
