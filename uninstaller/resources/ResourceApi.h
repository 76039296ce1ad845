#pragma once
// The resource loader: the program's resource module (a zip archive beside
// the executable, named after it with the extension ".dat"), its files picked
// by the user's locales, the texts of XML string resources, and the language
// subscribers.
//
// Nothing here raises errors: a missing module, file or string gives null.
// Every operation is safe to call from several threads.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/ResourceProvider.h"
#include "core/String.h"
#include "xml/xml_parser.h"

class i_dir;
class si_file;

namespace ResourceApi {

// An open resource module: the archive opened as a directory.
struct ModuleHandle {
  std::unique_ptr<i_dir> dir;
  ~ModuleHandle();
};

// Opens the module of the program at path (UTF-16, zero-terminated): the
// path with its extension replaced by ".dat" (appended when the last path
// element has none), else the path itself, as a zip archive. Null for a null
// path (which loads the message texts first) or when nothing opens.
ModuleHandle* OpenModule(const unsigned short* path);
// Null is allowed.
void CloseModule(ModuleHandle* module);
// The file name of the module as a new file owned by the caller: in the
// folder of the given locale only, or, for a null locale, in the folders of
// the locale list in order and then at the top level. Null when missing.
si_file* OpenFile(ModuleHandle* module, const char* name, const char* locale);
// The whole file as OpenFile finds it, in a new array the caller frees with
// delete[]; *size (when size is not null) receives the length. Null for a
// missing, empty or unreadable file, and for one over kMaxLoadSize.
unsigned char* LoadFile(ModuleHandle* module, const char* name, const char* locale, unsigned* size);
// The largest file LoadFile loads: a lying size must not cost 4 GiB.
inline constexpr std::uint64_t kMaxLoadSize = 64ull << 20;

// One XML string-resource file of a module. The document is read again after
// a language change; every document read stays until CloseXml, so a text
// handed out stays valid as long as the handle.
struct XmlHandle {
  XmlHandle(ModuleHandle* module, const char* name);
  ~XmlHandle();
  XmlHandle(const XmlHandle&) = delete;
  XmlHandle& operator=(const XmlHandle&) = delete;

  // The root of the current document, reading it when due; null when the
  // file is missing, declares more than kMaxLoadSize bytes, holds no root,
  // or holds more elements than the XML readers accept (such a partial tree
  // is dropped; other partial trees are used as the reader left them).
  xml_parser::tag* GetRootTag();
  // The first text of the root's first direct child named "string" whose
  // attribute "name" equals id; null when none.
  const unsigned short* LoadStringResource(const char* id);

 private:
  struct Document;
  std::unique_ptr<Document> Load() const;

  Mutex mutex_;
  std::vector<std::unique_ptr<Document>> documents_ GUARDED_BY(mutex_);  // one per load
  std::string name_;
  ModuleHandle* module_;                         // not owned
  std::uint64_t generation_ GUARDED_BY(mutex_);  // the language generation of the last load
};

// A handle of the file name, or null when no root can be read now.
XmlHandle* OpenXml(ModuleHandle* module, const char* name);
// The text of string id, owned by the handle; null for a null handle or
// when there is no such string.
const unsigned short* GetXmlString(XmlHandle* handle, const char* id);
// Null is allowed.
void CloseXml(XmlHandle* handle);

// Adds callback to the language subscribers and calls it once before
// returning, under the loader's recursive lock. A callback already listed is
// neither added again nor called. One subscribed during another's first call
// is placed before it. An exception of the callback passes to the caller;
// the callback stays listed.
void SubscribeLanguageEvents(void (*callback)());
// Removes every occurrence of callback.
void UnsubscribeLanguageEvents(void (*callback)());

// Installs this loader as the core library's resource provider (main and
// tests call it once, before the first text lookup).
void InstallAsResourceProvider();

// Test seam, only tests call it: calls every subscriber as a language change
// would (nothing in the program changes the language).
void SimulateLanguageChangeForTest();

}  // namespace ResourceApi

namespace Common {

// The supported code of a locale: the first row of the locale mapping the
// locale begins with ("zh_Hant_HK" gives "zh_TW", "en_GB" gives "en_UK"),
// else its first two bytes; empty for null or a locale shorter than 2 bytes.
std::string ToSupportedLocale(const char* locale);
// The user's locales in order of preference, from KORVANE_LANGUAGE_LIST
// (';'-separated) and then the preferred languages; every run of regional
// codes of one language is followed by the bare language.
std::vector<std::string> AutodetectLocales();
// The locale list made of detected locales: duplicates dropped, fallbacks
// ("zh_TW" -> "zh", "es" -> "es_ES", "pt_BR" -> "pt") after the entries
// that gave them; "en" alone when nothing non-empty was detected.
std::vector<std::string> MakeLocaleList(const std::vector<std::string>& detected);
// The process's locale list, built on first use.
std::vector<std::string> GetLocaleList();
// The file name in the folder of locale ("en": the top level); null for a
// null or empty locale or a missing file.
si_file* OpenFileByLocale(i_dir* dir, const char* name, const char* locale);
// The file name for the first locale of the list that has it, else at the
// top level; the locale used ("en" for the top level) is copied to buffer
// when it is given and size is not 0.
si_file* OpenLocalizedDataFile(i_dir* dir, const char* name, char* buffer, unsigned size);

}  // namespace Common
