#include "utils/NetworkUtils.h"

#include <gtest/gtest.h>

namespace {

using namespace Korvane::Bax::Utils::Network;

struct UriCase {
    std::string text;
    ParsedURI expected;
};

TEST(ParseURI, SplitsTheWholeTextOrNothing) {
    const std::vector<UriCase> cases = {
        {"127.0.0.1:18019", {"", "127.0.0.1", "18019", "", ""}},
        {"http://h:80/api/1/package?a=b", {"http", "h", "80", "/api/1/package", "a=b"}},
        {"HTTPS://Host/x", {"HTTPS", "Host", "", "/x", ""}},
        {"ws://h", {"ws", "h", "", "", ""}},
        {"host", {"", "host", "", "", ""}},
        {"host/", {"", "host", "", "/", ""}},
        {"host:abc", {}},
        {"ftp://h", {}},
        {":80", {}},
        {"", {}},
        {"a b", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseURI(c.text);
        EXPECT_EQ(parsed.scheme, c.expected.scheme) << c.text;
        EXPECT_EQ(parsed.host, c.expected.host) << c.text;
        EXPECT_EQ(parsed.port, c.expected.port) << c.text;
        EXPECT_EQ(parsed.path, c.expected.path) << c.text;
        EXPECT_EQ(parsed.query, c.expected.query) << c.text;
    }
}

struct HostCase {
    std::string text;
    std::optional<std::string> host;
    std::optional<std::int32_t> port;
};

TEST(ParseRawHostAddress, GivesHostAndPortWithoutRangeCheck) {
    const std::vector<HostCase> cases = {
        {"0.0.0.0:6888", "0.0.0.0", 6888},
        {"agent.local", "agent.local", std::nullopt},
        {":80", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"h:99999999999", "h", std::nullopt},
        {"h:70000", "h", 70000},
        {"h:2147483647", "h", 2147483647},
        {"h:2147483648", "h", std::nullopt},
        {"h:0", "h", 0},
        {"host:abc", std::nullopt, std::nullopt},
        {"http://h:18018/api", "h", 18018},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseRawHostAddress(c.text);
        EXPECT_EQ(parsed.host, c.host) << c.text;
        EXPECT_EQ(parsed.port, c.port) << c.text;
    }
}

}  // namespace
