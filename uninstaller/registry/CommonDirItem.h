#pragma once
// Folders of key files. The key N lies in the file prefix + N + suffix of
// the folder; a file whose name lacks the prefix or suffix is listed under
// its whole name. Set-aside copies (names ending in ".corrupt") and the
// sidecars of saves (".saving") are not listed. Values cannot live in a folder (0xBE0060), and a key name that
// would leave the folder ("/" or U+0000 in it) is refused with 0xBE0060.
#include "file/dir.h"
#include "registry/Item.h"

namespace Common::Registry {

// The folder name (a path, or "." for the same folder) below folder as a
// read-write folder object; null when the file layer gives none, with its
// error pending on folder.
std::unique_ptr<rio_dir> OpenSubfolder(rio_dir& folder, const unsigned short* name);

// Makes directory items; argument paths are resolved from the base folder.
class CommonDirItemFab : public ItemFab {
 public:
  explicit CommonDirItemFab(std::unique_ptr<rio_dir> base) : base_(std::move(base)) {}
  // Makes the argument's folder with its missing parents. 0xBE0066 when a
  // folder object can't be had; the file layer's error when making fails.
  Error Create(const ArgType& arg, std::unique_ptr<Item>& out) override;

 private:
  std::unique_ptr<rio_dir> base_;
};

class CommonDirItem : public Item {
 public:
  CommonDirItem(std::unique_ptr<rio_dir> folder, const Mask& mask) : folder_(std::move(folder)), mask_(mask) {}
  std::unique_ptr<ItemIterator> GetIterator() override;
  // KEY_SORT: a new key file item (nothing is written until it is destroyed).
  Error CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) override;

  // A fresh folder object of the same folder.
  std::unique_ptr<rio_dir> Reopen() const;
  const Mask& GetMask() const { return mask_; }
  rio_dir& Folder() { return *folder_; }

 private:
  std::unique_ptr<rio_dir> folder_;
  Mask mask_;
};

}  // namespace Common::Registry
