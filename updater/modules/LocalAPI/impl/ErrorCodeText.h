// The texts of ErrorCode values in the "error" member of the local REST
// API's error bodies.
#pragma once

#include <string>

#include "model/ErrorCode.h"

namespace Korvane::Updater {

// The client-facing text of `code`; "Unexpected error happened." for 0 and
// for every code above 19. Safe from any thread.
const std::string& ErrorCodeText(ErrorCode code);

// The compact error body {"error":<text of code>,"error_code":<code>}.
std::string ErrorBody(ErrorCode code);

}  // namespace Korvane::Updater
