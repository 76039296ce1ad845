// Route table: which handler answers a method and a path.
//
// A route pattern is a sequence of "/"-separated segments, each a literal
// or "<str>". Matching works on the raw path, never percent-decoded: a
// literal must equal its segment exactly, and "<str>" takes one segment
// that is not empty (so it never holds "/", even written as an escape it
// stays one segment). The values of the "<str>" segments are handed to the
// handler in order, as received.
//
// Not thread-safe while routes are added; once filled, Find may be called
// from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/Request.h"
#include "http/Response.h"

namespace Korvane::Bax::Http {

using Params = std::vector<std::string>;
using Handler = std::function<void(const Request&, Response&, const Params&)>;

class Router {
public:
    // Adds a route. Throws std::invalid_argument for a pattern that does not
    // start with "/" or holds an empty segment.
    void Add(Method method, const std::string& pattern, Handler handler);

    // The handler for `method` and `path`, with the "<str>" values in
    // `params`; null when no route matches (wrong method included). Routes
    // are tried in the order they were added.
    const Handler* Find(Method method, const std::string& path, Params& params) const;

private:
    struct Segment {
        bool isParam = false;
        std::string literal;
    };
    struct Route {
        Method method;
        std::vector<Segment> segments;
        Handler handler;
    };
    static bool Matches(const Route& route, const std::string& path, Params& values);

    std::vector<Route> routes_;
};

// Splits a raw path at "/" after its leading "/"; "/" alone gives one empty
// segment, so it matches only a route "/".
std::vector<std::string> SplitPath(const std::string& path);

}  // namespace Korvane::Bax::Http
