#include "http/Router.h"

#include <stdexcept>

namespace Korvane::Bax::Http {

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> segments;
    if (path.empty() || path.front() != '/') {
        return segments;
    }
    size_t start = 1;
    while (true) {
        const size_t slash = path.find('/', start);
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

const Handler* Router::Find(Method method, const std::string& path, Params& params) const {
    const std::vector<std::string> segments = SplitPath(path);
    for (const Route& route : routes_) {
        if (route.method != method || route.segments.size() != segments.size()) {
            continue;
        }
        Params values;
        bool matched = true;
        for (size_t i = 0; i < segments.size() && matched; ++i) {
            const Segment& want = route.segments[i];
            if (want.isParam) {
                matched = !segments[i].empty();
                if (matched) {
                    values.push_back(segments[i]);
                }
            } else {
                matched = segments[i] == want.literal;
            }
        }
        if (matched) {
            params = std::move(values);
            return &route.handler;
        }
    }
    return nullptr;
}

}  // namespace Korvane::Bax::Http
