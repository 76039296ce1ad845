/*
 * Pins down how JsonValue parses text, looks up members and converts values to integers, strings
 * and lists. Parse reports bad text as an empty optional, while Get and the conversions throw
 * std::runtime_error when the value does not fit the request. The tests parse their own literals
 * and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "http/JsonValue.h"

namespace Korvane::Bax::Http {
namespace {

// `levels` pairs of an object holding an array, around `inner`.
std::string Nested(int levels, const std::string& inner) {
    // One level opens two containers, so Nested(64, "1") is 128 deep and Nested(64, "[1]") is 129,
    // one on either side of the limit tested below.
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":[)";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
}

TEST(JsonValueTest, ParsesExactlyOneValue) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"guid":"abc"})", true},
        {"{\"guid\":\"abc\"}\n", true},
        {" \t\r\n[] \r\n", true},
        {"null", true},
        {"\"text\"", true},
        {"", false},
        {"{", false},
        {"{} {}", false},
        {"{}x", false},
        {"not json", false},
        {"\"\xff\"", false},  // invalid UTF-8
        // Nesting: 128 levels pass, 129 do not; brackets in strings do not count.
        {std::string(128, '[') + std::string(128, ']'), true},
        {std::string(129, '[') + std::string(129, ']'), false},
        {Nested(64, "1"), true},
        {Nested(64, "[1]"), false},
        {"[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]", true},
        {std::string(400000, '['), false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        // Bad text has to come back as an empty optional; an exception from Parse would fail the
        // case as well.
        EXPECT_EQ(JsonValue::Parse(text).has_value(), ok);
    }
}

TEST(JsonValueTest, MembershipOnNonObjects) {
    EXPECT_TRUE(JsonValue::Parse(R"({"a":1})")->Has("a"));
    EXPECT_FALSE(JsonValue::Parse(R"({"a":1})")->Has("b"));
    // An element equal to the key is not a member. Has answers false for an array, although Get on
    // an array throws.
    EXPECT_FALSE(JsonValue::Parse(R"(["a"])")->Has("a"));
    // Has throws on scalars instead of answering false, so a caller has to know that it holds an
    // object or an array. The text "null" parses to a value that holds null, not to an empty
    // optional, which is why it can be dereferenced here.
    for (const char* scalar : {"null", "1", "\"a\"", "true"}) {
        SCOPED_TRACE(scalar);
        EXPECT_THROW(JsonValue::Parse(scalar)->Has("a"), std::runtime_error);
        EXPECT_THROW(JsonValue::Parse(scalar)->Get("a"), std::runtime_error);
    }
    EXPECT_THROW(JsonValue::Parse("{}")->Get("a"), std::runtime_error);
    EXPECT_THROW(JsonValue::Parse("[]")->Get("a"), std::runtime_error);
}

TEST(JsonValueTest, ReadsIntegersLeniently) {
    // An empty optional means that the conversion has to throw.
    struct Case {
        std::string member;
        std::optional<int64_t> asSigned;
        std::optional<uint64_t> asUnsigned;
    };
    // The large values sit on the borders: "big" is 2^64-1, "sbig" is 2^63 and so one more than
    // INT64_MAX, and "smin" is INT64_MIN.
    const auto doc = JsonValue::Parse(R"({
        "n": 60, "neg": -3, "s": "60", "plus": "+7", "sneg": "-3", "frac": 60.5, "exp": 6e1,
        "whole": 60.0, "sfrac": "60.5", "sexp": "6e1", "sspace": " 60", "sempty": "", "sign": "-",
        "b": true, "z": null, "arr": [1], "obj": {}, "big": 18446744073709551615,
        "sbig": "9223372036854775808", "smin": "-9223372036854775808"
    })");
    ASSERT_TRUE(doc);
    // Integers convert from numbers and from decimal strings with an optional sign. A fraction or
    // an exponent is refused even where the value is whole, as in 60.0 and 6e1, and so are spaces,
    // a bare sign, booleans and null. A value may fit one type alone: -3 has no unsigned form, and
    // 2^63 has no signed one.
    const Case cases[] = {
        {"n", 60, 60u},
        {"neg", -3, std::nullopt},
        {"s", 60, 60u},
        {"plus", 7, 7u},
        {"sneg", -3, std::nullopt},
        {"frac", std::nullopt, std::nullopt},
        {"exp", std::nullopt, std::nullopt},
        {"whole", std::nullopt, std::nullopt},
        {"sfrac", std::nullopt, std::nullopt},
        {"sexp", std::nullopt, std::nullopt},
        {"sspace", std::nullopt, std::nullopt},
        {"sempty", std::nullopt, std::nullopt},
        {"sign", std::nullopt, std::nullopt},
        {"b", std::nullopt, std::nullopt},
        {"z", std::nullopt, std::nullopt},
        {"arr", std::nullopt, std::nullopt},
        {"obj", std::nullopt, std::nullopt},
        {"big", std::nullopt, 18446744073709551615ull},
        {"sbig", std::nullopt, 9223372036854775808ull},
        {"smin", INT64_MIN, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const JsonValue value = doc->Get(c.member);
        if (c.asSigned) {
            EXPECT_EQ(value.AsInt64(), *c.asSigned);
        } else {
            EXPECT_THROW(value.AsInt64(), std::runtime_error);
        }
        if (c.asUnsigned) {
            EXPECT_EQ(value.AsUInt64(), *c.asUnsigned);
        } else {
            EXPECT_THROW(value.AsUInt64(), std::runtime_error);
        }
    }
}

TEST(JsonValueTest, StringsAndLists) {
    const auto doc = JsonValue::Parse(
        R"({"s":"x","n":1,"list":["a","b"],"obj":{"z":"first","a":"second"},"mixed":["a",5,"c"],"one":"a"})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Get("s").AsString(), "x");
    // AsString does not turn a number into text, unlike the integer conversions, which do accept
    // strings.
    EXPECT_THROW(doc->Get("n").AsString(), std::runtime_error);

    std::vector<std::string> out;
    doc->Get("list").AppendStrings(out);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));

    // AppendStrings adds to what the vector holds, so it is emptied between the checks.
    out.clear();
    doc->Get("obj").AppendStrings(out);  // member values in document order
    EXPECT_EQ(out, (std::vector<std::string>{"first", "second"}));

    out.clear();
    // The 5 in the middle stops the walk after "a" was added. A caller that catches the exception
    // is left with a partial list.
    EXPECT_THROW(doc->Get("mixed").AppendStrings(out), std::runtime_error);
    EXPECT_EQ(out, (std::vector<std::string>{"a"}));  // entries before the failure stay

    out.clear();
    // A lone string is not taken as a list of one entry.
    EXPECT_THROW(doc->Get("one").AppendStrings(out), std::runtime_error);
    EXPECT_TRUE(out.empty());

    EXPECT_EQ(doc->Get("list").Dump(), R"(["a","b"])");
    EXPECT_EQ(doc->Get("list").Elements().size(), 2u);
}

TEST(JsonValueTest, ValuesOutliveTheirParent) {
    // Declared outside the block so that it is still there after the parsed document has been
    // destroyed.
    std::optional<JsonValue> inner;
    {
        auto doc = JsonValue::Parse(R"({"a":{"b":"c"}})");
        inner = doc->Get("a").Get("b");
    }
    // The document is gone here, so the inner value has to own or share its data; a pointer into
    // the parent would dangle.
    EXPECT_EQ(inner->AsString(), "c");
}

}  // namespace
}  // namespace Korvane::Bax::Http
