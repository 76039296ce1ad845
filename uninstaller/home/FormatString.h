// Numbered placeholders in a UTF-16 text: "{N}", N a decimal index into the
// arguments, is replaced by that argument; anything else in braces ("{}",
// "{x}", "{ 0}", an index past the last argument) stays as it is. Arguments
// may be used any number of times and in any order, and are not scanned
// again. Stateless; any thread may call it.
#pragma once

#include <type_traits>
#include <vector>

#include "core/String.h"
#include "core/StringConversion.h"

namespace Home {

namespace Detail {

template <class StringType>
StringType FormatStringImpl(const StringType& format, const std::vector<StringType>& args);

}  // namespace Detail

Common::String FormatString(const Common::String& format, const std::vector<Common::String>& args);

// The same with each argument first made a Common::String (Common::String
// itself, or a number through Common::ToString).
template <class... Args>
Common::String FormatString(const Common::String& format, const Args&... args) {
  auto text = [](const auto& arg) -> Common::String {
    if constexpr (std::is_convertible_v<decltype(arg), Common::String>) {
      return Common::String(arg);
    } else {
      return Common::ToString(arg);
    }
  };
  return FormatString(format, std::vector<Common::String>{text(args)...});
}

}  // namespace Home
