#include "http/ServerThread.h"

#include <exception>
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
        stopRequested_ = false;
    }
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
    if (thread_.joinable()) {
        thread_.join();
    }
    // No handler runs any more: the server and what its routes hold can go.
    Korvane::MutexLock lock(mutex_);
    server_.reset();
}

void ServerThread::RunningThread(const Configure& configure) {
    if (failureLine_ == FailureLine::AfterTrace) {
        try {
            ScopeTracer tracer(Severity::info, "RunningThread", channel_);
            Serve(configure);
        } catch (const std::exception& e) {
            KLOG(error, channel_) << "Failed: " << e.what();
        }
        return;
    }
    ScopeTracer tracer(Severity::info, "RunningThread", channel_);
    try {
        Serve(configure);
    } catch (const std::exception& e) {
        KLOG(error, channel_) << "Failed: " << e.what();
    }
}

void ServerThread::Serve(const Configure& configure) {
    Server* server = nullptr;
    {
        Korvane::MutexLock lock(mutex_);
        if (stopRequested_) {
            return;
        }
        server_ = std::make_unique<Server>();
        server = server_.get();
        configure(*server);
    }
    SetLogLevel(LogLevel::Warning);
    server->Run();
}

}  // namespace Korvane::Bax::Http
