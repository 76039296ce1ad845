/*
 * Each thread runs the same io_context, whose work guard keeps run() from returning while nothing
 * is queued; stopping the context releases them all, and they are then joined.
 */
#include "scheduler/ThreadPool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace Korvane::Bax {

struct ThreadPool::State {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        boost::asio::make_work_guard(context)};
    std::vector<std::thread> threads;

    void Stop() noexcept {
        context.stop();
        for (auto& thread : threads) {
            try {
                if (thread.joinable()) thread.join();
            } catch (...) {
                // A thread that cannot be joined is left behind; nothing to report to.
            }
        }
    }
};

ThreadPool::ThreadPool(std::uint64_t threads) : state_(std::make_unique<State>()) {
    state_->threads.reserve(threads);
    try {
        for (std::uint64_t i = 0; i < threads; ++i)
            state_->threads.emplace_back([context = &state_->context] { context->run(); });
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // std::thread terminates the process, so the threads already started are joined here.
        state_->Stop();
        throw;
    }
}

ThreadPool::~ThreadPool() { state_->Stop(); }

}  // namespace Korvane::Bax
