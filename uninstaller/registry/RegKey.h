#pragma once
// The key and value handles of the emulated registry.
//
// Key paths separate their components with "\"; names match by Unicode
// upper-casing ("ß" equals "SS"). Handles are made by the registry functions
// (registry/helpers.h) and belong to their caller. A handle keeps the keys
// above it alive; a key file's changes are written back when the last handle
// below that key file is released.
//
// Thread safety: the handles of one registry tree serve one thread.
#include <memory>

#include "core/Error.h"
#include "core/NonCopyable.h"
#include "core/String.h"
#include "registry/RegistryVariable.h"

namespace Common {

// Access data for new keys; accepted and ignored.
struct reg_access_internals;

class RegValue : private NonCopyable {
 public:
  virtual ~RegValue() = default;
  // Reads the stored type and data; out is replaced only on success.
  // 0xBE0062: deleted value or unreadable number or Base64 text;
  // 0xBE0063: unknown type name. The flag has no effect.
  virtual Error GetValue(RegistryVariable& out, bool flag) = 0;
  // Stores the type name and the data text of value's alternative. 0xBE0062
  // for a deleted value. The flag has no effect.
  virtual Error SetValue(const RegistryVariable& value, bool flag) = 0;
  // The value's name; always success.
  virtual Error GetName(String& out) const = 0;
};

class RegKey : private NonCopyable {
 public:
  class Iterator;
  class KeyIterator;
  class ValueIterator;

  virtual ~RegKey() = default;
  // The key's name as stored; always success, also for a deleted key.
  virtual Error GetName(String& out) const = 0;
  // Iterators standing on the first value or subkey; null for a deleted key.
  virtual std::unique_ptr<ValueIterator> GetValues() const = 0;
  virtual std::unique_ptr<KeyIterator> GetSubkeys() const = 0;
  // Opens the value, making it (type "TString", empty data) when absent.
  // The name is taken whole: a "\" in it is an ordinary character.
  virtual Error CreateValue(const unsigned short* name, std::unique_ptr<RegValue>& out) = 0;
  // Opens an existing value; 0xBE0082 (field "Value") when there is none.
  virtual Error OpenValue(const unsigned short* name, std::unique_ptr<RegValue>& out) = 0;
  // 0xBE0082 (field "Value") when there is no such value.
  virtual Error DeleteValue(const unsigned short* name) = 0;
  // Opens the key path, making every missing key on it; keys made before a
  // failure stay. 0xBE0060 below a fixed key; 0xBE0064 below a deleted key.
  virtual Error CreateSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out,
                             const reg_access_internals* access) = 0;
  // Opens an existing key path; 0xBE0081 (field "Key", the whole path) when
  // a key on it is missing.
  virtual Error OpenSubkey(const unsigned short* path, std::unique_ptr<RegKey>& out) = 0;
  // Deletes the key with everything below it; 0xBE0081 when it is missing.
  virtual Error DeleteSubkey(const unsigned short* path) = 0;
  // DeleteSubkey; the flags have no effect.
  virtual Error DeleteSubkeyForced(const unsigned short* path, unsigned flags) = 0;
};

// Out slots are written only on success.
class RegKey::Iterator : private NonCopyable {
 public:
  virtual ~Iterator() = default;
  virtual void Next() = 0;
  virtual bool Valid() = 0;
};

class RegKey::KeyIterator : public RegKey::Iterator {
 public:
  // The current subkey, or null.
  virtual std::unique_ptr<RegKey> GetKey() = 0;
  virtual std::unique_ptr<RegKey> GetKey() const = 0;
};

class RegKey::ValueIterator : public RegKey::Iterator {
 public:
  // The current value, or null.
  virtual std::unique_ptr<RegValue> GetValue() = 0;
  virtual std::unique_ptr<RegValue> GetValue() const = 0;
};

}  // namespace Common
