// HTTP/1.1 to the agent core over its unix socket.
//
// Use: construct (connects), Send once, Receive once, destroy. A failed Send
// or Receive leaves the object fit only for destruction. One connection
// belongs to one thread; distinct connections share nothing.
//
// Every step is bounded by the connection's time limit, so a silent agent
// core cannot hold the caller for ever; an expired step fails like an I/O
// error, with the error std::errc::timed_out. The peer must be root or run
// under our own user id; any other peer fails the connection with
// std::errc::permission_denied.
#pragma once

#include "agentcore/ISyncHTTPConnection.h"

#include <chrono>
#include <memory>
#include <string>

namespace Quorix::Internals {

class LocalSyncHTTPConnection : public ISyncHTTPConnection {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

    // Connects to `socketPath`. Throws std::system_error "failed to create
    // local synchronous HTTP connection" carrying the system's error; a path
    // too long for a unix socket address fails before connecting with the
    // I/O library's name-too-long error (a std::runtime_error).
    explicit LocalSyncHTTPConnection(const std::string& socketPath,
                                     std::chrono::milliseconds timeout = kDefaultTimeout);
    ~LocalSyncHTTPConnection() override;

    LocalSyncHTTPConnection(const LocalSyncHTTPConnection&) = delete;
    LocalSyncHTTPConnection& operator=(const LocalSyncHTTPConnection&) = delete;

    // Sets Host to "127.0.0.1" (as the last field) and writes the request.
    // Throws std::system_error "failed to write HTTP request to connection".
    void Send(HttpRequest& request) override;

    // Throws std::system_error "failed to read HTTP response from connection",
    // also when the peer closes before the response is complete.
    HttpResponse Receive() override;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Quorix::Internals
