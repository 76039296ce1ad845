#pragma once
// The key file format. A key file is UTF-8 text XML (binary XML is read
// too) whose root element "registry" carries the key's name; below it, and
// below every "key" element, come "value" elements (attributes "name" and
// "type", the data between double quotes as the first text) and "key"
// elements (attribute "name") holding the subkey's values and subkeys.
#include <memory>
#include <string>

#include "core/String.h"
#include "xml/xml_parser.h"

class si_file;

namespace Common::Registry {

// Element names.
inline const std::string TAG_ROOT = "registry";
inline const std::string TAG_KEY = "key";
inline const std::string TAG_VALUE = "value";

// Write flags of key files: indented, with a byte order mark.
constexpr unsigned kKeyFileWriteFlags = xml_parser::kIndent | xml_parser::kByteOrderMark;

// Splits path at the first separator: head the part before it, tail the part
// after it; without separator head = path and tail empty. head and tail may
// be path itself.
void SplitPath(const String& path, String& head, String& tail, unsigned short separator);

// Rewinds file and reads one document; its root, or null when it is not a
// whole, well-formed document.
std::unique_ptr<xml_parser::tag> LoadXmlData(si_file* file);
// The same over bytes in memory.
std::unique_ptr<xml_parser::tag> LoadXmlData(const std::string& bytes);

// A new root element "registry" with name = name.
std::unique_ptr<xml_parser::tag> CreateRegKeyRootXmlTag(const String& name);
// New "key" / "value" elements with name = name, appended after the parent's
// last child; owned by the parent.
xml_parser::tag* CreateRegKeyXmlTag(xml_parser::tag* parent, const String& name);
xml_parser::tag* CreateRegValueXmlTag(xml_parser::tag* parent, const String& name);

// The element's "type" attribute up to its first NUL unit; empty when absent.
void GetRegValueTypeNameFromXmlTag(const xml_parser::tag* tag, String& type);
// The element's "name" attribute up to its first NUL unit; false when absent.
bool GetNameFromXmlTag(const xml_parser::tag* tag, String& name);
// The element's first text run (the data); empty when there is none.
const String& GetFirstText(const xml_parser::tag* tag);

// The document as a key file holds it.
std::string WriteKeyFile(const xml_parser::tag& root);

}  // namespace Common::Registry
