/*
 * Turns key file bytes into element trees and back, and builds and reads the "key" and "value"
 * elements inside them. Loading hands the caller an owned root or null, new child elements belong
 * to their parent, and writing builds the whole document in memory. Names and types are cut at the
 * first NUL when read from an element, but not when set here.
 */
#include "registry/KeyFile.h"

#include "file/buf_ofile.h"
#include "file/file.h"
#include "xml/memory_file.h"

namespace Common::Registry {
namespace {

String UpToNul(const String& text) { return text.substr(0, text.find(u'\0')); }

xml_parser::tag* AppendChild(xml_parser::tag* parent, const std::string& element, const String& name) {
  auto child = std::make_unique<xml_parser::tag>(element);
  child->setString("name", name);
  xml_parser::tag* result = child.get();
  parent->insertTag(parent->texts.end(), child.release());
  return result;
}

}  // namespace

void SplitPath(const String& path, String& head, String& tail, unsigned short separator) {
  const std::size_t at = path.find(separator);
  if (at == String::npos) {
    // The copy comes before the clear, which would otherwise empty path when tail is the same
    // string.
    String whole = path;  // path may be head or tail
    tail.clear();
    head = std::move(whole);
    return;
  }
  // Both parts are cut out before either is assigned, since head or tail may be path. "a\b\c"
  // split at "\" gives "a" and "b\c".
  String before = path.substr(0, at);
  String after = path.substr(at + 1);
  head = std::move(before);
  tail = std::move(after);
}

std::unique_ptr<xml_parser::tag> LoadXmlData(si_file* file) {
  file->Rewind();
  xml_parser parser;
  unsigned line = 0, column = 0;
  const bool ok = parser.read(file, line, column);
  // Takes over the root before the result is looked at, so a partly built tree from a failed read
  // is freed too.
  std::unique_ptr<xml_parser::tag> root(parser.root);
  if (!ok) root.reset();
  return root;
}

std::unique_ptr<xml_parser::tag> LoadXmlData(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  memory_file file(bytes.data(), bytes.size());
  return LoadXmlData(&file);
}

std::unique_ptr<xml_parser::tag> CreateRegKeyRootXmlTag(const String& name) {
  auto root = std::make_unique<xml_parser::tag>(TAG_ROOT);
  root->setString("name", name);
  return root;
}

xml_parser::tag* CreateRegKeyXmlTag(xml_parser::tag* parent, const String& name) {
  return AppendChild(parent, TAG_KEY, name);
}

xml_parser::tag* CreateRegValueXmlTag(xml_parser::tag* parent, const String& name) {
  return AppendChild(parent, TAG_VALUE, name);
}

void GetRegValueTypeNameFromXmlTag(const xml_parser::tag* tag, String& type) {
  auto it = tag->attributes.find("type");
  type = it == tag->attributes.end() ? String() : UpToNul(it->second.value);
}

bool GetNameFromXmlTag(const xml_parser::tag* tag, String& name) {
  auto it = tag->attributes.find("name");
  if (it == tag->attributes.end()) return false;
  name = UpToNul(it->second.value);
  return true;
}

const String& GetFirstText(const xml_parser::tag* tag) {
  static const String kEmpty;
  return tag->texts.empty() ? kEmpty : tag->texts.front();
}

std::string WriteKeyFile(const xml_parser::tag& root) {
  buf_ofile<char> out;
  xml_parser parser;
  parser.root = const_cast<xml_parser::tag*>(&root);  // written, not changed; never deleted by the parser
  parser.write(&out, kKeyFileWriteFlags);
  // Detaches the borrowed root, so that the caller stays its only owner after the write.
  parser.root = nullptr;
  return std::string(out.Data().begin(), out.Data().end());
}

}  // namespace Common::Registry
