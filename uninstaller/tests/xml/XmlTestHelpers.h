/*
 * Takes the XML tests from bytes to a tree and back, and gives a tree a readable form. Parse and
 * Write wrap xml_parser around files in memory; Dump puts names, attributes, texts and children on
 * one line, so two trees can be compared as strings.
 */
#pragma once
// Helpers for the XML tests: parsing bytes, writing to memory, a compact
// dump of a tree that shows every unit.
#include <cstdio>
#include <memory>
#include <string>

#include "file/file.h"
#include "xml/memory_file.h"
#include "xml/xml_parser.h"

namespace XmlTest {

// An o_file that collects what is written; optionally full after `limit`
// bytes.
class string_ofile : public o_file {
 public:
  explicit string_ofile(std::size_t limit = std::string::npos) : limit_(limit) {}
  void Write(const void* buffer, std::size_t n, std::size_t& written) override {
    written = 0;
    if (HasError()) return;
    // Without a limit this is npos minus the size, more than a write asks for. A full file reports
    // a short count and sets no error here.
    const std::size_t room = limit_ - bytes.size();
    written = n < room ? n : room;
    bytes.append(static_cast<const char*>(buffer), written);
  }
  using o_file::Write;
  void Flush() override { ++flushes; }

  std::string bytes;
  int flushes = 0;

 private:
  std::size_t limit_;
};

struct ParseResult {
  bool ok = false;
  unsigned line = 0;
  unsigned column = 0;
  std::unique_ptr<xml_parser::tag> root;
};

inline ParseResult Parse(const std::string& bytes) {
  memory_file file(bytes.data(), bytes.size());
  xml_parser parser;
  ParseResult result;
  result.ok = parser.read(&file, result.line, result.column);
  // The tree passes to the result, which deletes it.
  result.root.reset(parser.root);
  return result;
}

inline std::string Write(const xml_parser::tag* root, unsigned flags) {
  xml_parser parser;
  // The tree is only lent to the parser, so root is cleared again before the parser goes.
  parser.root = const_cast<xml_parser::tag*>(root);
  string_ofile out;
  parser.write(&out, flags);
  parser.root = nullptr;
  return out.bytes;
}

inline Common::String U(const std::u16string& text) { return Common::String(text.begin(), text.end()); }

// Printable ASCII as is, every other unit as \uXXXX.
inline std::string Units(const Common::String& text) {
  std::string out;
  for (unsigned short unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != '\\' && unit != '"') {
      out += static_cast<char>(unit);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", unit);
      out += hex;
    }
  }
  return out;
}

// name(attr="value",...)["text",child,"text",...]
inline std::string Dump(const xml_parser::tag* t) {
  if (!t) return "(null)";
  std::string out = t->name;
  if (!t->attributes.empty()) {
    out += "(";
    bool first = true;
    for (const auto& [name, value] : t->attributes) {
      if (!first) out += ",";
      first = false;
      out += name + "=\"" + Units(value.value) + "\"";
    }
    out += ")";
  }
  out += "[";
  for (std::size_t i = 0; i < t->texts.size(); ++i) {
    // There is one text more than there are children, so text i follows child i - 1.
    if (i) out += "," + Dump(t->children[i - 1]) + ",";
    out += "\"" + Units(t->texts[i]) + "\"";
  }
  return out + "]";
}

}  // namespace XmlTest
