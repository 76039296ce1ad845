/*
 * Runs one server on a background thread and reports to the owner whether it came up. The server
 * thread creates and configures the server under the mutex, then runs it unlocked; its last step
 * records the outcome. The owner's calls follow that progress through flags under the same mutex
 * and one condition variable, and Stop joins the thread before destroying the server.
 */
#include "http/ServerThread.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "http/Server.h"
#include "http/ServerLog.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"

namespace Korvane::Bax::Http {

using Korvane::Updater::ScopeTracer;
using Korvane::Updater::Severity;

ServerThread::ServerThread(const char* channel, FailureLine failureLine)
    : channel_(channel), failureLine_(failureLine) {}

ServerThread::~ServerThread() { Stop(); }

void ServerThread::Start(Configure configure) {
    {
        Korvane::MutexLock lock(mutex_);
        // Reset before the thread exists, so results of an earlier run cannot be taken for this
        // one's.
        stopRequested_ = false;
        failure_.clear();
        configured_ = false;
        ended_ = false;
    }
    // Assigning over a thread that is still joinable would terminate the process, hence the need
    // for Stop between two Starts.
    thread_ = std::thread([this, configure = std::move(configure)] { RunningThread(configure); });
}

void ServerThread::Stop() {
    {
        Korvane::MutexLock lock(mutex_);
        stopRequested_ = true;
        if (server_) {
            server_->Stop();  // not lost when Run has not started yet
        }
    }
    // Joined without the mutex: the ending thread takes it in Ended and would otherwise never
    // finish.
    if (thread_.joinable()) {
        thread_.join();
    }
    // No handler runs any more: the server and what its routes hold can go.
    Korvane::MutexLock lock(mutex_);
    server_.reset();
}

uint16_t ServerThread::WaitUntilListening(std::chrono::milliseconds limit, std::string& failure) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Server* server = nullptr;
    {
        Korvane::MutexLock lock(mutex_);
        lock.WaitUntil(changed_, deadline, [this]() REQUIRES(mutex_) { return configured_ || ended_; });
        // Only Stop, on this (the owner's) thread, destroys the server.
        if (configured_) {
            server = server_.get();
        }
    }
    if (server != nullptr) {
        // Both waits share one deadline: with a limit of 500 ms and 200 ms spent on configuring,
        // 300 ms remain here. A passed deadline is clamped to zero.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const uint16_t port = server->WaitUntilListening(std::max(left, std::chrono::milliseconds(0)));
        if (port != 0) {
            return port;
        }
    }
    // Run failed or ended: the thread tells why as it ends.
    Korvane::MutexLock lock(mutex_);
    // A zero port can arrive before Ended has stored the reason, so failure_ is read only after
    // this wait.
    lock.WaitUntil(changed_, deadline, [this]() REQUIRES(mutex_) { return ended_; });
    if (!failure_.empty()) {
        failure = failure_;
    } else {
        failure = ended_ ? "the server was stopped" : "the server did not listen in time";
    }
    return 0;
}

void ServerThread::RunningThread(const Configure& configure) {
    if (failureLine_ == FailureLine::AfterTrace) {
        // The try block encloses the tracer, so unwinding destroys it before the catch block logs
        // the failure.
        try {
            ScopeTracer tracer(Severity::info, "RunningThread", channel_);
            Serve(configure);
        } catch (const std::exception& e) {
            KLOG(error, channel_) << "Failed: " << e.what();
            Ended(e.what());
            return;
        }
        Ended("");
        return;
    }
    std::string failure;
    {
        ScopeTracer tracer(Severity::info, "RunningThread", channel_);
        // Here the catch block lies inside the tracer's scope, so the failure is logged while the
        // tracer is still alive.
        try {
            Serve(configure);
        } catch (const std::exception& e) {
            KLOG(error, channel_) << "Failed: " << e.what();
            failure = e.what();
        }
    }
    Ended(failure);
}

void ServerThread::Ended(const std::string& failure) {
    Korvane::MutexLock lock(mutex_);
    failure_ = failure;
    ended_ = true;
    changed_.notify_all();
}

void ServerThread::Serve(const Configure& configure) {
    Server* server = nullptr;
    {
        Korvane::MutexLock lock(mutex_);
        // The flag check and the creation of server_ share one lock: Stop either sets the flag
        // before this check or finds a server to stop.
        if (stopRequested_) {
            return;
        }
        server_ = std::make_unique<Server>();
        server = server_.get();
        configure(*server);
        configured_ = true;
        changed_.notify_all();
    }
    SetLogLevel(LogLevel::Warning);
    // Run blocks until stopped, so it must not hold the mutex that Stop needs to reach the server.
    server->Run();
}

}  // namespace Korvane::Bax::Http
