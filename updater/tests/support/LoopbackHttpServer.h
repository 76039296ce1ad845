// A minimal HTTP server on 127.0.0.1 for transfer tests: every connection
// carries one request, answered with the bytes the handler returns, then
// closed. Requests are recorded byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/FreePort.h"
#include "support/LoopbackListener.h"

namespace CurlTest {

class LoopbackHttpServer {
public:
    // Gets the raw request, returns the raw response ("" closes without answering).
    using Handler = std::function<std::string(const std::string& request)>;

    explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = Korvane::Test::ListenOnLoopback(port_);
        thread_ = std::thread([this] { Serve(); });
    }

    ~LoopbackHttpServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // A port on 127.0.0.1 that nobody listens on (bound, then closed).
    static std::uint16_t ClosedPort() { return Korvane::Test::FreeLoopbackPort(); }

private:
    void Serve() {
        while (!stopping_) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                continue;
            }
            std::string request = ReadRequest(connection);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            std::string response = handler_(request);
            // Sent in bounded pieces: sanitizers check the whole buffer handed
            // to send() on every call, which for a large answer sent in many
            // partial writes would cost time proportional to its square.
            constexpr std::size_t kPiece = 64 * 1024;
            for (std::size_t sent = 0; sent < response.size();) {
                const std::size_t piece = std::min(response.size() - sent, kPiece);
                ssize_t n = send(connection, response.data() + sent, piece, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(n);
            }
            shutdown(connection, SHUT_WR);
            close(connection);
        }
    }

    // Header block and a body of the announced Content-Length.
    static std::string ReadRequest(int connection) {
        timeval limit{5, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string data;
        char chunk[4096];
        std::size_t expected = std::string::npos;
        while (expected == std::string::npos || data.size() < expected) {
            ssize_t n = recv(connection, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                break;
            }
            data.append(chunk, static_cast<std::size_t>(n));
            std::size_t end = data.find("\r\n\r\n");
            if (expected == std::string::npos && end != std::string::npos) {
                std::size_t length = 0;
                std::size_t field = data.find("\r\nContent-Length: ");
                if (field != std::string::npos && field < end) {
                    length = std::stoul(data.substr(field + 18));
                }
                expected = end + 4 + length;
            }
        }
        return data;
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;  // protected by mutex_
};

}  // namespace CurlTest
