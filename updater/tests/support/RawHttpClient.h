// A deliberately plain HTTP/1.1 client for tests: sends the exact bytes it
// is given and reads the exact answer, so tests can check framing, headers
// and connection handling. Loopback only; every read is bounded by a timeout.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/WaitFor.h"

namespace Korvane::Test {

struct RawResponse {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;

    std::string Header(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
        }
        return {};
    }
    bool HasHeader(const std::string& name) const {
        for (const auto& [k, v] : headers) {
            if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
        }
        return false;
    }
};

class RawHttpClient {
public:
    explicit RawHttpClient(uint16_t port, const char* host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &addr.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error("connect failed");
        }
    }
    ~RawHttpClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    // Sends all bytes; false when the peer has gone.
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one response (Content-Length framed, or up to close). std::nullopt
    // when the connection closed or timed out before a whole response came.
    std::optional<RawResponse> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        size_t headerEnd;
        while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(timeout)) return std::nullopt;
        }
        RawResponse response;
        const std::string head = buffer_.substr(0, headerEnd);
        buffer_.erase(0, headerEnd + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        // "HTTP/1.1 200 OK"
        const size_t sp1 = statusLine.find(' ');
        const size_t sp2 = statusLine.find(' ', sp1 + 1);
        response.status = std::stoi(statusLine.substr(sp1 + 1, sp2 - sp1 - 1));
        response.reason = sp2 == std::string::npos ? "" : statusLine.substr(sp2 + 1);
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            response.headers.emplace_back(line.substr(0, colon), value);
        }
        if (response.status < 200 && response.status >= 100) {
            return response;  // interim answer, no body
        }
        if (response.HasHeader("Content-Length")) {
            const size_t length = std::stoul(response.Header("Content-Length"));
            while (buffer_.size() < length) {
                if (!Fill(timeout)) return std::nullopt;
            }
            response.body = buffer_.substr(0, length);
            buffer_.erase(0, length);
        } else {
            while (Fill(timeout)) {
            }
            response.body = std::move(buffer_);
            buffer_.clear();
        }
        return response;
    }

    // True when the server closed the connection (read returns 0 or reset)
    // within the timeout, with no further bytes.
    bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd p{fd_, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char c[4096];
            const ssize_t n = ::recv(fd_, c, sizeof c, 0);
            if (n <= 0) return true;
            buffer_.append(c, static_cast<size_t>(n));
        }
    }

private:
    bool Fill(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buffer_;
};

// One request in one call: GET/POST... with optional body, HTTP/1.1.
inline std::string MakeRequest(const std::string& method, const std::string& target, const std::string& body = {},
                               const std::vector<std::string>& extraHeaders = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : extraHeaders) text += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n" + body;
    return text;
}

// True when something accepts connections on 127.0.0.1:`port`.
inline bool Listening(uint16_t port) {
    try {
        RawHttpClient probe(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Waits (at most 10 s) until Listening(port) is `wanted`; false when it never was.
inline bool WaitListening(uint16_t port, bool wanted = true) {
    return WaitFor([&] { return Listening(port) == wanted; }, std::chrono::seconds(10), std::chrono::milliseconds(10));
}

// Sends `request` on a new connection and reads one response. A response
// that does not come within `timeout` fails the test and gives an empty one.
inline RawResponse Exchange(uint16_t port, const std::string& request,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    RawHttpClient client(port);
    EXPECT_TRUE(client.Send(request));
    auto response = client.Read(timeout);
    if (!response) {
        ADD_FAILURE() << "no response to " << request;
        return {};
    }
    return *response;
}

}  // namespace Korvane::Test
