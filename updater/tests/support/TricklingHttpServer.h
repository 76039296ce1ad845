// An HTTP server on 127.0.0.1 that answers every request with a 200 header
// announcing `length` bytes of body, then sends the body `piece` bytes every
// `interval`: a peer or server that is alive yet slow. One connection at a
// time; the destructor cuts the one in progress.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "support/LoopbackListener.h"

namespace Korvane::Test {

class TricklingHttpServer {
public:
    TricklingHttpServer(std::size_t length, std::size_t piece, std::chrono::milliseconds interval)
        : length_(length), piece_(piece), interval_(interval) {
        listener_ = ListenOnLoopback(port_);
        thread_ = std::thread([this] { Serve(); });
    }

    ~TricklingHttpServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    TricklingHttpServer(const TricklingHttpServer&) = delete;
    TricklingHttpServer& operator=(const TricklingHttpServer&) = delete;

    std::uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Connections accepted so far.
    int Connections() const { return connections_; }

private:
    void Serve() {
        while (!stopping_) {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            ++connections_;
            ReadRequestHeader(connection);
            const std::string header =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length_) + "\r\nConnection: close\r\n\r\n";
            bool open = send(connection, header.data(), header.size(), MSG_NOSIGNAL) > 0;
            const std::string piece(piece_, 'x');
            for (std::size_t sent = 0; open && sent < length_ && !stopping_; sent += piece_) {
                if (PeerClosedWithin(connection, interval_)) break;
                const std::size_t bytes = std::min(piece_, length_ - sent);
                open = send(connection, piece.data(), bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes);
            }
            close(connection);
        }
    }

    const std::size_t length_;
    const std::size_t piece_;
    const std::chrono::milliseconds interval_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace Korvane::Test
