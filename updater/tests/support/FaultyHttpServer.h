// An HTTP server on 127.0.0.1 whose transfers fail the way networks make
// them fail: every GET is answered with a 200 header announcing the whole
// body, then the first half of the body, and then, as the script says for
// that GET, the rest (Whole), nothing more while the socket stays open
// (Stall: a server whose host vanished), a reset (Reset) or a plain close
// (Close). A HEAD gets the header alone. One connection at a time, each
// carrying one request; a stalled one ends when the client hangs up or the
// server is destroyed.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "support/LoopbackListener.h"

namespace Korvane::Test {

class FaultyHttpServer {
public:
    enum class Fault { Whole, Stall, Reset, Close };
    // Gets the number of the GET (0 for the first).
    using Script = std::function<Fault(int connection)>;

    FaultyHttpServer(std::string body, Script script) : body_(std::move(body)), script_(std::move(script)) {
        listener_ = ListenOnLoopback(port_);
        thread_ = std::thread([this] { Serve(); });
    }

    ~FaultyHttpServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    FaultyHttpServer(const FaultyHttpServer&) = delete;
    FaultyHttpServer& operator=(const FaultyHttpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // GET requests answered (or being answered) so far.
    int Transfers() const { return transfers_; }
    // Transfers that reached their stall.
    int Stalled() const { return stalled_; }

private:
    void Serve() {
        while (!stopping_) {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            const bool head = ReadRequestHeader(connection).rfind("HEAD ", 0) == 0;
            const Fault fault = head ? Fault::Close : script_(transfers_++);
            const std::string header =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
            const std::size_t half = head ? 0 : fault == Fault::Whole ? body_.size() : body_.size() / 2;
            SendAll(connection, header + body_.substr(0, half));
            if (fault == Fault::Stall) {
                ++stalled_;
                while (!stopping_ && !PeerClosedWithin(connection, std::chrono::milliseconds(100))) {
                }
            } else if (fault == Fault::Reset) {
                const linger abort{1, 0};
                setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            } else {
                shutdown(connection, SHUT_WR);
            }
            close(connection);
        }
    }

    static void SendAll(int connection, const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n =
                send(connection, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 65536), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    const std::string body_;
    const Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> transfers_{0};
    std::atomic<int> stalled_{0};
    std::thread thread_;
};

}  // namespace Korvane::Test
