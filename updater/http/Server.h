// HTTP/1.1 server over plain TCP with a route table and one before-handler.
//
// Usage: configure (address, port, workers, routes, before-handler), then
// call Run on a thread of your own; Run serves until Stop is called from any
// other thread. Routes and settings must not change once Run has been called.
//
// What a client sees:
//   - keep-alive as HTTP/1.1 defines it (HTTP/1.0 only on request);
//   - the before-handler runs for every request, before routing; when it ends
//     the response, that response is sent and no route handler runs;
//   - no matching route, or a route for another method: 404, empty body;
//   - an exception out of a handler: 500, empty body, an error line in the
//     layer's log (ServerLog.h);
//   - only the headers the handler set, plus Content-Length and Connection;
//   - the before-handler sees the request head (no body yet): when it ends
//     the response, the connection closes after it and the body is never
//     read;
//   - more than 8 KiB of headers: 431 and the connection closes; more than
//     the body limit (1 MiB unless set): 413 and the connection closes; a
//     malformed request: 400 and the connection closes;
//   - a body that would take the bodies held by all connections over the
//     body memory limit: 503 and the connection closes;
//   - a connection that does not send a whole request head within the head
//     timeout, or does not complete a request within the idle timeout, is
//     closed;
//   - a new connection over a connection cap is closed at once.
//
// A Server runs at most once: after Stop (even a Stop before Run) it does not
// serve again. Destroy it only after Run has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/Request.h"
#include "http/Response.h"
#include "http/Router.h"
#include "utils/Mutex.h"

namespace Korvane::Bax::Http {

using BeforeHandler = std::function<void(const Request&, Response&)>;

// What one listener lets its connections hold; 0 for a cap means none.
struct ServerLimits {
    size_t bodyLimit = 1024 * 1024;                // largest request body
    size_t bodyMemory = 64 * 1024 * 1024;          // request bodies held at once, all connections
    size_t maxConnections = 0;                     // open connections
    size_t maxConnectionsPerAddress = 0;           // open connections from one remote address
    std::chrono::milliseconds headTimeout{10000};  // longest wait for a whole request head
};

class Server {
public:
    static constexpr size_t kHeaderLimit = 8 * 1024;
    static constexpr size_t kBodyLimit = 1024 * 1024;

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A numeric IPv4 or IPv6 address; default "0.0.0.0". A host name makes Run fail.
    void SetBindAddress(std::string address);
    // Default 80; 0 picks a free port (see WaitUntilListening).
    void SetPort(uint16_t port);
    // Worker threads serving requests; 0 counts as 1. Default 1.
    void SetWorkers(unsigned workers);
    // Longest wait for the next request on a connection. Default 60 seconds.
    void SetIdleTimeout(std::chrono::milliseconds timeout);
    // Runs on every request head, before its body is read and before routing.
    void SetBeforeHandler(BeforeHandler handler);
    void SetLimits(const ServerLimits& limits);
    const ServerLimits& Limits() const { return limits_; }

    // Adds a route (see Router.h for the pattern rules).
    void Route(Method method, const std::string& pattern, Handler handler);

    // Binds, listens and serves on the calling thread plus workers-1 more
    // until Stop. Returns at once when Stop came first. Throws a
    // std::exception when the address is not numeric or cannot be bound.
    void Run();

    // Ends Run: stops accepting and all connection I/O; requests being
    // handled finish first. Thread-safe; may come before Run.
    void Stop();

    // Waits until Run is listening and returns the bound port; 0 when the
    // wait timed out, the server was stopped or Run failed.
    uint16_t WaitUntilListening(std::chrono::milliseconds timeout);

    // Answers one parsed request: the before-handler, routing and the
    // handler, with the error mapping above.
    Response Dispatch(const Request& request) const;

    // The two halves of Dispatch, used by the connections. Admit runs the
    // before-handler on a request head: false when `response` (set by it,
    // or 500 when it threw) is the answer. Serve routes and runs the handler.
    bool Admit(const Request& head, Response& response) const;
    Response Serve(const Request& request) const;

    struct Running;  // the I/O state of one Run; known to Server.cpp only

private:
    std::string address_ = "0.0.0.0";
    uint16_t port_ = 80;
    unsigned workers_ = 1;
    std::chrono::milliseconds idleTimeout_{60000};
    BeforeHandler before_;
    Router router_;
    ServerLimits limits_;

    Korvane::Mutex mutex_;
    std::condition_variable changed_;  // signalled when the fields below change
    bool stopRequested_ GUARDED_BY(mutex_) = false;
    bool finished_ GUARDED_BY(mutex_) = false;       // Run has failed or returned
    uint16_t boundPort_ GUARDED_BY(mutex_) = 0;      // non-zero while listening
    Running* running_ GUARDED_BY(mutex_) = nullptr;  // owned by Run's stack while it serves
};

}  // namespace Korvane::Bax::Http
