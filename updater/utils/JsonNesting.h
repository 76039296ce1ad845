// The nesting limit of JSON from outside. Parsers and walkers recurse per
// level (nlohmann's dump, rapidjson's reader, property trees, our own walks),
// so a document is measured first and refused past the limit, through the
// same path as a malformed one.
#pragma once

#include <cstddef>
#include <string_view>

namespace Korvane::Bax::Utils {

inline constexpr std::size_t kMaxJsonNesting = 128;

// False when an array or object in `text` opens deeper than `limit` levels
// ("[[1]]" is two levels). Strings are skipped, escapes included. A linear
// scan that never fails: malformed text that stays within the limit is left
// to the parser to refuse.
bool JsonNestingWithin(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace Korvane::Bax::Utils
