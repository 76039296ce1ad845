/*
 * Names request methods, looks up headers and splits a raw target into its path and query.
 */
#include "http/Request.h"

#include <strings.h>

namespace Korvane::Bax::Http {

const char* MethodName(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
        case Method::Head: return "HEAD";
        case Method::Options: return "OPTIONS";
        case Method::Patch: return "PATCH";
        case Method::Other: return "OTHER";
    }
    return "OTHER";
}

std::string Request::GetHeader(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The lengths are compared first because a string_view need not end in a null character,
        // and a mere prefix must not match.
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return {};
}

void Request::SetTarget(Method m, std::string rawTarget) {
    method = m;
    target = std::move(rawTarget);
    // Later question marks belong to the query: "/a?b=1?c" gives path "/a" and rawQuery "b=1?c".
    // Headers and body are left untouched.
    const size_t question = target.find('?');
    if (question == std::string::npos) {
        path = target;
        rawQuery.clear();
    } else {
        path = target.substr(0, question);
        rawQuery = target.substr(question + 1);
    }
    query = QueryString(rawQuery);
}

}  // namespace Korvane::Bax::Http
