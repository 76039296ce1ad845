/*
 * Runs the body on the calling thread, after an optional double-fork detachment, while a second
 * thread turns signals into handler calls. Run fixes the order: detach, register the signals and
 * start their thread, run the body, then stop and join that thread on the way out. The handler can
 * therefore be called before the body has begun and at any point while it runs.
 */
#include "service/ApplicationHost.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <utility>

namespace Korvane::Updater::host {
namespace {

std::error_code LastError() { return {errno, std::system_category()}; }

// Output buffered before a fork would otherwise be written twice.
void FlushStandardStreams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// Forks; the parent ends at once with status 0, the child returns.
std::error_code ForkAndLeaveParent() {
    FlushStandardStreams();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return LastError();
    }
    // _exit skips static destructors and exit handlers, which are left to the child that carries
    // on.
    if (pid > 0) {
        ::_exit(0);
    }
    return {};
}

std::error_code RedirectStandardStreamsToNull() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return LastError();
    }
    for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::dup2(null, stream) < 0) {
            // Saved before close, which may change errno.
            const auto error = LastError();
            ::close(null);
            return error;
        }
    }
    ::close(null);
    return {};
}

}  // namespace

struct SignalThread::Impl {
    explicit Impl(StopHandler h) : handler(std::move(h)), signals(io) {}

    void Arm() {
        // One async_wait delivers one signal, so the callback arms the next wait; a signal that
        // comes while the handler runs is queued by the signal set until then.
        signals.async_wait([this](const boost::system::error_code& error, int) {
            if (error) {
                return;  // cancelled at shutdown
            }
            if (handler) {
                handler();
            }
            Arm();
        });
    }

    StopHandler handler;
    boost::asio::io_context io;
    // Built on io, so declared after it and destroyed before it.
    boost::asio::signal_set signals;
    std::thread thread;
};

SignalThread::SignalThread(StopHandler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

SignalThread::~SignalThread() {
    impl_->io.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    boost::system::error_code ignored;
    impl_->signals.clear(ignored);
}

std::error_code SignalThread::Start() {
    for (int signal : {SIGINT, SIGTERM, SIGABRT}) {
        boost::system::error_code error;
        impl_->signals.add(signal, error);
        if (error) {
            boost::system::error_code ignored;
            // Gives back the signals already added: if SIGABRT fails, SIGINT and SIGTERM return to
            // their default action.
            impl_->signals.clear(ignored);
            return {error.value(), std::system_category()};
        }
    }
    // Armed before the thread starts, as run() returns at once when the context has no pending
    // work.
    impl_->Arm();
    impl_->thread = std::thread([this] { impl_->io.run(); });
    return {};
}

std::error_code Daemonize() {
    if (auto error = ForkAndLeaveParent()) {
        return error;
    }
    // setsid fails for a process group leader; the child of the first fork is not one.
    if (::setsid() < 0) {
        return LastError();
    }
    // The second fork leaves the session leader, so the daemon can never
    // acquire a controlling terminal again.
    if (auto error = ForkAndLeaveParent()) {
        return error;
    }
    // Files created by the service are never world-writable.
    ::umask(022);
    if (::chdir("/") < 0) {
        return LastError();
    }
    return RedirectStandardStreamsToNull();
}

RunResult Run(RunMode mode, const Body& body, const StopHandler& stop) {
    RunResult result;
    if (mode == RunMode::daemon) {
        result.error = Daemonize();
        if (result.error) {
            return result;
        }
    }
    // Started only now: threads do not survive the forks of the detachment.
    SignalThread signals(stop);
    result.error = signals.Start();
    if (result.error) {
        return result;
    }
    result.exitStatus = body();
    result.bodyRan = true;
    return result;
}

}  // namespace Korvane::Updater::host
