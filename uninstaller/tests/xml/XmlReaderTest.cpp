/*
 * Checks how xml_parser reads text and binary documents held in strings, and how its tag class
 * handles attributes and children. Table cases go through Parse, which hands back the result, the
 * stop position and the tree; Dump turns the tree into one line, so a lost space or a misplaced
 * child shows as a string difference. Cases that need the file object call read directly and
 * delete parser.root afterwards. Generated documents probe the depth and element limits, and
 * installed system files are compared with xmllint's counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "XmlTestHelpers.h"
#include "file/FileErrors.h"
#include "support/ChildProcess.h"

using XmlTest::Dump;
using XmlTest::Parse;

namespace {

// An empty tree and a line of 0 switch off their checks, so a row for a refused document gives
// only a position, and "unterminated CDATA" checks nothing beyond the failure.
struct ReadCase {
  const char* label;
  std::string input;
  bool ok;
  std::string tree;   // the dump on success; ignored when empty
  unsigned line = 0;  // where reading stopped, checked when not 0
  unsigned column = 0;
};

TEST(XmlReader, CasesTable) {
  const ReadCase cases[] = {
      {"empty file", "", false, "", 1, 1},
      {"whitespace only", " \n\t ", false, "", 2, 10},
      {"empty element", "<r/>", true, "r[\"\"]"},
      {"start and end tag", "<r></r>", true, "r[\"\"]"},
      {"declaration, comment, doctype, BOM", "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><!DOCTYPE r><r/>", true,
       "r[\"\"]"},
      {"runs collapse and vanish at the ends", "<r>  Hello \n  world  </r>", true, "r[\"Hello world\"]"},
      {"space around an empty element", "<r>x <b/> y</r>", true, "r[\"x \",b[\"\"],\" y\"]"},
      {"indented siblings", "<r>\n  <a/>\n  <b/>\n</r>", true, "r[\"\",a[\"\"],\" \",b[\"\"],\"\"]"},
      {"preserve keeps every run", "<r xml:space=\"preserve\">\r\n  <a/>\n\t<b/> </r>", true,
       "r(xml:space=\"preserve\")[\"\\u000D\\u000A  \",a[\"\"],\"\\u000A\\u0009\",b[\"\"],\" \"]"},
      {"default does not switch preserve off", "<r xml:space=\"preserve\"><p xml:space=\"default\"> a </p></r>", true,
       "r(xml:space=\"preserve\")[\"\",p(xml:space=\"default\")[\" a \"],\"\"]"},
      {"the token after a preserving element's end tag still preserves",
       "<r><p xml:space='preserve'>a</p>  <q/>  <s/></r>", true,
       "r[\"\",p(xml:space=\"preserve\")[\"a\"],\"  \",q[\"\"],\" \",s[\"\"],\"\"]"},
      {"attribute value normalised", "<r a=\"  a \t b  \"/>", true, "r(a=\"a b\")[\"\"]"},
      {"attribute value normalised under preserve", "<r xml:space=\"preserve\" a=\"  a \t b  \"/>", true,
       "r(a=\"a b\",xml:space=\"preserve\")[\"\"]"},
      {"references keep spaces", "<r a='a&#32;&#32;b'/>", true, "r(a=\"a  b\")[\"\"]"},
      {"other quote is text", "<r a='\"x\"' b=\"it's\"/>", true, "r(a=\"\\u0022x\\u0022\",b=\"it's\")[\"\"]"},
      {"spaces around =", "<r a = '1'/>", true, "r(a=\"1\")[\"\"]"},
      {"entities and references", "<r>&#65;&#x41;&amp;&lt;&gt;&quot;&apos;</r>", true, "r[\"AA&<>\\u0022'\"]"},
      {"astral reference", "<r>&#x1F600;</r>", true, "r[\"\\uD83D\\uDE00\"]"},
      {"reference to 0", "<r>&#0;</r>", true, "r[\"\\u0000\"]"},
      {"reference to a lone surrogate", "<r>&#55357;</r>", true, "r[\"\\uD83D\"]"},
      {"hex reference without digits", "<r>&#x;</r>", false, "", 1, 4},
      {"upper-case X", "<r>&#X41;</r>", false, "", 1, 4},
      {"unknown entity", "<r>&nbsp;</r>", false, "", 1, 4},
      {"entity names are case-sensitive", "<r>&AMP;</r>", false, "", 1, 4},
      {"reference beyond U+10FFFF", "<r>&#1114112;</r>", false, "", 1, 4},
      {"reference without ;", "<r>&#65 </r>", false, "", 1, 4},
      {"CDATA with ]", "<r><![CDATA[a]b]]></r>", true, "r[\"a]b\"]"},
      {"CDATA drops CR", "<r><![CDATA[a\r\nb\tc]]></r>", true, "r[\"a\\u000Ab\\u0009c\"]"},
      {"space before CDATA", "<r>x <![CDATA[y]]></r>", true, "r[\"x y\"]"},
      {"unterminated CDATA", "<r><![CDATA[a", false, ""},
      {"> and ]]> are text", "<r>a>b]]>c</r>", true, "r[\"a>b]]>c\"]"},
      {"doctype with internal subset", "<!DOCTYPE r [<!ENTITY x 'y'>]><r/>", false, "", 1, 13},
      {"duplicate attribute", "<r a='1' a='2'/>", false, "", 1, 10},
      {"unquoted value", "<r a=1/>", false, "", 1, 5},
      {"attribute without value", "<r a/>", false, "", 1, 5},
      {"end tag of another name", "<r>\n<a></b></r>", false, "", 2, 4},
      {"second root", "<r/><s/>", false, "", 1, 5},
      {"text after the root", "<r/>x", false, "", 1, 5},
      {"whitespace and comment after the root", "<r/> <!-- c -->\n", true, "r[\"\"]"},
      {"unterminated element", "<r><a>", false, "", 1, 7},
      {"NUL byte", std::string("<r>a\0b</r>", 10), false, "", 1, 5},
      {"bad UTF-8 at the C3 byte", "<r>ab\xC3\x28</r>", false, "", 1, 6},
      {"U+FFFF refused", "<r>\xEF\xBF\xBF</r>", false, "", 1, 4},
      {"overlong form refused", "<r>\xC0\xAF</r>", false, "", 1, 4},
      {"surrogate in UTF-8 refused", "<r>\xED\xA0\x80</r>", false, "", 1, 4},
      {"four-byte UTF-8", "<r>\xF0\x9F\x98\x80</r>", true, "r[\"\\uD83D\\uDE00\"]"},
      {"tab advances the column to the next stop", "<r>\t&bad;</r>", false, "", 1, 9},
      {"lt followed by a digit", "<r><1/></r>", false, "", 1, 4},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    XmlTest::ParseResult result = Parse(c.input);
    EXPECT_EQ(result.ok, c.ok);
    if (!c.tree.empty()) {
      EXPECT_EQ(Dump(result.root.get()), c.tree);
    }
    if (c.line) {
      EXPECT_EQ(result.line, c.line);
      EXPECT_EQ(result.column, c.column);
    }
  }
}

// Input that ends inside b still leaves a tree of regular shape: each element, closed or not, has
// one text more than it has children, which Dump relies on when it walks both.
TEST(XmlReader, PartialTreeStaysAfterAFailure) {
  XmlTest::ParseResult result = Parse("<r><a x='1'/><b>");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(Dump(result.root.get()), "r[\"\",a(x=\"1\")[\"\"],\"\",b[\"\"],\"\"]");
  EXPECT_EQ(result.root->children[1]->parent, result.root.get());
}

TEST(XmlReader, ReadReplacesTheTreeHeldBefore) {
  const std::string first = "<a/>", second = "<b/>";
  memory_file one(first.data(), first.size()), two(second.data(), second.size());
  xml_parser parser;
  unsigned line = 0, column = 0;
  ASSERT_TRUE(parser.read(&one, line, column));
  ASSERT_TRUE(parser.read(&two, line, column));  // the first tree is deleted (ASan checks)
  EXPECT_EQ(Dump(parser.root), "b[\"\"]");
  delete parser.root;
}

// A file whose reads fail part way: the reader sees an end of input, and the
// pending error makes the result false.
class failing_file : public si_file {
 public:
  // The first Read hands out what it can and nothing follows, so the string must fit the first
  // request: the four bytes of <r/> do if the reader asks for four or more.
  explicit failing_file(std::string bytes) : bytes_(std::move(bytes)) {}
  // Three states in order: the first call delivers the bytes, the second gives none and sets the
  // error, and later ones give none because the error is pending.
  void Read(void* buffer, std::size_t n, std::size_t& got) override {
    got = 0;
    if (HasError()) return;
    if (done_) {
      error = FileErrors::Make(COMMON_LINE_TAG("Read"), FileErrors::kReadError);
      return;
    }
    got = std::min(n, bytes_.size());
    std::memcpy(buffer, bytes_.data(), got);
    done_ = true;
  }
  using i_file::Read;
  void Rewind() override {}
  i64 Size() override { return 0; }

 private:
  std::string bytes_;
  bool done_ = false;
};

// The document is complete before the error shows up, so the tree is there and only the result
// tells that the read failed. The error stays with the file, where the caller finds its code.
TEST(XmlReader, PendingFileErrorFailsAWholeDocument) {
  failing_file file("<r/>");
  xml_parser parser;
  unsigned line = 0, column = 0;
  EXPECT_FALSE(parser.read(&file, line, column));
  ASSERT_NE(parser.root, nullptr);
  EXPECT_EQ(file.GetError().GetCode(), FileErrors::kReadError);
  delete parser.root;
}

TEST(XmlReader, LongDocumentAcrossManyBufferFills) {
  std::string input = "<r>";
  for (int i = 0; i < 20000; ++i)
    input += "<item n='" + std::to_string(i) + "'>text " + std::to_string(i) + "</item>\n";
  input += "</r>";
  XmlTest::ParseResult result = Parse(input);
  ASSERT_TRUE(result.ok);
  ASSERT_EQ(result.root->children.size(), 20000u);
  EXPECT_EQ(result.root->children[19999]->getInt("n", -1), 19999);
  EXPECT_EQ(XmlTest::Units(result.root->children[12345]->texts[0]), "text 12345");
  EXPECT_EQ(result.line, 20001u);
}

// kMaxDepth nested elements pass and one more fails. Each <e> takes three columns, so with a limit
// of 2 the refused third tag would cover columns 7 to 9 and reading would stop at 3 * 2 + 3 = 9.
TEST(XmlReader, DepthLimit) {
  auto nested = [](unsigned depth) {
    std::string open, close;
    for (unsigned i = 0; i < depth; ++i) {
      open += "<e>";
      close += "</e>";
    }
    return open + close;
  };
  EXPECT_TRUE(Parse(nested(xml_parser::kMaxDepth)).ok);
  XmlTest::ParseResult deep = Parse(nested(xml_parser::kMaxDepth + 1));
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.column, 3 * xml_parser::kMaxDepth + 3);  // the closing bracket of the refused start tag
  // Far deeper input fails as early, without walking it.
  EXPECT_FALSE(Parse(nested(200000)).ok);
}

enum class Encoding { kText, kBinary1, kBinary2 };

// Seven bits per byte, low bits first, with the top bit set while more follow. 1001 is 7 * 128 +
// 105 and becomes E9 07; the do loop gives 0 its one zero byte.
std::string Varint(unsigned value) {
  std::string out;
  do {
    out += static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0));
    value >>= 7;
  } while (value);
  return out;
}

// <r><g><a/>...</g>...<a/>...</r>: `groups` elements g of `leaves` empty
// elements a each, then `extra` elements a in r; 1 + groups * (1 + leaves) +
// extra elements on three levels (groups and leaves at least 1).
std::string Nested(Encoding encoding, unsigned groups, unsigned leaves, unsigned extra) {
  std::string out;
  if (encoding == Encoding::kText) {
    std::string group = "<g>";
    for (unsigned i = 0; i < leaves; ++i) group += "<a/>";
    group += "</g>";
    out = "<r>";
    for (unsigned i = 0; i < groups; ++i) out += group;
    for (unsigned i = 0; i < extra; ++i) out += "<a/>";
    return out + "</r>";
  }
  // Takes ints because many of these bytes are 0, at which a string made from a plain literal
  // would end.
  auto bytes = [](std::initializer_list<int> values) {
    std::string piece;
    for (int v : values) piece += static_cast<char>(v);
    return piece;
  };
  if (encoding == Encoding::kBinary1) {
    // Names r, g, a are ids 0, 1, 2, each spelled out where it is first
    // used; an element is its name, no attributes, its text count and first
    // text, then each child and the (empty) text after it.
    const std::string leaf = bytes({2, 0, 1, 0, /* text after */ 0});
    // Id 1, no attributes, then the text count: an element with n children has n + 1 texts, so
    // 1000 leaves give 1001. The count tells where the children end, so no end mark is written.
    const std::string group = bytes({1, 0}) + Varint(leaves + 1) + bytes({0});
    out = "BXML" + bytes({1, 1, 0, 1, 'r', 0}) + Varint(groups + extra + 1) + bytes({0});
    for (unsigned g = 0; g < groups; ++g) {
      // Only the first group spells out g, and only its first leaf spells out a; elsewhere the id
      // is enough. That is why groups and leaves must be at least 1: the extra leaves below use id
      // 2 without introducing it.
      out += g == 0 ? bytes({1, 1, 'g', 0}) + Varint(leaves + 1) + bytes({0}) : group;
      out += g == 0 ? bytes({2, 1, 'a', 0, 1, 0, 0}) : leaf;
      for (unsigned i = 1; i < leaves; ++i) out += leaf;
      out += bytes({0});  // the text after g
    }
    for (unsigned i = 0; i < extra; ++i) out += leaf;
    return out;
  }
  // Version 2: names r, g, a are ids 1, 2, 3; an element is its name, its
  // attributes up to a 0, its first content item, then each child and the
  // item after it up to a 0. Every content item here is an empty text.
  const std::string leaf = bytes({3, 0, 0, 0, /* content after */ 0});
  // Version bytes 2 and 0, then id 1 with its name, the 0 that ends the attributes and r's empty
  // first content. Ids start at 1 here because a 0 in the place of a child's id ends the list of
  // children.
  out = "BXML" + bytes({2, 0, 1, 1, 'r', 0, 0});
  for (unsigned g = 0; g < groups; ++g) {
    out += g == 0 ? bytes({2, 1, 'g', 0, 0}) : bytes({2, 0, 0});
    out += g == 0 ? bytes({3, 1, 'a', 0, 0, 0, 0}) : leaf;
    for (unsigned i = 1; i < leaves; ++i) out += leaf;
    out += bytes({/* end of g's children */ 0, /* content after g */ 0});
  }
  for (unsigned i = 0; i < extra; ++i) out += leaf;
  return out + bytes({0});
}

unsigned CountElements(const xml_parser::tag* t) {
  unsigned count = 1;
  for (const xml_parser::tag* child : t->children) count += CountElements(child);
  return count;
}

// Every reader builds at most kMaxElements elements, counted across levels:
// one more makes the document malformed, and the element past the limit is
// not built. One test per encoding, so that they may run side by side.
std::string EncodingName(const ::testing::TestParamInfo<Encoding>& info) {
  // GoogleTest appends this to the test's name, so the strings must differ and hold only letters,
  // digits and underscores.
  switch (info.param) {
    case Encoding::kText: return "Text";
    case Encoding::kBinary1: return "Binary1";
    case Encoding::kBinary2: return "Binary2";
  }
  return "";
}

class XmlElementLimit : public ::testing::TestWithParam<Encoding> {};

INSTANTIATE_TEST_SUITE_P(Encodings, XmlElementLimit,
                         ::testing::Values(Encoding::kText, Encoding::kBinary1, Encoding::kBinary2), EncodingName);

// 999 groups of 1 + 1000 elements make 999999, and the root makes it a million. The second
// document has one leaf more, which the reader must refuse while it keeps the million built
// before.
TEST_P(XmlElementLimit, AMillionElementsAreReadAndOneMoreIsRefused) {
  constexpr unsigned kGroups = 999;
  constexpr unsigned kLeaves = 1000;
  // Ties the numbers to the parser's limit: if kMaxElements changes, this stops compiling until
  // groups and leaves are chosen anew.
  static_assert(1 + kGroups * (1 + kLeaves) == xml_parser::kMaxElements);
  XmlTest::ParseResult fits = Parse(Nested(GetParam(), kGroups, kLeaves, 0));
  EXPECT_TRUE(fits.ok);
  ASSERT_TRUE(fits.root);
  EXPECT_EQ(CountElements(fits.root.get()), xml_parser::kMaxElements);
  // Frees the first million elements before the second document is read, so that two full trees
  // aren't held at once.
  fits.root.reset();

  XmlTest::ParseResult over = Parse(Nested(GetParam(), kGroups, kLeaves, 1));
  EXPECT_FALSE(over.ok);
  ASSERT_TRUE(over.root);
  EXPECT_EQ(CountElements(over.root.get()), xml_parser::kMaxElements);
}

TEST(XmlReader, BinaryMagicTakesExactlyFourBytes) {
  // Joined from separate literals because a hex escape takes as many hex digits as it finds: the e
  // of "extra" directly after \x01 would become part of the escape.
  const std::string bytes = std::string("BXML") + "\x07\x01" + "extra";
  memory_file file(bytes.data(), bytes.size());
  xml_parser parser;
  unsigned line = 0, column = 0;
  EXPECT_FALSE(parser.read(&file, line, column));  // version 7 is refused at once
  EXPECT_EQ(parser.root, nullptr);
  // The four magic bytes and the two version bytes were read, nothing more.
  char rest[16];
  std::size_t got = 0;
  file.Read(rest, sizeof rest, got);
  EXPECT_EQ(std::string(rest, got), "extra");
}

// A missing attribute gives the caller's default, while one that is present without leading digits
// gives 0, so "letters" yields 0 and not 7. Leading spaces and a minus sign are accepted, and
// conversion stops at the first other character: 12abc is 12.
TEST(XmlTag, Attributes) {
  xml_parser::tag t("t");
  t.setString("n", XmlTest::U(u"12abc"));
  t.setString("w", XmlTest::U(u"\u0141x\u00E9"));
  t.setString("letters", XmlTest::U(u"abc"));
  t.setString("signed", XmlTest::U(u"  -42"));
  EXPECT_EQ(t.getInt("n", 7), 12);
  EXPECT_EQ(t.getInt("letters", 7), 0);
  EXPECT_EQ(t.getInt("missing", 7), 7);
  EXPECT_EQ(t.getInt("signed", 7), -42);
  EXPECT_EQ(t.getCString("w", ""), std::string("\x41x\xE9"));  // each unit's low byte
  EXPECT_EQ(t.getCString("missing", "def"), "def");
  EXPECT_EQ(t.getString("missing", XmlTest::U(u"d")), XmlTest::U(u"d"));
  t.setString("n", XmlTest::U(u"5"));
  EXPECT_EQ(t.getInt("n", 7), 5);
  // The value assigned is part of the object assigned to, so an assignment that emptied its target
  // first would lose it.
  xml_parser::tag::attribute& a = t.attributes["n"];
  a = a.value;  // assigning its own value changes nothing
  EXPECT_EQ(a.getCString(), "5");
}

// Around n children stand n + 1 texts. insertTag adds a child and one text with it; removeTag
// unlinks the child, which the caller then deletes, and joins the two texts beside it. Two meeting
// spaces become one and a space left at an outer edge goes: "a " and " b" give "a b", "" and " b"
// give "b".
TEST(XmlTag, InsertAndRemove) {
  struct RemoveCase {
    std::u16string before, after, merged;
  };
  const RemoveCase cases[] = {
      {u"a ", u" b", u"a b"}, {u"", u" b", u"b"}, {u"a ", u"", u"a"}, {u"a", u"b", u"ab"}, {u"a ", u"b", u"a b"},
  };
  for (const RemoveCase& c : cases) {
    xml_parser::tag t("t");
    t.texts[0] = XmlTest::U(c.before);
    auto* child = new xml_parser::tag("c");
    t.insertTag(t.texts.end(), child);
    EXPECT_EQ(child->parent, &t);
    t.texts[1] = XmlTest::U(c.after);
    ASSERT_TRUE(t.removeTag(child));
    EXPECT_EQ(t.texts.size(), 1u);
    EXPECT_EQ(t.texts[0], XmlTest::U(c.merged));
    EXPECT_TRUE(t.children.empty());
    delete child;
  }

  xml_parser::tag t("t");
  t.texts[0] = XmlTest::U(u"x");
  auto* b = new xml_parser::tag("b");
  t.insertTag(t.texts.end(), b);
  EXPECT_EQ(Dump(&t), "t[\"x\",b[\"\"],\"\"]");
  auto* a = new xml_parser::tag("a");
  t.insertTag(t.texts.begin(), a);  // index 0: the child goes first
  EXPECT_EQ(Dump(&t), "t[\"\",a[\"\"],\"x\",b[\"\"],\"\"]");
  xml_parser::tag stranger("s");
  EXPECT_FALSE(t.removeTag(&stranger));
  EXPECT_EQ(t.children.size(), 2u);
  ASSERT_TRUE(t.removeTag(b));
  delete b;
  EXPECT_EQ(Dump(&t), "t[\"\",a[\"\"],\"x\"]");
}

// The element count of xmllint's streaming reader and the attribute count of
// its XPath engine for a file.
bool XmllintCounts(const std::string& path, long& elements, long& attributes) {
  // The first command prints a line per node with its type in the second field, where 1 is the
  // start of an element; e+0 makes awk print 0 rather than nothing. The path stands in single
  // quotes, so it must not contain one.
  const std::string command = "xmllint --stream --debug '" + path +
                              "' 2>/dev/null | awk '$2==1 {e++} END {print e+0}';"
                              " xmllint --xpath 'count(//@*)' '" +
                              path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  // Both numbers are needed: without xmllint awk still prints 0, but the second command prints
  // nothing, so one value is read and the result is false.
  const int read = std::fscanf(pipe, "%ld %ld", &elements, &attributes);
  pclose(pipe);  // the shell may end by SIGPIPE once the numbers are read
  return read == 2;
}

void Count(const xml_parser::tag& t, long& elements, long& attributes) {
  ++elements;
  attributes += static_cast<long>(t.attributes.size());
  for (const xml_parser::tag* child : t.children) Count(*child, elements, attributes);
}

// A file that can't be opened gives an empty string, the same as an empty file; the callers take
// both as not installed.
std::string ReadWhole(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

TEST(XmlReader, SystemFilesGiveXmllintCounts) {
  const char* files[] = {"/etc/fonts/fonts.conf", "/usr/share/dbus-1/system.conf", "/usr/share/dbus-1/session.conf",
                         "/usr/share/fontconfig/conf.avail/10-autohint.conf"};
  int checked = 0;
  for (const char* path : files) {
    const std::string bytes = ReadWhole(path);
    if (bytes.empty()) continue;
    SCOPED_TRACE(path);
    long elements = 0, attributes = 0;
    ASSERT_TRUE(XmllintCounts(path, elements, attributes));
    XmlTest::ParseResult result = Parse(bytes);
    ASSERT_TRUE(result.ok) << "line " << result.line << " column " << result.column;
    long ourElements = 0, ourAttributes = 0;
    Count(*result.root, ourElements, ourAttributes);
    EXPECT_EQ(ourElements, elements);
    EXPECT_EQ(ourAttributes, attributes);
    ++checked;
  }
  // With no file compared, the test reports a skip instead of a pass that proved nothing.
  if (checked == 0) GTEST_SKIP() << "no fontconfig or D-Bus XML files installed";
}

TEST(XmlReader, InternalDtdSubsetOfSystemFilesRefused) {
  const std::string path = "/usr/share/xml/iso-codes/iso_639.xml";
  const std::string bytes = ReadWhole(path);
  if (bytes.empty() || bytes.find("<!DOCTYPE") == std::string::npos || bytes.find('[') == std::string::npos) {
    GTEST_SKIP() << "no iso-codes file with an internal subset installed";
  }
  EXPECT_FALSE(Parse(bytes).ok);
}

}  // namespace
