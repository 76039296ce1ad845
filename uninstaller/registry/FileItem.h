#pragma once
// Key files and the elements inside them.
//
// A FileItem reads its key file once, when it is made (under the shared lock
// of byte 0), and is worked on in memory through TagItems. When it is
// destroyed, changed and not deleted, it saves: under the exclusive lock of
// byte 0 it reads the disk copy, merges (registry/Merge.h) and replaces the
// file's content. The new document is complete in memory before the file is
// touched; truncation, write and fsync are checked, and when one fails the
// old bytes are written back. The file is never renamed: other processes
// wait for locks on that very file. Bytes on disk that don't parse are first
// set aside as "<file name>.corrupt". Opening never fails: a missing,
// unreadable or locked file gives an empty, changed key.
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

 private:
  void Save();

  String keyName_;
  std::unique_ptr<FileAccessor> accessor_;
  std::unique_ptr<xml_parser::tag> loaded_;   // as read at open time, or null
  std::unique_ptr<xml_parser::tag> working_;  // never null
  std::unique_ptr<TagItem> rootItem_;         // over working_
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
