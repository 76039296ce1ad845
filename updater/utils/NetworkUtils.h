// Splitting URI and host-and-port texts. Never throws for bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Korvane::Bax::Utils::Network {

// Parts of a URI; each empty when absent.
struct ParsedURI {
    std::string scheme;
    std::string host;
    std::string port;   // the digits as text
    std::string path;   // with its leading "/"
    std::string query;  // without the "?"
};

// Splits `text` with the pattern
//   (([httpsw]{2,5})://)?([^/ :]+)(:(\d+))?(/([^ ?]+)?)?/?\??([^/ ]+\=[^/ ]+)?
// matched case-insensitively against the whole text. A text that does not
// match as a whole gives every field empty ("host:abc" matches nothing).
// A scan of our own that takes linear time, not a regular-expression engine:
// addresses come from indexes, settings and local clients.
ParsedURI ParseURI(const std::string& text);

struct ParsedHostAddress {
    std::optional<std::string> host;
    std::optional<std::int32_t> port;
};

// Host and port of a "host[:port]" text through ParseURI. No host when the
// text is empty or has no host (":80"); no port when it is absent or does not
// fit a signed 32-bit integer. No range check: "h:70000" gives port 70000.
ParsedHostAddress ParseRawHostAddress(const std::string& text);

// True when `text` is an IPv6 address in its textual form, without brackets.
bool IsIpv6Address(std::string_view text);

// The host as a URL or a "host:port" text writes it: an IPv6 address (a host
// holding ":") in brackets, anything else as it is.
std::string UrlHost(const std::string& host);

// "host:port" with the host as UrlHost writes it ("[::1]:18018").
std::string JoinHostPort(const std::string& host, std::uint32_t port);

// Whether an address setting's value can be read: a host (a name, an IPv4
// address or an IPv6 address in brackets) and an optional port from 0 to
// 65535. Nothing when it can; otherwise a sentence naming the setting and
// the value, for the error that refuses it.
std::optional<std::string> AddressProblem(const std::string& setting, const std::string& text);

}  // namespace Korvane::Bax::Utils::Network
