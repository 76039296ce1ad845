/*
 * Presents a folder as a registry item whose keys are files, translating between key names and
 * file names through the mask. The factory walks a path from its base folder, making what is
 * missing, and hands the last folder to the item. Listing wraps the file layer's iterator and
 * steps over names that are no keys. Each key opened or created gets its own folder object,
 * because its accessor takes ownership of one.
 */
#include "registry/CommonDirItem.h"

#include "registry/FileItem.h"
#include "registry/KeyFile.h"
#include "registry/RegistryErrors.h"

namespace Common::Registry {
namespace {

const unsigned short kSelf[] = {u'.', 0};

bool EndsWith(const String& text, const String& end) {
  // The length test comes first: the unsigned subtraction would wrap for a text shorter than the
  // ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The key name of a file name: without prefix and suffix when it has both.
String KeyNameOf(const String& fileName, const Mask& mask) {
  // The length test keeps prefix and suffix from overlapping: with "ab" and "bc", the name "abc"
  // (3 < 4) is returned whole.
  if (fileName.size() < mask.prefix.size() + mask.suffix.size() ||
      fileName.compare(0, mask.prefix.size(), mask.prefix) != 0 || !EndsWith(fileName, mask.suffix)) {
    return fileName;
  }
  return fileName.substr(mask.prefix.size(), fileName.size() - mask.prefix.size() - mask.suffix.size());
}

class DirIterator : public ItemIterator {
 public:
  DirIterator(CommonDirItem& owner, std::unique_ptr<i_dir::iterator> entries)
      : owner_(owner), entries_(std::move(entries)) {
    SkipSetAside();
  }
  void Next() override {
    if (!Valid()) return;
    entries_->Next();
    SkipSetAside();
  }
  bool Valid() const override { return entries_ && !entries_->HasError(); }
  String GetName() const override { return Valid() ? KeyNameOf(FileName(), owner_.GetMask()) : String(); }
  Error Open(std::unique_ptr<Item>& out) const override {
    if (!Valid()) return Make(COMMON_LINE_TAG("Open"), kDeletedItem);
    std::unique_ptr<rio_dir> folder = owner_.Reopen();
    if (!folder) return Make(COMMON_LINE_TAG("Open"), kFailedToCreateDir);
    out = std::make_unique<FileItem>(CreateFileAccessor(std::move(folder), FileName()), GetName());
    return Success;
  }
  Error Delete() const override {
    if (Valid()) owner_.Folder().Remove(FileName().c_str());
    (void)owner_.Folder().GetError();  // a file that could not be removed stays; the key is gone all the same
    return Success;
  }

 private:
  String FileName() const {
    const u16* name = entries_->FileName();
    return name ? String(name) : String();
  }
  // Set-aside copies and sidecars of saves are no keys.
  void SkipSetAside() {
    while (Valid() && (EndsWith(FileName(), kCorruptSuffix) || EndsWith(FileName(), kSavingSuffix))) entries_->Next();
  }

  // Borrowed, so the directory item must outlive its iterators.
  CommonDirItem& owner_;
  std::unique_ptr<i_dir::iterator> entries_;
};

}  // namespace

std::unique_ptr<rio_dir> OpenSubfolder(rio_dir& folder, const unsigned short* name) {
  std::unique_ptr<i_dir> opened(folder.OpenDir(name));
  std::unique_ptr<rio_dir> result(dynamic_cast<rio_dir*>(opened.get()));
  // Ownership moves only when the cast succeeded; otherwise opened still deletes the object.
  if (result) opened.release();
  return result;
}

Error CommonDirItemFab::Create(const ArgType& arg, std::unique_ptr<Item>& out) {
  // The walk starts on a second object of the base folder, so base_ stays available for later
  // calls.
  std::unique_ptr<rio_dir> current = OpenSubfolder(*base_, kSelf);
  String rest = arg.path, component;
  while (current) {
    SplitPath(rest, component, rest, u'/');
    if (component.empty() && rest.empty()) break;
    // An empty component with text still to come is skipped; only when both are empty is the path
    // used up.
    if (component.empty()) continue;
    std::unique_ptr<rio_dir> next = OpenSubfolder(*current, component.c_str());
    if (!next) {
      current->CreateDir(component.c_str(), nullptr);
      // The second open decides, not the outcome of CreateDir, so a folder that appeared in the
      // meantime is accepted too. If it gives null, the loop ends and the check below reports it.
      next = OpenSubfolder(*current, component.c_str());
    }
    current = std::move(next);
  }
  if (!current) return Make(COMMON_LINE_TAG("Create"), kFailedToCreateDir);
  CreateDirRecursive(current.get(), nullptr);
  if (current->HasError()) return current->GetError();
  out = std::make_unique<CommonDirItem>(std::move(current), arg.mask);
  return Success;
}

std::unique_ptr<rio_dir> CommonDirItem::Reopen() const { return OpenSubfolder(*folder_, kSelf); }

std::unique_ptr<ItemIterator> CommonDirItem::GetIterator() {
  std::unique_ptr<i_dir::iterator> entries(folder_->GetIterator());
  (void)folder_->GetError();
  if (!entries) return nullptr;
  return std::make_unique<DirIterator>(*this, std::move(entries));
}

Error CommonDirItem::CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) {
  if (sort == VALUE_SORT || name.find_first_of(String{u'/', u'\0'}) != String::npos) {
    return Make(COMMON_LINE_TAG("CreateSubitem"), kNotSupported);
  }
  std::unique_ptr<rio_dir> folder = Reopen();
  if (!folder) return Make(COMMON_LINE_TAG("CreateSubitem"), kFailedToCreateDir);
  // With prefix "k_" and suffix ".x", the key "a" lies in "k_a.x"; listing strips both again and
  // gives "a".
  out = std::make_unique<FileItem>(CreateFileAccessor(std::move(folder), mask_.prefix + name + mask_.suffix), name);
  return Success;
}

}  // namespace Common::Registry
