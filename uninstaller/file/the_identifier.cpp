#include "file/the_identifier.h"

#include <atomic>
#include <cstring>
#include <new>

// One allocation: this header, the UTF-16 name with its 0, then the data.
struct the_identifier::Record {
  std::atomic<u64> refs;
  const char* data;  // inside this allocation, or null

  u16* Name() { return reinterpret_cast<u16*>(this + 1); }
};

// The record of every empty identifier, built once in static storage. Its
// count starts at 1, so it never drops to 0 and is never freed.
the_identifier::Record* the_identifier::Empty() {
  alignas(Record) static unsigned char storage[sizeof(Record) + sizeof(u16)];
  static Record* record = [] {
    auto* r = new (storage) Record{{1}, nullptr};
    r->Name()[0] = 0;
    return r;
  }();
  return record;
}

the_identifier::the_identifier(Record* shared) : record_(shared) {}

the_identifier::the_identifier(const u16* name, const char* data, u32 length) {
  std::size_t units = 0;
  while (name && name[units]) ++units;
  if (units == 0 && length == 0) {
    record_ = Empty();
    record_->refs.fetch_add(1);
    return;
  }
  std::size_t nameBytes = (units + 1) * sizeof(u16);
  void* memory = ::operator new(sizeof(Record) + nameBytes + length);
  record_ = new (memory) Record{{1}, nullptr};
  if (units) std::memcpy(record_->Name(), name, units * sizeof(u16));
  record_->Name()[units] = 0;
  if (length > 0) {
    char* bytes = reinterpret_cast<char*>(record_->Name()) + nameBytes;
    std::memcpy(bytes, data, length);
    record_->data = bytes;
  }
}

the_identifier::~the_identifier() {
  if (record_->refs.fetch_sub(1) == 1) {  // never the empty record: its count stays above 0
    record_->~Record();
    ::operator delete(record_);
  }
}

file_identifier* the_identifier::Clone() const {
  auto* clone = new (std::nothrow) the_identifier(record_);
  if (clone) record_->refs.fetch_add(1);
  return clone;
}

const u16* the_identifier::Name() const { return record_->Name(); }

const char* the_identifier::Data() const { return record_->data; }
