#include "utils/NetworkUtils.h"

#include <regex>
#include <stdexcept>

namespace Korvane::Bax::Utils::Network {

ParsedURI ParseURI(const std::string& text) {
    static const std::regex kPattern(
        R"((([httpsw]{2,5})://)?([^/ :]+)(:(\d+))?(/([^ ?]+)?)?/?\??([^/ ]+\=[^/ ]+)?)",
        std::regex::ECMAScript | std::regex::icase);
    ParsedURI result;
    try {
        std::smatch match;
        if (!std::regex_match(text, match, kPattern)) {
            return result;
        }
        result.scheme = match[2].str();
        result.host = match[3].str();
        result.port = match[5].str();
        result.path = match[6].str();
        result.query = match[8].str();
    } catch (const std::exception&) {
        return ParsedURI{};
    }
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
