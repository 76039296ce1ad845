/*
 * Turns binary documents into handler events and emits the pieces a version 1 document is made of.
 * doParse picks a reader by the first version byte; that reader recurses once per element and
 * reports each part as soon as it is read, so a handler may have seen events of a document that
 * fails later. Element and attribute names fill one table per document. Failures unwind the
 * recursion through false returns, and good() tells them from the ordinary end of a list.
 */
#include "xml/binary_xml.h"

#include <memory>

#include "core/StringConversion.h"
#include "file/file.h"

namespace {

constexpr std::uint32_t kChunk = 65536;  // the most read ahead of what arrived
// Five groups of 7 bits give 35, enough for a 32-bit value; four would give only 28.
constexpr unsigned kMaxVarintBytes = 5;

}  // namespace

namespace binary_xml {

void WriteHeader(o_file* file) {
  static const unsigned char kHeader[] = {'B', 'X', 'M', 'L', 1, 1};
  file->Write(kHeader, sizeof kHeader);
}

// The low 7 bits go first and the high bit marks that more follow: 300 becomes AC 02. Zero still
// takes one byte, because the loop tests after writing.
void WriteVarint(o_file* file, std::uint32_t value) {
  bool first = true;
  do {
    unsigned char byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    if (!first && file->HasError()) return;
    file->Write(&byte, 1);
    first = false;
  } while (value);
}

void WriteText(o_file* file, const Common::String& text) {
  std::string utf8;
  Common::ConvertToUtf8(utf8, text.c_str());  // up to the first U+0000
  WriteVarint(file, static_cast<std::uint32_t>(utf8.size()));
  if (!utf8.empty()) file->Write(utf8.data(), utf8.size());
}

void WriteName(o_file* file, unparse_context& context, const std::string& name) {
  // emplace leaves an existing entry alone, so a known name yields its old id. The names a, b, a
  // come out as 0 1 'a', 1 1 'b', 0.
  auto [it, added] = context.ids.emplace(name, context.nextId);
  WriteVarint(file, it->second);
  if (!added) return;
  ++context.nextId;
  WriteVarint(file, static_cast<std::uint32_t>(name.size()));
  if (!name.empty()) file->Write(name.data(), name.size());
}

}  // namespace binary_xml

bool xml_reader_interface::doParse(i_file* file) {
  unsigned char version[2];
  file->Read(version, sizeof version);
  if (file->HasError()) return false;
  std::unique_ptr<xml_reader_core> reader;
  if (version[0] == 1) {
    reader = std::make_unique<xml_reader_binary_old>(file, this);
  } else if (version[0] == 2) {
    reader = std::make_unique<xml_reader_binary_new>(file, this);
  } else {
    return false;
  }
  onDocumentStart();
  const bool ok = reader->readTag();
  // Reported after a failed read too, so a handler must not take it for success.
  onDocumentEnd();
  return ok && reader->good();
}

bool xml_reader_core::good() const { return !malformed_ && !file_->HasError(); }

bool xml_reader_core::readVarint(std::uint32_t& value) {
  value = 0;
  for (unsigned i = 0; i < kMaxVarintBytes; ++i) {
    unsigned char byte = 0;
    file_->Read(&byte, 1);
    if (file_->HasError()) return false;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i % 32);
    if (!(byte & 0x80)) return true;
  }
  return fail();
}

bool xml_reader_core::readBytes(std::uint32_t size, std::string& out) {
  out.clear();
  while (size > 0) {
    const std::uint32_t piece = size < kChunk ? size : kChunk;
    const std::size_t old = out.size();
    out.resize(old + piece);
    file_->Read(&out[old], piece);
    if (file_->HasError()) return false;
    size -= piece;
  }
  return true;
}

// False can mean the terminator, a file error or malformed input; callers that pass terminator ask
// good() which it was.
bool xml_reader_core::readName(std::string& out, bool terminator) {
  std::uint32_t id = 0;
  if (!readVarint(id)) return false;
  if (terminator && id == 0) return false;
  auto it = names_.find(id);
  if (it != names_.end()) {
    out = it->second;
    return true;
  }
  // An id not yet in the table counts as new whatever its number, so its length and bytes must
  // follow.
  std::uint32_t length = 0;
  if (!readVarint(length) || !readBytes(length, out)) return false;
  names_.emplace(id, out);
  return true;
}

bool xml_reader_binary_old::readText(Common::String& out) {
  std::uint32_t length = 0;
  std::string utf8;
  if (!readVarint(length) || !readBytes(length, utf8)) return false;
  out.clear();
  if (!utf8.empty()) Common::ConvertFromUtf8(out, utf8.data(), utf8.size());
  return true;
}

bool xml_reader_binary_old::readTag() {
  if (!enter()) return false;
  std::string name;
  if (!readName(name, false)) return false;
  handler_->onElementStart(name);
  unsigned char count = 0;
  file_->Read(&count, 1);
  if (file_->HasError()) return false;
  Common::String text;
  for (unsigned i = 0; i < count; ++i) {
    std::string attribute;
    if (!readName(attribute, false) || !readText(text)) return false;
    handler_->onAttributeFound(attribute, text);
  }
  std::uint32_t texts = 0;
  if (!readVarint(texts)) return false;
  // n texts enclose n - 1 children: a count of 3 reads text, child, text, child, text. Even an
  // empty element has one text, so 0 is malformed.
  if (texts == 0) return fail();
  if (!readText(text)) return false;
  handler_->onTextFound(text);
  for (std::uint32_t i = 1; i < texts; ++i) {
    if (!readTag() || !readText(text)) return false;
    handler_->onTextFound(text);
  }
  handler_->onElementEnd();
  leave();
  return true;
}

bool xml_reader_binary_new::readBinary(unsigned size, std::string& out) { return readBytes(size, out); }

// The low bit of the varint selects the kind and the rest is the length: 6 is a text of 3 bytes, 7
// a blob of 3 bytes.
bool xml_reader_binary_new::readTextOrBinary() {
  std::uint32_t v = 0;
  std::string bytes;
  if (!readVarint(v) || !readBytes(v >> 1, bytes)) return false;
  if (v & 1) {
    handler_->onBinaryFound(bytes);
    return true;
  }
  Common::String text;
  if (!bytes.empty()) Common::ConvertFromUtf8(text, bytes.data(), bytes.size());
  handler_->onTextFound(text);
  return true;
}

bool xml_reader_binary_new::readElement(bool& present) {
  present = false;
  std::string name;
  // With present still false, a true result tells the parent that its list of children is over.
  if (!readName(name, true)) return good();  // the terminator, or a failure
  present = true;
  if (!enter()) return false;
  handler_->onElementStart(name);
  for (;;) {
    std::string attribute;
    if (!readName(attribute, true)) break;
    std::uint32_t v = 0;
    std::string utf8;
    if (!readVarint(v) || !readBytes(v >> 1, utf8)) return false;
    Common::String value;
    if (!utf8.empty()) Common::ConvertFromUtf8(value, utf8.data(), utf8.size());
    handler_->onAttributeFound(attribute, value);
  }
  // The attribute loop also ends on a failed read, so good() must confirm the terminator before
  // content is read.
  if (!good() || !readTextOrBinary()) return false;
  for (;;) {
    bool child = false;
    if (!readElement(child)) return false;
    if (!child) break;
    if (!readTextOrBinary()) return false;
  }
  handler_->onElementEnd();
  leave();
  return good();
}

bool xml_reader_binary_new::readTag() {
  bool present = false;
  // A terminator in place of the root is no failure to readElement, hence the extra test of
  // present.
  return readElement(present) && present;
}
