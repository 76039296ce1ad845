/*
 * Talks to the identity service in one pattern for all four requests: build an HTTP/1.1 request,
 * pass it to Impl::Exchange, and turn the checked JSON reply into credentials, a token or a key
 * set. The whole pattern sits inside a try block, so a refused header value, a broken connection,
 * a rejected reply and a missing member all leave as the operation's own error with the cause
 * nested. IsRecoverableError later walks that chain. The tokens build on the credentials:
 * AuthenticateAgentUnit yields the pair that GetAccessToken sends.
 */
#include "agentcore/AuthClient.h"

#include "agentcore/Base64.h"
#include "agentcore/LocalIPC.h"
#include "agentcore/LocalSyncHTTPConnection.h"
#include "agentcore/ReplyChecks.h"

#include <exception>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace Quorix {
namespace {

namespace http = boost::beast::http;
using Internals::HttpRequest;
using Internals::HttpResponse;
using Internals::ISyncHTTPConnection;

// A value from outside placed in a header must not be able to end the line
// and add fields of its own.
const std::string& HeaderValue(const std::string& value) {
    // The explicit length 3 keeps the NUL in the search set; built from the literal alone, the
    // string would end before it and a NUL in the value would pass.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw std::runtime_error("header value contains a line break or NUL");
    }
    return value;
}

// Rethrowing is the way to reach the type behind an exception_ptr. A system_error is judged by its
// own code; another exception is judged by what it carries nested, one level per call. A
// runtime_error from GetAccessToken around a connection_refused thus takes two calls and gives
// true, while one with nothing nested gives false.
bool IsRecoverable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        const std::error_code& code = e.code();
        for (std::errc condition :
             {std::errc::no_such_file_or_directory, std::errc::connection_refused, std::errc::connection_reset,
              std::errc::connection_aborted, std::errc::broken_pipe, std::errc::device_or_resource_busy}) {
            // An errc compares as a portable condition, so a system-category code such as
            // ECONNREFUSED matches as well as a generic one.
            if (code == condition) {
                return true;
            }
        }
        return false;
    } catch (const std::exception& e) {
        // The cast succeeds just for exceptions thrown through throw_with_nested or otherwise
        // derived from nested_exception. The nested pointer can still be null, and rethrowing null
        // is undefined, hence the check before recursing.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        return nested != nullptr && nested->nested_ptr() && IsRecoverable(nested->nested_ptr());
    } catch (...) {
        return false;
    }
}

}  // namespace

class AuthClient::Impl {
public:
    using Factory = std::function<std::unique_ptr<ISyncHTTPConnection>()>;

    Impl() : factory_([] { return std::make_unique<Internals::LocalSyncHTTPConnection>(GetLocalIPCObjectName()); }) {}

    // One exchange on a fresh connection; the reply has passed the checks.
    rapidjson::Document Exchange(HttpRequest& request) const {
        HttpResponse response;
        {
            // The inner scope destroys the connection as soon as the reply is in, before the reply
            // is checked and parsed; response is declared outside so that it outlives the
            // connection.
            std::unique_ptr<ISyncHTTPConnection> connection = factory_();
            connection->Send(request);
            response = connection->Receive();
        }
        Internals::validate(response);
        return Internals::parseJsonBody(response.body());
    }

private:
    Factory factory_;
};

AuthClient::AuthClient() : impl_(std::make_shared<const Impl>()) {}

OAuth2ClientCredentials AuthClient::AuthenticateAgentUnit(const std::string& unitName) const {
    try {
        HttpRequest request{http::verb::post, "/idp/clients", 11};
        request.set(http::field::user_agent, HeaderValue(unitName));
        rapidjson::Document reply = impl_->Exchange(request);
        OAuth2ClientCredentials credentials;
        credentials.client_id = Internals::getMemberStringValue("client_id", reply);
        credentials.client_secret = Internals::getMemberStringValue("client_secret", reply);
        return credentials;
    } catch (...) {
        std::throw_with_nested(std::runtime_error("failed to authenticate Agent Unit '" + unitName + "'"));
    }
}

namespace {

BearerToken TokenFromReply(const rapidjson::Document& reply) {
    return BearerToken(Internals::getMemberStringValue("access_token", reply));
}

void SetFormBody(HttpRequest& request, std::string body) {
    // The length must be taken before body is moved from below. For
    // "grant_type=client_credentials" it is 29.
    request.set(http::field::content_length, std::to_string(body.size()));
    request.set(http::field::content_type, "application/x-www-form-urlencoded");
    request.body() = std::move(body);
}

}  // namespace

BearerToken AuthClient::GetAccessToken(const OAuth2ClientCredentials& credentials) const {
    try {
        const std::string pair = credentials.client_id + ":" + credentials.client_secret;
        HttpRequest request{http::verb::post, "/idp/token", 11};
        request.set(http::field::user_agent, HeaderValue(credentials.client_id));
        // Base64 output holds no line break or NUL, so this value needs no HeaderValue check.
        // Client id "id" with secret "pw" gives "Basic aWQ6cHc=".
        request.set(http::field::authorization, "Basic " + Internals::Base64::Encode(pair.data(), pair.size()));
        SetFormBody(request, "grant_type=client_credentials");
        return TokenFromReply(impl_->Exchange(request));
    } catch (...) {
        std::throw_with_nested(
            std::runtime_error("failed to retrieve access token for Agent Unit '" + credentials.client_id + "'"));
    }
}

BearerToken AuthClient::GetUpstreamToken(const std::string& assertion) const {
    try {
        HttpRequest request{http::verb::post, "/idp/token", 11};
        SetFormBody(request, "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + assertion);
        return TokenFromReply(impl_->Exchange(request));
    } catch (...) {
        std::throw_with_nested(std::runtime_error("failed to retrieve upstream token"));
    }
}

JWKSet AuthClient::GetVerificationKeys() const {
    try {
        HttpRequest request{http::verb::get, "/idp/keys", 11};
        rapidjson::Document reply = impl_->Exchange(request);
        // FindMember may be called on an object only, so a reply that is an array or a plain value
        // has to be refused first.
        if (!reply.IsObject()) {
            throw std::runtime_error("JWKS: malformed JSON in response");
        }
        auto keys = reply.FindMember("keys");
        if (keys == reply.MemberEnd() || !keys->value.IsArray()) {
            throw std::runtime_error("JWKS: malformed JSON in response");
        }
        JWKSet set;
        for (const auto& element : keys->value.GetArray()) {
            if (!element.IsObject() || !element.HasMember("kty")) {
                continue;
            }
            JWK::Fields fields;
            for (const char* name : JWK::fieldSet) {
                auto member = element.FindMember(name);
                bool isText = member != element.MemberEnd() && member->value.IsString();
                // Each name in fieldSet gets an entry, empty when the member is absent or not a
                // string. A key with just "kty" and a numeric "alg" therefore ends up with "alg",
                // "n" and "e" all empty.
                fields[name] = isText ? std::string(member->value.GetString()) : std::string();
            }
            set.insert(std::make_shared<const JWK>(std::move(fields)));
        }
        return set;
    } catch (...) {
        std::throw_with_nested(std::runtime_error("failed to retrieve verification keys"));
    }
}

bool AuthClient::IsRecoverableError() {
    std::exception_ptr current = std::current_exception();
    // Without an exception in flight the pointer is null, and IsRecoverable would rethrow null.
    if (!current) {
        std::terminate();
    }
    return IsRecoverable(current);
}

}  // namespace Quorix
