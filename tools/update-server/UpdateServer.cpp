/*
 * Implements a small HTTP/1.1 file server with one accepting thread and one thread per connection.
 * Serve takes request heads from ReadHead, lets Answer map the target to a file and send it, and
 * then hands the outcome to Record, which feeds both Requests and the log file that ReadRequestLog
 * parses. Shutdown is cooperative: the threads wait in short polls or sleeps and look at stopping_
 * in between, and Stop joins them all. Settings that may change while serving are atomics; the
 * connection list and the records share one mutex.
 */
#include "UpdateServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace UpdateServerTool {
namespace {

// Tested before each read, so a buffer can exceed it by up to one 4096-byte chunk.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Bounds most single waits, and so the delay before a thread notices stopping_.
constexpr int kPollMs = 100;
constexpr auto kIdleLimit = std::chrono::seconds(30);

// Changes ASCII letters alone, independent of the locale; used for header names and Connection
// values, which HTTP compares without regard to case.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The file below `root` that `path` names, or "" when the path is not one
// this server serves.
std::string FileFor(const std::string& root, const std::string& path) {
    if (path.size() < 2 || path[0] != '/') {
        return {};
    }
    // The bound is <= so that a trailing slash is seen: for "/a/" the second round starts at 3,
    // the path's length, finds an empty segment and refuses the path.
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        std::string segment = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..") {
            return {};
        }
        // Percent signs are refused too, so nothing is ever decoded and "%2e%2e" cannot stand for
        // "..".
        for (char c : segment) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
            if (!plain) {
                return {};
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return root + path;
}

// ReadRequestLog extracts these fields in this order, separated by white space, so both have to
// change together.
std::string FormatRecord(const RecordedRequest& r) {
    std::ostringstream line;
    line << r.peer << ' ' << r.method << ' ' << r.target << ' ' << r.status << ' ' << r.bodyBytes;
    return line.str();
}

}  // namespace

class Server::Impl {
public:
    // rate_ and cutAfter_ read options_, not the moved-from parameter; this relies on options_
    // being declared before them.
    explicit Impl(Options options)
        : options_(std::move(options)), rate_(options_.bytesPerSecond), cutAfter_(options_.cutBodiesAfter) {}
    // Threads must be joined before the members go: destroying a joinable std::thread terminates
    // the process.
    ~Impl() { Stop(); }

    // Does nothing while the server runs, and works again after Stop. With port 0 a restart may
    // get another port.
    void Start() {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (listener_ >= 0) {
            return;
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        // Allows binding the port again while connections of an earlier run linger in TIME_WAIT.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options_.port);
        if (::inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr) != 1) {
            ::close(fd);
            throw std::invalid_argument("not a numeric IPv4 address: " + options_.host);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
            // Saved first because close may overwrite errno.
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "bind " + options_.host);
        }
        // For port 0 the kernel picks the port at bind time, so the real number is read back here.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        listener_ = fd;
        // Still true after an earlier Stop; it must be cleared before the thread starts, or
        // AcceptLoop would return at once.
        stopping_ = false;
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }

    // The acceptor is joined before the connection list is taken, so no connection can be added
    // after the swap.
    void Stop() {
        std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
        if (listener_ < 0) {
            return;
        }
        stopping_ = true;
        acceptor_.join();
        std::list<std::thread> connections;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken out under the lock but joined without it: a connection thread may still need
            // mutex_ in Record, and holding it here would deadlock.
            connections.swap(connections_);
        }
        for (auto& connection : connections) {
            connection.join();
        }
        ::close(listener_);
        // The listener is given up after the joins because AcceptLoop uses it without a lock.
        listener_ = -1;
    }

    std::uint16_t Port() const { return port_; }
    std::string BaseUrl() const { return "http://" + options_.host + ":" + std::to_string(port_); }
    // Answer reloads the rate for each chunk, so a change affects bodies already under way;
    // cutAfter_ is read once per body.
    void SetBytesPerSecond(std::uint64_t rate) { rate_ = rate; }
    void SetCutBodiesAfter(std::uint64_t bytes) { cutAfter_ = bytes; }

    std::vector<RecordedRequest> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }

private:
    // Cannot take lifecycleMutex_, which Stop holds while joining this thread. listener_ is set
    // before the thread starts and changes after it has ended, so it can be read without the lock.
    void AcceptLoop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) {
                continue;
            }
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            std::lock_guard<std::mutex> lock(mutex_);
            // The new thread owns fd and closes it when Serve returns; its std::thread stays in
            // the list until Stop joins it.
            connections_.emplace_back([this, fd, address = std::string(text)] {
                Serve(fd, address);
                ::close(fd);
            });
        }
    }

    // Reads until the end of a request head; false when the peer went away,
    // stayed idle too long or sent too much.
    bool ReadHead(int fd, std::string& buffer, std::string& head) {
        auto idleSince = std::chrono::steady_clock::now();
        while (true) {
            // Searched before reading, since the previous read may already have brought in the
            // next request.
            std::size_t end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                // Keeps the CRLF of the last header line and drops the blank line. "GET /
                // HTTP/1.1" is 14 characters, so head gets 16 and 18 leave the buffer.
                head = buffer.substr(0, end + 2);
                buffer.erase(0, end + 4);
                return true;
            }
            if (buffer.size() > kMaxHeaderBytes || stopping_ ||
                std::chrono::steady_clock::now() - idleSince > kIdleLimit) {
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) {
                continue;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            // Received bytes restart the idle clock; poll timeouts do not.
            idleSince = std::chrono::steady_clock::now();
        }
    }

    // send may accept part of the data, so the rest is offered again. MSG_NOSIGNAL makes a
    // vanished peer an error return instead of a SIGPIPE that would end the process.
    bool SendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            if (stopping_) {
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kPollMs) <= 0) {
                continue;
            }
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    // Handles the requests of one connection in turn. buffer outlives each round because it can
    // hold the start of the next request.
    void Serve(int fd, const std::string& peer) {
        std::string buffer;
        std::string head;
        while (ReadHead(fd, buffer, head)) {
            std::istringstream lines(head);
            std::string requestLine;
            std::getline(lines, requestLine);
            std::istringstream words(requestLine);
            RecordedRequest record;
            record.peer = peer;
            std::string version;
            words >> record.method >> record.target >> version;
            // HTTP/1.1 connections persist by default, others do not. The carriage return after
            // the version is white space to >>, so it does not disturb the comparison.
            bool keepAlive = version == "HTTP/1.1";
            std::size_t contentLength = 0;
            std::string field;
            while (std::getline(lines, field)) {
                if (!field.empty() && field.back() == '\r') {
                    field.pop_back();
                }
                std::size_t colon = field.find(':');
                if (colon == std::string::npos) {
                    continue;
                }
                std::string name = Lower(field.substr(0, colon));
                std::string value = field.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                if (name == "connection") {
                    // "close" wins, "keep-alive" turns persistence on for older versions, and any
                    // other value leaves the default.
                    keepAlive = Lower(value) != "close" && (keepAlive || Lower(value) == "keep-alive");
                } else if (name == "content-length") {
                    contentLength = std::strtoull(value.c_str(), nullptr, 10);
                }
            }
            // A request body is read and dropped.
            while (buffer.size() < contentLength) {
                char chunk[4096];
                pollfd p{fd, POLLIN, 0};
                // A second without data ends the connection; the request is then neither answered
                // nor recorded.
                if (stopping_ || ::poll(&p, 1, 1000) <= 0) {
                    return;
                }
                ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    return;
                }
                buffer.append(chunk, static_cast<std::size_t>(n));
            }
            // Removes the body alone; bytes after it belong to the next request.
            buffer.erase(0, contentLength);
            bool ok = Answer(fd, record, keepAlive);
            // Recorded after the exchange, failed or not, so that status and byte count are final.
            // A client can therefore hold the full response shortly before its record appears.
            Record(record);
            if (!ok || !keepAlive) {
                return;
            }
        }
    }

    // Fills in the status and body bytes of record. False tells Serve to end the connection.
    bool Answer(int fd, RecordedRequest& record, bool keepAlive) {
        std::string path = record.target.substr(0, record.target.find('?'));
        std::string file = FileFor(options_.root, path);
        std::ifstream in;
        std::error_code ignored;
        // The error_code overload reports a missing file as false instead of throwing; folders are
        // not regular files, so they give 404 as well.
        if (!file.empty() && std::filesystem::is_regular_file(file, ignored)) {
            in.open(file, std::ios::binary);
        }
        bool known = record.method == "GET" || record.method == "HEAD";
        std::string connection = keepAlive ? "keep-alive" : "close";
        if (!known || !in.is_open()) {
            record.status = known ? 404 : 405;
            std::string text = "HTTP/1.1 " + std::to_string(record.status) +
                               (known ? " Not Found" : " Method Not Allowed") +
                               "\r\nContent-Length: 0\r\nConnection: " + connection + "\r\n\r\n";
            return SendAll(fd, text.data(), text.size());
        }
        in.seekg(0, std::ios::end);
        // Measured on the open stream, which keeps reading the old file if another is renamed over
        // it meanwhile.
        std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
        in.seekg(0);
        record.status = 200;
        // Announces the full size even when the body will be cut, which is how the client can tell
        // that bytes are missing.
        std::string text =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
            "\r\nConnection: " + connection + "\r\n\r\n";
        if (!SendAll(fd, text.data(), text.size())) {
            return false;
        }
        if (record.method == "HEAD") {
            return true;
        }
        auto start = std::chrono::steady_clock::now();
        char chunk[16 * 1024];
        const std::uint64_t cutAfter = cutAfter_;
        const std::uint64_t sending = cutAfter > 0 ? std::min(size, cutAfter) : size;
        while (record.bodyBytes < sending) {
            std::uint64_t rate = rate_;
            std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, sending - record.bodyBytes));
            // Sends at most a tenth of a second's worth at a time, but at least one byte so that
            // rates below 10 still progress. At 50000 bytes per second a chunk is 5000 bytes, and
            // after 20000 bytes the next is due 0.4 s after start.
            if (rate > 0) {
                want = static_cast<std::size_t>(std::min<std::uint64_t>(want, std::max<std::uint64_t>(rate / 10, 1)));
                // Sleep until the bytes sent so far are due.
                auto due = start + std::chrono::microseconds(record.bodyBytes * 1000000 / rate);
                // Sleeps in slices of at most kPollMs, so a long delay at a low rate does not hold
                // up Stop.
                while (std::chrono::steady_clock::now() < due) {
                    if (stopping_) {
                        return false;
                    }
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        due - std::chrono::steady_clock::now(), std::chrono::milliseconds(kPollMs)));
                }
            }
            in.read(chunk, static_cast<std::streamsize>(std::min<std::uint64_t>(want, size - record.bodyBytes)));
            std::size_t got = static_cast<std::size_t>(in.gcount());
            // Nothing read means the file shrank after it was measured; the announced length
            // cannot be met, so the connection has to end.
            if (got == 0 || !SendAll(fd, chunk, got)) {
                return false;
            }
            record.bodyBytes += got;
        }
        return sending == size;  // a cut body ends the connection
    }

    // The lock keeps the lines of concurrent connections whole. Closing the log on return makes
    // the line visible to other processes.
    void Record(const RecordedRequest& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(record);
        if (!options_.logPath.empty()) {
            std::ofstream log(options_.logPath, std::ios::app);
            log << FormatRecord(record) << '\n';
        }
    }

    const Options options_;
    std::atomic<std::uint64_t> rate_;
    std::atomic<std::uint64_t> cutAfter_;
    std::atomic<bool> stopping_{false};
    // Atomic because Port and BaseUrl read it without a lock; it keeps its value after Stop.
    std::atomic<std::uint16_t> port_{0};
    std::mutex lifecycleMutex_;  // serialises Start and Stop; taken before mutex_
    int listener_ = -1;          // protected by lifecycleMutex_
    std::thread acceptor_;       // protected by lifecycleMutex_
    mutable std::mutex mutex_;
    std::list<std::thread> connections_;    // protected by mutex_
    std::vector<RecordedRequest> records_;  // protected by mutex_
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it; Impl's destructor
// stops the server.
Server::~Server() = default;
void Server::Start() { impl_->Start(); }
void Server::Stop() { impl_->Stop(); }
std::uint16_t Server::Port() const { return impl_->Port(); }
std::string Server::BaseUrl() const { return impl_->BaseUrl(); }
void Server::SetBytesPerSecond(std::uint64_t rate) { impl_->SetBytesPerSecond(rate); }
void Server::SetCutBodiesAfter(std::uint64_t bytes) { impl_->SetCutBodiesAfter(bytes); }
std::vector<RecordedRequest> Server::Requests() const { return impl_->Requests(); }

// Works on a copy of the records, so requests finishing meanwhile are not counted.
// "/index.json?v=1" counts for "/index.json"; the method must match exactly, case included.
int Server::Count(const std::string& method, const std::string& path) const {
    int count = 0;
    for (const auto& r : impl_->Requests()) {
        if (r.method == method && r.target.substr(0, r.target.find('?')) == path) {
            ++count;
        }
    }
    return count;
}

// A file that cannot be opened gives an empty list, and a line whose five fields do not all parse
// is skipped.
std::vector<RecordedRequest> ReadRequestLog(const std::string& path) {
    std::vector<RecordedRequest> records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        RecordedRequest r;
        if (words >> r.peer >> r.method >> r.target >> r.status >> r.bodyBytes) {
            records.push_back(r);
        }
    }
    return records;
}

}  // namespace UpdateServerTool
