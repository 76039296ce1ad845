/*
 * Gives the end-to-end tests their surroundings: scratch directories, two network namespaces
 * joined by a veth pair, a small blocking HTTP client and the bearer token handshake. A connection
 * is opened over TCP, inside a namespace if one is named, or over a Unix socket, and is then used
 * from the caller's own thread. A request is written whole, and its reply is parsed from a buffer
 * that belongs to the connection, so bytes past one reply stay for the next. Objects clean up in
 * their destructors, so processes in a namespace should end before the pair that owns it.
 */
#include "integration/E2eSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Korvane::Updater::e2e {
namespace {

// Changes ASCII letters only, whatever the locale. Header names are stored through it, so lookups
// must use lower case, as in "content-length".
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string Base64(const std::string& text) {
    // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL. For 5
    // bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    // The process id keeps parallel test processes apart and the counter keeps directories within
    // one process apart. The random part helps against a leftover of an earlier process with the
    // same id, since create_directories accepts a directory that already exists.
    path_ =
        std::filesystem::temp_directory_path() / ("korvane-e2e-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(counter++) + "-" + std::to_string(random() % 100000));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports failure without a filesystem exception, which must
    // not leave a destructor.
    std::filesystem::remove_all(path_, ignored);
}

// Runs the body on a short-lived thread, because setns moves only the calling thread and the
// caller must stay in its own namespace. The join comes before the return, so the body may capture
// the caller's locals by reference. With an empty name the body runs directly on the caller's
// thread.
void RunInNamespace(const std::string& netns, const std::function<void()>& body) {
    if (netns.empty()) {
        body();
        return;
    }
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                // Kept before close, which may overwrite errno.
                int error = errno;
                if (fd >= 0) {
                    ::close(fd);
                }
                throw std::runtime_error("cannot enter network namespace " + netns + ": " + std::strerror(error));
            }
            ::close(fd);
            body();
        } catch (...) {
            // An exception that leaves a thread's function ends the process, so it is carried over
            // the join and thrown again on the caller's thread.
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

NetworkPair::NetworkPair(std::string nsA, std::string nsB, std::string linkA, std::string linkB)
    : nsA_(std::move(nsA)), nsB_(std::move(nsB)), linkA_(std::move(linkA)), linkB_(std::move(linkB)) {}

// Returns null and fills whyNot when a step fails, so that a test can skip itself where namespaces
// are not permitted.
std::unique_ptr<NetworkPair> NetworkPair::Create(std::string& whyNot) {
    static std::atomic<int> counter{0};
    // The stem also names the links, and Linux allows an interface name 15 characters. A
    // seven-digit process id and a three-digit counter just fit: 3 + 7 + 1 + 3, and 1 for the
    // final letter.
    const std::string stem = "kve" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
    const std::string nsA = stem + "a", nsB = stem + "b", linkA = stem + "x", linkB = stem + "y";
    std::string output;
    if (RunCommand({"ip", "netns", "add", nsA}, &output) != 0) {
        whyNot = "cannot create a network namespace (ip netns add: " + output + ")";
        return nullptr;
    }
    if (RunCommand({"ip", "netns", "add", nsB}, &output) != 0) {
        // No NetworkPair owns the first namespace yet, so it has to be removed by hand.
        RunCommand({"ip", "netns", "del", nsA});
        whyNot = "cannot create a network namespace (ip netns add: " + output + ")";
        return nullptr;
    }
    std::unique_ptr<NetworkPair> pair(new NetworkPair(nsA, nsB, linkA, linkB));
    const std::string addrA = pair->addressA + "/24", addrB = pair->addressB + "/24";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", linkA, "netns", nsA, "type", "veth", "peer", "name", linkB, "netns", nsB},
        {"ip", "-n", nsA, "addr", "add", addrA, "dev", linkA},
        {"ip", "-n", nsB, "addr", "add", addrB, "dev", linkB},
        {"ip", "-n", nsA, "link", "set", linkA, "up"},
        {"ip", "-n", nsB, "link", "set", linkB, "up"},
        {"ip", "-n", nsA, "link", "set", "lo", "up"},
        {"ip", "-n", nsB, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
        if (RunCommand(step, &output) != 0) {
            whyNot = "cannot join the namespaces with a veth pair (" + step[1] + " " + step[2] + ": " + output + ")";
            return nullptr;  // the destructor removes both namespaces
        }
    }
    return pair;
}

// Deleting a namespace destroys the veth end in it and thereby the other end, so the link needs no
// step of its own. A namespace lives on while a process or socket still uses it.
NetworkPair::~NetworkPair() {
    RunCommand({"ip", "netns", "del", nsA_});
    RunCommand({"ip", "netns", "del", nsB_});
}

bool NetworkPair::AddIpv6(bool dropIpv4, std::string& whyNot) {
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", nsA_, "addr", "add", addressA6 + "/64", "dev", linkA_, "nodad"},
        {"ip", "-n", nsB_, "addr", "add", addressB6 + "/64", "dev", linkB_, "nodad"},
    };
    if (dropIpv4) {
        steps.push_back({"ip", "-n", nsA_, "addr", "del", addressA + "/24", "dev", linkA_});
        steps.push_back({"ip", "-n", nsB_, "addr", "del", addressB + "/24", "dev", linkB_});
    }
    std::string output;
    for (const auto& step : steps) {
        if (RunCommand(step, &output) != 0) {
            whyNot = "cannot set the IPv6 addresses of the link (ip addr " + step[4] + ": " + output + ")";
            return false;
        }
    }
    return true;
}

// Splits the arguments at white space without a shell, so quotes have no meaning: "netem delay
// 50ms" becomes three words. A root qdisc shapes what A sends, not what it receives.
bool NetworkPair::ShapeLinkOfA(const std::string& tcArguments) {
    std::vector<std::string> words{"ip", "netns", "exec", nsA_, "tc", "qdisc", "add", "dev", linkA_, "root"};
    std::istringstream extra(tcArguments);
    std::string word;
    while (extra >> word) {
        words.push_back(word);
    }
    return RunCommand(words) == 0;
}

std::unique_ptr<HttpConnection> HttpConnection::Tcp(const std::string& host, std::uint16_t port,
                                                    const std::string& netns) {
    int fd = -1;
    // A socket belongs to the namespace of the thread that creates it and stays there, so it must
    // be created in here but can be used outside afterwards. The host must be an IPv4 literal, as
    // inet_pton resolves no names.
    RunInNamespace(netns, [&] {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = -1;
        }
    });
    if (fd < 0) {
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    }
    return std::unique_ptr<HttpConnection>(new HttpConnection(fd));
}

std::unique_ptr<HttpConnection> HttpConnection::Unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing NUL, so a path exactly as long as sun_path is refused
    // too.
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot connect to " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to " + path);
    }
    return std::unique_ptr<HttpConnection>(new HttpConnection(fd));
}

HttpConnection::~HttpConnection() { ::close(fd_); }

bool HttpConnection::SendRaw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed peer into an error; otherwise SIGPIPE could end the test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Asks without waiting: no event means the connection is still open. The peek leaves a waiting
// byte for Read, and unread data counts as open even if the peer has closed behind it.
bool HttpConnection::Closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
        return false;
    }
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

// The limit covers the whole reply, not each wait. If time runs out or the peer closes within the
// body, the part that arrived is returned with the status already read, so a status alone does not
// prove a complete body.
HttpReply HttpConnection::Read(std::chrono::milliseconds limit, bool bodyless) {
    HttpReply reply;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool eof = false;
    // Returns false both at the deadline and at the end of the connection; only eof tells the two
    // apart.
    auto fill = [&]() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[16384];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    // Searches the whole buffer again after each read, so a separator split between two reads is
    // still found.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) {
            reply.closedAfter = eof;
            return reply;
        }
    }
    std::istringstream head(buffer_.substr(0, end));
    buffer_.erase(0, end + 4);
    std::string line;
    std::getline(head, line);
    std::istringstream statusLine(line);
    std::string version;
    statusLine >> version >> reply.status;
    while (std::getline(head, line)) {
        // getline removes only the line feed. The last header line has no carriage return, because
        // the head was cut before the blank line.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers.emplace(Lower(line.substr(0, colon)), value);
    }
    auto length = reply.headers.find("content-length");
    if (bodyless) {
        // The answer to HEAD has no body, whatever its length says.
    } else if (length != reply.headers.end()) {
        std::size_t size = std::stoull(length->second);
        // Stops early if no more bytes come. With a length of 20 and 30 bytes buffered, 10 stay
        // for the next reply.
        while (buffer_.size() < size && fill()) {
        }
        reply.body = buffer_.substr(0, size);
        buffer_.erase(0, std::min(size, buffer_.size()));
    } else if (reply.headers.count("transfer-encoding") == 0) {
        // With neither a length nor a transfer encoding, only the peer's close marks the end of
        // the body, so this reads until then or until the deadline.
        while (fill()) {
        }
        reply.body.swap(buffer_);
    } else {
        // Chunked: decode simply.
        while (true) {
            std::size_t lineEnd;
            while ((lineEnd = buffer_.find("\r\n")) == std::string::npos && fill()) {
            }
            if (lineEnd == std::string::npos) {
                break;
            }
            // The size is hexadecimal: "1a" means 26 bytes, and the loop below waits for 28, as a
            // CRLF follows the data. The chunk of size 0 also passes through here, which takes its
            // closing CRLF out of the buffer before the loop ends.
            std::size_t size = std::stoull(buffer_.substr(0, lineEnd), nullptr, 16);
            buffer_.erase(0, lineEnd + 2);
            while (buffer_.size() < size + 2 && fill()) {
            }
            reply.body += buffer_.substr(0, size);
            buffer_.erase(0, std::min(size + 2, buffer_.size()));
            if (size == 0) {
                break;
            }
        }
    }
    auto connection = reply.headers.find("connection");
    reply.closedAfter = eof || (connection != reply.headers.end() && Lower(connection->second) == "close");
    return reply;
}

HttpReply HttpConnection::Request(const std::string& method, const std::string& target,
                                  const std::vector<std::string>& headers, const std::string& body,
                                  std::chrono::milliseconds limit) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& header : headers) {
        text += header + "\r\n";
    }
    // An empty POST or PUT still states a length of 0, so the server need not guess whether a body
    // follows.
    if (!body.empty() || method == "POST" || method == "PUT") {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n" + body;
    if (!SendRaw(text)) {
        return {};
    }
    return Read(limit, method == "HEAD");
}

HttpReply HttpOnce(const std::string& host, std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, const std::string& body, const std::string& netns,
                   std::chrono::milliseconds limit) {
    try {
        auto connection = HttpConnection::Tcp(host, port, netns);
        return connection->Request(method, target, headers, body, limit);
    } catch (const std::exception&) {
        // A refused connection or an unreadable reply becomes a default reply, so a caller can
        // poll a server that is not up yet without catching anything.
        return {};
    }
}

// Registers a client under the unit's name, sent as User-Agent, then trades the id and secret it
// gets for a token. Each step uses a connection of its own.
std::string ObtainBearerToken(const std::filesystem::path& brimelHome, const std::string& unit) {
    const std::string socket = (brimelHome / "var/run/brimel/brimel.sock").string();
    auto registration = HttpConnection::Unix(socket)->Request("POST", "/idp/clients", {"User-Agent: " + unit});
    // Parsing without exceptions gives a discarded value for a body that is not JSON. That fails
    // the is_object check, so the error below can show the status and the body.
    auto credentials = nlohmann::json::parse(registration.body, nullptr, false);
    if (registration.status != 200 || !credentials.is_object() || !credentials.contains("client_id")) {
        throw std::runtime_error("client registration refused: " + std::to_string(registration.status) + " " +
                                 registration.body);
    }
    const std::string pair =
        credentials["client_id"].get<std::string>() + ":" + credentials["client_secret"].get<std::string>();
    auto grant = HttpConnection::Unix(socket)->Request(
        "POST", "/idp/token",
        {"Authorization: Basic " + Base64(pair), "Content-Type: application/x-www-form-urlencoded"},
        "grant_type=client_credentials");
    auto token = nlohmann::json::parse(grant.body, nullptr, false);
    if (grant.status != 200 || !token.is_object() || !token.contains("access_token")) {
        throw std::runtime_error("token refused: " + std::to_string(grant.status) + " " + grant.body);
    }
    return token["access_token"].get<std::string>();
}

// Binds to port 0, so the kernel picks a free port, and getsockname reads it back. The port is not
// reserved after the close; the caller should bind it soon.
std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace Korvane::Updater::e2e
