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
//   - more than 8 KiB of headers: 431 and the connection closes; more than
//     1 MiB of body: 413 and the connection closes; a malformed request: 400
//     and the connection closes;
//   - a connection that does not complete a request within the idle timeout
//     is closed.
//
// A Server runs at most once: after Stop (even a Stop before Run) it does not
// serve again. Destroy it only after Run has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/Request.h"
#include "http/Response.h"
#include "http/Router.h"

namespace Korvane::Bax::Http {

using BeforeHandler = std::function<void(const Request&, Response&)>;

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
    void SetBeforeHandler(BeforeHandler handler);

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
    // handler, with the error mapping above. Used by the connections.
    Response Dispatch(const Request& request) const;

    struct Running;  // the I/O state of one Run; known to Server.cpp only

private:

    std::string address_ = "0.0.0.0";
    uint16_t port_ = 80;
    unsigned workers_ = 1;
    std::chrono::milliseconds idleTimeout_{60000};
    BeforeHandler before_;
    Router router_;

    std::mutex mutex_;                 // guards the fields below
    std::condition_variable changed_;  // signalled when they change
    bool stopRequested_ = false;
    bool finished_ = false;            // Run has failed or returned
    uint16_t boundPort_ = 0;           // non-zero while listening
    Running* running_ = nullptr;       // owned by Run's stack while it serves
};

}  // namespace Korvane::Bax::Http
