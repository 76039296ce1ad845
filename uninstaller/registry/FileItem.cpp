#include "registry/FileItem.h"

#include "file/file.h"
#include "registry/KeyFile.h"
#include "registry/Merge.h"
#include "registry/RegistryErrors.h"

namespace Common::Registry {
namespace {

// The whole content of file from its start; false when reading failed.
bool ReadAll(si_file& file, std::string& out) {
  out.clear();
  file.Rewind();
  char buffer[16384];
  for (;;) {
    std::size_t got = 0;
    file.Read(buffer, sizeof buffer, got);
    if (file.HasError()) return false;
    if (got == 0) return true;
    out.append(buffer, got);
  }
}

// Replaces the file's content with bytes, flushed to the disk; false, with
// the failure taken, when any step failed.
bool Replace(rio_file& file, const std::string& bytes) {
  (void)file.GetError();
  file.Rewind();
  file.Truncate(0);
  if (!bytes.empty()) file.Write(bytes.data(), bytes.size());
  file.Flush();
  return file.GetError().IsSuccess();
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
    if (accessor_->OpenI(file).IsSuccess() && !ReadAll(*file, bytes)) bytes.clear();
  }  // closing the file releases the lock
  working_ = LoadXmlData(bytes);
  if (working_) {
    loaded_ = LoadXmlData(bytes);
  } else {
    working_ = CreateRegKeyRootXmlTag(keyName_);
    dirty_ = true;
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
  if (!accessor_->OpenIO(file).IsSuccess()) return;  // locked or unopenable: nothing is written
  std::string old;
  if (!ReadAll(*file, old)) return;
  std::unique_ptr<xml_parser::tag> disk = LoadXmlData(old);
  // Bytes that don't parse are kept aside before they are replaced; when
  // they can't be kept, the file is left alone.
  if (!disk && !old.empty() && !accessor_->SetAside(old).IsSuccess()) return;

  std::unique_ptr<xml_parser::tag> merged = CreateRegKeyRootXmlTag(keyName_);
  MergeXmlRegistryDataRecursive(loaded_.get(), working_.get(), disk.get(), merged.get());
  const std::string document = WriteKeyFile(*merged);
  if (!Replace(*file, document)) Replace(*file, old);
}

}  // namespace Common::Registry
