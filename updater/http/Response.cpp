/*
 * Stores response headers so that SetHeader keeps one entry for each name, whatever its letter
 * case.
 */
#include "http/Response.h"

#include <strings.h>

#include <algorithm>

namespace Korvane::Bax::Http {
namespace {

bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void Response::SetHeader(std::string name, std::string value) {
    // Must run before name is moved from, since the comparison reads it. A replaced header moves
    // to the end of the list.
    std::erase_if(headers_, [&](const auto& header) { return SameName(header.first, name); });
    headers_.emplace_back(std::move(name), std::move(value));
}

std::string Response::GetHeader(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return {};
}

}  // namespace Korvane::Bax::Http
