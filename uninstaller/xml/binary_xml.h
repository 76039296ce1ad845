#pragma once
// Binary XML ("BXML"): the readers of versions 1 and 2 and the pieces of the
// writer of version 1. Integers are unsigned LEB128 varints of at most five
// bytes; names are numbered per document in order of first use and carry
// their bytes only the first time.
//
// The format knows nothing of the document tree: xml_parser::read builds its
// tree from the events of a reader, xml_parser::write walks its tree through
// the writer's pieces.
//
// The readers never allocate more than they have read: names, texts and blobs
// arrive in bounded chunks, so a lying length ends at the end of the file.
// Elements nested deeper than xml_limits::kMaxDepth, and documents of more
// than xml_limits::kMaxElements elements, are refused.
// One thread per document.
#include <cstdint>
#include <map>
#include <string>

#include "core/String.h"
#include "xml/xml_limits.h"

class i_file;
class o_file;

// Events of a binary reader; every operation does nothing by default.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void onDocumentStart() {}
  virtual void onDocumentEnd() {}
  virtual void onElementStart(const std::string& name) { (void)name; }
  virtual void onElementEnd() {}
  virtual void onAttributeFound(const std::string& name, const Common::String& value) {
    (void)name;
    (void)value;
  }
  virtual void onTextFound(const Common::String& text) { (void)text; }
  virtual void onBinaryFound(const std::string& data) { (void)data; }

  // Reads the two version bytes from file (positioned right after "BXML")
  // and the document of that version, reporting it to this handler. True
  // when the document was read whole and the file holds no pending error;
  // versions other than 1 and 2 give false before anything else is read.
  bool doParse(i_file* file);
};

// What both readers share: the input, the handler and the names seen so far.
class xml_reader_core {
 public:
  xml_reader_core(i_file* file, xml_reader_interface* handler) : file_(file), handler_(handler) {}
  virtual ~xml_reader_core() = default;
  // Reads the root element; false when the document is malformed.
  virtual bool readTag() = 0;
  // True while nothing failed: no pending error in the file, nothing malformed.
  bool good() const;

 protected:
  // A name reference. With terminator set, the id 0 ends a list: false.
  bool readName(std::string& out, bool terminator);
  // A varint; more than five bytes is malformed.
  bool readVarint(std::uint32_t& value);
  // size bytes, read in bounded chunks.
  bool readBytes(std::uint32_t size, std::string& out);
  // At each element's start, before it is reported: false (malformed) when
  // it lies too deep or one element past the most a document may hold.
  bool enter() { return (++depth_ <= xml_limits::kMaxDepth && ++elements_ <= xml_limits::kMaxElements) || fail(); }
  void leave() { --depth_; }
  bool fail() {
    malformed_ = true;
    return false;
  }

  i_file* file_;
  xml_reader_interface* handler_;
  std::map<std::uint32_t, std::string> names_;
  unsigned depth_ = 0;
  unsigned elements_ = 0;  // elements started so far
  bool malformed_ = false;
};

// Version 1: counts of attributes and texts.
class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  bool readTag() override;

 private:
  bool readText(Common::String& out);
};

// Version 2: lists end with a 0; content may hold binary blobs.
class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;
  // False without events when the element position holds the terminator.
  bool readTag() override;

 private:
  bool readElement(bool& present);
  bool readTextOrBinary();
  bool readBinary(unsigned size, std::string& out);
};

// The writer's per-document name table.
struct unparse_context {
  std::uint32_t nextId = 0;
  std::map<std::string, std::uint32_t> ids;
};

// The pieces of a version 1 document, written with the file's exact Write
// (which does nothing while an error is pending).
namespace binary_xml {

// "BXML" and the version bytes 1, 1.
void WriteHeader(o_file* file);
void WriteVarint(o_file* file, std::uint32_t value);
// The text in UTF-8 (up to its first U+0000): its length, then its bytes.
void WriteText(o_file* file, const Common::String& text);
// The name's id; the first time, its length and bytes follow.
void WriteName(o_file* file, unparse_context& context, const std::string& name);

}  // namespace binary_xml
