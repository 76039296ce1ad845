/*
 * Checks the text a log record is made of, without creating a sink or a file. Fixed times go
 * through the text and the JSON time formatters, and fixed strings go through the JSON record
 * builder, so results can be compared exactly or parsed back. The last tests check which callbacks
 * each output format supplies and the version text. The tests share only constant times and can
 * run in any order.
 */
#include "logger/LogFormattingCallbacks.h"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

namespace {

using namespace Korvane::Updater;
namespace pt = boost::posix_time;

const pt::ptime kWholeSecond(boost::gregorian::date(2019, 10, 21), pt::time_duration(14, 30, 15));
const pt::ptime kWithFraction = kWholeSecond + pt::microseconds(123456);
// Seven microseconds must print as .000007, so this value catches a fraction written without its
// leading zeros.
const pt::ptime kSmallFraction(boost::gregorian::date(2021, 1, 2), pt::time_duration(3, 4, 5) + pt::microseconds(7));

TEST(LogTime, TextAlwaysShowsSixFractionDigits) {
    EXPECT_EQ(detail::TextTime(kWithFraction), "21.10.2019 14:30:15.123456");
    EXPECT_EQ(detail::TextTime(kWholeSecond), "21.10.2019 14:30:15.000000");
    EXPECT_EQ(detail::TextTime(kSmallFraction), "02.01.2021 03:04:05.000007");
}

TEST(LogTime, JsonIsBoostDateTimeDefaultOutput) {
    EXPECT_EQ(detail::JsonTime(kWithFraction), "2019-Oct-21 14:30:15.123456");
    // With zero microseconds the JSON time has no fraction at all, whereas the text time above
    // pads it to .000000.
    EXPECT_EQ(detail::JsonTime(kWholeSecond), "2019-Oct-21 14:30:15");
    for (const auto& time : {kWithFraction, kWholeSecond, kSmallFraction}) {
        std::ostringstream streamed;
        streamed << time;
        EXPECT_EQ(detail::JsonTime(time), streamed.str());
    }
}

TEST(JsonRecord, CompactSortedStringMembers) {
    // Arguments go in as time, process id, thread id, level, module, message, but the members come
    // out sorted by key, so "level" is first and "time" last.
    EXPECT_EQ(detail::JsonRecord("T", "0x0000002a", "0x00000000000000ff", "info", "UpdaterService", "stop()[7] x"),
              R"({"level":"info","module":"UpdaterService","msg":"stop()[7] x","pid":"0x0000002a",)"
              R"("tid":"0x00000000000000ff","time":"T"})");
}

TEST(JsonRecord, EscapesControlCharactersAndKeepsUtf8) {
    // The slash also ends the \x01 escape, which would otherwise take in any hex digits after it.
    const std::string message = "say \"hi\" \\ line\nnext\ttab\r\b\f\x01/\x7f caf\xc3\xa9";
    const std::string line = detail::JsonRecord("t", "p", "i", "debug", "m", message);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"(say \"hi\" \\ line\nnext\ttab\r\b\f\u0001/)"
                        "\x7f"
                        " caf\xc3\xa9"),
              std::string::npos)
        << line;
    EXPECT_EQ(nlohmann::json::parse(line).at("msg").get<std::string>(), message);
}

TEST(JsonRecord, InvalidUtf8NeverThrowsAndStaysVisible) {
    const std::string message = "bad \xff\xfe bytes \xc3";
    std::string line;
    ASSERT_NO_THROW(line = detail::JsonRecord("t", "p", "i", "error", "m", message));
    const auto parsed = nlohmann::json::parse(line);
    // Each invalid byte becomes one U+FFFD (ef bf bd): two for \xff\xfe, and one for \xc3, a lead
    // byte with nothing after it.
    EXPECT_EQ(parsed.at("msg").get<std::string>(), "bad \xef\xbf\xbd\xef\xbf\xbd bytes \xef\xbf\xbd");
    EXPECT_EQ(parsed.at("level"), "error");
}

TEST(LogFormattingCallbacks, EachFormatHasFormatterAndHeaderButNoCloseHandler) {
    for (const auto format : {LoggerSettings::LogOutputFormat::txt, LoggerSettings::LogOutputFormat::json}) {
        const auto callbacks = CreateLogFormattingCallbacks(format);
        EXPECT_TRUE(callbacks.formatter);
        EXPECT_TRUE(callbacks.openHandler);
        EXPECT_FALSE(callbacks.closeHandler);
    }
    try {
        // No enumerator is expected to have the value 9; the number follows the message text
        // without a space.
        CreateLogFormattingCallbacks(static_cast<LoggerSettings::LogOutputFormat>(9));
        ADD_FAILURE();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Unexpected output format9");
    }
}

TEST(LogFormattingCallbacks, VersionText) { EXPECT_EQ(detail::GetVersion(), "0.0.1.537"); }

}  // namespace
