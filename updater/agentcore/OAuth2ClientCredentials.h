// Client credentials of a registered agent unit. The secret is a runtime
// value only: never log it, never store it.
#pragma once

#include <string>

namespace Quorix {

struct OAuth2ClientCredentials {
    std::string client_id;
    std::string client_secret;
};

}  // namespace Quorix
