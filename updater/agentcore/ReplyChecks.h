// Checks and readers applied to every reply of the agent core. Internal to
// the agent-core client library. Every failure throws std::runtime_error
// with a fixed text.
#pragma once

#include "agentcore/ISyncHTTPConnection.h"

#include <string>

#include <rapidjson/document.h>

namespace Quorix::Internals {

// In this order: status exactly 200, a non-empty body, Content-Type exactly
// "application/json".
void validate(const HttpResponse& response);

// One JSON document, parsed iteratively; deeper than 128 levels is refused
// like malformed text (std::runtime_error).
rapidjson::Document parseJsonBody(const std::string& body);

// Text of the root object's first member `name` up to its first NUL.
std::string getMemberStringValue(const std::string& name, const rapidjson::Document& document);

}  // namespace Quorix::Internals
