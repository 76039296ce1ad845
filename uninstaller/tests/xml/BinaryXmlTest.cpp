/*
 * Pins down the binary XML format from both sides. The writer's output is compared byte for byte
 * with hand-made documents, and trees are written, parsed back and compared through their Dump
 * text. The reader also gets documents built by hand in versions 1 and 2, among them malformed,
 * cut and very deeply nested ones, which it must refuse by answering false. Version 2 appears only
 * as hand-made bytes, since the trees written here come out as version 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "XmlTestHelpers.h"
#include "xml/binary_xml.h"

using XmlTest::Dump;
using XmlTest::Parse;
using XmlTest::U;
using XmlTest::Write;

namespace {

// Appends value by value, so zero bytes stay in the string, where a plain literal would end at the
// first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(BinaryXml, GoldenBytes) {
  xml_parser::tag root("r");
  root.setString("a", U(u"1"));
  root.texts[0] = U(u"x");
  // Texts surround the children: one child means two texts. That is why texts[1] exists only after
  // this insert, and why x is written before c and y after it.
  root.insertTag(root.texts.end(), new xml_parser::tag("c"));
  root.texts[1] = U(u"y");
  // Each name is defined at its first use by the next free id: 0 for r, 1 for a, 2 for c, each
  // followed by length and characters.
  const std::string expected = Bytes({0x42, 0x58, 0x4D, 0x4C, 0x01, 0x01, 0x00, 0x01, 0x72, 0x01, 0x01, 0x01, 0x61,
                                      0x01, 0x31, 0x02, 0x01, 0x78, 0x02, 0x01, 0x63, 0x00, 0x01, 0x00, 0x01, 0x79});
  EXPECT_EQ(Write(&root, 8), expected);
  XmlTest::ParseResult back = Parse(expected);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(Dump(back.root.get()), Dump(&root));
}

TEST(BinaryXml, NamesRepeatByIdAndLongLengthsUseVarints) {
  xml_parser::tag root("r");
  root.insertTag(root.texts.end(), new xml_parser::tag("r"));
  root.texts[0] = Common::String(300, u'z');
  const std::string bytes = Write(&root, 8);
  // r defined once (id 0), used again by id; the text of 300 bytes has the
  // length AC 02.
  EXPECT_EQ(bytes.substr(6, 4), Bytes({0x00, 0x01, 0x72, 0x00}));
  // Two texts, then the length 300 in groups of seven bits, lowest first: 300 = 2 * 128 + 44, so
  // 44 with the continuation bit is AC, and 02 follows.
  EXPECT_EQ(bytes.substr(10, 3), Bytes({0x02, 0xAC, 0x02}));
  // The text fills offsets 13 to 312. Then comes the child: name id 0, no attributes, one text of
  // length 0. The last zero is the root's empty second text.
  EXPECT_EQ(bytes.substr(313), Bytes({0x00, 0x00, 0x01, 0x00, 0x00}));
  XmlTest::ParseResult back = Parse(bytes);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(Dump(back.root.get()), Dump(&root));
}

TEST(BinaryXml, TextsEndAtTheirFirstNulUnit) {
  xml_parser::tag root("r");
  // The explicit length 5 carries the NUL and the units after it into the string; without it the
  // constructor would stop at ab.
  root.texts[0] = U(std::u16string(u"ab\0cd", 5));
  XmlTest::ParseResult back = Parse(Write(&root, 8));
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(Dump(back.root.get()), "r[\"ab\"]");
}

TEST(BinaryXml, TooManyAttributesWritesNothing) {
  xml_parser::tag root("r");
  auto* child = new xml_parser::tag("c");
  for (int i = 0; i < 256; ++i) child->setString("a" + std::to_string(i), U(u"v"));
  root.insertTag(root.texts.end(), child);
  xml_parser parser;
  parser.root = &root;
  XmlTest::string_ofile out;
  parser.write(&out, 8);
  // root lives on the stack and is only lent to the parser, so it is detached before the parser
  // goes out of scope.
  parser.root = nullptr;
  // The child has the excess attributes, yet not even the root's bytes or the header may come out.
  EXPECT_EQ(out.bytes, "");
  EXPECT_EQ(out.GetError().GetCode(), 0x40003u);
  child->attributes.erase("a0");  // 255 fit
  EXPECT_TRUE(Parse(Write(&root, 8)).ok);
}

TEST(BinaryXml, ReaderCases) {
  struct BinaryCase {
    const char* label;
    std::string bytes;
    bool ok;
    // "(null)" means that no root was made; an empty string leaves whatever tree a failed parse
    // built unchecked.
    std::string tree;  // checked when not empty
  };
  const std::string v1 = "BXML" + Bytes({1, 1});
  const std::string v2 = "BXML" + Bytes({2, 0});
  const BinaryCase cases[] = {
      {"version 3 refused", "BXML" + Bytes({3, 1, 0, 1, 'r', 0, 1, 0}), false, "(null)"},
      {"too short for the version", "BXML" + Bytes({1}), false, "(null)"},
      {"version 1 text count 0", v1 + Bytes({0, 1, 'r', 0, 0}), false, ""},
      {"version 1 duplicate attribute keeps the first", v1 + Bytes({0, 1, 'r', 2, 1, 1, 'a', 1, '1', 1, 1, '2', 1, 0}),
       true, "r(a=\"1\")[\"\"]"},
      {"version 1 id 0 is a name", v1 + Bytes({5, 1, 'r', 0, 1, 0}), true, "r[\"\"]"},
      {"varint of six bytes", v1 + Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 1, 'r', 0, 1, 0}), false, ""},
      {"lying text length ends at the end of the file",
       v1 + Bytes({0, 1, 'r', 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}), false, ""},
      {"version 2 element", v2 + Bytes({1, 1, 'r', 2, 1, 'a', 3, '1', 0, 2, 'x', 3, 1, 'c', 0, 0, 0, 2, 'y', 0}), true,
       "r(a=\"1\")[\"x\",c[\"\"],\"y\"]"},
      {"version 2 empty attribute value", v2 + Bytes({1, 1, 'r', 2, 1, 'a', 1, 0, 0, 0}), true, "r(a=\"\")[\"\"]"},
      {"version 2 blob is dropped", v2 + Bytes({1, 1, 'r', 0, 5, 'b', 'b', 0}), true, "r[\"\"]"},
      {"version 2 terminator at the root", v2 + Bytes({0}), false, "(null)"},
      {"version 2 missing end of children", v2 + Bytes({1, 1, 'r', 0, 0}), false, ""},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.label);
    XmlTest::ParseResult result = Parse(c.bytes);
    EXPECT_EQ(result.ok, c.ok);
    if (!c.tree.empty()) {
      EXPECT_EQ(Dump(result.root.get()), c.tree);
    }
  }
}

TEST(BinaryXml, DepthLimit) {
  // For depth 2 the bytes after the header are 0 1 e 0 2 0 for the outer element, 0 0 1 0 for the
  // inner one and 0 for the outer one's closing text.
  auto nested = [](unsigned depth) {
    // Version 1: every element named by id 0 (defined first), no attributes,
    // two texts around its one child; the innermost has one text.
    std::string bytes = "BXML" + Bytes({1, 1});
    for (unsigned i = 0; i < depth; ++i) {
      bytes += i == 0 ? Bytes({0, 1, 'e'}) : Bytes({0});
      bytes += Bytes({0, i + 1 == depth ? 1 : 2, 0});
    }
    for (unsigned i = 1; i < depth; ++i) bytes += Bytes({0});
    return bytes;
  };
  EXPECT_TRUE(Parse(nested(xml_parser::kMaxDepth)).ok);
  EXPECT_FALSE(Parse(nested(xml_parser::kMaxDepth + 1)).ok);
  EXPECT_FALSE(Parse(nested(100000)).ok);
  std::string v2 = "BXML" + Bytes({2, 0, 1, 1, 'e', 0, 0});
  // Each round opens one more child by the known id 1, with no attributes and an empty text.
  // Nothing closes them, so the reader must come back with false from deep inside.
  for (int i = 0; i < 100000; ++i) v2 += Bytes({1, 0, 0});
  EXPECT_FALSE(Parse(v2).ok);
}

TEST(BinaryXml, DocumentCutAtEveryOffsetAnswersFalse) {
  // Both versions, with names used twice, attributes, texts and a blob.
  xml_parser::tag root("root");
  root.setString("id", U(u"value \xD83D\xDE00"));
  root.texts[0] = U(u"first");
  for (int i = 0; i < 3; ++i) {
    auto* child = new xml_parser::tag("child");
    child->setString("id", U(u"c"));
    child->texts[0] = U(u"inner text");
    root.insertTag(root.texts.end(), child);
    // insertTag has just added the text behind the new child, so back() is that text.
    root.texts.back() = U(u"after");
  }
  const std::string v1 = Write(&root, 8);
  const std::string v2 =
      "BXML" + Bytes({2, 0, 1, 1, 'r', 2, 1, 'a', 3, '1', 0, 2, 'x', 3, 1, 'c', 0, 7, 'b', 'l', 'o', 0, 2, 'y', 0});
  for (const std::string& whole : {v1, v2}) {
    // The whole document must parse first, or the failures below would prove nothing about the
    // cuts.
    ASSERT_TRUE(Parse(whole).ok);
    // Starts with the empty input and ends one byte short of the whole, so even the last byte must
    // be required.
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
      XmlTest::ParseResult result = Parse(whole.substr(0, cut));
      EXPECT_FALSE(result.ok) << "cut at " << cut;
    }
  }
}

}  // namespace
