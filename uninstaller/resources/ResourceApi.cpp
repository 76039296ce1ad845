#include "resources/ResourceApi.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/MessageTexts.h"
#include "core/StringConversion.h"
#include "file/dir.h"
#include "file/posix_dir.h"
#include "resources/LanguageSwitchData.h"
#include "zip/zip_file.h"

namespace {

// Counts language changes; only ever incremented atomically.
std::atomic<std::uint64_t> NeedReload{0};

void OnSetLanguage() { NeedReload.fetch_add(1, std::memory_order_acq_rel); }

// The index where the module's extension starts in path: the last '.' of
// its last element, unless that is the first character of the whole path;
// length when there is none.
std::size_t ExtensionStart(const Common::String& path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return i == 0 ? path.size() : i;
  }
  return path.size();
}

si_file* OpenPlain(i_dir& root, const Common::String& path) { return root.OpenI(path.c_str(), false); }

// The elements of the tree under root (root included), counted up to limit.
std::size_t CountElements(const xml_parser::tag* root, std::size_t limit) {
  std::size_t count = 0;
  std::vector<const xml_parser::tag*> pending;
  if (root) pending.push_back(root);
  while (!pending.empty() && count < limit) {
    const xml_parser::tag* t = pending.back();
    pending.pop_back();
    ++count;
    pending.insert(pending.end(), t->children.begin(), t->children.end());
  }
  return count;
}

}  // namespace

namespace Common {

LanguageSwitchData::LanguageSwitchData() : locales(MakeLocaleList(AutodetectLocales())) {}

// Never destroyed: exit handlers registered before its first use (the core
// library's texts) unsubscribe through it after static objects are gone.
LanguageSwitchData& LanguageSwitchData::GetInstance() {
  static LanguageSwitchData& data = *new LanguageSwitchData;  // the locale list is filled by the constructor
  return data;
}

}  // namespace Common

namespace ResourceApi {

ModuleHandle::~ModuleHandle() = default;

ModuleHandle* OpenModule(const unsigned short* path) {
  if (!path) {
    GetTextFromMessageFile(TEXT_FILE_OPEN_ERROR);  // loads the message texts on first use
    return nullptr;
  }
  const Common::String given(path);
  const Common::String dat = {'.', 'd', 'a', 't'};
  const Common::String candidate = given.substr(0, ExtensionStart(given)) + dat;
  std::unique_ptr<rio_dir> root(OpenOSFiles());
  si_file* file = OpenPlain(*root, candidate);
  if (!file) file = OpenPlain(*root, given);
  if (!file) return nullptr;
  auto* random = dynamic_cast<ri_file*>(file);
  if (!random) {
    delete file;
    return nullptr;
  }
  i_dir* dir = OpenZipFile(std::unique_ptr<ri_file>(random));
  if (!dir) return nullptr;
  auto* module = new ModuleHandle;
  module->dir.reset(dir);
  return module;
}

void CloseModule(ModuleHandle* module) { delete module; }

si_file* OpenFile(ModuleHandle* module, const char* name, const char* locale) {
  if (!module || !name) return nullptr;
  if (!locale) return Common::OpenLocalizedDataFile(module->dir.get(), name, nullptr, 0);
  return Common::OpenFileByLocale(module->dir.get(), name, locale);
}

unsigned char* LoadFile(ModuleHandle* module, const char* name, const char* locale, unsigned* size) {
  std::unique_ptr<si_file> file(OpenFile(module, name, locale));
  if (!file) return nullptr;
  const i64 whole = file->Size();
  const unsigned n = static_cast<unsigned>(whole);
  if (n == 0 || static_cast<std::uint64_t>(whole) > kMaxLoadSize) return nullptr;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[n]);
  if (!buffer) return nullptr;
  file->Read(buffer.get(), n);
  if (file->GetError().GetCode() != 0) return nullptr;
  if (size) *size = n;
  return buffer.release();
}

// One reading of the file; root null when the file was missing or held none.
struct XmlHandle::Document {
  std::unique_ptr<xml_parser::tag> root;
};

XmlHandle::XmlHandle(ModuleHandle* module, const char* name)
    : name_(name ? name : ""), module_(module), generation_(NeedReload.load(std::memory_order_acquire) - 1) {
  SubscribeLanguageEvents(OnSetLanguage);
}

XmlHandle::~XmlHandle() = default;

std::unique_ptr<XmlHandle::Document> XmlHandle::Load() const {
  auto document = std::make_unique<Document>();
  std::unique_ptr<si_file> file(OpenFile(module_, name_.c_str(), nullptr));
  if (!file) return document;
  // A member is read no further than its declared size, so the same cap as
  // LoadFile's bounds what is streamed into the reader.
  if (static_cast<std::uint64_t>(file->Size()) > kMaxLoadSize) return document;
  xml_parser parser;
  unsigned line = 0, column = 0;
  const bool ok = parser.read(file.get(), line, column);
  std::unique_ptr<xml_parser::tag> root(parser.root);
  // A partial tree is used as it is, except one holding as many elements
  // as the readers accept: the reader stopped at its element limit (or a
  // document of just that size was cut short), and every document loaded
  // stays until the handle is closed.
  if (!ok && CountElements(root.get(), xml_parser::kMaxElements) == xml_parser::kMaxElements) return document;
  document->root = std::move(root);
  return document;
}

xml_parser::tag* XmlHandle::GetRootTag() {
  MutexGuard lock(mutex_);
  const std::uint64_t now = NeedReload.load(std::memory_order_acquire);
  if (now != generation_) {
    documents_.push_back(Load());
    generation_ = now;
  }
  return documents_.empty() ? nullptr : documents_.back()->root.get();
}

const unsigned short* XmlHandle::LoadStringResource(const char* id) {
  xml_parser::tag* root = GetRootTag();
  if (!root) return nullptr;
  Common::String wanted;
  for (const char* c = id ? id : ""; *c; ++c) wanted.push_back(static_cast<unsigned char>(*c));
  for (xml_parser::tag* child : root->children) {
    if (child->name != "string") continue;
    auto it = child->attributes.find("name");
    if (it != child->attributes.end() && it->second.value == wanted) return child->texts.front().c_str();
  }
  return nullptr;
}

XmlHandle* OpenXml(ModuleHandle* module, const char* name) {
  auto handle = std::make_unique<XmlHandle>(module, name);
  return handle->GetRootTag() ? handle.release() : nullptr;
}

const unsigned short* GetXmlString(XmlHandle* handle, const char* id) {
  return handle ? handle->LoadStringResource(id) : nullptr;
}

void CloseXml(XmlHandle* handle) { delete handle; }

void SubscribeLanguageEvents(void (*callback)()) {
  Common::LanguageSwitchData& data = Common::LanguageSwitchData::GetInstance();
  MutexGuard lock(data.mutex);
  auto& list = data.subscribers;
  if (std::find(list.begin(), list.end(), callback) != list.end()) return;
  list.insert(list.end() - static_cast<std::ptrdiff_t>(data.callsInProgress), callback);
  // Counts the call in progress until it returns or throws.
  struct InProgress {
    unsigned& count;
    explicit InProgress(unsigned& c) : count(c) { ++count; }
    ~InProgress() { --count; }
  } inProgress(data.callsInProgress);
  callback();
}

void UnsubscribeLanguageEvents(void (*callback)()) {
  Common::LanguageSwitchData& data = Common::LanguageSwitchData::GetInstance();
  MutexGuard lock(data.mutex);
  auto& list = data.subscribers;
  list.erase(std::remove(list.begin(), list.end(), callback), list.end());
}

void SimulateLanguageChangeForTest() {
  Common::LanguageSwitchData& data = Common::LanguageSwitchData::GetInstance();
  MutexGuard lock(data.mutex);
  const std::vector<void (*)()> subscribers = data.subscribers;
  for (auto* callback : subscribers) callback();
}

namespace {

// The loader as the core library sees it.
class Provider final : public Common::ResourceProvider {
 public:
  ModuleHandle* OpenModule(const unsigned short* path) override { return ResourceApi::OpenModule(path); }
  void CloseModule(ModuleHandle* module) override { ResourceApi::CloseModule(module); }
  unsigned char* LoadFile(ModuleHandle* module, const char* name, const char* locale, unsigned* size) override {
    return ResourceApi::LoadFile(module, name, locale, size);
  }
  XmlHandle* OpenXml(ModuleHandle* module, const char* name) override { return ResourceApi::OpenXml(module, name); }
  const unsigned short* GetXmlString(XmlHandle* handle, const char* name) override {
    return ResourceApi::GetXmlString(handle, name);
  }
  void CloseXml(XmlHandle* handle) override { ResourceApi::CloseXml(handle); }
  void SubscribeLanguageEvents(void (*callback)()) override { ResourceApi::SubscribeLanguageEvents(callback); }
  void UnsubscribeLanguageEvents(void (*callback)()) override { ResourceApi::UnsubscribeLanguageEvents(callback); }
};

}  // namespace

void InstallAsResourceProvider() {
  // Never destroyed: exit handlers release texts and the module through it.
  static Provider* const provider = new Provider;
  Common::SetResourceProvider(provider);
}

}  // namespace ResourceApi
