/*
 * Turns a raw query string into decoded key and value pairs that the two lookups scan in order.
 * The constructor cuts the text at "&" and "=" first and decodes each piece afterwards, so an
 * escaped separator such as "%26" stays part of its key or value.
 */
#include "http/QueryString.h"

namespace Korvane::Bax::Http {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string DecodeQueryComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
            continue;
        }
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "%2B"
        // gives 2 * 16 + 11 = 43, a literal "+" that is not read again as a space.
        if (c == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

QueryString::QueryString(std::string_view raw) {
    while (!raw.empty()) {
        const size_t amp = raw.find('&');
        const std::string_view part = raw.substr(0, amp);
        raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
        // Skips the gaps in "a=1&&b=2" and a trailing "&".
        if (part.empty()) {
            continue;
        }
        // Only the first "=" splits, so "a=b=c" gives key "a" with value "b=c".
        const size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            pairs_.emplace_back(DecodeQueryComponent(part), std::string{});
        } else {
            pairs_.emplace_back(DecodeQueryComponent(part.substr(0, eq)), DecodeQueryComponent(part.substr(eq + 1)));
        }
    }
}

std::optional<std::string> QueryString::Get(const std::string& key) const {
    for (const auto& [k, v] : pairs_) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

std::vector<std::string> QueryString::GetList(const std::string& key) const {
    const std::string listKey = key + "[]";
    std::vector<std::string> values;
    for (const auto& [k, v] : pairs_) {
        if (k == listKey) {
            values.push_back(v);
        }
    }
    return values;
}

}  // namespace Korvane::Bax::Http
