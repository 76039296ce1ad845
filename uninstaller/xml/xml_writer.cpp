// The writers. The text writer's output is shaped so that the reader's
// whitespace rules give back the same tree: whitespace the reader would
// collapse or drop is written as character references, or as a line break
// where the reader turns one back into a single space; texts holding line
// feeds become CDATA. The binary writer walks the tree through the pieces of
// the format (xml/binary_xml.h).
#include <cstdio>
#include <string>

#include "file/FileErrors.h"
#include "file/file.h"
#include "xml/binary_xml.h"
#include "xml/xml_parser.h"

namespace {

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

bool IsHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool IsSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDFFF; }

// The code point at s[i], joining a surrogate pair; i moves past it.
unsigned NextCodePoint(const Common::String& s, std::size_t& i) {
  const unsigned unit = s[i++];
  if (IsHighSurrogate(unit) && i < s.size() && IsLowSurrogate(s[i])) {
    return 0x10000 + ((unit - 0xD800) << 10) + (s[i++] - 0xDC00);
  }
  return unit;
}

// A lone surrogate or a noncharacter the reader refuses in UTF-8.
bool NeedsReference(unsigned codePoint) { return IsSurrogate(codePoint) || codePoint == 0xFFFE || codePoint == 0xFFFF; }

void EncodeChar(std::string& out, unsigned codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

void AppendReference(std::string& out, unsigned codePoint) {
  char text[16];
  std::snprintf(text, sizeof text, "&#%u;", codePoint);
  out += text;
}

bool QualifiesForCData(const Common::String& s) {
  bool lineFeed = false;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = NextCodePoint(s, i);
    if (c == '\n') lineFeed = true;
    if ((c < 0x20 && c != '\t' && c != '\n') || NeedsReference(c)) return false;
  }
  static const Common::String kEnd = {u']', u']', u'>'};
  return lineFeed && s.find(kEnd) == Common::String::npos;
}

void EncodeString(std::string& out, const Common::String& s, bool attribute) {
  if (s.empty()) return;
  if (!attribute && QualifiesForCData(s)) {
    out += "<![CDATA[";
    for (std::size_t i = 0; i < s.size();) {
      const unsigned c = NextCodePoint(s, i);
      if (c == '\n') {
        out += "\r\n";
      } else {
        EncodeChar(out, c);
      }
    }
    out += "]]>";
    return;
  }
  bool lastWasLiteralSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    const bool first = i == 0;
    const unsigned c = NextCodePoint(s, i);
    const bool last = i == s.size();
    if (c == ' ' && !first && !last && !lastWasLiteralSpace) {
      out += ' ';
      lastWasLiteralSpace = true;
      continue;
    }
    lastWasLiteralSpace = false;
    if (c < 33 || NeedsReference(c)) {
      AppendReference(out, c);
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '"' && attribute) {
      out += "&quot;";
    } else {
      EncodeChar(out, c);
    }
  }
}

// A comment never holds two hyphens in a row: a zero width space goes
// between them. Line feeds become CRLF.
void EncodeComment(std::string& out, const Common::String& text) {
  out += ' ';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned c = NextCodePoint(text, i);
    if (c == '-' && !out.empty() && out.back() == '-') {
      out += "\xE2\x80\x8B-";
    } else if (c == '\n') {
      out += "\r\n";
    } else if (NeedsReference(c) || (c < 0x20 && c != '\t' && c != '\r')) {
      // The reader refuses these bytes in a comment: a replacement
      // character keeps the document readable.
      out += "\xEF\xBF\xBD";
    } else {
      EncodeChar(out, c);
    }
  }
  out += " -->";
}

void Flush(std::string& out, o_file* file) {
  if (out.empty()) return;
  file->Write(out.data(), out.size());
  out.clear();
}

void WriteTag(const xml_parser::tag& t, o_file* file, int level) {
  std::string out = "<" + t.name;
  if (t.name == xml_parser::tag::CommentTagName) {
    EncodeComment(out, t.texts.front());
    Flush(out, file);
    return;
  }
  for (const auto& [name, value] : t.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    EncodeString(out, value.value, true);
    out += '"';
  }
  if (level != 0 && t.children.empty()) {
    if (t.texts.front().empty()) {
      if (level >= 0) out += ' ';
      out += "/>";
    } else {
      out += '>';
      EncodeString(out, t.texts.front(), false);
      out += "</" + t.name + ">";
    }
    Flush(out, file);
    return;
  }
  out += '>';
  const bool indent = level >= 0;
  const std::string tabs(indent ? static_cast<std::size_t>(level) + 1 : 0, '\t');
  const int childLevel = indent ? level + 1 : -1;
  for (std::size_t i = 0; i < t.texts.size(); ++i) {
    const bool childFollows = i < t.children.size();
    Common::String copy = t.texts[i];
    bool lineBreak = indent;
    // A first text of one space stays a reference: the reader drops a line
    // break right after a start tag, which would lose it.
    const bool loneFirstSpace = i == 0 && copy.size() == 1;
    if (childFollows && !copy.empty() && copy.back() == u' ' && !loneFirstSpace) {
      copy.pop_back();
      lineBreak = true;
    }
    if (!copy.empty()) {
      if (i != 0 && copy.size() > 1 && copy.front() == u' ') {
        copy.erase(0, 1);
        out += "\r\n" + tabs;
      } else if (indent) {
        out += "\r\n" + tabs;
      }
      EncodeString(out, copy, false);
    }
    if (lineBreak) {
      out += "\r\n";
      if (childFollows) out += tabs;
    }
    if (!childFollows) break;
    Flush(out, file);
    WriteTag(*t.children[i], file, childLevel);
  }
  if (level > 0) out.append(static_cast<std::size_t>(level), '\t');
  out += "</" + t.name + ">";
  Flush(out, file);
}

constexpr std::size_t kMaxAttributes = 255;

// Leaves an error pending on a file from outside its class.
struct PendingError : file_object {
  static void Set(file_object* file, const Common::Error& error) { file->*(&PendingError::error) = error; }
};

void WriteElement(o_file* file, unparse_context& context, const xml_parser::tag& t) {
  binary_xml::WriteName(file, context, t.name);
  const unsigned char count = static_cast<unsigned char>(t.attributes.size());
  file->Write(&count, 1);
  for (const auto& [name, value] : t.attributes) {
    binary_xml::WriteName(file, context, name);
    binary_xml::WriteText(file, value.value);
  }
  binary_xml::WriteVarint(file, static_cast<std::uint32_t>(t.texts.size()));
  binary_xml::WriteText(file, t.texts.front());
  for (std::size_t i = 0; i < t.children.size(); ++i) {
    WriteElement(file, context, *t.children[i]);
    binary_xml::WriteText(file, t.texts[i + 1]);
  }
}

// True when every tag's attributes fit the one-byte count.
bool Writable(const xml_parser::tag& t) {
  if (t.attributes.size() > kMaxAttributes) return false;
  for (const xml_parser::tag* child : t.children) {
    if (!Writable(*child)) return false;
  }
  return true;
}

class binary_writer {
 public:
  explicit binary_writer(const xml_parser* parser) : parser_(parser) {}
  // Writes the document (version 1) without flushing; needs a root. A tag
  // with more than 255 attributes can't be written: nothing is written and
  // 0x40003 is left pending on the file. True when no error is pending in
  // the file afterwards.
  bool unparse(o_file* file);

 private:
  const xml_parser* parser_;
};

bool binary_writer::unparse(o_file* file) {
  if (!Writable(*parser_->root)) {
    if (!file->HasError())
      PendingError::Set(file, FileErrors::Make(COMMON_LINE_TAG("unparse"), FileErrors::kWriteError));
    return false;
  }
  binary_xml::WriteHeader(file);
  unparse_context context;
  WriteElement(file, context, *parser_->root);
  return !file->HasError();
}

}  // namespace

void xml_parser::write(o_file* file, unsigned flags) const {
  if (!root) return;
  if (flags & kBinary) {
    binary_writer(this).unparse(file);
  } else {
    std::string head;
    if (flags & kByteOrderMark) head += "\xEF\xBB\xBF";
    if (!(flags & kNoDeclaration)) head += kDeclaration;
    Flush(head, file);
    WriteTag(*root, file, (flags & kIndent) ? 0 : -1);
    file->Write("\r\n", 2);
  }
  file->Flush();
}
