// A listening TCP socket on 127.0.0.1 at a port the system picks, for the
// loopback servers of the tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Korvane::Test {

// Returns the listening socket and stores its port in `port`. Throws
// std::runtime_error when the socket cannot be made.
inline int ListenOnLoopback(std::uint16_t& port, int backlog = 16) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, backlog) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listener >= 0) close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return listener;
}

// True when a connection over 127.0.0.1 can be made right now. Binding alone
// does not tell: with the loopback interface down 127.0.0.1 can still be
// bound, yet every connection to it fails as unreachable.
inline bool LoopbackIsUp() {
    std::uint16_t port = 0;
    int listener = -1;
    try {
        listener = ListenOnLoopback(port, 1);
    } catch (const std::runtime_error&) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Ends at once: taken into the backlog, or refused as unreachable.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        client >= 0 && connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (client >= 0) close(client);
    close(listener);
    return connected;
}

// Reads from an accepted connection until the end of the request header (5 s
// at most; a body, if any, is left) and returns what it read.
inline std::string ReadRequestHeader(int connection) {
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string data;
    char chunk[1024];
    while (data.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(connection, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
}

// Waits up to `wait` on an accepted connection whose request was read; true
// when the client hung up (or reset) meanwhile.
inline bool PeerClosedWithin(int connection, std::chrono::milliseconds wait) {
    pollfd watched{connection, POLLIN, 0};
    if (poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    return recv(connection, &byte, 1, MSG_DONTWAIT) <= 0;
}

}  // namespace Korvane::Test
