#pragma once
// Binary XML ("BXML"): the writer of version 1 and the readers of versions 1
// and 2. Integers are unsigned LEB128 varints of at most five bytes; names
// are numbered per document in order of first use and carry their bytes only
// the first time.
//
// The readers never allocate more than they have read: names, texts and blobs
// arrive in bounded chunks, so a lying length ends at the end of the file.
// Elements nested deeper than xml_parser::kMaxDepth, and documents of more
// than xml_parser::kMaxElements elements, are refused.
// One thread per document.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/String.h"
#include "xml/xml_parser.h"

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
  bool enter() { return (++depth_ <= xml_parser::kMaxDepth && ++elements_ <= xml_parser::kMaxElements) || fail(); }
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

// Builds the tree of an xml_parser from a binary document.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(xml_parser* parser) : parser_(parser) {}
  // The file must be positioned right after "BXML".
  bool parse(i_file* file) { return doParse(file); }

  void onDocumentStart() override { stack_.clear(); }
  void onElementStart(const std::string& name) override;
  void onElementEnd() override { stack_.pop_back(); }
  void onAttributeFound(const std::string& name, const Common::String& value) override;
  void onTextFound(const Common::String& text) override;

 private:
  xml_parser* parser_;
  std::vector<xml_parser::tag*> stack_;  // the open elements, innermost last
};

// The writer's per-document name table.
struct unparse_context {
  std::uint32_t nextId = 0;
  std::map<std::string, std::uint32_t> ids;
};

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
