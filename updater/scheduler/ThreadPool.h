// A set of threads that run one I/O event loop until the pool is destroyed.
//
// The loop is kept running while it has nothing to do. The pool offers no
// operation to post work; it only owns the threads. Not copyable; construct
// and destroy it from one thread.
#pragma once

#include <cstdint>
#include <memory>

namespace Korvane::Bax {

class ThreadPool {
public:
    // Starts `threads` threads; throws std::system_error when one cannot be
    // started (the ones already started are stopped and joined first).
    explicit ThreadPool(std::uint64_t threads);
    // Stops the loop and joins every thread.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace Korvane::Bax
