// Requests per second of the updater's local REST API with keep-alive
// clients, side by side with a reference: a bare Boost.Beast keep-alive
// server (the same library the REST layer stands on, without routing,
// authorization or JSON) answering {"result":"ok"} on as many threads.
//
//   rest_bench PORT TOKEN [CONNECTIONS] [SECONDS]
//
// PORT is the updater's UpdaterListen port on 127.0.0.1; TOKEN a bearer
// token its agent core issued. Every load run is bounded in time and stops
// by itself; all traffic stays on 127.0.0.1.
#include <utility>  // before Boost.Asio: Boost 1.74 needs std::exchange declared

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The reference server: one thread per connection is enough for a few
// dozen keep-alive clients and keeps it as plain as a server can be.
class ReferenceServer {
public:
    // Port 0 lets the kernel pick a free port, so the reference can't collide with the updater;
    // Port() reads the choice back. Opening the acceptor with an endpoint also binds and listens,
    // so clients may connect before the accept thread first runs.
    ReferenceServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        // Started in the constructor body, when stopping_ and connections_, declared after
        // thread_, already exist for the new thread.
        thread_ = std::thread([this] { AcceptLoop(); });
    }
    // The order matters: the shutdown wakes the blocking accept with an error, and joining thread_
    // ends all additions to connections_, which has no lock. Each Serve thread then ends once its
    // client has closed, which Load does before it returns.
    ~ReferenceServer() {
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        for (auto& t : connections_) {
            t.join();
        }
    }
    unsigned short Port() const { return acceptor_.local_endpoint().port(); }

private:
    void AcceptLoop() {
        while (!stopping_) {
            beast::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            // An accept error ends the loop, including the one the destructor provokes.
            if (ec) {
                return;
            }
            // The lambda owns the socket and has to be mutable to move it on into Serve, whose
            // return closes it.
            connections_.emplace_back([s = std::move(socket)]() mutable { Serve(std::move(s)); });
        }
    }
    static void Serve(tcp::socket socket) {
        // Lives across requests, because a read may take in bytes past the end of one message that
        // belong to the next.
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (true) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) {
                return;
            }
            http::response<http::string_body> response(http::status::ok, request.version());
            response.body() = R"({"result":"ok"})";
            response.keep_alive(request.keep_alive());
            // Sets Content-Length, 15 for this body, by which ReadAnswer finds the end of the
            // answer.
            response.prepare_payload();
            http::write(socket, response, ec);
            if (ec || !request.keep_alive()) {
                return;
            }
        }
    }
    // Declared before acceptor_, which is built on it and must be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;  // only the accept thread adds; joined after it ends
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int Connect(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Sends small requests at once instead of holding them back while earlier data is
    // unacknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads one answer framed by Content-Length; its status, or 0 on failure.
int ReadAnswer(int fd, std::string& buffer) {
    char chunk[8192];
    std::size_t end;
    // Skips receiving if an earlier call already left a full header in the buffer. Afterwards end
    // is the offset of the blank line's four bytes.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return 0;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // The status follows the nine characters of "HTTP/1.1 "; atoi stops at the space behind it, so
    // "HTTP/1.1 200 OK" gives 200.
    int status = std::atoi(buffer.c_str() + 9);
    std::size_t length = 0;
    // Both spellings are 16 characters long, hence the offset below. A match past end lies in the
    // body and is ignored; with no match the length stays 0.
    for (const char* name : {"Content-Length: ", "content-length: "}) {
        std::size_t at = buffer.find(name);
        if (at != std::string::npos && at < end) {
            length = std::strtoull(buffer.c_str() + at + 16, nullptr, 10);
        }
    }
    // With end at 100 and a length of 15, the answer is complete at 119 bytes.
    while (buffer.size() < end + 4 + length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return 0;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Removes just this answer, so the next call starts at the following status line.
    buffer.erase(0, end + 4 + length);
    return status;
}

struct LoadResult {
    double perSecond = 0;
    long ok = 0;
    long failed = 0;
};

// Each client sends one request and waits for its answer before the next, so at most one request
// per connection is under way. An empty token leaves out the Authorization header.
LoadResult Load(unsigned short port, const std::string& target, const std::string& token, int connections,
                double seconds) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) {
        request += "Authorization: Bearer " + token + "\r\n";
    }
    request += "\r\n";
    std::atomic<long> ok{0}, failed{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i) {
        // Captures locals by reference, which holds because every client is joined before Load
        // returns.
        clients.emplace_back([&] {
            int fd = Connect(port);
            std::string buffer;
            while (fd >= 0 && !stop) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error here; otherwise
                // SIGPIPE would end the whole benchmark.
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                    break;
                }
                int status = ReadAnswer(fd, buffer);
                if (status == 200) {
                    ++ok;
                } else {
                    ++failed;
                    // 0 means the connection gave no usable answer, so this client gives up.
                    // Another status, such as 401, counts as failed but leaves the connection in
                    // use.
                    if (status == 0) {
                        break;
                    }
                }
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Clients look at the flag between requests, so each still finishes the one it has begun.
    stop = true;
    for (auto& c : clients) {
        c.join();
    }
    // Taken after the joins, so the time covers those last answers, which are counted in ok too.
    // 50000 answers in 5.0 s give 10000 per second.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {static_cast<double>(ok) / elapsed, ok, failed};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: rest_bench PORT TOKEN [CONNECTIONS] [SECONDS]\n";
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::string token = argv[2];
    const int connections = argc > 3 ? std::atoi(argv[3]) : 16;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 5.0;
    // Stays up until main returns; during the updater's runs its accept thread just blocks.
    ReferenceServer reference;

    Load(port, "/healthcheck", "", connections, 0.5);  // warm-up
    // The runs follow one another with the same client count and duration, so they don't compete
    // for the processor and their rates can be divided.
    LoadResult reference_ok = Load(reference.Port(), "/healthcheck", "", connections, seconds);
    LoadResult health = Load(port, "/healthcheck", "", connections, seconds);
    LoadResult status = Load(port, "/qsm_downloader/api/1/status", token, connections, seconds);
    // An authorised route that reads no storage: the cost of the token check alone.
    LoadResult version = Load(port, "/qsm_downloader/version", token, connections, seconds);

    std::printf("keep-alive clients: %d, %.1f s per run\n", connections, seconds);
    std::printf("%-34s %12s %10s %8s\n", "run", "requests/s", "answers", "failed");
    std::printf("%-34s %12.0f %10ld %8ld\n", "reference (bare Beast) /healthcheck", reference_ok.perSecond,
                reference_ok.ok, reference_ok.failed);
    std::printf("%-34s %12.0f %10ld %8ld\n", "updater /healthcheck", health.perSecond, health.ok, health.failed);
    std::printf("%-34s %12.0f %10ld %8ld\n", "updater status (bearer token)", status.perSecond, status.ok,
                status.failed);
    std::printf("%-34s %12.0f %10ld %8ld\n", "updater version (bearer token)", version.perSecond, version.ok,
                version.failed);
    // Below 1 the updater is slower than the bare server: 30000 against 40000 requests per second
    // prints 0.75.
    std::printf("healthcheck / reference ratio: %.2f\n", health.perSecond / reference_ok.perSecond);
    std::printf("status / reference ratio:      %.2f\n", status.perSecond / reference_ok.perSecond);
    std::printf("status / healthcheck ratio:    %.2f\n", status.perSecond / health.perSecond);
    std::printf("version / healthcheck ratio:   %.2f\n", version.perSecond / health.perSecond);
    // The exit status depends on correct answers, not on speed. ok > 0 is needed as well, because
    // a client that can't connect adds nothing to failed.
    return health.failed == 0 && status.failed == 0 && version.failed == 0 && health.ok > 0 && status.ok > 0 &&
                   version.ok > 0
               ? 0
               : 1;
}
