#pragma once
// Key files and the elements inside them.
//
// A FileItem reads its key file once, when it is made (under the shared lock
// of byte 0), and is worked on in memory through TagItems. When it is
// destroyed, changed and not deleted, it saves: under the exclusive lock of
// byte 0 it reads the disk copy, merges (registry/Merge.h) and replaces the
// file's content through the sidecar (registry/FileAccessor.h). The new
// document is complete in memory before anything is written; when the
// in-place write fails the old bytes are written back. Bytes on disk that
// don't parse are first set aside as "<file name>.corrupt". A key file that
// is there but holds no readable document stands for the copy this item
// loaded (when it loaded one), so that values it did not change are not lost
// with it; a missing file stands for a deleted key. A save that can't be
// made is reported at level 4 (Common::Event) with the key file's path.
//
// Opening never fails: a missing or unreadable file gives an empty, changed
// key. When the lock wait ran out, the key is empty but unchanged, and reads
// of what it would hold answer that lock error (GetLoadError) instead of
// "not found".
#include <memory>
#include <string>

#include "registry/FileAccessor.h"
#include "registry/Item.h"
#include "xml/xml_parser.h"

namespace Common::Registry {

class TagItem;

class FileItem : public Item {
 public:
  FileItem(std::unique_ptr<FileAccessor> accessor, const String& keyName);
  // Saves when changed and not deleted; lets no exception out.
  ~FileItem() override;

  std::unique_ptr<ItemIterator> GetIterator() override;
  std::unique_ptr<ItemProps> GetProps() override;
  void MarkDeleted() override;
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) override;
  // The lock error when the key file's lock wait ran out at open; else success.
  Error GetLoadError() const override { return loadError_; }

 private:
  void Save();

  String keyName_;
  std::unique_ptr<FileAccessor> accessor_;
  std::unique_ptr<xml_parser::tag> loaded_;   // as read at open time, or null
  std::unique_ptr<xml_parser::tag> working_;  // never null
  std::unique_ptr<TagItem> rootItem_;         // over working_
  Error loadError_;                           // the lock error of a timed-out open, else success
  bool deleted_ = false;
  bool dirty_ = false;  // shared by every TagItem of this file
};

// One element of a key file's working copy. The element and the dirty flag
// belong to the FileItem, which must outlive its tag items.
class TagItem : public Item {
 public:
  class Iterator;
  class Props;

  TagItem(xml_parser::tag* element, bool* dirty) : element_(element), dirty_(dirty) {}

  std::unique_ptr<ItemIterator> GetIterator() override;
  std::unique_ptr<ItemProps> GetProps() override;
  // Appends a "value" element (VALUE_SORT) or a "key" element; an existing
  // child of that name is not looked for.
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) override;

 private:
  xml_parser::tag* element_;
  bool* dirty_;
};

}  // namespace Common::Registry
