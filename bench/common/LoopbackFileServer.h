// A loopback HTTP server that answers every request with one file, one
// connection at a time, through sendfile: the reference side of the
// download benchmarks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/LoopbackListener.h"

namespace Bench {

// The constructor opens the listener and starts one thread running Serve, while the destructor
// stops and joins it. The listener already exists when the constructor returns, so a client can
// connect to Url() at once. The threads share only stopping_ after that, and it is atomic; the
// other members stay as the constructor left them.
class FileServer {
public:
    explicit FileServer(std::string file) : file_(std::move(file)) {
        listener_ = Korvane::Test::ListenOnLoopback(port_, 4);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FileServer() {
        stopping_ = true;
        // Shutting the listener down wakes a thread blocked in accept. stopping_ must be set
        // first, or the loop would go round again. A transfer in progress delays the join.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/package.bin"; }

private:
    void Serve() {
        while (!stopping_) {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            char request[8192];
            std::string received;
            // Reads up to the blank line that ends the headers, or until the peer closes; the
            // request's content is ignored.
            while (received.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(connection, request, sizeof(request), 0);
                if (n <= 0) break;
                received.append(request, static_cast<std::size_t>(n));
            }
            const int fd = open(file_.c_str(), O_RDONLY);
            struct stat info {};
            fstat(fd, &info);
            const std::string head =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
            send(connection, head.data(), head.size(), MSG_NOSIGNAL);
            off_t offset = 0;
            // sendfile advances offset itself, so a partial send resumes where it stopped.
            while (offset < info.st_size) {
                if (sendfile(connection, fd, &offset, static_cast<std::size_t>(info.st_size - offset)) <= 0) break;
            }
            close(fd);
            shutdown(connection, SHUT_WR);
            close(connection);
        }
    }

    std::string file_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace Bench
