#include "registry/FileItem.h"

#include "core/TraceLogic.h"
#include "file/FileErrors.h"
#include "file/file.h"
#include "file/posix_file.h"
#include "registry/KeyFile.h"
#include "registry/Merge.h"
#include "registry/RegistryErrors.h"

namespace Common::Registry {
namespace {

// Reports a save that could not be made, with the key file's path.
void ReportUnsaved(const FileAccessor& accessor, const Error& cause) {
  const unsigned code = FileErrors::TextOf(cause.GetCode()) ? cause.GetCode() : FileErrors::kWriteError;
  Error report = PosixFileError(COMMON_LINE_TAG("Save"), code, FileErrors::TextOf(code), accessor.Path().c_str());
  report.AddReason(cause);
  Event(EventLevelError, report);
}

// An attribute name as the element keeps it: the low byte of every unit, up
// to the first zero byte.
std::string Narrow(const String& name) {
  std::string out;
  for (unsigned short unit : name) {
    if ((unit & 0xFF) == 0) break;
    out.push_back(static_cast<char>(unit & 0xFF));
  }
  return out;
}

class TagProps : public ItemProps {
 public:
  TagProps(xml_parser::tag* element, bool* dirty) : element_(element), dirty_(dirty) {}
  String Get(const String& name) const override { return element_->getString(Narrow(name), String()); }
  void Set(const String& name, const String& value) override {
    element_->setString(Narrow(name), value);
    *dirty_ = true;
  }
  String GetData() const override { return GetFirstText(element_); }
  void SetData(const String& data) override {
    *dirty_ = true;
    element_->texts.front() = data;
  }

 private:
  xml_parser::tag* element_;
  bool* dirty_;
};

class TagIterator : public ItemIterator {
 public:
  TagIterator(xml_parser::tag* element, bool* dirty) : element_(element), dirty_(dirty) {}
  void Next() override { ++position_; }
  bool Valid() const override { return position_ < element_->children.size(); }
  String GetName() const override {
    String name;
    if (Valid()) GetNameFromXmlTag(Current(), name);
    return name;
  }
  Sort GetSort() const override { return Valid() && Current()->name == TAG_VALUE ? VALUE_SORT : KEY_SORT; }
  Error Open(std::unique_ptr<Item>& out) const override {
    if (!Valid()) return Make(COMMON_LINE_TAG("Open"), kDeletedItem);
    out = std::make_unique<TagItem>(Current(), dirty_);
    return Success;
  }
  Error Delete() const override {
    if (!Valid()) return Make(COMMON_LINE_TAG("Delete"), kFailedToRemoveTag);
    *dirty_ = true;
    xml_parser::tag* child = Current();
    if (!element_->removeTag(child)) return Make(COMMON_LINE_TAG("Delete"), kFailedToRemoveTag);
    delete child;  // the position now designates the child that followed
    return Success;
  }

 private:
  xml_parser::tag* Current() const { return element_->children[position_]; }

  xml_parser::tag* element_;
  bool* dirty_;
  std::size_t position_ = 0;
};

}  // namespace

std::unique_ptr<ItemIterator> TagItem::GetIterator() { return std::make_unique<TagIterator>(element_, dirty_); }

std::unique_ptr<ItemProps> TagItem::GetProps() { return std::make_unique<TagProps>(element_, dirty_); }

Error TagItem::CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) {
  xml_parser::tag* child =
      sort == VALUE_SORT ? CreateRegValueXmlTag(element_, name) : CreateRegKeyXmlTag(element_, name);
  *dirty_ = true;
  out = std::make_unique<TagItem>(child, dirty_);
  return Success;
}

FileItem::FileItem(std::unique_ptr<FileAccessor> accessor, const String& keyName)
    : keyName_(keyName), accessor_(std::move(accessor)) {
  std::string bytes;
  {
    std::unique_ptr<ri_file> file;
    const Error opened = accessor_->OpenI(file);
    if (opened.GetCode() == FileErrors::kLockError) loadError_ = opened;
    if (file && !ReadKeyFile(*file, bytes)) bytes.clear();
  }  // closing the file releases the lock
  working_ = LoadXmlData(bytes);
  if (working_) {
    loaded_ = LoadXmlData(bytes);
  } else {
    working_ = CreateRegKeyRootXmlTag(keyName_);
    // A missing or unreadable file is written at release; one whose lock
    // wait ran out is there and is written only when this key is changed.
    dirty_ = loadError_.IsSuccess();
  }
  rootItem_ = std::make_unique<TagItem>(working_.get(), &dirty_);
}

FileItem::~FileItem() {
  try {
    Save();
  } catch (...) {
    // A key file that can't be saved keeps its old content.
  }
}

std::unique_ptr<ItemIterator> FileItem::GetIterator() { return rootItem_->GetIterator(); }
std::unique_ptr<ItemProps> FileItem::GetProps() { return rootItem_->GetProps(); }
void FileItem::MarkDeleted() { deleted_ = true; }

Error FileItem::CreateSubitem(Sort sort, const String& name, std::unique_ptr<Item>& out) {
  return rootItem_->CreateSubitem(sort, name, out);
}

void FileItem::Save() {
  if (deleted_ || !dirty_) return;
  std::unique_ptr<rio_file> file;
  bool existed = false;
  Error error = accessor_->OpenIO(file, existed);                   // settles a save that was cut short
  if (!error.IsSuccess()) return ReportUnsaved(*accessor_, error);  // locked or unopenable: nothing is written
  std::string old;
  if (!ReadKeyFile(*file, old)) return ReportUnsaved(*accessor_, file->GetError());
  std::unique_ptr<xml_parser::tag> disk = LoadXmlData(old);
  // Bytes that don't parse are kept aside before they are replaced; when
  // they can't be kept, the file is left alone.
  if (!disk && !old.empty()) {
    error = accessor_->SetAside(old);
    if (!error.IsSuccess()) return ReportUnsaved(*accessor_, error);
  }
  // A file that is there but unreadable (emptied, damaged) tells nothing of
  // what other processes did: the loaded copy stands for it, so that what
  // this process loaded and did not change is kept. A missing file is a
  // deleted key.
  const xml_parser::tag* diskCopy = disk ? disk.get() : existed ? loaded_.get() : nullptr;

  std::unique_ptr<xml_parser::tag> merged = CreateRegKeyRootXmlTag(keyName_);
  MergeXmlRegistryDataRecursive(loaded_.get(), working_.get(), diskCopy, merged.get());
  const std::string document = WriteKeyFile(*merged);
  // Until the sidecar is complete the key file is not touched; from then on
  // a process killed at any point leaves the whole document in the sidecar.
  error = accessor_->WriteSidecar(document);
  if (!error.IsSuccess()) return ReportUnsaved(*accessor_, error);
  error = ReplaceKeyFile(*file, document);
  if (error.IsSuccess()) return accessor_->RemoveSidecar();
  ReportUnsaved(*accessor_, error);
  // The old document back, or, when that fails too or the old bytes were no
  // document, the sidecar stays for the next open to restore the new one.
  if (disk && ReplaceKeyFile(*file, old).IsSuccess()) accessor_->RemoveSidecar();
}

}  // namespace Common::Registry
