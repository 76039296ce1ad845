// The authorization step of the local REST server: every request but
// GET "/healthcheck" must carry, in its "Authorization" header, a bearer
// token that the agent-core proxy accepts. A refused request is answered
// here (500 {"error":"Wrong Token.","error_code":14}) and never reaches a
// route, also when no route exists for its path.
//
// Thread safety: SetProxy is called once, before the server runs; after
// that before_handle runs on all workers at once and only reads.
#pragma once

#include "framework/InterfacePtr.h"
#include "http/Request.h"
#include "http/Response.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"

namespace Korvane::Updater {

class LocalMiddleware {
public:
    // The per-request state the server keeps for the middleware: none.
    struct context {};

    // Keeps a counted copy of `proxy`; it is released with the middleware.
    void SetProxy(Korvane::Bax::InterfacePtr<Korvane::Bax::BrimelProxyInterface> proxy);

    // Answers and ends `response` when Authorize refuses `request`.
    void before_handle(const Korvane::Bax::Http::Request& request, Korvane::Bax::Http::Response& response,
                       context& ctx) const;
    // Nothing to do after a route.
    void after_handle(const Korvane::Bax::Http::Request& request, Korvane::Bax::Http::Response& response,
                      context& ctx) const {}

    // True when `request` may go on to its route. Never throws.
    bool Authorize(const Korvane::Bax::Http::Request& request) const;

private:
    Korvane::Bax::InterfacePtr<Korvane::Bax::BrimelProxyInterface> proxy_;
};

}  // namespace Korvane::Updater
