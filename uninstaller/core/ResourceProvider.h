#pragma once

// The resource operations the core library calls. The resource loader lives
// above core; main installs it here before anything looks up a text. Until
// then a stand-in serves: it opens no module, finds no file and calls a new
// language subscriber once at once, so texts come from the built-in table.

namespace ResourceApi {

struct ModuleHandle;
struct XmlHandle;

}  // namespace ResourceApi

namespace Common {

// The resource loader as core sees it. Implementations are safe to call from
// several threads.
class ResourceProvider {
 public:
  virtual ~ResourceProvider() = default;

  // The resource archive of the program at path (UTF-16, zero-terminated);
  // null when path is null or nothing can be opened. Closed by CloseModule.
  virtual ResourceApi::ModuleHandle* OpenModule(const unsigned short* path) = 0;
  // Null is allowed and does nothing.
  virtual void CloseModule(ResourceApi::ModuleHandle* module) = 0;
  // The whole file name of module in a new array the caller frees with
  // delete[]; a null locale searches the current locales in order. *size
  // (when size is not null) receives the length. Null when module is null or
  // the file is missing, empty or unreadable.
  virtual unsigned char* LoadFile(ResourceApi::ModuleHandle* module, const char* name, const char* locale,
                                  unsigned* size) = 0;
  // The XML string-resource file name of module; null when missing. Closed
  // by CloseXml.
  virtual ResourceApi::XmlHandle* OpenXml(ResourceApi::ModuleHandle* module, const char* name) = 0;
  // The text of the named string, owned by handle; null when there is none.
  virtual const unsigned short* GetXmlString(ResourceApi::XmlHandle* handle, const char* name) = 0;
  virtual void CloseXml(ResourceApi::XmlHandle* handle) = 0;
  // Adds callback to the language subscribers and calls it once at once,
  // under the loader's (recursive) lock; a callback already subscribed is
  // neither added again nor called. Subscribers are called again whenever
  // the language changes.
  virtual void SubscribeLanguageEvents(void (*callback)()) = 0;
  // Removes callback; one that is not subscribed changes nothing.
  virtual void UnsubscribeLanguageEvents(void (*callback)()) = 0;
};

// Installs provider (not owned; null restores the stand-in). Install before
// the first text lookup or resource load and keep the provider alive until
// the process exits: texts loaded and the module opened through it are
// released through it at exit.
void SetResourceProvider(ResourceProvider* provider);

// The installed provider, or the stand-in.
ResourceProvider& GetResourceProvider();

}  // namespace Common
