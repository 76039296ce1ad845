/*
 * Checks the bytes xml_parser writes for hand-built trees and reads many of them back, since a
 * text must get past the reader's white space rules unchanged. Fixed cases pin the exact output
 * for flags, indentation, references and comments. TreeMaker then builds random trees from
 * characters that need care, and their dumps must match after a write and a read. Indented output
 * is compared more loosely, as indentation adds spaces to mixed text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "XmlTestHelpers.h"

using XmlTest::Dump;
using XmlTest::Parse;
using XmlTest::U;
using XmlTest::Write;

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

TEST(XmlWriter, NullRootWritesNothingAndDoesNotFlush) {
  xml_parser parser;
  XmlTest::string_ofile out;
  parser.write(&out, 0);
  EXPECT_EQ(out.bytes, "");
  EXPECT_EQ(out.flushes, 0);
}

TEST(XmlWriter, FlagsTable) {
  xml_parser::tag root("r");
  struct FlagCase {
    unsigned flags;
    std::string bytes;
  };
  // The flags are bits: 1 indents, 2 puts a byte order mark first, 4 leaves out the declaration,
  // and 8 chooses the binary form and overrules the rest, so 15 writes the same bytes as 8. The
  // binary strings hold NULs and therefore give their length of 12.
  const FlagCase cases[] = {
      {0, kDeclaration + "<r/>\r\n"},
      {4, "<r/>\r\n"},
      {2, "\xEF\xBB\xBF" + kDeclaration + "<r/>\r\n"},
      {6, "\xEF\xBB\xBF<r/>\r\n"},
      {5, "<r>\r\n</r>\r\n"},  // an indented root always takes the long form
      {8, std::string("BXML\x01\x01\x00\x01r\x00\x01\x00", 12)},
      {15, std::string("BXML\x01\x01\x00\x01r\x00\x01\x00", 12)},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.flags);
    xml_parser parser;
    parser.root = &root;
    XmlTest::string_ofile out;
    parser.write(&out, c.flags);
    parser.root = nullptr;
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(out.flushes, 1);
  }
}

// An element with children puts each on a line of its own, one tab deeper; x, which holds only
// text, stays on one line, because line breaks inside it would become part of its white space.
TEST(XmlWriter, IndentedChildren) {
  xml_parser::tag root("r");
  root.insertTag(root.texts.end(), new xml_parser::tag("e"));
  auto* x = new xml_parser::tag("x");
  x->texts[0] = U(u"x");
  root.insertTag(root.texts.end(), x);
  auto* deep = new xml_parser::tag("d");
  deep->insertTag(deep->texts.end(), new xml_parser::tag("f"));
  root.insertTag(root.texts.end(), deep);
  EXPECT_EQ(Write(&root, 5), "<r>\r\n\t<e />\r\n\t<x>x</x>\r\n\t<d>\r\n\t\t<f />\r\n\t</d>\r\n</r>\r\n");
}

TEST(XmlWriter, EncodingTable) {
  struct EncodeCase {
    const char* label;
    std::u16string value;
    std::string attribute;  // as written in an attribute
    std::string text;       // as written as the only text of a child
  };
  // The reader collapses a run of spaces but keeps those given as references, so every second
  // space of a run and the spaces at the ends are written as &#32;. A line feed in a text goes
  // into CDATA, where the reader drops the CR of the CRLF again; a text that also has a CR or ]]>
  // can't go that way and gets references.
  const EncodeCase cases[] = {
      {"single space", u"a b", "a b", "a b"},
      {"two spaces", u"a  b", "a &#32;b", "a &#32;b"},
      {"three spaces", u"a   b", "a &#32; b", "a &#32; b"},
      {"leading and trailing", u" a ", "&#32;a&#32;", "&#32;a&#32;"},
      {"tab, CR", u"\t\r", "&#9;&#13;", "&#9;&#13;"},
      {"line feed", u"a\nb", "a&#10;b", "<![CDATA[a\r\nb]]>"},
      {"line feed and CR", u"a\n\rb", "a&#10;&#13;b", "a&#10;&#13;b"},
      {"line feed and ]]>", u"a\n]]>", "a&#10;]]>", "a&#10;]]>"},
      {"quotes", u"\"'", "&quot;'", "\"'"},
      {"markup", u"&<>", "&amp;&lt;>", "&amp;&lt;>"},
      {"lone high surrogate", u"a\xD83D", "a&#55357;", "a&#55357;"},
      {"pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"noncharacters", u"\xFFFE\xFFFF", "&#65534;&#65535;", "&#65534;&#65535;"},
      {"two and three bytes", u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    xml_parser::tag root("r");
    root.setString("a", U(c.value));
    EXPECT_EQ(Write(&root, 4), "<r a=\"" + c.attribute + "\"/>\r\n");
    xml_parser::tag text("r");
    text.texts[0] = U(c.value);
    EXPECT_EQ(Write(&text, 4), "<r>" + c.text + "</r>\r\n");
    // The reader gives back what was written.
    XmlTest::ParseResult back = Parse(Write(&text, 0));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(Dump(back.root.get()), Dump(&text));
    back = Parse(Write(&root, 0));
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(Dump(back.root.get()), Dump(&root));
  }
}

TEST(XmlWriter, SpacesAroundChildrenBecomeLineBreaks) {
  xml_parser::tag root("r");
  root.texts[0] = U(u"x ");
  root.insertTag(root.texts.end(), new xml_parser::tag("b"));
  root.texts[1] = U(u" y");
  // Next to a child, a single space can be written as a line break, because the reader turns it
  // back into one space where text and elements meet.
  const std::string bytes = Write(&root, 4);
  EXPECT_EQ(bytes, "<r>x\r\n<b/>\r\ny</r>\r\n");
  XmlTest::ParseResult back = Parse(bytes);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(Dump(back.root.get()), Dump(&root));
}

TEST(XmlWriter, LoneSpaceBeforeTheFirstChildSurvives) {
  xml_parser::tag root("r");
  root.texts[0] = U(u" ");
  root.insertTag(root.texts.end(), new xml_parser::tag("b"));
  XmlTest::ParseResult back = Parse(Write(&root, 0));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(Dump(back.root.get()), "r[\" \",b[\"\"],\"\"]");
}

TEST(XmlWriter, Comments) {
  xml_parser::tag root("r");
  auto* comment = new xml_parser::tag(xml_parser::tag::CommentTagName);
  comment->texts[0] = U(u"a---b\n\xD800 \xFFFF");
  comment->setString("ignored", U(u"x"));
  root.insertTag(root.texts.end(), comment);
  // XML allows no two hyphens in a row inside a comment, so U+200B goes between them: three
  // hyphens get two of these. References have no meaning there either, so the lone surrogate and
  // U+FFFF become U+FFFD. The attribute is dropped.
  EXPECT_EQ(Write(&root, 4), "<r><!-- a-\xE2\x80\x8B-\xE2\x80\x8B-b\r\n\xEF\xBF\xBD \xEF\xBF\xBD --></r>\r\n");
  XmlTest::ParseResult back = Parse(Write(&root, 0));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(Dump(back.root.get()), "r[\"\"]");  // the reader skips comments
}

TEST(XmlWriter, WriteFailuresStayPendingAndFlushIsIssued) {
  xml_parser::tag root("r");
  root.texts[0] = U(u"some text");
  xml_parser parser;
  parser.root = &root;
  // Ten bytes end inside the declaration, so the file is full before the root is reached; the
  // writer still has to flush once and leave the error for the caller.
  XmlTest::string_ofile out(10);
  parser.write(&out, 0);
  parser.root = nullptr;
  EXPECT_EQ(out.bytes.size(), 10u);
  EXPECT_EQ(out.flushes, 1);
  EXPECT_EQ(out.GetError().GetCode(), 0x40004u);
}

// Random trees over the characters the writer has to take care of.
class TreeMaker {
 public:
  explicit TreeMaker(unsigned seed) : random_(seed) {}

  // At most three children per element, and none at depth 0, which bounds the tree. A name drawn
  // twice makes setString replace the earlier value, so an element can have fewer attributes than
  // were drawn.
  xml_parser::tag* Make(int depth) {
    auto* t = new xml_parser::tag(Name());
    const int attributes = Below(4);
    for (int i = 0; i < attributes; ++i) t->setString(Name(), Text());
    t->texts[0] = Text();
    const int children = depth > 0 ? Below(4) : 0;
    for (int i = 0; i < children; ++i) {
      t->insertTag(t->texts.end(), Make(depth - 1));
      // insertTag has just added a text after the new child, and back() is that one.
      t->texts.back() = Text();
    }
    return t;
  }

  Common::String Text() {
    static const unsigned short kUnits[] = {
        'a', 'b', ' ',  ' ', ' ', '\t', '\n', '\n',   '\r',   0x01,   0x1F,   0,      '&',    '<',
        '>', '"', '\'', ']', ']', '-',  0xE9, 0x4E2D, 0xD83D, 0xDE00, 0xFFFE, 0xFFFF, 0xFFFD,
    };
    Common::String text;
    const int length = Below(4) == 0 ? 0 : Below(12);
    for (int i = 0; i < length; ++i) {
      // Now and then a ready-made piece: "]]>", a pair, a run of spaces.
      switch (Below(10)) {
        case 0: text += U(u"]]>"); break;
        case 1: text += U(u"\xD83D\xDE00"); break;
        case 2: text += U(u"   "); break;
        default: text.push_back(kUnits[Below(sizeof kUnits / sizeof kUnits[0])]);
      }
    }
    return text;
  }

 private:
  // The bounds are inclusive, hence n - 1. The standard leaves the distribution's algorithm open,
  // so a seed can stand for another tree with another library.
  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::string Name() {
    static const char* kNames[] = {"a", "b", "item", "x:y", "_z", "k-1", "n.2"};
    return kNames[Below(7)];
  }

  std::mt19937 random_;
};

TEST(XmlWriter, GeneratedTreesReadBackEqual) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    TreeMaker maker(seed);
    std::unique_ptr<xml_parser::tag> tree(maker.Make(4));
    for (unsigned flags : {0u, 2u, 4u, 6u}) {
      const std::string bytes = Write(tree.get(), flags);
      XmlTest::ParseResult back = Parse(bytes);
      ASSERT_TRUE(back.ok) << "flags " << flags << " line " << back.line << " column " << back.column << "\n" << bytes;
      ASSERT_EQ(Dump(back.root.get()), Dump(tree.get())) << "flags " << flags << "\n" << bytes;
    }
  }
}

// Indentation puts line breaks between elements, and the reader turns each
// into one space where text and elements meet; element names, attributes and
// the texts of elements without children come back unchanged.
void ExpectSameApartFromIndentation(const xml_parser::tag& read, const xml_parser::tag& written) {
  // A failed ASSERT leaves only this call, but that is enough to keep the loop below from indexing
  // children that read doesn't have.
  ASSERT_EQ(read.name, written.name);
  ASSERT_EQ(read.children.size(), written.children.size());
  for (const auto& [name, value] : written.attributes) EXPECT_EQ(read.getString(name, U(u"?")), value.value);
  EXPECT_EQ(read.attributes.size(), written.attributes.size());
  // The root is left out because in indented output it takes the long form, with a line break
  // inside, even without children.
  if (written.children.empty() && written.parent) {
    EXPECT_EQ(XmlTest::Units(read.texts[0]), XmlTest::Units(written.texts[0]));
  }
  for (std::size_t i = 0; i < written.children.size(); ++i)
    ExpectSameApartFromIndentation(*read.children[i], *written.children[i]);
}

TEST(XmlWriter, GeneratedTreesReadBackIndented) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    TreeMaker maker(seed);
    std::unique_ptr<xml_parser::tag> tree(maker.Make(4));
    const std::string bytes = Write(tree.get(), 1);
    XmlTest::ParseResult back = Parse(bytes);
    ASSERT_TRUE(back.ok) << bytes;
    ExpectSameApartFromIndentation(*back.root, *tree);
  }
}

TEST(XmlWriter, GeneratedCommentsNeverHoldTwoHyphens) {
  TreeMaker maker(7);
  for (int i = 0; i < 500; ++i) {
    xml_parser::tag root("r");
    auto* comment = new xml_parser::tag(xml_parser::tag::CommentTagName);
    comment->texts[0] = maker.Text() + U(u"--") + maker.Text() + U(u"---");
    root.insertTag(root.texts.end(), comment);
    const std::string bytes = Write(&root, 4);
    // The 7 bytes skipped are <r><!-- and the tail cut off starts with the space before the
    // closing mark. Because the text ends in hyphens, the place next to that tail is checked too.
    const std::string body = bytes.substr(7, bytes.size() - 7 - std::string(" --></r>\r\n").size());
    EXPECT_EQ(body.find("--"), std::string::npos) << bytes;
    EXPECT_TRUE(Parse(bytes).ok) << bytes;
  }
}

}  // namespace
