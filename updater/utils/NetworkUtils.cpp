#include "utils/NetworkUtils.h"

#include <arpa/inet.h>

#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace Korvane::Bax::Utils::Network {
namespace {

// A hand-written matcher for the whole-text pattern in the header. It tries
// the pattern's choices in the order an ECMAScript matcher does (an optional
// part present before absent, a greedy run longest first) and keeps the first
// split that reaches the end of the text, so it gives the same parts. Every
// choice after a shorter run fails or succeeds in constant time, which keeps
// the whole match linear in the length of the text.
class UriMatcher {
public:
    explicit UriMatcher(std::string_view text) : text_(text), size_(text.size()) {
        // The query "[^/ ]+=[^/ ]+" must reach the end: it may start after
        // the last "/" or " " only, and needs a "=" with a character on
        // each side.
        for (std::size_t i = 0; i < size_; ++i) {
            if (text_[i] == '/' || text_[i] == ' ') lastBreak_ = i + 1;
            if (text_[i] == '=' && i + 1 < size_) lastInnerEquals_ = i + 1;
        }
    }

    bool Match(ParsedURI& out) {
        const std::size_t schemeEnd = SchemeEnd();
        if (schemeEnd != 0 && Host(schemeEnd + 3)) {
            out_.scheme = text_.substr(0, schemeEnd);
        } else if (!Host(0)) {
            return false;
        }
        out = std::move(out_);
        return true;
    }

private:
    static bool IsSchemeChar(char c) {
        switch (c) {
            case 'h':
            case 't':
            case 'p':
            case 's':
            case 'w':
            case 'H':
            case 'T':
            case 'P':
            case 'S':
            case 'W': return true;
            default: return false;
        }
    }
    static bool IsHostChar(char c) { return c != '/' && c != ' ' && c != ':'; }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    char At(std::size_t i) const { return i < size_ ? text_[i] : '\0'; }

    // The length of "[httpsw]{2,5}" when "://" follows it; 0 when not.
    std::size_t SchemeEnd() const {
        std::size_t n = 0;
        while (n < 5 && n < size_ && IsSchemeChar(text_[n])) ++n;
        if (n < 2 || text_.substr(n, 3) != "://") return 0;
        return n;
    }

    // "([^/ :]+)" from `start`, then the rest; or an IP literal in brackets.
    bool Host(std::size_t start) {
        if (At(start) == '[') return IpLiteral(start);
        std::size_t end = start;
        while (end < size_ && IsHostChar(text_[end])) ++end;
        for (std::size_t stop = end; stop > start; --stop) {
            if (Port(stop)) {
                out_.host = text_.substr(start, stop - start);
                return true;
            }
        }
        return false;
    }

    // "[" IPv6address "]" at `start`, then the rest. The host is the address
    // without its brackets; anything but an IPv6 address between them
    // matches nothing.
    bool IpLiteral(std::size_t start) {
        const std::size_t close = text_.find(']', start);
        if (close == std::string_view::npos || !IsIpv6Address(text_.substr(start + 1, close - start - 1))) {
            return false;
        }
        if (!Port(close + 1)) return false;
        out_.host = text_.substr(start + 1, close - start - 1);
        return true;
    }

    // "(:(\d+))?" at `pos`, then the rest.
    bool Port(std::size_t pos) {
        if (At(pos) == ':') {
            std::size_t end = pos + 1;
            while (end < size_ && IsDigit(text_[end])) ++end;
            for (std::size_t stop = end; stop > pos + 1; --stop) {
                if (Path(stop)) {
                    out_.port = text_.substr(pos + 1, stop - pos - 1);
                    return true;
                }
            }
        }
        out_.port.clear();
        return Path(pos);
    }

    // "(/([^ ?]+)?)?" at `pos`, then the rest.
    bool Path(std::size_t pos) {
        if (At(pos) == '/') {
            std::size_t end = pos + 1;
            while (end < size_ && text_[end] != ' ' && text_[end] != '?') ++end;
            // The inner run, longest first, then without it (stop == pos + 1).
            for (std::size_t stop = end; stop > pos; --stop) {
                if (Tail(stop)) {
                    out_.path = text_.substr(pos, stop - pos);
                    return true;
                }
            }
        }
        out_.path.clear();
        return Tail(pos);
    }

    // "/?\??([^/ ]+\=[^/ ]+)?" at `pos` up to the end of the text.
    bool Tail(std::size_t pos) {
        if (At(pos) == '/' && Question(pos + 1)) return true;
        return Question(pos);
    }

    bool Question(std::size_t pos) {
        if (At(pos) == '?' && Query(pos + 1)) return true;
        return Query(pos);
    }

    bool Query(std::size_t pos) {
        if (pos == size_) {
            out_.query.clear();
            return true;
        }
        if (pos >= lastBreak_ && lastInnerEquals_ > pos + 1) {
            out_.query = text_.substr(pos);
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t size_;
    std::size_t lastBreak_ = 0;        // just past the last "/" or " "
    std::size_t lastInnerEquals_ = 0;  // just past the last "=" that is not the last character
    ParsedURI out_;
};

}  // namespace

bool IsIpv6Address(std::string_view text) {
    // The longest textual form is 45 characters (IPv4-mapped with all digits).
    if (text.empty() || text.size() > 45) return false;
    const std::string copy(text);
    in6_addr address{};
    return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

std::string UrlHost(const std::string& host) { return host.find(':') == std::string::npos ? host : "[" + host + "]"; }

std::string JoinHostPort(const std::string& host, std::uint32_t port) {
    return UrlHost(host) + ":" + std::to_string(port);
}

std::optional<std::string> AddressProblem(const std::string& setting, const std::string& text) {
    const ParsedURI uri = ParseURI(text);
    std::string why;
    if (uri.host.empty()) {
        why = IsIpv6Address(text) ? "an IPv6 address is written in brackets, as in [::1]:18018"
                                  : "it is not host[:port] (an IPv6 address in brackets)";
    } else if (!uri.port.empty() && (uri.port.size() > 5 || std::stoul(uri.port) > 65535)) {
        why = "the port is not a number from 0 to 65535";
    } else {
        return std::nullopt;
    }
    return "the address '" + text + "' of " + setting + " cannot be read: " + why;
}

ParsedURI ParseURI(const std::string& text) {
    ParsedURI result;
    UriMatcher(text).Match(result);
    return result;
}

ParsedHostAddress ParseRawHostAddress(const std::string& text) {
    ParsedHostAddress result;
    if (text.empty()) {
        return result;
    }
    const ParsedURI uri = ParseURI(text);
    if (uri.host.empty()) {
        return result;
    }
    result.host = uri.host;
    if (!uri.port.empty()) {
        try {
            result.port = std::stoi(uri.port);
        } catch (const std::logic_error&) {
            // Not a number that fits: the host alone.
        }
    }
    return result;
}

}  // namespace Korvane::Bax::Utils::Network
