// A minimal FTP server on 127.0.0.1 for transfer tests: anonymous login,
// extended passive mode and RETR of one file, whose content and replies the
// test chooses. One control connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace TransportTest {

// The constructor opens the listening socket and starts one thread, which runs Serve for the
// object's whole life. Serve hands each accepted connection to Session, and the content and reply
// strings are set before the thread starts and not changed afterwards.
class FtpLoopbackServer {
public:
    // `retrReply`: the first reply to RETR ("150" sends `content`, anything
    // else refuses); `finalReply`: the reply after the data was sent.
    FtpLoopbackServer(std::string content, std::string retrReply, std::string finalReply)
        : content_(std::move(content)), retrReply_(std::move(retrReply)), finalReply_(std::move(finalReply)) {
        std::uint16_t port = 0;
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns.
        control_ = Listen(port);
        port_ = port;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FtpLoopbackServer() {
        // Set before the shutdown, so that when accept returns, the loop in Serve sees the flag
        // and ends.
        stopping_ = true;
        shutdown(control_, SHUT_RDWR);
        // Waits for a session still in progress; the descriptor is closed only once the thread no
        // longer uses it.
        thread_.join();
        close(control_);
    }

    std::string Url(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // Binds to port 0, so the system picks a free port; getsockname then reads it back for the
    // caller, who owns the returned descriptor.
    static int Listen(std::uint16_t& port) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
        return fd;
    }

    // MSG_NOSIGNAL turns a write to a client that has hung up into an error instead of a SIGPIPE
    // that would end the test process.
    static void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    // Returns false on a closed connection, an error or the receive timeout, even if part of a
    // line has arrived.
    static bool ReadLine(int fd, std::string& line) {
        line.clear();
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1) {
            if (c == '\n') return true;
            if (c != '\r') line += c;
        }
        return false;
    }

    void Serve() {
        while (!stopping_) {
            const int connection = accept(control_, nullptr, nullptr);
            if (connection < 0) continue;
            // A client that stays silent for five seconds ends its session, so the next one can be
            // accepted.
            timeval limit{5, 0};
            setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            Session(connection);
            close(connection);
        }
    }

    void Session(int connection) {
        int data = -1;
        Send(connection, "220 ready\r\n");
        for (std::string line; ReadLine(connection, line);) {
            // "RETR /a.dmg" gives "RETR"; with no space, find returns npos and the whole line is
            // the command.
            const std::string command = line.substr(0, line.find(' '));
            if (command == "USER") {
                Send(connection, "331 password please\r\n");
            } else if (command == "PASS") {
                Send(connection, "230 logged in\r\n");
            } else if (command == "PWD") {
                Send(connection, "257 \"/\"\r\n");
            } else if (command == "TYPE") {
                Send(connection, "200 type set\r\n");
            } else if (command == "SIZE") {
                Send(connection, "213 " + std::to_string(content_.size()) + "\r\n");
            } else if (command == "EPSV") {
                std::uint16_t port = 0;
                // A repeated EPSV replaces the earlier data listener.
                if (data >= 0) close(data);
                data = Listen(port);
                Send(connection, "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n");
            } else if (command == "RETR" && retrReply_ == "150" && data >= 0) {
                Send(connection, "150 sending\r\n");
                const int transfer = accept(data, nullptr, nullptr);
                Send(transfer, content_);
                // Closing the data connection is what marks the end of the file, so it comes
                // before the final reply.
                close(transfer);
                Send(connection, finalReply_ + " done\r\n");
            } else if (command == "RETR") {
                Send(connection, retrReply_ + " no such file\r\n");
            } else if (command == "QUIT") {
                Send(connection, "221 bye\r\n");
                break;
            } else {
                Send(connection, "502 not implemented\r\n");
            }
        }
        if (data >= 0) close(data);
    }

    std::string content_;
    std::string retrReply_;
    std::string finalReply_;
    int control_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace TransportTest
