// Rigs for the end-to-end tests: temporary folders, child processes that are
// always cleaned up (support/ChildProcess.h), network namespaces joined by a
// veth pair, a raw HTTP/1.1 client (TCP or unix socket, usable inside a
// namespace) and a bearer-token client of the stand-in agent core.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/WaitFor.h"

namespace Korvane::Updater::e2e {

using namespace std::chrono_literals;

// A fresh folder below the system's temporary folder, removed with its
// content on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs `body` on a thread that has entered the network namespace `netns`
// (a name under /run/netns; empty: the caller's namespace) and returns its
// result. Sockets created inside stay in that namespace for their life, so
// a connection made here may be used from any thread afterwards.
// Throws std::runtime_error when the namespace cannot be entered.
void RunInNamespace(const std::string& netns, const std::function<void()>& body);

// The rigs' children: the shared child helper (support/ChildProcess.h), here
// always killed with SIGKILL when the test process dies, so no test leaves a
// process behind; create them on the test's main thread.
struct ProcessOptions : Korvane::Test::ChildOptions {
    ProcessOptions() { killWithTest = true; }
};
using Process = Korvane::Test::ChildProcess;

// Two network namespaces joined by a veth pair: host A has addressA, host B
// addressB (one /24), and each has its own loopback up. Removed on
// destruction, with everything still running inside them killed first by
// the owners of those processes.
class NetworkPair {
public:
    // Creates the pair, or returns null and tells why (namespaces not
    // permitted, iproute2 missing, ...).
    static std::unique_ptr<NetworkPair> Create(std::string& whyNot);
    ~NetworkPair();

    const std::string& hostA() const { return nsA_; }
    const std::string& hostB() const { return nsB_; }
    const std::string addressA = "10.231.7.1";
    const std::string addressB = "10.231.7.2";
    // Runs `tc` arguments on A's side of the link, which shapes what A sends
    // (to slow it down); false on failure.
    bool ShapeLinkOfA(const std::string& tcArguments);

    // Gives the link the IPv6 addresses addressA6 and addressB6 (/64, usable
    // at once: no duplicate address detection); with `dropIpv4` the IPv4
    // addresses leave the link, so that the hosts reach each other over IPv6
    // only (each keeps 127.0.0.1 on its loopback). False, with the reason,
    // on failure.
    bool AddIpv6(bool dropIpv4, std::string& whyNot);
    const std::string addressA6 = "2001:db8:7::1";
    const std::string addressB6 = "2001:db8:7::2";

private:
    NetworkPair(std::string nsA, std::string nsB, std::string linkA, std::string linkB);
    std::string nsA_, nsB_, linkA_, linkB_;
};

using Korvane::Test::RunCommand;

struct HttpReply {
    int status = 0;                              // 0: no answer (connection failed, closed or timed out)
    std::map<std::string, std::string> headers;  // names lower-cased; first occurrence
    std::string body;
    bool closedAfter = false;  // the server closed the connection after the answer
};

// One client connection, kept alive between requests.
class HttpConnection {
public:
    // TCP to host:port inside `netns`; throws std::runtime_error when the
    // connection cannot be made.
    static std::unique_ptr<HttpConnection> Tcp(const std::string& host, std::uint16_t port,
                                               const std::string& netns = {});
    // HTTP over the unix socket at `path`.
    static std::unique_ptr<HttpConnection> Unix(const std::string& path);
    ~HttpConnection();

    // Sends raw bytes; false when the connection broke.
    bool SendRaw(const std::string& bytes);
    // Reads one answer (Content-Length framed, or until close).
    HttpReply Read(std::chrono::milliseconds limit = 30s, bool bodyless = false);
    // A request with the given header lines ("Name: value"), Host and
    // Content-Length added.
    HttpReply Request(const std::string& method, const std::string& target,
                      const std::vector<std::string>& headers = {}, const std::string& body = {},
                      std::chrono::milliseconds limit = 30s);
    bool Closed();

private:
    explicit HttpConnection(int fd) : fd_(fd) {}
    int fd_;
    std::string buffer_;
};

// One request on a fresh connection; status 0 when nothing could be had.
HttpReply HttpOnce(const std::string& host, std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers = {}, const std::string& body = {},
                   const std::string& netns = {}, std::chrono::milliseconds limit = 30s);

// Registers a client unit with the agent core below `brimelHome` and obtains
// a bearer token by the client-credentials grant over its unix socket.
// Throws std::runtime_error on failure.
std::string ObtainBearerToken(const std::filesystem::path& brimelHome, const std::string& unit = "e2e-client");

// A TCP port that was free on 127.0.0.1 a moment ago.
std::uint16_t FreePort();

// Polls every 200 ms by default: most conditions here ask a process over HTTP.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit, std::chrono::milliseconds step = 200ms) {
    return Korvane::Test::WaitFor(std::move(condition), limit, step);
}

using Korvane::Test::ReadFile;

}  // namespace Korvane::Updater::e2e
