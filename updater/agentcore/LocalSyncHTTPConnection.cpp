/*
 * Carries an HTTP exchange over a unix socket by running asynchronous Asio operations to their end
 * on a private io_context, which is what lets a blocking call have a time limit. The public class
 * forwards to Impl, whose constructor connects and checks the peer's user id before any request
 * can be written. Send and Receive then work on that same socket, and connect, write and read all
 * pass through RunBounded.
 */
#include "agentcore/LocalSyncHTTPConnection.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace Quorix::Internals {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using UnixSocket = asio::local::stream_protocol::socket;

// A base class is built before and destroyed after the members of Impl, so io_ outlives the
// socket_ that refers to it.
class IOContextHolder {
protected:
    asio::io_context io_;
};

}  // namespace

class LocalSyncHTTPConnection::Impl : private IOContextHolder {
public:
    Impl(const std::string& path, std::chrono::milliseconds timeout) : socket_(io_), timeout_(timeout) {
        // Throws the I/O library's name-too-long error for an over-long path.
        asio::local::stream_protocol::endpoint endpoint(path);
        boost::system::error_code ec;
        socket_.open(asio::local::stream_protocol(), ec);
        if (!ec) {
            ec = RunBounded([&](boost::system::error_code& result) {
                socket_.async_connect(endpoint, [&result](const boost::system::error_code& e) { result = e; });
            });
        }
        // Runs only on a connected socket, since the credentials belong to the peer; EACCES is
        // what callers see as std::errc::permission_denied.
        if (!ec && !PeerIsTrusted()) {
            ec = boost::system::error_code(EACCES, boost::system::system_category());
        }
        // Throwing here skips ~Impl, but the destructor of socket_ still closes the descriptor.
        if (ec) {
            throw std::system_error(ec, "failed to create local synchronous HTTP connection");
        }
    }

    ~Impl() {
        // Errors are dropped because a timeout may already have closed the socket.
        boost::system::error_code ignored;
        socket_.shutdown(UnixSocket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    void Send(HttpRequest& request) {
        request.set(http::field::host, "127.0.0.1");
        boost::system::error_code ec = RunBounded([&](boost::system::error_code& result) {
            http::async_write(socket_, request,
                              [&result](const boost::system::error_code& e, std::size_t) { result = e; });
        });
        if (ec) {
            throw std::system_error(ec, "failed to write HTTP request to connection");
        }
    }

    HttpResponse Receive() {
        HttpResponse response;
        boost::system::error_code ec = RunBounded([&](boost::system::error_code& result) {
            http::async_read(socket_, buffer_, response,
                             [&result](const boost::system::error_code& e, std::size_t) { result = e; });
        });
        if (ec) {
            throw std::system_error(ec, "failed to read HTTP response from connection");
        }
        return response;
    }

private:
    // Runs the operation that `start` initiates until it completes or the time
    // limit passes; in the latter case the socket is closed and the result is
    // timed_out. `start` stores the operation's result in its argument.
    template <class Start>
    boost::system::error_code RunBounded(Start start) {
        boost::system::error_code result = asio::error::would_block;
        start(result);
        // The context stays stopped once an earlier operation has used up its work; without the
        // restart, run_for would return at once. Each call gets the full limit, so with 15000 ms
        // connecting, sending and receiving may take about 45 s together.
        io_.restart();
        io_.run_for(timeout_);
        // A context that is not stopped still has the operation pending, which means the time ran
        // out.
        if (!io_.stopped()) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            io_.run();  // lets the cancelled operation finish before `result` goes away
            return boost::system::error_code(ETIMEDOUT, boost::system::system_category());
        }
        return result;
    }

    // Only root or our own user may answer as the agent core.
    bool PeerIsTrusted() {
        struct ucred credentials {};
        socklen_t size = sizeof(credentials);
        // Unreadable credentials count as a refusal.
        if (getsockopt(socket_.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            return false;
        }
        return credentials.uid == 0 || credentials.uid == geteuid();
    }

    UnixSocket socket_;
    boost::beast::flat_buffer buffer_;
    std::chrono::milliseconds timeout_;
};

LocalSyncHTTPConnection::LocalSyncHTTPConnection(const std::string& socketPath, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(socketPath, timeout)) {}

// Defined here because deleting impl_ needs the complete Impl type.
LocalSyncHTTPConnection::~LocalSyncHTTPConnection() = default;

void LocalSyncHTTPConnection::Send(HttpRequest& request) { impl_->Send(request); }

HttpResponse LocalSyncHTTPConnection::Receive() { return impl_->Receive(); }

}  // namespace Quorix::Internals
