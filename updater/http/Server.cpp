#include "http/Server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <vector>

#include "http/ConnectionLimits.h"
#include "http/ServerLog.h"

namespace Korvane::Bax::Http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// One io_context per worker thread, each run by its thread alone: a
// connection lives on one of them, so its handlers never run at the same time
// and no lock is shared between connections of different workers. The first
// context also runs the acceptor.
struct Server::Running {
    explicit Running(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            contexts.push_back(std::make_unique<net::io_context>(1));
            guards.emplace_back(contexts.back()->get_executor());
        }
    }
    // The acceptor's context goes first: an accept that is still pending
    // there holds a socket of another context, which must outlive it.
    ~Running() {
        guards.clear();
        for (auto& context : contexts) {
            context.reset();
        }
    }
    void Stop() {
        for (auto& context : contexts) {
            context->stop();
        }
    }
    // The context of the next accepted connection, round robin; used by the
    // acceptor's handler only.
    net::io_context& NextContext() { return *contexts[next++ % contexts.size()]; }

    std::vector<std::unique_ptr<net::io_context>> contexts;
    // Keep each context's run() going while it has no connection.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
    size_t next = 0;
};

namespace {

constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

Method ToMethod(bhttp::verb verb) {
    switch (verb) {
        case bhttp::verb::get: return Method::Get;
        case bhttp::verb::post: return Method::Post;
        case bhttp::verb::put: return Method::Put;
        case bhttp::verb::delete_: return Method::Delete;
        case bhttp::verb::head: return Method::Head;
        case bhttp::verb::options: return Method::Options;
        case bhttp::verb::patch: return Method::Patch;
        default: return Method::Other;
    }
}

bool IsParseError(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The head of a request as handlers see it, without its body.
Request HeadOf(const bhttp::request<bhttp::string_body>& message) {
    Request request;
    request.SetTarget(ToMethod(message.method()), std::string(message.target()));
    request.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return request;
}

// One client connection. Reads one request at a time, answers it on the
// reading worker, then waits for the next one (keep-alive) or closes.
// Every handler of a connection runs on the one thread of its io_context,
// so at most one of them runs at a time. Holds its place among the
// listener's connections for its whole life, and the memory of a body while
// reading and answering it.
//
// The idle timeout is a deadline moved forward by every read and write (a
// clock read); one timer wakes the connection at the deadline, and waits
// again when the deadline has moved meanwhile. Only a deadline earlier than
// the timer's (the linger time) re-arms the timer.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, const Server& server, std::chrono::milliseconds idleTimeout,
               std::shared_ptr<ConnectionLimits> limits, ConnectionLimits::Lease place)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          server_(server),
          idleTimeout_(idleTimeout),
          limits_(std::move(limits)),
          place_(std::move(place)) {}

    void Start() {
        net::dispatch(socket_.get_executor(), beast::bind_front_handler(&Connection::ReadHeader, shared_from_this()));
    }

private:
    using Clock = net::steady_timer::clock_type;
    using Parser = bhttp::request_parser<bhttp::string_body>;
    using Message = bhttp::response<bhttp::string_body>;

    void ReadHeader() {
        parser_.emplace();
        parser_->header_limit(Server::kHeaderLimit);
        parser_->body_limit(server_.Limits().bodyLimit);
        SetDeadline(Clock::now() + std::min(idleTimeout_, server_.Limits().headTimeout));
        bhttp::async_read_header(socket_, buffer_, *parser_,
                                 beast::bind_front_handler(&Connection::OnHeader, shared_from_this()));
    }

    void OnHeader(beast::error_code ec, size_t) {
        if (ec) {
            OnReadError(ec);
            return;
        }
        // Refused on its head: answered and closed, the body never read.
        request_ = HeadOf(parser_->get());
        Response refusal;
        if (!server_.Admit(request_, refusal)) {
            BuildMessage(refusal, parser_->get().version(), false, response_);
            Send(false);
            return;
        }
        if (parser_->is_done()) {
            Answer();
            return;
        }
        // A chunked body may grow to the limit: it reserves that much.
        const auto length = parser_->content_length();
        body_ =
            ConnectionLimits::ReserveBody(limits_, length ? static_cast<size_t>(*length) : server_.Limits().bodyLimit);
        if (!body_) {
            SendErrorAndClose(503);
            return;
        }
        const auto expect = parser_->get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                                parser_->get().version());
            SetDeadline(Clock::now() + idleTimeout_);
            bhttp::async_write(socket_, *interim, [self = shared_from_this(), interim](beast::error_code wec, size_t) {
                if (wec) {
                    self->Close();
                    return;
                }
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        SetDeadline(Clock::now() + idleTimeout_);
        bhttp::async_read(socket_, buffer_, *parser_,
                          beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
    }

    void OnBody(beast::error_code ec, size_t) {
        if (ec) {
            OnReadError(ec);
            return;
        }
        Answer();
    }

    void OnReadError(const beast::error_code& ec) {
        if (closed_) {
            return;
        }
        if (ec == bhttp::error::body_limit) {
            SendErrorAndClose(413);
        } else if (ec == bhttp::error::header_limit) {
            SendErrorAndClose(431);
        } else if (IsParseError(ec)) {
            SendErrorAndClose(400);
        } else {
            // End of stream, timeout, reset or shutdown: nobody to answer.
            Close();
        }
    }

    void Answer() {
        bhttp::request<bhttp::string_body> message = parser_->release();
        request_.body = std::move(message.body());
        const bool keepAlive = message.keep_alive();

        Response response = server_.Serve(request_);
        request_ = Request();
        body_ = ConnectionLimits::Lease();
        BuildMessage(response, message.version(), keepAlive, response_);
        Send(keepAlive);
    }

    // Fills `message` (reused from one answer to the next) from `response`.
    static void BuildMessage(Response& response, unsigned version, bool keepAlive, Message& message) {
        message = Message();
        try {
            if (response.status < 100 || response.status > 999) {
                throw std::invalid_argument("invalid status " + std::to_string(response.status));
            }
            message.version(version);
            message.result(static_cast<unsigned>(response.status));
            for (const auto& [name, value] : response.Headers()) {
                message.insert(name, value);
            }
            message.body() = std::move(response.body);
            message.keep_alive(keepAlive);
            message.prepare_payload();
        } catch (const std::exception& e) {
            Log(LogLevel::Error, std::string("Cannot build the response: ") + e.what());
            message = Message(bhttp::status::internal_server_error, version);
            message.keep_alive(keepAlive);
            message.prepare_payload();
        }
    }

    // Sends response_; it stays untouched until the write has completed.
    void Send(bool keepAlive) {
        SetDeadline(Clock::now() + idleTimeout_);
        bhttp::async_write(socket_, response_, [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
            if (ec) {
                self->Close();
            } else if (keepAlive) {
                self->ReadHeader();
            } else {
                self->Linger();
            }
        });
    }

    void SendErrorAndClose(int status) {
        response_ = Message(static_cast<bhttp::status>(status), 11);
        response_.keep_alive(false);
        response_.prepare_payload();
        Send(false);
    }

    // Closes after the answer has gone out: stop sending, then read and drop
    // what the client still sends for a short while, so that closing with
    // unread data does not reset the connection before the client has read
    // the answer.
    void Linger() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        SetDeadline(Clock::now() + kLingerTime);
        Drain();
    }

    void Drain() {
        socket_.async_read_some(net::buffer(drain_), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) {
                self->Close();
            } else {
                self->Drain();
            }
        });
    }

    // Moves the deadline; the timer is re-armed only when it would fire
    // after the new deadline (or waits for nothing).
    void SetDeadline(Clock::time_point deadline) {
        deadline_ = deadline;
        if (closed_ || (timerWaiting_ && timer_.expiry() <= deadline)) {
            return;
        }
        timer_.expires_at(deadline);  // a wait already pending ends with operation_aborted
        timerWaiting_ = true;
        timer_.async_wait(beast::bind_front_handler(&Connection::OnTimer, shared_from_this()));
    }

    void OnTimer(beast::error_code ec) {
        if (ec == net::error::operation_aborted) {
            return;  // replaced by a newer wait, or the connection closed
        }
        timerWaiting_ = false;
        if (closed_) {
            return;
        }
        if (Clock::now() >= deadline_) {
            Close();  // pending reads and writes end with an error
            return;
        }
        SetDeadline(deadline_);
    }

    void Close() {
        if (closed_) {
            return;
        }
        closed_ = true;
        beast::error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    net::steady_timer timer_;
    Clock::time_point deadline_{};
    bool timerWaiting_ = false;  // a wait of timer_ is pending that was not replaced
    bool closed_ = false;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    Request request_;   // the request being read: its head once that is in
    Message response_;  // the answer being written
    std::array<char, 4096> drain_{};
    const Server& server_;
    const std::chrono::milliseconds idleTimeout_;
    const std::shared_ptr<ConnectionLimits> limits_;
    ConnectionLimits::Lease place_;  // this connection's place, released with it
    ConnectionLimits::Lease body_;   // the body memory of the request being read, if any
};

// Accepts connections until the io_contexts stop, handing them to the
// contexts in turn.
class Acceptor {
public:
    Acceptor(Server::Running& running, const tcp::endpoint& endpoint, const Server& server,
             std::chrono::milliseconds idleTimeout)
        : running_(running),
          acceptor_(*running.contexts.front()),
          retry_(*running.contexts.front()),
          server_(server),
          idleTimeout_(idleTimeout),
          limits_(std::make_shared<ConnectionLimits>(
              server.Limits().maxConnections, server.Limits().maxConnectionsPerAddress, server.Limits().bodyMemory)) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    uint16_t Port() const { return acceptor_.local_endpoint().port(); }

    void Accept() {
        acceptor_.async_accept(running_.NextContext(), [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) {
                return;
            }
            if (ec) {
                // Out of descriptors and the like: wait a little instead of
                // spinning, and report once a second, not once a try.
                acceptFailures_.Failed(ec.message());
                retry_.expires_after(kAcceptRetryDelay);
                retry_.async_wait([this](beast::error_code wec) {
                    if (!wec) {
                        Accept();
                    }
                });
                return;
            }
            Admit(std::move(socket));
            Accept();
        });
    }

private:
    // A connection over a cap is closed at once, so a flood holds no more
    // descriptors than the caps allow.
    void Admit(tcp::socket&& socket) {
        beast::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        ConnectionLimits::Lease place =
            ConnectionLimits::TakePlace(limits_, ec ? std::string() : remote.address().to_string());
        if (!place) {
            socket.close(ec);
            return;
        }
        std::make_shared<Connection>(std::move(socket), server_, idleTimeout_, limits_, std::move(place))->Start();
    }

    Server::Running& running_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
    const Server& server_;
    const std::chrono::milliseconds idleTimeout_;
    const std::shared_ptr<ConnectionLimits> limits_;
    RepeatedFailureLog acceptFailures_{"accept failed"};
};

void RunWorker(net::io_context& ioc) {
    while (true) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& e) {
            Log(LogLevel::Error, std::string("worker: ") + e.what());
        } catch (...) {
            Log(LogLevel::Error, "worker: unknown exception");
        }
    }
}

}  // namespace

Server::Server() = default;

Server::~Server() { Stop(); }

void Server::SetBindAddress(std::string address) { address_ = std::move(address); }

void Server::SetPort(uint16_t port) { port_ = port; }

void Server::SetWorkers(unsigned workers) { workers_ = workers == 0 ? 1 : workers; }

void Server::SetIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }

void Server::SetBeforeHandler(BeforeHandler handler) { before_ = std::move(handler); }

void Server::SetLimits(const ServerLimits& limits) { limits_ = limits; }

void Server::Route(Method method, const std::string& pattern, Handler handler) {
    router_.Add(method, pattern, std::move(handler));
}

void Server::Run() {
    auto finish = [this] {
        Korvane::MutexLock lock(mutex_);
        running_ = nullptr;
        boundPort_ = 0;
        finished_ = true;
        changed_.notify_all();
    };
    {
        Korvane::MutexLock lock(mutex_);
        if (stopRequested_) {
            finished_ = true;
            changed_.notify_all();
            return;
        }
    }
    try {
        Running running(workers_);
        const tcp::endpoint endpoint(net::ip::make_address(address_), port_);
        Acceptor acceptor(running, endpoint, *this, idleTimeout_);
        {
            Korvane::MutexLock lock(mutex_);
            if (stopRequested_) {
                finished_ = true;
                changed_.notify_all();
                return;
            }
            running_ = &running;
            boundPort_ = acceptor.Port();
            changed_.notify_all();
        }
        acceptor.Accept();

        std::vector<std::thread> threads;
        try {
            for (unsigned i = 1; i < workers_; ++i) {
                threads.emplace_back([&running, i] { RunWorker(*running.contexts[i]); });
            }
        } catch (...) {
            running.Stop();
            for (auto& thread : threads) thread.join();
            throw;
        }
        RunWorker(*running.contexts.front());
        for (auto& thread : threads) thread.join();
        {
            // Stop must not touch the io_context from here on.
            Korvane::MutexLock lock(mutex_);
            running_ = nullptr;
            boundPort_ = 0;
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void Server::Stop() {
    Korvane::MutexLock lock(mutex_);
    stopRequested_ = true;
    if (running_ != nullptr) {
        running_->Stop();
    }
    changed_.notify_all();
}

uint16_t Server::WaitUntilListening(std::chrono::milliseconds timeout) {
    Korvane::MutexLock lock(mutex_);
    lock.WaitFor(changed_, timeout,
                 [this]() REQUIRES(mutex_) { return boundPort_ != 0 || finished_ || stopRequested_; });
    return stopRequested_ ? 0 : boundPort_;
}

Response Server::Dispatch(const Request& request) const {
    Response refusal;
    return Admit(request, refusal) ? Serve(request) : refusal;
}

bool Server::Admit(const Request& head, Response& response) const {
    if (!before_) {
        return true;
    }
    try {
        before_(head, response);
        return !response.IsEnded();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("An uncaught exception occurred: ") + e.what());
    } catch (...) {
        Log(LogLevel::Error, "An uncaught exception occurred: unknown exception");
    }
    response = Response();
    response.status = 500;
    return false;
}

Response Server::Serve(const Request& request) const {
    try {
        Response response;
        Params params;
        const Handler* handler = router_.Find(request.method, request.path, params);
        if (handler == nullptr) {
            Response notFound;
            notFound.status = 404;
            return notFound;
        }
        (*handler)(request, response, params);
        return response;
    } catch (const std::exception& e) {
        Log(LogLevel::Error, std::string("An uncaught exception occurred: ") + e.what());
    } catch (...) {
        Log(LogLevel::Error, "An uncaught exception occurred: unknown exception");
    }
    Response failure;
    failure.status = 500;
    return failure;
}

}  // namespace Korvane::Bax::Http
