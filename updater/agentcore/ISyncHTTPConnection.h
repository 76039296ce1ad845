// A synchronous HTTP/1.1 connection that carries one request and its reply.
// Internal to the agent-core client library (it exposes Boost.Beast types);
// include it only from .cpp files and tests.
#pragma once

#include <utility>  // before Boost.Asio: Boost 1.74 needs std::exchange declared

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace Quorix::Internals {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

class ISyncHTTPConnection {
public:
    // Writes the whole request. Throws std::system_error on failure.
    virtual void Send(HttpRequest& request) = 0;
    // Reads one whole response. Throws std::system_error on failure.
    virtual HttpResponse Receive() = 0;
    virtual ~ISyncHTTPConnection() = default;
};

}  // namespace Quorix::Internals
