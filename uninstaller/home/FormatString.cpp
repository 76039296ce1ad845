#include "home/FormatString.h"

namespace Home {

namespace Detail {

namespace {

// The index written in [begin, end) when it is all decimal digits and below
// count; -1 otherwise. Any number of digits, leading zeros allowed.
template <class StringType>
long long PlaceholderIndex(const StringType& format, size_t begin, size_t end, size_t count) {
  if (begin == end) return -1;
  unsigned long long value = 0;
  for (size_t i = begin; i < end; ++i) {
    const auto c = format[i];
    if (c < '0' || c > '9') return -1;
    // Past the argument count already: no later digit brings it back.
    if (value >= count) continue;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value < count ? static_cast<long long>(value) : -1;
}

}  // namespace

template <class StringType>
StringType FormatStringImpl(const StringType& format, const std::vector<StringType>& args) {
  StringType result;
  size_t pos = 0;
  for (;;) {
    const size_t open = format.find('{', pos);
    if (open == StringType::npos || open + 1 >= format.size()) break;
    const size_t close = format.find('}', open + 1);
    if (close == StringType::npos) break;
    const long long index = PlaceholderIndex(format, open + 1, close, args.size());
    if (index < 0) {
      result.append(format, pos, close + 1 - pos);
    } else {
      result.append(format, pos, open - pos);
      result += args[static_cast<size_t>(index)];
    }
    pos = close + 1;
  }
  result.append(format, pos, StringType::npos);
  return result;
}

template Common::String FormatStringImpl<Common::String>(const Common::String&, const std::vector<Common::String>&);

}  // namespace Detail

Common::String FormatString(const Common::String& format, const std::vector<Common::String>& args) {
  return Detail::FormatStringImpl(format, args);
}

}  // namespace Home
