#pragma once
// The XML document model with its text reader and writer.
//
// The reader is not a general XML processor: input is UTF-8; the declaration,
// processing instructions, comments and the document type are skipped; only
// the five predefined entities and numeric character references are known;
// whitespace in content and attribute values is normalised unless
// xml:space="preserve" is in force. A document that starts with "BXML" is
// read as binary XML (xml/binary_xml.h). Elements nested deeper than
// kMaxDepth are refused, so hostile input never exhausts the stack, and a
// document of more than kMaxElements elements is refused, so a small input
// never builds a tree of unbounded size.
//
// Not thread-safe: a parser and its tree are used by one thread at a time.
#include <map>
#include <string>
#include <vector>

#include "core/String.h"
#include "xml/xml_limits.h"

class i_file;
class o_file;

class xml_parser {
 public:
  class tag;

  // The readers' limits (xml/xml_limits.h).
  static constexpr unsigned kMaxDepth = xml_limits::kMaxDepth;
  static constexpr unsigned kMaxElements = xml_limits::kMaxElements;

  // Write flags.
  enum : unsigned {
    kIndent = 1,         // nested elements indented with tabs, one per line
    kByteOrderMark = 2,  // the file starts with EF BB BF
    kNoDeclaration = 4,  // no XML declaration line
    kBinary = 8,         // binary XML instead of text; the other bits are ignored
  };

  // The document's root, null when none is held. The parser never deletes
  // it on destruction: the holder deletes it (or takes it over).
  tag* root = nullptr;

  // Parses one document from the file's current position into a new tree;
  // the tree held before is deleted first. True when the document is well
  // formed, read to its end and the file holds no pending error (looked at,
  // not taken). On failure the partial tree stays in root. line and column
  // (both from 1, columns in bytes) always receive where scanning stopped.
  bool read(i_file* file, unsigned& line, unsigned& column);

  // Writes the tree as UTF-8 text with CRLF line ends (or binary XML with
  // kBinary) and flushes the file. A null root writes nothing and does not
  // flush. Write failures stay pending in the file for its owner to take.
  void write(o_file* file, unsigned flags) const;
};

// One element. Invariant: texts holds exactly one entry more than children;
// texts[i] is the character data before children[i], the last entry the data
// after the last child.
class xml_parser::tag {
 public:
  // An attribute's value.
  class attribute {
   public:
    attribute() = default;
    attribute(const Common::String& value) : value(value) {}  // NOLINT: converts by design
    attribute& operator=(const Common::String& text) {
      if (&text != &value) value = text;
      return *this;
    }
    // Each UTF-16 unit reduced to its low byte (no UTF-8 encoding).
    std::string getCString() const;

    Common::String value;
  };

  using iterator = std::vector<Common::String>::iterator;

  // The name of a tag that stands for a comment ("!--"); only the writer
  // knows it, the reader skips comments.
  static const std::string CommentTagName;

  explicit tag(const std::string& name);
  // Deletes every child.
  ~tag();
  tag(const tag&) = delete;
  tag& operator=(const tag&) = delete;

  // The attribute's value, or def when absent.
  Common::String getString(const std::string& name, const Common::String& def) const;
  // Creates the attribute or replaces its value.
  void setString(const std::string& name, const Common::String& value);
  // The attribute's getCString(), or def when absent.
  std::string getCString(const std::string& name, const std::string& def) const;
  // def when absent; else the value parsed as strtol in base 10 does it
  // (0 without digits), narrowed to 32 bits.
  int getInt(const std::string& name, int def) const;

  // Takes child over and links it in at the text position pos (the end of
  // texts appends): the child goes before texts[k] (k = pos's index), and a
  // new empty text follows it.
  void insertTag(iterator pos, tag* child);
  // Unlinks child (not deleted; its parent is left as it was) and merges the
  // texts around it, dropping a space where two would meet. False, with
  // nothing changed, when child is not one of children.
  bool removeTag(tag* child);

  std::string name;
  std::map<std::string, attribute> attributes;
  std::vector<tag*> children;  // owned
  std::vector<Common::String> texts;
  tag* parent = nullptr;  // not owned; null for the root
};
