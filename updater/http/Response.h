// The answer a handler builds. The server adds only the framing headers
// (Content-Length, Connection) to what the handler sets here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Korvane::Bax::Http {

class Response {
public:
    int status = 200;
    std::string body;

    // Sets header `name` to `value`, replacing any header of that name
    // (letter case ignored). The name is sent exactly as given.
    void SetHeader(std::string name, std::string value);

    // The value of header `name`, "" when not set.
    std::string GetHeader(std::string_view name) const;

    const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

    // Marks the response as complete. A before-handler that ends the
    // response answers the request itself: routing and the route handler
    // are skipped.
    void End() { ended_ = true; }
    bool IsEnded() const { return ended_; }

private:
    std::vector<std::pair<std::string, std::string>> headers_;
    bool ended_ = false;
};

}  // namespace Korvane::Bax::Http
