/*
 * Takes a reply from raw HTTP response to a single text value in three steps that the caller
 * chains: validate checks the envelope, parseJsonBody turns the body into a document, and
 * getMemberStringValue reads one member of its root. No step calls another, so the caller has to
 * keep that order.
 */
#include "agentcore/ReplyChecks.h"

#include <stdexcept>

#include <rapidjson/error/en.h>

#include "utils/JsonNesting.h"

namespace Quorix::Internals {

void validate(const HttpResponse& response) {
    if (response.result_int() != 200) {
        throw std::runtime_error("unexpected HTTP response status: " + std::to_string(response.result_int()));
    }
    if (response.body().empty()) {
        throw std::runtime_error("HTTP response body is empty");
    }
    // A missing header leaves contentType empty for the error text. The comparison is exact, so
    // "application/json; charset=utf-8" is refused.
    auto it = response.find(boost::beast::http::field::content_type);
    std::string contentType = it == response.end() ? std::string() : std::string(it->value());
    if (it == response.end() || contentType != "application/json") {
        throw std::runtime_error("unexpected HTTP response content type: " + contentType);
    }
}

rapidjson::Document parseJsonBody(const std::string& body) {
    // Checked on the raw text, so a body nested too deeply is refused before any document is
    // built.
    if (!Korvane::Bax::Utils::JsonNestingWithin(body)) {
        throw std::runtime_error("failed to parse JSON document from HTTP response body: nested too deeply");
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(body.c_str(), body.size());
    if (document.HasParseError()) {
        rapidjson::ParseErrorCode code = document.GetParseError();
        const char* message = code >= rapidjson::kParseErrorNone && code <= rapidjson::kParseErrorTermination
                                  ? rapidjson::GetParseError_En(code)
                                  : "Unknown error.";
        throw std::runtime_error(std::string("failed to parse JSON document from HTTP response body: ") + message);
    }
    return document;
}

std::string getMemberStringValue(const std::string& name, const rapidjson::Document& document) {
    // FindMember requires an object, so a root such as an array or number is reported like a
    // missing member.
    if (!document.IsObject()) {
        throw std::runtime_error("JSON document doesn't contain '" + name + "' member");
    }
    auto member = document.FindMember(name.c_str());
    if (member == document.MemberEnd()) {
        throw std::runtime_error("JSON document doesn't contain '" + name + "' member");
    }
    if (!member->value.IsString()) {
        throw std::runtime_error("member '" + name + "' of JSON document has value whose type isn't a string");
    }
    return std::string(member->value.GetString());
}

}  // namespace Quorix::Internals
