// Wraps a failed step's error in an error of the caller's own code.
#pragma once

#include <cstdint>

#include "core/Error.h"
#include "core/String.h"

namespace Home {

struct ErrorStackBuilder {
  std::uint32_t code = 0;
  Common::String text;

  // Success for a successful reason. Otherwise a new error with tag, code
  // and the first non-empty text of: text, the builder's text, the reason's
  // own text; reason becomes its reason. A code of 0 gives reason itself.
  Common::Error MakeError(Common::LineTag tag, const Common::Error& reason, Common::String text) const;
};

}  // namespace Home
