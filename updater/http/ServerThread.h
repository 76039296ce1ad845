// Runs a REST server on a thread of its own: the local API's and the peer
// API's server both run through one of these.
//
//   ServerThread thread("LocalAPI", ServerThread::FailureLine::AfterTrace);
//   thread.Start([](Server& server) { server.SetPort(...); server.Route(...); });
//   ...
//   thread.Stop();  // from another thread; returns once the server is gone
//
// The thread makes a new Server, has `configure` set it up, sets the
// layer's log level to Warning (one level for the whole process) and serves
// until Stop. In the updater's log, on the given channel, it writes
// "RunningThread() started." and "RunningThread() finished. ..." at info
// around its work, and "Failed: <what>" at error when setting up or serving
// throws (an address that is not numeric, a port that is taken).
//
// Thread safety: Start and Stop are called from one thread at a time (the
// owner's); `configure` runs on the server thread under this object's lock,
// which it may nest its own locks under.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "utils/Mutex.h"

namespace Korvane::Bax::Http {

class Server;

class ServerThread {
public:
    // Where "Failed: <what>" stands against the thread's "finished" line.
    enum class FailureLine {
        AfterTrace,   // the trace ends first, then the failure is told
        WithinTrace,  // the failure is told before the trace ends
    };
    using Configure = std::function<void(Server&)>;

    // `channel` is not copied: it must outlive this object (a literal).
    ServerThread(const char* channel, FailureLine failureLine);
    // Stops and joins a thread still running.
    ~ServerThread();
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Starts the server thread; without waiting for it to listen. A thread
    // started earlier must have been stopped.
    void Start(Configure configure);
    // Waits, at most `limit`, until the server of the last Start listens.
    // Returns its port; or 0 with `failure` telling why not: the text of
    // what setting up or serving threw ("bind: Address already in use"),
    // or that it did not listen in time or was stopped. Owner's thread.
    uint16_t WaitUntilListening(std::chrono::milliseconds limit, std::string& failure);
    // Stops the server whatever point its thread has reached: a Stop before
    // the server was made or ran is not lost, and the thread then ends
    // without serving. Joins the thread and destroys the server (and with it
    // whatever its routes hold). No-op when no thread runs.
    void Stop();

private:
    // Body of the server thread.
    void RunningThread(const Configure& configure);
    // Records how the thread ended and wakes WaitUntilListening.
    void Ended(const std::string& failure) EXCLUDES(mutex_);
    // Makes, sets up and runs the server unless a stop came first.
    void Serve(const Configure& configure);

    const char* channel_;
    FailureLine failureLine_;
    std::thread thread_;  // touched by the owner's thread only
    Korvane::Mutex mutex_;
    // Made by the server thread; destroyed by Stop once the thread ended.
    std::unique_ptr<Server> server_ GUARDED_BY(mutex_);
    bool stopRequested_ GUARDED_BY(mutex_) = false;
    // Set by the server thread: that server_ is set up (Run comes next), what
    // the thread failed with, and that it has ended.
    bool configured_ GUARDED_BY(mutex_) = false;
    std::string failure_ GUARDED_BY(mutex_);
    bool ended_ GUARDED_BY(mutex_) = false;
    std::condition_variable changed_;  // signalled when configured_ or ended_ is set
};

}  // namespace Korvane::Bax::Http
