#include "utils/NetworkUtils.h"

#include <chrono>
#include <random>
#include <regex>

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

// The pattern ParseURI scans for, run by std::regex on short texts only.
ParsedURI ParseWithRegex(const std::string& text) {
    static const std::regex pattern(R"((([httpsw]{2,5})://)?([^/ :]+)(:(\d+))?(/([^ ?]+)?)?/?\??([^/ ]+\=[^/ ]+)?)",
                                    std::regex::ECMAScript | std::regex::icase);
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) return {};
    return {match[2].str(), match[3].str(), match[5].str(), match[6].str(), match[8].str()};
}

TEST(ParseURI, GivesThePartsTheRegularExpressionGives) {
    // Texts made of the characters the pattern tells apart, so every choice
    // (scheme or not, shorter host, port, path, "?", query) is exercised.
    const std::string alphabet = "htpsHW:/?= a1.";
    std::mt19937 random(17);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 14);
    const std::vector<std::string> prefixes = {"", "http://", "ws://", "HTTPS://", "httpsw://", "h://"};
    for (int round = 0; round < 40000; ++round) {
        std::string text = prefixes[round % prefixes.size()];
        for (int i = length(random); i > 0; --i) text += alphabet[pick(random)];
        const ParsedURI expected = ParseWithRegex(text);
        const ParsedURI parsed = ParseURI(text);
        ASSERT_EQ(parsed.scheme, expected.scheme) << text;
        ASSERT_EQ(parsed.host, expected.host) << text;
        ASSERT_EQ(parsed.port, expected.port) << text;
        ASSERT_EQ(parsed.path, expected.path) << text;
        ASSERT_EQ(parsed.query, expected.query) << text;
    }
}

TEST(ParseURI, LongTextsTakeLinearTime) {
    // Once a 40,000-character address overflowed the matcher's stack and a
    // 1,601-character one took half a minute.
    std::string pairs = "http://";
    for (int i = 0; i < 800; ++i) pairs += "a=";
    pairs += " %";
    const std::vector<std::string> texts = {
        std::string(40000, 'a'),
        "127.0.0.1:" + std::string(40000, '1'),
        "h/" + std::string(40000, '/'),
        pairs,
        "http://" + std::string(100000, '=') + " %",
        "h?" + std::string(100000, 'a') + "=",
    };
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& text : texts) {
        const ParsedURI parsed = ParseURI(text);
        (void)parsed;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(ParseURI(std::string(40000, 'a')).host, std::string(40000, 'a'));
    EXPECT_EQ(ParseURI(pairs).host, "");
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

TEST(ParseURI, TakesABracketedIpv6LiteralAsTheHost) {
    const std::vector<UriCase> cases = {
        {"[::]:18018", {"", "::", "18018", "", ""}},
        {"[::1]", {"", "::1", "", "", ""}},
        {"[2001:db8:7::1]:18018", {"", "2001:db8:7::1", "18018", "", ""}},
        {"http://[2001:db8::1]:8080/index.json", {"http", "2001:db8::1", "8080", "/index.json", ""}},
        {"https://[::ffff:10.1.2.3]/p?a=b", {"https", "::ffff:10.1.2.3", "", "/p", "a=b"}},
        {"[FE80::AB:1]:1/", {"", "FE80::AB:1", "1", "/", ""}},
        // Not an IPv6 address in the brackets, or brackets not closed.
        {"[::1", {}},
        {"[::1]x", {}},
        {"[abc]:80", {}},
        {"[10.1.2.3]:80", {}},
        {"[2001:db8::g]:1", {}},
        {"[fe80::1%eth0]:1", {}},
        {"[]:80", {}},
        {"[::1]:", {}},
        // Without brackets an IPv6 address is not a host.
        {"::1", {}},
        {"2001:db8::1:18018", {}},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseURI(c.text);
        EXPECT_EQ(parsed.scheme, c.expected.scheme) << c.text;
        EXPECT_EQ(parsed.host, c.expected.host) << c.text;
        EXPECT_EQ(parsed.port, c.expected.port) << c.text;
        EXPECT_EQ(parsed.path, c.expected.path) << c.text;
        EXPECT_EQ(parsed.query, c.expected.query) << c.text;
    }
    EXPECT_EQ(ParseRawHostAddress("[::]:6888").host, "::");
    EXPECT_EQ(ParseRawHostAddress("[::]:6888").port, 6888);
    EXPECT_EQ(ParseRawHostAddress("[2001:db8:7::1]").host, "2001:db8:7::1");
    EXPECT_EQ(ParseRawHostAddress("[2001:db8:7::1]").port, std::nullopt);
}

TEST(JoinHostPort, PutsIpv6HostsInBrackets) {
    EXPECT_EQ(JoinHostPort("::", 18018), "[::]:18018");
    EXPECT_EQ(JoinHostPort("2001:db8::1", 80), "[2001:db8::1]:80");
    EXPECT_EQ(JoinHostPort("10.0.0.1", 6888), "10.0.0.1:6888");
    EXPECT_EQ(JoinHostPort("agent.example", 1), "agent.example:1");
    EXPECT_EQ(UrlHost("::1"), "[::1]");
    EXPECT_EQ(UrlHost("h"), "h");
    // What JoinHostPort writes reads back as the same host and port.
    for (const std::string host : {"::", "::1", "2001:db8:7::1", "::ffff:10.1.2.3", "127.0.0.1", "agent"}) {
        const ParsedHostAddress parsed = ParseRawHostAddress(JoinHostPort(host, 18018));
        EXPECT_EQ(parsed.host, host);
        EXPECT_EQ(parsed.port, 18018);
    }
}

TEST(AddressProblem, RefusesWhatCannotBeReadNamingTheSettingAndTheValue) {
    const std::vector<std::string> readable = {
        "[::]:18018", "[::1]",   "[2001:db8:7::1]:18018", "0.0.0.0:6888", "agent.example",
        "h:0",        "h:65535", "http://h:18018/api",
    };
    for (const std::string& text : readable) {
        EXPECT_EQ(AddressProblem("UpdaterAgentListen", text), std::nullopt) << text;
    }
    struct Refused {
        std::string text;
        std::string why;
    };
    const std::vector<Refused> refused = {
        {"::1", "an IPv6 address is written in brackets"},
        {"2001:db8:7::1", "an IPv6 address is written in brackets"},
        {"2001:db8:7::1:18018", "it is not host[:port]"},
        {"[::1", "it is not host[:port]"},
        {"[2001:db8::g]:1", "it is not host[:port]"},
        {"[abc]:80", "it is not host[:port]"},
        {":18018", "it is not host[:port]"},
        {"", "it is not host[:port]"},
        {"host:abc", "it is not host[:port]"},
        {"bad host", "it is not host[:port]"},
        {"h:65536", "the port is not a number from 0 to 65535"},
        {"h:70000", "the port is not a number from 0 to 65535"},
        {"h:99999999999", "the port is not a number from 0 to 65535"},
        {"[::]:123456", "the port is not a number from 0 to 65535"},
    };
    for (const auto& c : refused) {
        const auto problem = AddressProblem("UpdaterAgentListen", c.text);
        ASSERT_TRUE(problem) << c.text;
        const std::string start = "the address '" + c.text + "' of UpdaterAgentListen cannot be read: ";
        EXPECT_EQ(problem->substr(0, start.size()), start);
        EXPECT_EQ(problem->substr(start.size(), c.why.size()), c.why) << *problem;
    }
}

}  // namespace
