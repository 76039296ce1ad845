#pragma once
// The storage items below the registry's nodes. A node of the key tree
// (registry/Node.h) holds one item, which lists, opens, creates and deletes
// what lies below it and reads and writes its own attributes and data:
//   MemItem, RootItem  a fixed key of the emulation tree (registry/MemItem.h)
//   CommonDirItem      a folder whose files are the keys below it (registry/CommonDirItem.h)
//   FileItem           one key file (registry/FileItem.h)
//   TagItem            a "key" or "value" element inside a key file
// Items are not locked: the nodes above them serialise access.
#include <cstdint>
#include <memory>

#include "core/Error.h"
#include "core/NonCopyable.h"
#include "core/String.h"

namespace Common::Registry {

// Kind of an entry.
enum Sort : std::uint32_t { KEY_SORT = 0, VALUE_SORT = 1 };

class ItemIterator;
class ItemProps;

class Item : private NonCopyable {
 public:
  virtual ~Item() = default;
  // A cursor over the children, or null.
  virtual std::unique_ptr<ItemIterator> GetIterator() = 0;
  // The item's own attributes and data; null (the default) when it has none.
  virtual std::unique_ptr<ItemProps> GetProps();
  // Notes that the item's entry was deleted; the default does nothing.
  virtual void MarkDeleted();
  // Makes a child of that kind and name; out is written only on success.
  virtual Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) = 0;
  // Why the item's entries could not be read (a child looked for and not
  // found is then reported with it); success (the default) when they were.
  virtual Error GetLoadError() const;
};

class ItemIterator : private NonCopyable {
 public:
  virtual ~ItemIterator() = default;
  virtual void Next() = 0;
  // True while the cursor stands on a child.
  virtual bool Valid() const = 0;
  virtual String GetName() const = 0;
  // The default answers KEY_SORT.
  virtual Sort GetSort() const;
  // The current child's item; out is written only on success.
  virtual Error Open(std::unique_ptr<Item>& out) const = 0;
  // Deletes the current child; the cursor then stands on the child after it.
  virtual Error Delete() const = 0;
};

class ItemProps : private NonCopyable {
 public:
  virtual ~ItemProps() = default;
  // An attribute; empty when absent.
  virtual String Get(const String& name) const = 0;
  virtual void Set(const String& name, const String& value) = 0;
  virtual String GetData() const = 0;
  virtual void SetData(const String& data) = 0;
};

// How a key name becomes a file name: prefix + name + suffix.
struct Mask {
  String prefix;
  String suffix;
};

class ItemFab : private NonCopyable {
 public:
  // Where a directory item lives: an absolute folder path with "/".
  struct ArgType {
    String path;
    Mask mask;
  };

  virtual ~ItemFab() = default;
  virtual Error Create(const ArgType& arg, std::unique_ptr<Item>& out) = 0;
};

}  // namespace Common::Registry
