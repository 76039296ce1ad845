// One HTTP request as a handler sees it. Read-only for handlers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/QueryString.h"

namespace Korvane::Bax::Http {

enum class Method { Get, Post, Put, Delete, Head, Options, Patch, Other };

// "GET", "POST", ...; "OTHER" for Method::Other.
const char* MethodName(Method method);

struct Request {
    Method method = Method::Get;
    std::string target;    // the raw target as received: path and query, nothing decoded
    std::string path;      // target up to the first "?", not decoded
    std::string rawQuery;  // target after the first "?", not decoded ("" without one)
    QueryString query;     // rawQuery split into decoded pairs
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;                                          // empty when the request carried no length

    // The value of the first header named `name` (letter case ignored); ""
    // when there is none.
    std::string GetHeader(std::string_view name) const;

    // Fills method, target, path, rawQuery and query from a raw target.
    void SetTarget(Method m, std::string rawTarget);
};

}  // namespace Korvane::Bax::Http
