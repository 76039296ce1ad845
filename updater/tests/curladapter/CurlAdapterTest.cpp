/*
 * Drives curl contexts made by the adapter through real transfers to small local servers, and
 * checks both ends: the body, response code, exception or log record on the caller's side, and the
 * requests the servers recorded. A typical case starts a server with a canned answer, creates a
 * context for its URL, sets options and then calls Perform. The proxy cases change the process
 * environment for the length of the test, and either name a proxy port nobody serves or run a
 * proxy that records what reaches it. One origin is written out here with plain sockets, because
 * it has to listen on the IPv6 loopback address.
 */
#include "modules/CurlAdapter/impl/CurlAdapter.h"

#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScopedEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using CurlTest::LoopbackHttpServer;
using Korvane::Test::ScopedEnv;
using Korvane::Updater::CurlAdapter;
using Korvane::Updater::CurlContext;
using Korvane::Updater::CurlException;
using Korvane::Updater::Severity;
using Korvane::Updater::Testing::LogCapture;

// The fields text is either empty or a run of header lines that each end in CRLF, because the
// Connection line follows it directly. Closing the connection also marks the end of an answer that
// has no Content-Length.
std::string Answer(const std::string& statusLine, const std::string& fields, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\n" + fields + "Connection: close\r\n\r\n" + body;
}

// libcurl may deliver a body in several pieces, so each one is appended to the string set as
// CURLOPT_WRITEDATA. Returning anything other than size * count would make libcurl abort the
// transfer with a write error.
std::size_t WriteToString(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

class CurlAdapterTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for every test, so no adapter is shared between cases.
    CurlAdapter adapter_;
};

TEST_F(CurlAdapterTest, HeadersGoOutInKeyOrderAndAreReplacedAsAWhole) {
    LoopbackHttpServer server([](const std::string&) { return Answer("200 OK", "Content-Length: 2\r\n", "ok"); });
    std::string body;
    auto context = adapter_.CreateCurlContext(server.Url("/index"));
    context->SetOpt(CURLOPT_WRITEFUNCTION, &WriteToString).SetOpt(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    // The list is not in key order; the checks below expect Authorization, User-Agent, X-b on the
    // wire.
    context->SetHeaders({{"User-Agent", "KU/1.0"}, {"Authorization", "Bearer t"}, {"X-b", "2"}});
    context->Perform();
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(context->GetInfo<long>(CURLINFO_RESPONSE_CODE), 200);

    const std::string first = server.Requests().at(0);
    // The CRLF on both sides makes the search match a complete header line, not a part of a longer
    // one.
    std::size_t authorization = first.find("\r\nAuthorization: Bearer t\r\n");
    std::size_t userAgent = first.find("\r\nUser-Agent: KU/1.0\r\n");
    std::size_t custom = first.find("\r\nX-b: 2\r\n");
    ASSERT_NE(authorization, std::string::npos) << first;
    EXPECT_LT(authorization, userAgent);
    EXPECT_LT(userAgent, custom);

    auto second = adapter_.CreateCurlContext(server.Url("/index"));
    second->SetOpt(CURLOPT_WRITEFUNCTION, &WriteToString).SetOpt(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    // The second call passes an empty set, which must also drop the header set by the first call
    // rather than add nothing to it.
    second->SetHeaders({{"Authorization", "Bearer t"}}).SetHeaders({});
    second->Perform();
    // Both contexts talk to the same server, so the second transfer is request number 1.
    const std::string bare = server.Requests().at(1);
    EXPECT_EQ(bare.find("Authorization"), std::string::npos) << bare;
    EXPECT_EQ(bare.find("User-Agent"), std::string::npos) << bare;
}

TEST_F(CurlAdapterTest, ExceptionTexts) {
    const std::uint16_t port = LoopbackHttpServer::ClosedPort();
    auto context = adapter_.CreateCurlContext("http://127.0.0.1:" + std::to_string(port) + "/x");
    try {
        context->Perform();
        ADD_FAILURE() << "no exception";
    } catch (const CurlException& e) {
        EXPECT_EQ(e.GetCode(), CURLE_COULDNT_CONNECT);
        const std::string text = e.what();
        const std::string prefix = "curl_easy_perform failed: Couldn't connect to server(7). Error buffer content: ";
        // The text after the prefix comes from libcurl's error buffer and can vary, so it only has
        // to be non-empty.
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_GT(text.size(), prefix.size());
    }

    try {
        // The context is used again after its failed transfer. 1000 is outside the range libcurl
        // accepts for this option, which gives error 43.
        context->SetOpt(CURLOPT_SSLVERSION, 1000L);
        ADD_FAILURE() << "no exception";
    } catch (const CurlException& e) {
        EXPECT_EQ(e.GetCode(), CURLE_BAD_FUNCTION_ARGUMENT);
        EXPECT_STREQ(e.what(), "curl_easy_setopt failed: A libcurl function was given a bad argument(43)");
    }

    try {
        // The value carries the type bits of a long but names no known item. Only the start and
        // the end of the text are checked, not the error code.
        context->GetInfo<long>(static_cast<CURLINFO>(CURLINFO_LONG + 999));
        ADD_FAILURE() << "no exception";
    } catch (const CurlException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("curl_easy_getinfo failed: ", 0), 0u);
        EXPECT_EQ(std::string(e.what()).back(), ')');
    }

    // With empty detail text the "Error buffer content" part is left out altogether.
    CurlException empty(CURLE_FAILED_INIT, "curl_global_init", "");
    EXPECT_STREQ(empty.what(), "curl_global_init failed: Failed initialization(2)");
}

TEST_F(CurlAdapterTest, OnlyHttpHttpsFtpAndFtpsAreFetched) {
    auto file = adapter_.CreateCurlContext("file:///etc/hostname");
    try {
        file->Perform();
        ADD_FAILURE() << "file:// was fetched";
    } catch (const CurlException& e) {
        EXPECT_EQ(e.GetCode(), CURLE_UNSUPPORTED_PROTOCOL);
    }

    // Here the first request is plain HTTP and allowed; only the redirect target has a forbidden
    // scheme, so the limit has to hold for redirects too.
    LoopbackHttpServer server([](const std::string&) {
        return Answer("302 Found", "Location: file:///etc/hostname\r\nContent-Length: 0\r\n", "");
    });
    auto redirected = adapter_.CreateCurlContext(server.Url("/moved"));
    std::string body;
    redirected->SetOpt(CURLOPT_FOLLOWLOCATION, 1)
        .SetOpt(CURLOPT_WRITEFUNCTION, &WriteToString)
        .SetOpt(CURLOPT_WRITEDATA, static_cast<void*>(&body));
    try {
        redirected->Perform();
        ADD_FAILURE() << "redirect to file:// was followed";
    } catch (const CurlException& e) {
        EXPECT_EQ(e.GetCode(), CURLE_UNSUPPORTED_PROTOCOL);
    }
    // The transfer must fail before any byte of the local file reaches the write callback.
    EXPECT_TRUE(body.empty());
}

// The host of the URL is excluded from proxying, also for a URL without a
// scheme: with a proxy in the environment that nobody serves, the request
// still reaches the server directly.
TEST_F(CurlAdapterTest, ContactedHostBypassesTheEnvironmentsProxy) {
    LoopbackHttpServer server([](const std::string&) { return Answer("200 OK", "Content-Length: 0\r\n", ""); });
    const std::string proxy = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort());
    ScopedEnv httpProxy("http_proxy", proxy);
    ScopedEnv allProxy("ALL_PROXY", proxy);
    // Neither spelling of the exclusion list gets a value, so a direct connection cannot be owed
    // to the environment.
    ScopedEnv noProxy("NO_PROXY", std::nullopt);
    ScopedEnv noProxyLower("no_proxy", std::nullopt);
    // The second URL is only host, port and path; libcurl falls back to HTTP for it.
    for (const std::string& url : {server.Url("/a"), "127.0.0.1:" + std::to_string(server.Port()) + "/a"}) {
        auto context = adapter_.CreateCurlContext(url);
        // This turns the request into a HEAD, so no write callback is needed.
        context->SetOpt(CURLOPT_NOBODY, 1L);
        EXPECT_NO_THROW(context->Perform()) << url;
        EXPECT_EQ(context->GetInfo<long>(CURLINFO_RESPONSE_CODE), 200) << url;
    }
    EXPECT_EQ(server.Requests().size(), 2u);
}

// An HTTP server on [::1] that answers every request with one fixed answer
// and records the requests; one connection at a time.
class Ipv6Origin {
public:
    // Binds to port 0, so the system picks a free port, and getsockname then reads the choice back
    // into address. If any step fails, for example on a host without IPv6, the descriptor is
    // closed, listener_ stays -1 and no thread is started; callers find out through Listening().
    explicit Ipv6Origin(std::string answer) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        socklen_t size = sizeof(address);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (listener_ >= 0) close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(address.sin6_port);
        // The thread starts in the constructor body, when all members are already built, including
        // the mutex and the vector declared after thread_.
        thread_ = std::thread([this] {
            for (;;) {
                const int connection = accept(listener_, nullptr, nullptr);
                // accept fails once the destructor has shut the listener down, and that ends the
                // loop.
                if (connection < 0) return;
                std::string request;
                char chunk[4096];
                // A request can arrive in several pieces, so reading goes on until the blank line
                // that ends the header. A request body is not waited for.
                while (request.find("\r\n\r\n") == std::string::npos) {
                    const ssize_t n = recv(connection, chunk, sizeof(chunk), 0);
                    // When the peer closes early or the read fails, whatever has arrived so far is
                    // still recorded.
                    if (n <= 0) break;
                    request.append(chunk, static_cast<std::size_t>(n));
                }
                {
                    // The request is stored before the answer is sent, so a client that has its
                    // answer will find its request in Requests(). The lock is not held during the
                    // send.
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                // Without MSG_NOSIGNAL, a client that has already gone away would raise SIGPIPE
                // and end the whole test process.
                send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                shutdown(connection, SHUT_WR);
                close(connection);
            }
        });
    }
    ~Ipv6Origin() {
        if (listener_ < 0) return;
        // Shutting the listener down wakes the blocked accept. The descriptor is closed only after
        // the join, so its number cannot be reused while the thread still works with it.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    bool Listening() const { return listener_ >= 0; }
    std::string Url(const std::string& path) const { return "http://[::1]:" + std::to_string(port_) + path; }
    // Returns a copy made under the lock, so the caller can read it while the server thread adds
    // more.
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    std::string answer_;
    // -1 means not listening; the destructor then has no thread to join.
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;  // protected by mutex_
};

// No transfer goes through a proxy of the environment: not for a URL the
// host split does not match (a query without "="), not for an IPv6 literal
// (which `no_proxy` lists here), not after a redirect to another host.
TEST_F(CurlAdapterTest, NoTransferUsesTheEnvironmentsProxy) {
    // The handlers capture this text by reference, so it is declared before the servers that use
    // it.
    const std::string ok = Answer("200 OK", "Content-Length: 2\r\n", "ok");
    LoopbackHttpServer origin([&](const std::string&) { return ok; });
    Ipv6Origin origin6(ok);
    if (!origin6.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
    LoopbackHttpServer redirecting([&](const std::string&) {
        return Answer("302 Found", "Location: " + origin6.Url("/moved") + "\r\nContent-Length: 0\r\n", "");
    });
    // The proxy gives the same answer as the origins, so a proxied transfer would still yield
    // "ok"; only the proxy's own request list gives it away.
    LoopbackHttpServer proxy([&](const std::string&) { return ok; });
    std::vector<std::unique_ptr<ScopedEnv>> environment;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        // Both spellings of every variable are set, so whichever one libcurl reads leads to the
        // proxy.
        environment.push_back(std::make_unique<ScopedEnv>(name, proxy.Url("")));
    }
    environment.push_back(std::make_unique<ScopedEnv>("no_proxy", "::1"));
    environment.push_back(std::make_unique<ScopedEnv>("NO_PROXY", "::1"));

    // One URL for each way in: a query without "=", an IPv6 literal, and a redirect from one host
    // to another. The first origin therefore gets one request, and the IPv6 origin gets two,
    // /literal and then /moved.
    for (const std::string& url : {origin.Url("/index?latest"), origin6.Url("/literal"), redirecting.Url("/away")}) {
        SCOPED_TRACE(url);
        std::string body;
        auto context = adapter_.CreateCurlContext(url);
        context->SetOpt(CURLOPT_FOLLOWLOCATION, 1)
            .SetOpt(CURLOPT_WRITEFUNCTION, &WriteToString)
            .SetOpt(CURLOPT_WRITEDATA, static_cast<void*>(&body));
        EXPECT_NO_THROW(context->Perform());
        EXPECT_EQ(body, "ok");
    }
    // The message operand is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(proxy.Requests().empty()) << proxy.Requests().front();
    EXPECT_EQ(origin.Requests().size(), 1u);
    // This has to be an ASSERT, because the next two lines index the list.
    ASSERT_EQ(origin6.Requests().size(), 2u);
    EXPECT_EQ(origin6.Requests()[0].rfind("GET /literal HTTP/1.1\r\n", 0), 0u) << origin6.Requests()[0];
    EXPECT_EQ(origin6.Requests()[1].rfind("GET /moved HTTP/1.1\r\n", 0), 0u) << origin6.Requests()[1];
}

// Keep-alive probes are on for every connection a handle makes.
TEST_F(CurlAdapterTest, EveryConnectionHasTcpKeepAlive) {
    LoopbackHttpServer server([](const std::string&) { return std::string(); });
    auto context = adapter_.CreateCurlContext(server.Url("/"));
    // With this option Perform stops once the connection is made and leaves the socket open, so
    // its options can be read below. No HTTP request is sent, which is why the handler has nothing
    // to answer.
    context->SetOpt(CURLOPT_CONNECT_ONLY, 1L);
    context->Perform();
    const curl_socket_t socket = context->GetInfo<curl_socket_t>(CURLINFO_ACTIVESOCKET);
    ASSERT_NE(socket, CURL_SOCKET_BAD);
    int on = 0;
    socklen_t size = sizeof(on);
    ASSERT_EQ(getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
    EXPECT_EQ(on, 1);
}

// A redirect loop ends after 10 redirects with one error that names it.
TEST_F(CurlAdapterTest, RedirectLoopEndsAfterTenRedirects) {
    // Every path redirects to /again, so the chain is /start, /again, /again and so on without
    // end.
    LoopbackHttpServer server(
        [](const std::string&) { return Answer("302 Found", "Location: /again\r\nContent-Length: 0\r\n", ""); });
    auto context = adapter_.CreateCurlContext(server.Url("/start"));
    context->SetOpt(CURLOPT_FOLLOWLOCATION, 1);
    try {
        context->Perform();
        ADD_FAILURE() << "the loop was followed to its end";
    } catch (const CurlException& e) {
        EXPECT_EQ(e.GetCode(), CURLE_TOO_MANY_REDIRECTS);
        EXPECT_NE(
            std::string(e.what()).find("redirect loop: more than 10 redirects, the last from " + server.Url("/again")),
            std::string::npos)
            << e.what();
    }
    // The first request plus ten followed redirects make 11; the redirect in the eleventh answer
    // is the one refused.
    EXPECT_EQ(server.Requests().size(), 11u);
}

TEST_F(CurlAdapterTest, RemoteFileSize) {
    // The space after each path makes the match cover the whole path, and a request with another
    // method would fall through to the 404.
    LoopbackHttpServer server([](const std::string& request) {
        if (request.rfind("HEAD /sized ", 0) == 0) return Answer("200 OK", "Content-Length: 512\r\n", "");
        if (request.rfind("HEAD /unsized ", 0) == 0) return Answer("200 OK", "", "");
        if (request.rfind("HEAD /moved ", 0) == 0) {
            return Answer("301 Moved Permanently", "Location: /sized\r\nContent-Length: 0\r\n", "");
        }
        return Answer("404 Not Found", "Content-Length: 0\r\n", "");
    });
    LogCapture log("CurlAdapter");

    EXPECT_EQ(adapter_.GetRemoteFileSize(server.Url("/sized")), 512);
    // A good answer without a Content-Length is not an error: the size is unknown, so the result
    // is -1 and nothing is logged.
    EXPECT_EQ(adapter_.GetRemoteFileSize(server.Url("/unsized")), -1);
    EXPECT_TRUE(log.Records().empty());

    EXPECT_EQ(adapter_.GetRemoteFileSize(server.Url("/missing")), -1);
    // The log was empty up to here, so this warning has to be the very first record. The text
    // between the brackets is left open by checking the two parts separately.
    EXPECT_EQ(log.Find(Severity::warning, "GetRemoteFileSize()["), 0);
    EXPECT_GE(log.Find(Severity::warning, "] Couldn't get size of file " + server.Url("/missing") +
                                              ", non 2XX HTTP response: 404. Return -1"),
              0);

    // Following the redirect would have led to /sized and returned 512.
    EXPECT_EQ(adapter_.GetRemoteFileSize(server.Url("/moved")), -1);
    EXPECT_GE(log.Find(Severity::warning, "non 2XX HTTP response: 301. Return -1"), 0);
    for (const auto& request : server.Requests()) {
        EXPECT_EQ(request.rfind("HEAD ", 0), 0u) << request;
    }
    EXPECT_EQ(server.Requests().size(), 4u);  // the redirect was not followed

    const std::string closed = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/x";
    // A failed transfer does not reach the caller as an exception: it becomes -1, and the
    // exception's text goes into the warning.
    EXPECT_EQ(adapter_.GetRemoteFileSize(closed), -1);
    EXPECT_GE(log.Find(Severity::warning, "Couldn't get size of file " + closed +
                                              ": curl_easy_perform failed: Couldn't connect to server(7)"),
              0);
    // The limit on URL schemes holds for this method as well.
    EXPECT_EQ(adapter_.GetRemoteFileSize("file:///etc/hostname"), -1);
}

}  // namespace
