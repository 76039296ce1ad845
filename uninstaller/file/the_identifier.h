#pragma once
// The identifier of a POSIX directory entry: a shared, reference-counted
// record holding the entry's UTF-16 name and its UTF-8 name as byte data.
// Clones share the record; counts change atomically, so clones may die on any
// thread. Identifiers with an empty name and no data share one static record
// that is never freed.
#include "file/dir.h"

class the_identifier : public file_identifier {
 public:
  // `name` null counts as empty; `length` bytes of `data` are kept (the POSIX
  // iterator passes the UTF-8 name with its terminating 0). Throws
  // std::bad_alloc when memory runs out.
  the_identifier(const u16* name, const char* data, u32 length);
  ~the_identifier() override;
  the_identifier(const the_identifier&) = delete;
  the_identifier& operator=(const the_identifier&) = delete;

  // Shares the record; null when memory runs out.
  file_identifier* Clone() const override;

  const u16* Name() const;
  // The byte data, null when there is none.
  const char* Data() const;

 private:
  struct Record;
  static Record* Empty();
  explicit the_identifier(Record* shared);
  Record* record_;
};
