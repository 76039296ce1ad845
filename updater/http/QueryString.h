// The query part of a request target ("a=1&b=2", without the "?").
//
// Keys and values are percent-decoded with "+" read as a space; an escape
// that is not "%" and two hexadecimal digits is kept as written. Immutable
// once made, so safe to read from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Korvane::Bax::Http {

class QueryString {
public:
    QueryString() = default;
    explicit QueryString(std::string_view raw);

    // The decoded value of the first occurrence of `key`; "" for a key given
    // without "=", std::nullopt when the key does not occur.
    std::optional<std::string> Get(const std::string& key) const;

    // Every value of the list key `key` + "[]" ("indexUrl" collects
    // "indexUrl[]=a&indexUrl[]=b"), in query order. A plain `key` does not
    // count as a list entry.
    std::vector<std::string> GetList(const std::string& key) const;

    const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

private:
    std::vector<std::pair<std::string, std::string>> pairs_;  // decoded, in query order
};

// Percent-decodes `text`, reading "+" as a space; malformed escapes stay as written.
std::string DecodeQueryComponent(std::string_view text);

}  // namespace Korvane::Bax::Http
