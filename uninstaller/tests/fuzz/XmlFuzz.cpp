#include <memory>
#include <string>

#include "file/file.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "xml/binary_xml.h"
#include "xml/memory_file.h"
#include "xml/xml_parser.h"

namespace UninstallerFuzz {

namespace {

// An output file that counts what it is given and keeps nothing.
class null_ofile : public o_file {
 public:
  void Write(const void*, std::size_t n, std::size_t& written) override {
    written = HasError() ? 0 : n;
    total += written;
  }
  using o_file::Write;
  std::size_t total = 0;
};

// Reads one document from bytes; the tree when it was read whole.
std::unique_ptr<xml_parser::tag> Read(const std::string& bytes) {
  memory_file file(bytes.data(), bytes.size());
  xml_parser parser;
  unsigned line = 0;
  unsigned column = 0;
  const bool ok = parser.read(&file, line, column);
  std::unique_ptr<xml_parser::tag> root(parser.root);
  if (!ok) root.reset();
  return root;
}

// Writes the tree in every form the writer knows.
void WriteAll(xml_parser::tag* root) {
  xml_parser parser;
  parser.root = root;
  for (unsigned flags :
       {0u, unsigned{xml_parser::kIndent | xml_parser::kByteOrderMark}, unsigned{xml_parser::kBinary}}) {
    null_ofile out;
    parser.write(&out, flags);
  }
  parser.root = nullptr;
}

const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!DOCTYPE r>\r\n<!-- note -->\r\n"
    "<registry name=\"Settings\" xml:space=\"preserve\">\r\n\t<value name=\"a&amp;b\" type=\"TString\">"
    "\"x &#x263A; &#169;\"</value>\r\n\t<key name=\"Sub\"><value name=\"n\" type=\"Tdword\">\"7\"</value>"
    "<?pi here?><empty/></key>\r\n</registry>\r\n";

}  // namespace

std::string BinaryXml(const std::string& text) {
  std::unique_ptr<xml_parser::tag> root = Read(text);
  if (!root) return "";
  xml_parser parser;
  parser.root = root.get();
  struct string_ofile : o_file {
    void Write(const void* buffer, std::size_t n, std::size_t& written) override {
      bytes.append(static_cast<const char*>(buffer), n);
      written = n;
    }
    using o_file::Write;
    std::string bytes;
  } out;
  parser.write(&out, xml_parser::kBinary);
  parser.root = nullptr;
  return out.bytes;
}

void FuzzXmlText(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<xml_parser::tag> root = Read(Text(data, size));
  if (root) WriteAll(root.get());
}

Seeds FuzzXmlTextSeeds() {
  return {
      kDocument,
      "\xEF\xBB\xBF<a b='1' c=\"&lt;&gt;&quot;&apos;\">t<b/>u<c d=\"&#65;\">v</c>w</a>",
      "<a><![CDATA[ x ]]></a>",
      std::string(300, '<'),
  };
}

void FuzzXmlBinary(const std::uint8_t* data, std::size_t size) {
  std::string bytes = "BXML" + Text(data, size);
  std::unique_ptr<xml_parser::tag> root = Read(bytes);
  if (root) WriteAll(root.get());
  // The events alone, as a handler that builds nothing sees them.
  memory_file file(data, size);
  xml_reader_interface events;
  events.doParse(&file);
}

Seeds FuzzXmlBinarySeeds() {
  // Version 2: root "root" with name="x", text "abc", a child with a blob.
  const std::string version2(
      "\x02\x00"
      "\x01\x04root\x02\x04name\x02x\x00"
      "\x06"
      "abc"
      "\x03\x05"
      "child\x00\x05\x01\x02\x00"
      "\x00\x00",
      30);
  std::string version1 = BinaryXml(kDocument);
  if (version1.size() > 4) version1 = version1.substr(4);  // the body adds "BXML"
  return {version1, version2, std::string("\x01\x00", 2), std::string("\x02\x00\x01\x80\x80\x80\x80\x10", 8)};
}

}  // namespace UninstallerFuzz
