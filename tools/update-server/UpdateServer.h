// A small update server for tests and the demo: serves the files below a
// root folder over HTTP/1.1 (GET and HEAD, keep-alive) on one address.
//
// Files are read at request time, so a test changes what the server offers
// by replacing files (write a temporary file and rename it into place).
// Only targets made of letters, digits, ".", "_", "-" and "/" segments are
// served, never one with an empty, "." or ".." segment: a request can never
// name a file outside the root. The query is ignored.
//
// Every request is recorded (peer address, method, target, status, body bytes
// sent) in memory and, when a log file is given, as one line in that file, so
// a test in another process can read who fetched what.
//
// The body can be throttled to a number of bytes per second, to keep a
// download in progress long enough for a test to interrupt it, and cut
// short, as a server that goes away mid-transfer does.
//
// All members are safe to call from any thread while the server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace UpdateServerTool {

struct Options {
    std::string root;                  // folder whose files are served
    std::string host = "127.0.0.1";    // numeric address to listen on
    std::uint16_t port = 0;            // 0: any free port
    std::uint64_t bytesPerSecond = 0;  // 0: no throttling
    std::uint64_t cutBodiesAfter = 0;  // 0: never; else a longer body is cut after so
                                       // many bytes and the connection closed
    std::string logPath{};             // empty: no request log file
};

struct RecordedRequest {
    std::string peer;    // address of the client, without port
    std::string method;  // "GET", "HEAD", ...
    std::string target;  // as received, query included
    int status = 0;
    std::uint64_t bodyBytes = 0;  // bytes of the body written before the end
                                  // of the exchange (less than the file when
                                  // the client went away)
};

class Server {
public:
    explicit Server(Options options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and serves on threads of its own. Throws std::exception when the
    // address cannot be bound.
    void Start();
    // Closes the listener and every connection and joins all threads.
    void Stop();

    std::uint16_t Port() const;   // the bound port; 0 before Start
    std::string BaseUrl() const;  // "http://<host>:<port>"
    void SetBytesPerSecond(std::uint64_t rate);
    void SetCutBodiesAfter(std::uint64_t bytes);  // as Options::cutBodiesAfter

    std::vector<RecordedRequest> Requests() const;
    // Number of recorded requests with this method whose target, query
    // removed, equals `path`.
    int Count(const std::string& method, const std::string& path) const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Reads a request log file written by a server: one RecordedRequest a line.
std::vector<RecordedRequest> ReadRequestLog(const std::string& path);

}  // namespace UpdateServerTool
