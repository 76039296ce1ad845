/*
 * Checks the value types of the updater's model and a few request structs by building them from
 * literals and comparing the results, with no module running. Platform and Version turn loose text
 * into a fixed form, and Product, Component and Patch join those forms into the packageId. Package
 * then uses such an id as its sole map key, and IsCacheFileName decides whether a name can stand
 * for one file in the cache folder. A change to the parsing or joining rules therefore shows up as
 * different ids in several tests here.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "model/Component.h"
#include "model/Package.h"
#include "model/Patch.h"
#include "model/Platform.h"
#include "model/Product.h"
#include "model/RestStatusCodes.h"
#include "model/Version.h"
#include "modules/UpdaterBrain/UpdaterBrain.h"

using namespace Korvane::Updater;

namespace {

// A known synonym is matched whatever its case and replaced; an unknown name is only lowercased.
// "MacOS X" has a space and so stays "macos x", and "x86_64" with an underscore is not the synonym
// "x86-64".
TEST(Platform, NormalisesKnownSynonymsExactly) {
    struct Case {
        const char* os;
        const char* arch;
        const char* wantOs;
        const char* wantArch;
    };
    const Case cases[] = {
        {"Darwin", "AMD64", "mac", "x64"},          {"MACINTOSH", "Intel64", "mac", "x64"},
        {"macos", "x86-64", "mac", "x64"},          {"OSX", "i386", "mac", "x86"},
        {"Windows", "X86-32", "win", "x86"},        {"win32", "x32", "win", "x86"},
        {"Linux", "ARM64", "linux", "arm64"},       {"", "", "", ""},
        {"MacOS X", "x86_64", "macos x", "x86_64"}, {"mac", "x64 ", "mac", "x64 "},  // no trimming
        {"darwin1", "amd", "darwin1", "amd"},
    };
    for (const auto& c : cases) {
        const Platform platform(c.os, c.arch);
        EXPECT_EQ(platform.os, c.wantOs) << c.os;
        EXPECT_EQ(platform.arch, c.wantArch) << c.arch;
    }
}

// Reading stops at the first part that is not a number and leaves the rest 0, so "1.x.3.4" gives
// 1.0.0.0. Blanks before a number are skipped and text after the fourth part is ignored. A part
// too large for an int is clamped to the int limit and reading goes on: "99999999999.1" gives
// 2147483647 and then 1.
TEST(Version, ParsesLikeTheFourPartScan) {
    const std::map<std::string, Version> cases = {
        {"1.2.3.4", {1, 2, 3, 4}},
        {"1.2", {1, 2, 0, 0}},
        {"7", {7, 0, 0, 0}},
        {"abc", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"-1.0.0.0", {-1, 0, 0, 0}},
        {"1.x.3.4", {1, 0, 0, 0}},
        {" 3. 4", {3, 4, 0, 0}},
        {"1..2", {1, 0, 0, 0}},
        {"10.2beta", {10, 2, 0, 0}},
        {"99999999999.1", {2147483647, 1, 0, 0}},
        {"-99999999999", {-2147483647 - 1, 0, 0, 0}},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(Version::Parse(text), want) << "'" << text << "'";
    }
}

TEST(Version, OrdersAndPrints) {
    EXPECT_GT(Version::Parse("10.0.0.1"), Version::Parse("9.9.9.9"));
    EXPECT_EQ(Version::Parse("1.2"), Version::Parse("1.2.0.0"));
    EXPECT_LT(Version::Parse("-1.0.0.0"), Version::Parse("0.0.0.0"));
    EXPECT_LT(Version::Parse("1.2.3.4"), Version::Parse("1.2.3.5"));
    EXPECT_EQ((Version{1, 0, 0, 0}).ToString(), "1.0.0.0");
    EXPECT_EQ(std::string(Version{-1, 2, 3, 4}), "-1.2.3.4");
    std::ostringstream out;
    out << Version{2, 1, 0, 17};
    EXPECT_EQ(out.str(), "2.1.0.17");
}

// The parts are joined without separators: "ab12" + "mac" + "x64" + "2-1-0-17" + "en". The
// architecture and the version therefore run together as "x642-1-0-17". Ids, hash and language are
// lowercased, while the URL and display name keep their case.
TEST(PackageId, FollowsTheDerivationRules) {
    const Platform mac("macOS", "AMD64");
    const Product product("AB12", mac, Version::Parse("2.1.0.17"), "Name", "ABCDEF", "http://X/p.dmg", "EN");
    EXPECT_EQ(product.packageId, "ab12macx642-1-0-17en");
    EXPECT_EQ(product.productId, "ab12");
    EXPECT_EQ(product.hash, "abcdef");
    EXPECT_EQ(product.lang, "en");
    EXPECT_EQ(product.url, "http://X/p.dmg");
    EXPECT_EQ(product.displayName, "Name");

    const Product noLang("AB12", mac, Version::Parse("2.1.0.17"), "", "", "", "");
    EXPECT_EQ(noLang.packageId, "ab12macx642-1-0-17");

    // The component name goes between the architecture and the version, and productVersions is
    // kept as given, being a regular expression and not a version.
    const Component component("Agent", "AB12", mac, Version::Parse("1.0.3.0"), "Agent Name", "H", "2\\.1\\..*", "u");
    EXPECT_EQ(component.packageId, "ab12macx64agent1-0-3-0");
    EXPECT_EQ(component.componentId, "agent");
    EXPECT_EQ(component.productVersions, "2\\.1\\..*");
    EXPECT_TRUE(component.patches.empty());

    const Patch patch(component.packageId, "1.0.2.0", "H", "u");
    EXPECT_EQ(patch.packageId, "ab12macx64agent1-0-3-0patch1-0-2-0");

    // The base version may be a pattern. Its asterisk survives in the packageId, where only the
    // dots turn into dashes, and baseVersion keeps the dots.
    const Patch pattern("AB12MACX64AGENT1-0-3-0", "1.0.*", "h", "u");
    EXPECT_EQ(pattern.packageId, "ab12macx64agent1-0-3-0patch1-0-*");
    EXPECT_EQ(pattern.baseVersion, "1.0.*");
    EXPECT_EQ(pattern.componentPackageId, "ab12macx64agent1-0-3-0");

    // Dots anywhere in the joined text become dashes; synonyms and case fold.
    const Product dotted("com.Korvane.App", Platform("darwin", "x86-64"), Version{1, 0, 0, 0}, "", "", "", "en.US");
    EXPECT_EQ(dotted.packageId, "com-korvane-appmacx641-0-0-0en-us");

    // Default construction leaves the ids empty; no id is derived from a zero version.
    EXPECT_TRUE(Product().packageId.empty());
    EXPECT_TRUE(Component().componentId.empty());
    EXPECT_TRUE(Patch().packageId.empty());
}

// The second assignment finds an equal key, so the map replaces the value but keeps the first key
// object with its old filename.
TEST(Package, IsKeyedByPackageIdAlone) {
    std::map<Package, int> table;
    table[Package("p1", "/cache/a.dmg", "", "", 0, 10)] = 1;
    table[Package("p1", "/other/b.dmg", "x.dst", "magnet:", 1, 20)] = 2;
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first.filename, "/cache/a.dmg");
    EXPECT_EQ(table.begin()->second, 2);

    Package copy(Package("id", "f", "d", "m", 1, 5));
    copy.url = "u";
    const Package again(copy);
    EXPECT_EQ(again.url, "u");
    EXPECT_EQ(again.size, 5u);

    std::ostringstream out;
    out << Package("id", "/cache/id.dmg", "", "magnet:?xt", 0, 0);
    EXPECT_EQ(out.str(), "id, path: /cache/id.dmg, magnet: magnet:?xt");

    const Package empty;
    EXPECT_EQ(empty.type, 0);
    EXPECT_EQ(empty.size, 0u);
}

// A name that leaves the cache folder or names the folder itself is refused.
TEST(Package, CacheFileNameRefusesWhatIsNotOneFileInTheFolder) {
    // Only a slash, a NUL, an empty name, "." and ".." are refused, so a backslash or three dots
    // pass. The last entry gives its length because a string built from the bare literal would end
    // at the NUL and become the usable name "a".
    const std::pair<std::string, bool> cases[] = {
        {"ab12macx64agent1-0-3-0patch1-0-*", true},
        {"a\\b", true},
        {"...", true},
        {".hidden", true},
        {"..a", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/passwd", false},
        {"a/b", false},
        {"/", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, usable] : cases) EXPECT_EQ(IsCacheFileName(name), usable) << "'" << name << "'";
}

// The product and the component carry separate version_on_match flags, here true and false, so
// mixing them up would show. The variant index and the number 19 pin the order of the alternatives
// and the enumerator's value.
TEST(Requests, CopyTheirFields) {
    const UpdaterBrain::ProductRequest product("G", "1.0", "mac", "x64", "en", true);
    const UpdaterBrain::ComponentRequest component(product, "c", "2.0", false);
    EXPECT_EQ(component.product.guid, "G");
    EXPECT_TRUE(component.product.version_on_match);
    EXPECT_FALSE(component.version_on_match);
    UpdateResponse response{HttpResult{503, ErrorCode::NoError}, UpdateComponentResult{42}};
    ASSERT_TRUE(response.details.has_value());
    EXPECT_EQ(response.details->index(), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(ErrorCode::DownloadTimeout), 19u);
}

}  // namespace
