/*
 * Feeds update index texts, written to temporary files, to UpdateIndexParser and checks the
 * products, components, patches, warnings and exceptions that come out. The fixture's Write turns
 * a text into a file path, and parsing happens in the parser's constructor, so a failing document
 * shows up as an exception from the declaration itself. Good documents are then checked through
 * the parser's public lists. The tests share no files, since each one gets a fixture and temporary
 * folder of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "modules/UpdaterBrain/impl/UpdateIndexParser.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;
using namespace Korvane::Updater;

namespace {

// The member order matters here: folder_ is initialised from temp_, so temp_ has to be declared
// first.
class UpdateIndexParserTest : public ::testing::Test {
protected:
    // Stores the text under a new name and returns its path. The counter gives index0.json,
    // index1.json and so on, so a test that loops over cases never reads an earlier case's file.
    std::string Write(const std::string& text) {
        const fs::path file = folder_ / ("index" + std::to_string(count_++) + ".json");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the parser opens it.
        std::ofstream(file) << text;
        return file.string();
    }

    Korvane::Test::TempFolder temp_{"indextest-"};
    const fs::path folder_{temp_.Path()};
    int count_ = 0;
};

// Two product builds, and two versions of one component, the first with two patches. The rest is
// there to be passed over: an unknown key, an arch with neither versions nor components, and an os
// with an empty arch list. The second build has no lang and a version of two parts, which
// exercises the defaults.
const char* kIndex = R"({
  "version": "3.1", "release_date": "2024-01-01", "ignored": 1,
  "products": [{
    "id": "AB12", "name": "Product",
    "os": [{
      "os_type": "macOS",
      "arch": [{
        "arch_type": "AMD64",
        "versions": [
          {"version": "2.1.0.17", "hash": "ABC0000000000000000000000000000000000000000000000000000000000000", "url": "http://h/p.dmg", "lang": "EN"},
          {"version": "1.2", "hash": "D000000000000000000000000000000000000000000000000000000000000000", "url": "u"}
        ],
        "components": [{
          "id": "Agent", "name": "Agent Name",
          "versions": [
            {"version": "1.0.3.0", "hash": "E100000000000000000000000000000000000000000000000000000000000000", "url": "c1", "product_version": "2\\.1\\..*",
             "patches": [{"base_version": "1.0.2.0", "hash": "F100000000000000000000000000000000000000000000000000000000000000", "url": "p1"},
                         {"base_version": "1.0.*", "hash": "F200000000000000000000000000000000000000000000000000000000000000", "url": "p2"}]},
            {"version": "1.0.2.0", "hash": "E200000000000000000000000000000000000000000000000000000000000000", "url": "c2", "product_version": ".*"}
          ]
        }]
      }, {"arch_type": "arm64"}]
    }, {"os_type": "win", "arch": []}]
  }]
})";

TEST_F(UpdateIndexParserTest, ReadsRecordsInDocumentOrder) {
    // The path string is a temporary that dies with this statement, so the parser can rely on the
    // pointer only while it is being constructed.
    const UpdateIndexParser parser(Write(kIndex).c_str(), false);
    EXPECT_EQ(parser.version, "3.1");
    ASSERT_EQ(parser.products.size(), 2u);
    EXPECT_EQ(parser.products[0].packageId, "ab12macx642-1-0-17en");
    EXPECT_EQ(parser.products[0].displayName, "Product");
    // The document spells the hash with capitals; the record holds it in lower case.
    EXPECT_EQ(parser.products[0].hash, "abc" + std::string(61, '0'));
    EXPECT_EQ(parser.products[1].version, (Version{1, 2, 0, 0}));
    EXPECT_EQ(parser.products[1].packageId, "ab12macx641-2-0-0");  // no lang
    ASSERT_EQ(parser.components.size(), 2u);
    const Component& agent = parser.components[0];
    // A component id carries the product id and platform before its own id and version, so the
    // same component under another product gets another id.
    EXPECT_EQ(agent.packageId, "ab12macx64agent1-0-3-0");
    EXPECT_EQ(agent.displayName, "Agent Name");
    EXPECT_EQ(agent.productVersions, "2\\.1\\..*");
    ASSERT_EQ(agent.patches.size(), 2u);
    // A patch id is the id of the component version it leads to, then "patch" and the base version
    // with dashes.
    EXPECT_EQ(agent.patches[0].packageId, "ab12macx64agent1-0-3-0patch1-0-2-0");
    // A base version may be a pattern, so it stays a string and is not completed to four parts.
    EXPECT_EQ(agent.patches[1].baseVersion, "1.0.*");
    EXPECT_TRUE(parser.components[1].patches.empty());

    // With the second argument true only the header is read: the same file yields its version but
    // no records.
    const UpdateIndexParser header(Write(kIndex).c_str(), true);
    EXPECT_EQ(header.version, "3.1");
    EXPECT_TRUE(header.products.empty());
    EXPECT_TRUE(header.components.empty());
}

// Lists may be arrays, objects whose values are the entries, or null, and repeated entries are not
// merged. The expected counts follow from the product text, which holds the same build twice.
TEST_F(UpdateIndexParserTest, ListShapesAndDuplicates) {
    struct Case {
        const char* name;
        std::string products;
        std::size_t wantProducts;
        std::size_t wantComponents;
    };
    const std::string build =
        R"({"version":"1","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"u"})";
    // One product with two identical builds. The object case names this product under two keys and
    // so expects 2 x 2 = 4 records, while the array case holds it once and expects 2.
    const std::string product =
        R"({"id":"P","name":"N","os":[{"os_type":"mac","arch":[{"arch_type":"x64","versions":[)" + build + "," + build +
        "]}]}]}";
    // A component without a versions list produces no component record, because records stand for
    // component versions. The last case shows this together with a null build list and an arch
    // list given as an object.
    const Case cases[] = {
        {"empty list", "[]", 0, 0},
        {"null", "null", 0, 0},
        {"no os entries", R"([{"id":"P","name":"N","os":[]}])", 0, 0},
        {"bare arch", R"([{"id":"P","name":"N","os":[{"os_type":"mac","arch":[{"arch_type":"x"}]}]}])", 0, 0},
        {"object of products", R"({"b":)" + product + R"(,"a":)" + product + "}", 4, 0},
        {"duplicates kept", "[" + product + "]", 2, 0},
        {"null versions",
         R"([{"id":"P","name":"N","os":[{"os_type":"mac","arch":{"k":{"arch_type":"x","versions":null,"components":[{"id":"c","name":"n"}]}}}]}])",
         0, 0},
    };
    for (const auto& c : cases) {
        const UpdateIndexParser parser(Write(R"({"version":"1.0","products":)" + c.products + "}").c_str(), false);
        EXPECT_EQ(parser.products.size(), c.wantProducts) << c.name;
        EXPECT_EQ(parser.components.size(), c.wantComponents) << c.name;
    }
    // Both records stay in the list even though they share one package id, so code that uses the
    // list must not take ids as unique.
    const UpdateIndexParser twice(Write(R"({"version":"1","products":[)" + product + "]}").c_str(), false);
    EXPECT_EQ(twice.products[0].packageId, twice.products[1].packageId);
}

// A hash that is not a SHA-256 in hex could never match a download: the
// entry is refused with one warning naming it, the rest of the index loads.
TEST_F(UpdateIndexParserTest, EntriesWhoseHashIsNotASha256AreRefusedAndTheRestLoads) {
    // 22 characters of mixed case plus 42 sevens make the 64 digits of a SHA-256 in hex.
    const std::string good = "0123456789abcdefABCDEF" + std::string(42, '7');
    struct Case {
        const char* name;
        std::string hash;
        bool accepted;
    };
    // The lengths on either side of 64 pin the limit exactly, and the "g" case shows that length
    // alone is not enough.
    const Case cases[] = {
        {"64 hex digits, both cases", good, true},
        {"40 hex digits (SHA-1)", std::string(40, 'a'), false},
        {"63 hex digits", std::string(63, 'a'), false},
        {"65 hex digits", std::string(65, 'a'), false},
        {"64 characters, one not hex", std::string(63, 'a') + "g", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        // The case's hash on one product build, one component version and
        // one patch; a good one on each of their neighbours.
        const std::string text = R"({"version":"1","products":[{"id":"P","name":"N","os":[{"os_type":"mac",)"
                                 R"("arch":[{"arch_type":"x64","versions":[)"
                                 R"({"version":"1.0","hash":")" +
                                 c.hash +
                                 R"(","url":"u"},)"
                                 R"({"version":"2.0","hash":")" +
                                 good +
                                 R"(","url":"u"}],)"
                                 R"("components":[{"id":"C","name":"n","versions":[)"
                                 R"({"version":"1.0","hash":")" +
                                 c.hash +
                                 R"(","url":"u","product_version":".*"},)"
                                 R"({"version":"2.0","hash":")" +
                                 good +
                                 R"(","url":"u","product_version":".*",)"
                                 R"("patches":[{"base_version":"1.0","hash":")" +
                                 c.hash +
                                 R"(","url":"u"},)"
                                 R"({"base_version":"1.5","hash":")" +
                                 good + R"(","url":"u"}]}]}]}]}]}]})";
        // The capture is created anew in each pass, so the warnings counted below belong to this
        // case alone.
        Korvane::Updater::Testing::LogCapture log("UpdaterBrain");
        const UpdateIndexParser parser(Write(text).c_str(), false);
        // Each of the three lists holds one entry with the case's hash and one with a good hash:
        // both remain when the hash is accepted, and only the neighbour otherwise.
        const std::size_t expected = c.accepted ? 2 : 1;
        ASSERT_EQ(parser.products.size(), expected) << c.name;
        // The good entry comes second in each list, so back() must be that one whether or not the
        // first was refused.
        EXPECT_EQ(parser.products.back().version, (Version{2, 0, 0, 0})) << c.name;
        ASSERT_EQ(parser.components.size(), expected) << c.name;
        EXPECT_EQ(parser.components.back().version, (Version{2, 0, 0, 0})) << c.name;
        ASSERT_EQ(parser.components.back().patches.size(), expected) << c.name;
        EXPECT_EQ(parser.components.back().patches.back().baseVersion, "1.5") << c.name;
        const auto warnings = log.FindAll("refused", Severity::warning);
        if (c.accepted) {
            EXPECT_TRUE(warnings.empty()) << c.name;
            continue;
        }
        // One warning for each refused entry, in reading order: product builds come before
        // components, and patches are reached through their component. The patch warning names the
        // component version in four parts, while the other two print the version as the document
        // wrote it.
        ASSERT_EQ(warnings.size(), 3u) << c.name;
        EXPECT_NE(warnings[0].message.find("product P 1.0 mac x64"), std::string::npos) << warnings[0].message;
        EXPECT_NE(warnings[1].message.find("component C 1.0 of P"), std::string::npos) << warnings[1].message;
        EXPECT_NE(warnings[2].message.find("patch C 2.0.0.0 from 1.0"), std::string::npos) << warnings[2].message;
    }
}

// A required key that is missing raises a runtime_error whose text is the key, "does not exist",
// and a context naming the nearest known id. The cases go down the document level by level, each
// complete up to the key it leaves out.
TEST_F(UpdateIndexParserTest, MissingKeysGiveTheirTexts) {
    struct Case {
        std::string products;
        std::string text;
    };
    // These two prefixes leave their brackets open, so each case has to close them after its own
    // part. "Mac" is capitalised because the arch_type message quotes the os as written.
    const std::string osOk = R"("os":[{"os_type":"Mac","arch":[{"arch_type":"x64",)";
    const std::string comp = R"("components":[{"id":"Cx","name":"n","versions":[)";
    // Entries that are not objects are reported like objects without the key: the version entry
    // "1.0" lacks a version, and the bare 7 given as products is visited as a single entry that
    // lacks an id.
    const Case cases[] = {
        {R"([{"name":"N"}])", "id does not exist no product id"},
        {R"([{"id":"P1"}])", "name does not exist no name for product P1"},
        {R"([{"id":"P1","name":"N"}])", "os does not exist no os section for product P1"},
        {R"([{"id":"P1","name":"N","os":[{}]}])", "os_type does not exist no os_type for product P1"},
        {R"([{"id":"P1","name":"N","os":[{"os_type":"Mac"}]}])", "arch does not exist not arch for product P1"},
        {R"([{"id":"P1","name":"N","os":[{"os_type":"Mac","arch":[{}]}]}])",
         "arch_type does not exist no arch_type within os Mac"},
        {R"([{"id":"P1","name":"N",)" + osOk +
             R"("versions":[{"hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"u"}]}]}]}])",
         "version does not exist error in P1"},
        {R"([{"id":"P1","name":"N",)" + osOk + R"("versions":[{"version":"1","url":"u"}]}]}]}])",
         "hash does not exist error in P1"},
        {R"([{"id":"P1","name":"N",)" + osOk +
             R"("versions":[{"version":"1","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]}]}]}])",
         "url does not exist error in P1"},
        {R"([{"id":"P1","name":"N",)" + osOk + R"("versions":["1.0"]}]}]}])", "version does not exist error in P1"},
        {R"([{"id":"P1","name":"N",)" + osOk + R"("components":[{"name":"n"}]}]}]}])",
         "id does not exist no component id within P1"},
        {R"([{"id":"P1","name":"N",)" + osOk + R"("components":[{"id":"Cx"}]}]}]}])",
         "name does not exist error in component Cx"},
        {R"([{"id":"P1","name":"N",)" + osOk + comp +
             R"({"version":"1","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"u"}]}]}]}]}])",
         "product_version does not exist error in component Cx"},
        {R"([{"id":"P1","name":"N",)" + osOk + comp +
             R"({"version":"1","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"u","product_version":".*","patches":[{"hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"u"}]}]}]}]}]}])",
         "base_version does not exist error in patch Cx"},
        {R"([{"id":"P1","name":"N",)" + osOk + comp +
             R"({"version":"1","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"u","product_version":".*","patches":[{"base_version":"1","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}]}]}]}]}]}])",
         "url does not exist error in patch Cx"},
        {"7", "id does not exist no product id"},
    };
    for (const auto& c : cases) {
        const std::string path = Write(R"({"version":"1.0","products":)" + c.products + "}");
        // The library's exceptions do not derive from std::runtime_error, so the two handlers
        // cannot take each other's errors. Without the first, a library error would leave the test
        // body before the remaining cases ran.
        try {
            UpdateIndexParser parser(path.c_str(), false);
            ADD_FAILURE() << "parsed: " << c.products;
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << "json error " << e.what() << " for " << c.products;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.products;
        }
    }
    // The same file is valid for a header read and invalid for a full one, since only the full
    // read needs products.
    const std::string headerOnly = Write(R"({"version":"1.0"})");
    EXPECT_NO_THROW(UpdateIndexParser(headerOnly.c_str(), true));
    try {
        UpdateIndexParser parser(headerOnly.c_str(), false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "products does not exist invalid update index");
    }
}

// Text that is not JSON gives parse_error, and JSON with a value of the wrong type gives
// type_error; both reach the caller unchanged.
TEST_F(UpdateIndexParserTest, MalformedDocumentsFailWithTheLibrarysErrors) {
    const char* parseErrors[] = {"", "{\"version\": \"1.0\", \"products\": [", "not json", "{\"version\":1,}"};
    for (const char* text : parseErrors) {
        EXPECT_THROW(UpdateIndexParser(Write(text).c_str(), false), nlohmann::json::parse_error) << text;
    }
    // A missing or null version is a type error, unlike a missing products key. The release_date
    // case has no products either, so it also shows that the date's type is checked before
    // products is looked for. The last case shows that lang may be absent but not null.
    const char* typeErrors[] = {
        "[]",
        "3",
        R"({"products":[]})",
        R"({"version":null,"products":[]})",
        R"({"version":1.0,"products":[]})",
        R"({"version":"1","release_date":5})",
        R"({"version":"1","products":[{"id":7}]})",
        R"({"version":"1","products":[{"id":"P","name":"N","os":[{"os_type":5,"arch":[]}]}]})",
        R"({"version":"1","products":[{"id":"P","name":"N","os":[{"os_type":"m","arch":[{"arch_type":"x","versions":[{"version":"1","hash":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","url":"u","lang":null}]}]}]}]})",
    };
    for (const char* text : typeErrors) {
        EXPECT_THROW(UpdateIndexParser(Write(text).c_str(), false), nlohmann::json::type_error) << text;
    }
    // The outer object and 129 arrays make 130 nested levels, above the limit of 128. The limit
    // holds for header reads too, although the nesting sits under a key the parser does not use.
    const std::string deep = R"({"version":"1","extra":)" + std::string(129, '[') + std::string(129, ']') + "}";
    for (bool headerOnly : {true, false}) {
        try {
            UpdateIndexParser parser(Write(deep).c_str(), headerOnly);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "update index nested deeper than 128 levels");
        }
    }
    try {
        UpdateIndexParser parser((folder_ / "missing.json").c_str(), false);
        ADD_FAILURE();
    } catch (const UpdateIndexNotExists& e) {
        // A missing file has an exception type of its own, so a caller can tell it from a damaged
        // index.
        EXPECT_STREQ(e.what(), "no update index");
    }
}

// Builds the document with the library instead of by hand: in its initialiser lists, a list of key
// and value pairs becomes an object and a list of other values an array.
TEST_F(UpdateIndexParserTest, LargeSyntheticIndexParses) {
    nlohmann::json products = nlohmann::json::array();
    for (int p = 0; p < 500; ++p) {
        nlohmann::json versions = nlohmann::json::array();
        for (int v = 0; v < 4; ++v) {
            versions.push_back(
                {{"version", "1." + std::to_string(v)}, {"hash", std::string(64, 'a')}, {"url", "u"}, {"lang", "en"}});
        }
        nlohmann::json componentVersions = nlohmann::json::array();
        for (int v = 0; v < 10; ++v) {
            componentVersions.push_back({{"version", "2." + std::to_string(v)},
                                         {"hash", std::string(64, 'a')},
                                         {"url", "u"},
                                         {"product_version", ".*"},
                                         {"patches",
                                          {{{"base_version", "2.0"}, {"hash", std::string(64, 'a')}, {"url", "u"}},
                                           {{"base_version", "2.1"}, {"hash", std::string(64, 'a')}, {"url", "u"}}}}});
        }
        products.push_back(
            {{"id", "P" + std::to_string(p)},
             {"name", "n"},
             {"os",
              {{{"os_type", "mac"},
                {"arch",
                 {{{"arch_type", "x64"},
                   {"versions", versions},
                   {"components", {{{"id", "c"}, {"name", "n"}, {"versions", componentVersions}}}}}}}}}}});
    }
    const nlohmann::json root = {{"version", "9.0"}, {"products", products}};
    const UpdateIndexParser parser(Write(root.dump()).c_str(), false);
    // 500 products with 4 builds each give 2000 records, and 500 with 10 component versions each
    // give 5000.
    EXPECT_EQ(parser.products.size(), 2000u);
    EXPECT_EQ(parser.components.size(), 5000u);
    EXPECT_EQ(parser.components.back().patches.size(), 2u);
    // The last record is product 499 with its last build, 1.3, which shows that order is kept over
    // the whole document.
    EXPECT_EQ(parser.products.back().packageId, "p499macx641-3-0-0en");
}

}  // namespace
