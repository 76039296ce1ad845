/*
 * Keeps routes as lists of parsed segments and finds the first one that fits a method and path.
 * Add checks and splits a pattern once through SplitPath; Find then has Matches walk the raw path
 * beside each candidate's segments.
 */
#include "http/Router.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace Korvane::Bax::Http {

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    size_t start = 1;
    while (true) {
        const size_t slash = path.find('/', start);
        // The rest after the last slash is kept even when empty, so "/a/" gives "a" and "".
        if (slash == std::string::npos) {
            segments.push_back(path.substr(start));
            return segments;
        }
        segments.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

void Router::Add(Method method, const std::string& pattern, Handler handler) {
    if (pattern.empty() || pattern.front() != '/') {
        throw std::invalid_argument("route pattern must start with '/': " + pattern);
    }
    Route route{method, {}, std::move(handler)};
    const std::vector<std::string> parts = SplitPath(pattern);
    for (const std::string& part : parts) {
        // An empty segment is allowed only as the sole one, which is the pattern "/"; "/a/" and
        // "/a//b" throw.
        if (part.empty() && !(parts.size() == 1)) {
            throw std::invalid_argument("route pattern has an empty segment: " + pattern);
        }
        if (part == "<str>") {
            route.segments.push_back({true, {}});
        } else {
            route.segments.push_back({false, part});
        }
    }
    routes_.push_back(std::move(route));
}

// Matches `path` against one route segment by segment, without copying the
// path; the "<str>" values go to `values`.
bool Router::Matches(const Route& route, const std::string& path, Params& values) {
    size_t start = 1;  // past the leading "/"
    for (size_t i = 0; i < route.segments.size(); ++i) {
        if (start > path.size()) {
            return false;  // the path has fewer segments
        }
        // Without a further slash the segment runs to the end of the path, and start then lands
        // one past its size, which marks the path as used up.
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view segment(path.data() + start, slash - start);
        const Segment& want = route.segments[i];
        if (want.isParam) {
            if (segment.empty()) {
                return false;
            }
            values.emplace_back(segment);
        } else if (segment != want.literal) {
            return false;
        }
        start = slash + 1;
    }
    // For route "/a", path "/a" ends with start at 3 and size 2 and matches; "/a/" has size 3, so
    // its empty last segment is left over.
    return start > path.size();  // no segment left over
}

const Handler* Router::Find(Method method, const std::string& path, Params& params) const {
    if (path.empty() || path.front() != '/') {
        return nullptr;
    }
    for (const Route& route : routes_) {
        if (route.method != method) {
            continue;
        }
        // Fresh for each route, so values from a partial match never reach params, which stays
        // unchanged when nothing matches.
        Params values;
        if (Matches(route, path, values)) {
            params = std::move(values);
            // Points into routes_, so a later Add may leave it dangling.
            return &route.handler;
        }
    }
    return nullptr;
}

}  // namespace Korvane::Bax::Http
