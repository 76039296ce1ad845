/*
 * Checks the settings tree that Config holds: how YAML and JSON files fill it, how ToJson renders
 * it, and how the typed getters and setters convert its text. A test writes its input into a
 * temporary folder, hands the path to a parser and compares single values or the whole rendered
 * tree. Where an input is refused, an entry stored beforehand or placed ahead of the bad one shows
 * what survives. The JSON tests also depend on whether the tree was empty before the parse,
 * because a merge and a first load treat null differently.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/exceptions.h>

#include "TestSupport.h"
#include "modules/Configurator/impl/Config.h"

using Korvane::Updater::Config;
using namespace ConfiguratorTests;

namespace {

// GoogleTest builds a new fixture for each test, so neither the tree nor the files carry over from
// one test to the next.
class ConfigStoreTest : public ::testing::Test {
protected:
    // Returns the path so that the call can stand directly inside a parse call. Loops below reuse
    // one file name and count on a later write replacing the earlier text.
    std::string File(const std::string& name, const std::string& text) {
        const std::string path = dir_ / name;
        WriteFile(path, text);
        return path;
    }

    TempFolder dir_;
    Config config_;
};

// ------------------------------------------------------------------ YAML

TEST_F(ConfigStoreTest, YamlNestedAndDottedKeysAddressTheSameNode) {
    config_.ParseYamlConfig(File("nested.yaml", "a:\n  b: 1\n  c:\n    - x\n    - y\n"));
    EXPECT_EQ(config_.GetValue<std::string>("a.b"), "1");
    EXPECT_EQ(config_.GetValues<std::string>("a.c"), (std::vector<std::string>{"x", "y"}));

    // A second, empty store proves that the dotted spelling builds the nesting by itself instead
    // of finding the node "a" left by the first file.
    Config dotted;
    dotted.ParseYamlConfig(File("dotted.yaml", "a.b: 1\n"));
    EXPECT_EQ(dotted.GetValue<std::string>("a.b"), "1");
    // The YAML reader splits "a.b" into two steps, so the output nests. The number comes out
    // quoted because the tree holds scalars as text.
    EXPECT_EQ(dotted.ToJson(), "{\n    \"a\": {\n        \"b\": \"1\"\n    }\n}\n");
}

TEST_F(ConfigStoreTest, YamlWalksBreadthFirstSoScalarsComeBeforeNestedMaps) {
    config_.ParseYamlConfig(File("order.yaml", "one: 1\ntwo:\n  x: 2\nthree: 3\n"));
    // "two" stands second in the file but last here: the walk stores the scalars "one" and "three"
    // while it puts the children of "two" off until the top level is done. ToJson then shows the
    // order of insertion.
    EXPECT_EQ(config_.ToJson(),
              "{\n    \"one\": \"1\",\n    \"three\": \"3\",\n    \"two\": {\n        \"x\": \"2\"\n    }\n}\n");
}

TEST_F(ConfigStoreTest, YamlKeyWithoutValueOrEmptySequenceKeepsTheTreeValue) {
    // Both keys get a value first, so that a parser which stored the null or the empty list would
    // visibly overwrite something.
    config_.SetValue<std::string>("DhtBootstrap", "h:1");
    config_.SetValues<std::string>("UpdateIndexes", {"http://i"});
    config_.ParseYamlConfig(File("empty.yaml", "DhtBootstrap:\nUpdateIndexes: []\n"));
    EXPECT_EQ(config_.GetValue<std::string>("DhtBootstrap"), "h:1");
    EXPECT_EQ(config_.GetValues<std::string>("UpdateIndexes"), (std::vector<std::string>{"http://i"}));
}

TEST_F(ConfigStoreTest, YamlSequenceReplacesTheWholeNode) {
    // Three entries meet a list of one. Replacing by position would leave "z", "b", "c"; the
    // expected result is "z" alone.
    config_.SetValues<std::string>("UpdateIndexes", {"a", "b", "c"});
    config_.ParseYamlConfig(File("list.yaml", "UpdateIndexes:\n  - z\n"));
    EXPECT_EQ(config_.GetValues<std::string>("UpdateIndexes"), (std::vector<std::string>{"z"}));
}

TEST_F(ConfigStoreTest, YamlNullOrNestedSequenceElementThrowsAndKeepsEarlierEntries) {
    // In YAML "~" is null and "[1, 2]" is a sequence inside the sequence; neither has a scalar
    // text to store as a list element.
    for (const std::string element : {"    - ~\n", "    - [1, 2]\n"}) {
        Config config;
        const std::string file = File("bad.yaml", "first: 1\nlist:\n    - ok\n" + element);
        EXPECT_THROW(config.ParseYamlConfig(file), YAML::Exception) << element;
        // Entries ahead of the bad one stay stored, so a throw does not mean the tree is
        // unchanged. A caller that catches it holds a partly filled store.
        EXPECT_EQ(config.GetValue<std::string>("first"), "1") << element;
    }
}

// Keys the tree cannot hold and documents that aliases make endless or huge
// are structural errors: once "a.: 1" tripped Boost.PropertyTree's
// assertion, and an alias cycle looped while memory grew without bound.
TEST_F(ConfigStoreTest, YamlKeyPathsAndSizesAreBounded) {
    // Ten scalars form the base. Each of the five levels below refers ten times to the level
    // before it, so "l5" alone would unfold to 10^6 scalars from about 500 bytes of text.
    std::string laughs = "l0: &l0 {a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1, i: 1, j: 1}\n";
    for (int level = 1; level <= 5; ++level) {
        const std::string below = "*l" + std::to_string(level - 1);
        laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {";
        // Level 1 becomes "l1: &l1 {a: *l0, b: *l0, ...}"; the separator is left out before the
        // first key only.
        for (char key = 'a'; key <= 'j'; ++key) laughs += std::string(key == 'a' ? "" : ", ") + key + ": " + below;
        laughs += "}\n";
    }
    // One "k" plus 128 times ".k" gives 129 steps, one more than the tree accepts.
    const std::string deepKey = [] {
        std::string key = "k";
        for (int i = 1; i < 129; ++i) key += ".k";
        return key;
    }();
    // In order: an empty step at the end, at the start and in the middle of a key, an empty key in
    // a map, a bad key in a map inside a list, an alias to its own parent, a path too deep and a
    // document too large.
    const std::string cases[] = {
        "first: 1\na.: 1\n",
        "first: 1\n.a: 1\n",
        "first: 1\na..b: 1\n",
        "first: 1\nx:\n  \"\": 1\n",
        "first: 1\nlist:\n  - {a.: 1}\n",
        "first: 1\na: &x\n  b: *x\n",
        "first: 1\n" + deepKey + ": 1\n",
        "first: 1\n" + laughs,
    };
    for (const std::string& text : cases) {
        // The trace is cut to 80 characters because the last two texts are long.
        SCOPED_TRACE(text.substr(0, 80));
        Config config;
        EXPECT_THROW(config.ParseYamlConfig(File("bounded.yaml", text)), YAML::Exception);
        // "first" precedes the refused part in each document and is therefore already in the tree
        // when the parser throws.
        EXPECT_EQ(config.GetValue<std::string>("first"), "1");
    }
    // Within the bounds: 128 steps, and aliases that add up to few entries.
    Config config;
    // Dropping the leading "k." leaves 128 steps, the longest path still taken. The alias "*m"
    // adds just one entry, so aliases as such are not refused.
    config.ParseYamlConfig(File("fine.yaml", deepKey.substr(2) + ": 1\nm: &m {a: 1}\nn: *m\n"));
    EXPECT_EQ(config.GetValue<std::string>(deepKey.substr(2)), "1");
    EXPECT_EQ(config.GetValue<std::string>("n.a"), "1");
}

TEST_F(ConfigStoreTest, YamlListOfMapsIsReadAsArrayOfPairs) {
    config_.ParseYamlConfig(
        File("logger.yaml", "Logger:\n  LogOutputConfig:\n    - destination: file\n      format: json\n"));
    const auto outputs = config_.GetArrayOfPairValues<std::string, std::string>("Logger.LogOutputConfig");
    // ASSERT ends the test here, since going on would dereference an empty optional; the size
    // check does the same for at(0).
    ASSERT_TRUE(outputs);
    ASSERT_EQ(outputs->size(), 1u);
    EXPECT_EQ(outputs->at(0).at("destination"), "file");
    EXPECT_EQ(outputs->at(0).at("format"), "json");
}

TEST_F(ConfigStoreTest, MissingYamlIsLoggedAndBrokenYamlThrowsBothLeavingTheTree) {
    config_.SetValue<std::string>("k", "v");
    LogCapture log;
    // A path that does not exist gives a warning and no exception, so a user without a settings
    // file can still start.
    config_.ParseYamlConfig(dir_ / "missing.yaml");
    EXPECT_EQ(log.FindAll("Parsing user config failed:", kWarning).size(), 1u);
    // A file that is there but cut short is not taken for a missing one.
    EXPECT_THROW(config_.ParseYamlConfig(File("syntax.yaml", "a: [1, 2\n")), YAML::Exception);
    // The line "a: 1" is complete, yet "a" is missing from the tree below. Syntax errors surface
    // before anything is stored, unlike the structural errors above, which keep the earlier
    // entries.
    EXPECT_THROW(config_.ParseYamlConfig(File("cut.yaml", "a: 1\nb: \"tex")), YAML::Exception);
    EXPECT_EQ(config_.ToJson(), "{\n    \"k\": \"v\"\n}\n");
}

// ------------------------------------------------------------------ JSON

TEST_F(ConfigStoreTest, JsonMergeConvertsNumbersAndFileWins) {
    // The stored 5 makes the tree non-empty, which selects the merge, and gives the file something
    // to override.
    config_.SetValue<unsigned long long>("CacheSize", 5);
    config_.ParseJsonConfig(File("g.json", R"({"CacheSize": 1048576, "Flag": true})"));
    EXPECT_EQ(config_.GetValue<std::string>("CacheSize"), "1048576");
    EXPECT_EQ(config_.GetValue<unsigned long long>("CacheSize"), 1048576ull);
    EXPECT_EQ(config_.GetValue<std::string>("Flag"), "true");
}

TEST_F(ConfigStoreTest, JsonNullDeletesInMergeButIsTextInAnEmptyTree) {
    const std::string file = File("null.json", R"({"DhtBootstrap": null})");
    // These two values make the first parse a merge. There, null removes the key it names and
    // leaves "Other" alone.
    config_.SetValue<std::string>("DhtBootstrap", "h:1");
    config_.SetValue<std::string>("Other", "x");
    config_.ParseJsonConfig(file);
    EXPECT_FALSE(config_.ValueExist<std::string>("DhtBootstrap"));
    EXPECT_EQ(config_.GetValue<std::string>("Other"), "x");

    // With nothing to merge into, the file is loaded as it is, and null ends up as the four
    // letters "null".
    Config empty;
    empty.ParseJsonConfig(file);
    EXPECT_EQ(empty.GetValue<std::string>("DhtBootstrap"), "null");
}

TEST_F(ConfigStoreTest, JsonMergeSortsMapKeysAndKeepsListOrder) {
    // Stored in reverse alphabetical order, so the sorted output below can only come from the
    // merge. The list "c", "a", "b" is unsorted for the opposite reason: its order carries meaning
    // and must stay.
    config_.SetValue<std::string>("zeta", "1");
    config_.SetValue<std::string>("alpha", "2");
    config_.ParseJsonConfig(File("m.json", R"({"mid": ["c", "a", "b"]})"));
    EXPECT_EQ(config_.ToJson(),
              "{\n    \"alpha\": \"2\",\n    \"mid\": [\n        \"c\",\n        \"a\",\n        \"b\"\n    ],\n"
              "    \"zeta\": \"1\"\n}\n");
}

TEST_F(ConfigStoreTest, JsonWhoseTopLevelIsNotAnObjectIsRefused) {
    LogCapture log;
    config_.SetValue<std::string>("k", "v");
    // These are valid JSON texts, so it is the shape of the top level that is refused and not the
    // syntax.
    for (const std::string text : {R"(["a"])", "42", "\"text\""}) {
        config_.ParseJsonConfig(File("bad.json", text));
        EXPECT_EQ(config_.ToJson(), "{\n    \"k\": \"v\"\n}\n") << text;
        // Repeated on an empty store because loading and merging take different ways through the
        // parser.
        Config empty;
        empty.ParseJsonConfig(File("bad.json", text));
        EXPECT_EQ(empty.ToJson(), "{\n}\n") << text;
    }
    // Three texts, each parsed into a filled and an empty store, make six warnings.
    EXPECT_EQ(log.FindAll("Parsing user config failed:", kWarning).size(), 6u);
}

TEST_F(ConfigStoreTest, UnreadableJsonIsLoggedAndLeavesTheTree) {
    config_.SetValue<std::string>("k", "v");
    LogCapture log;
    config_.ParseJsonConfig(dir_ / "missing.json");
    config_.ParseJsonConfig(File("broken.json", "{\"a\": "));
    // An empty path gets a warning of its own on top of the general one, which is why the counts
    // below are three and one.
    config_.ParseJsonConfig("");
    EXPECT_EQ(log.FindAll("Parsing user config failed:", kWarning).size(), 3u);
    EXPECT_EQ(log.FindAll("Config file passed is empty!", kWarning).size(), 1u);
    EXPECT_EQ(config_.ToJson(), "{\n    \"k\": \"v\"\n}\n");
}

TEST_F(ConfigStoreTest, JsonDottedMemberIsOneStep) {
    config_.SetValue<std::string>("x", "1");
    config_.ParseJsonConfig(File("d.json", R"({"Logger.GlobalLogLevel": "info", "Logger": {"MaxFiles": 3}})"));
    // A lookup walks "Logger", then "GlobalLogLevel", but the JSON member is a single key with a
    // dot in its name. The same spelling in YAML would be split and found.
    EXPECT_FALSE(config_.ValueExist<std::string>("Logger.GlobalLogLevel"));
    EXPECT_EQ(config_.GetValue<unsigned long>("Logger.MaxFiles"), 3ul);
}

// ---------------------------------------------------------------- ToJson

TEST_F(ConfigStoreTest, ToJsonEscapesAndRendersEmptyTree) {
    EXPECT_EQ(config_.ToJson(), "{\n}\n");
    config_.SetValues<std::string>("UpdateIndexes", {"http://h/i.json"});
    // One text with a quote, a backslash, a tab, a control byte and a two-byte UTF-8 letter, to
    // cover the different escaping rules at once.
    config_.SetValue<std::string>("t", "a\"b\\c\td\x01\xc3\xa9");
    const std::string expected =
        "{\n    \"UpdateIndexes\": [\n        \"http:\\/\\/h\\/i.json\"\n    ],\n"
        "    \"t\": \"a\\\"b\\\\c\\td\\u0001\xc3\xa9\"\n}\n";
    EXPECT_EQ(config_.ToJson(), expected);

    // A merge keeps UTF-8 texts as they are.
    config_.ParseJsonConfig(File("u.json", "{\"n\": \"\xc3\xa9\"}"));
    EXPECT_EQ(config_.GetValue<std::string>("t"), "a\"b\\c\td\x01\xc3\xa9");
    EXPECT_EQ(config_.GetValue<std::string>("n"), "\xc3\xa9");
}

// ------------------------------------------------------- typed operations

TEST_F(ConfigStoreTest, SetValueReportsWhetherAValueWasThere) {
    // The empty path is a special case: the call reports false, a text can be found there
    // afterwards, and yet the rendered tree stays empty.
    EXPECT_FALSE(config_.SetValue<std::string>("", "x"));
    EXPECT_TRUE(config_.ValueExist<std::string>(""));
    EXPECT_EQ(config_.ToJson(), "{\n}\n");

    EXPECT_FALSE(config_.SetValue<int>("ConnectionTimeout", 30));
    EXPECT_EQ(config_.GetValue<std::string>("ConnectionTimeout"), "30");
    // True although nothing changes: the result tells whether a value of this type was there
    // before the call, not whether it became different.
    EXPECT_TRUE(config_.SetValue<int>("ConnectionTimeout", 30));

    config_.SetValue<std::string>("Text", "abc");
    EXPECT_FALSE(config_.SetValue<int>("Text", 1));  // no int was there, but the value is stored
    EXPECT_EQ(config_.GetValue<int>("Text"), 1);
}

TEST_F(ConfigStoreTest, NumbersConvertOnlyWhenTheWholeTextIsANumber) {
    struct Case {
        std::string text;
        std::optional<int> asInt;
    };
    // Blanks around a number are accepted, but trailing letters, an exponent and an empty text are
    // not. 99999999999 is a number that does not fit a 32-bit int, so it too reads as no value.
    const Case cases[] = {{"12", 12}, {" 12 ", 12},          {"12abc", std::nullopt},      {"", std::nullopt},
                          {"-5", -5}, {"1e3", std::nullopt}, {"99999999999", std::nullopt}};
    for (const auto& c : cases) {
        config_.SetValue<std::string>("n", c.text);
        EXPECT_EQ(config_.GetValue<int>("n"), c.asInt) << "'" << c.text << "'";
        // ValueExist must agree with GetValue for the same type: a text that cannot be converted
        // counts as absent.
        EXPECT_EQ(config_.ValueExist<int>("n"), c.asInt.has_value()) << "'" << c.text << "'";
    }
    // The largest 64-bit unsigned value survives the way through text. Read as a 32-bit type it
    // gives no value instead of a truncated one.
    config_.SetValue<unsigned long long>("big", 18446744073709551615ull);
    EXPECT_EQ(config_.GetValue<unsigned long long>("big"), 18446744073709551615ull);
    EXPECT_EQ(config_.GetValue<unsigned int>("big"), std::nullopt);
}

TEST_F(ConfigStoreTest, ListsScalarsAndPairsKeepTheirShapes) {
    config_.SetValue<std::string>("scalar", "s");
    config_.SetValues<std::string>("list", {"a", "", "b"});
    // A scalar is not taken for a list of one. The other way round, a list read as a scalar gives
    // an empty text, because the node has no text of its own.
    EXPECT_EQ(config_.GetValues<std::string>("scalar"), std::nullopt);
    EXPECT_EQ(config_.GetValue<std::string>("list"), "");
    EXPECT_EQ(config_.GetValues<std::string>("list"), (std::vector<std::string>{"a", "", "b"}));

    // True because a list was there. Storing an empty one makes the key read as having no list, so
    // callers get nullopt and not an empty vector.
    EXPECT_TRUE(config_.SetValues<std::string>("list", {}));
    EXPECT_EQ(config_.GetValues<std::string>("list"), std::nullopt);
    EXPECT_FALSE(config_.SetValues<std::string>("", {"x"}));

    config_.SetValue<std::string>("map.first", "1");
    // An entry with an empty value is left out of the pairs below, while an empty list element
    // above keeps its place.
    config_.SetValue<std::string>("map.empty", "");
    config_.SetValue<std::string>("map.second", "2");
    const auto pairs = config_.GetPairValues<std::string, std::string>("map");
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, std::string>>{{"first", "1"}, {"second", "2"}}));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((config_.GetPairValues<std::string, std::string>("list.none")), std::nullopt);
    // The elements of "list" are plain texts and not maps, so there are no pairs to return.
    EXPECT_EQ((config_.GetArrayOfPairValues<std::string, std::string>("list")), std::nullopt);
}

}  // namespace
