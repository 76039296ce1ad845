/*
 * Looks up named strings in a resource document that is opened at the first request and shared by
 * later ones. StringResources opens it under the lock and keeps the handle, and LoadStringResource
 * asks the provider for one text. At exit the handle is taken away and closed.
 */
#include "core/StringResource.h"

#include <cstdlib>

#include "core/MessageTexts.h"
#include "core/ResourceProvider.h"
#include "core/StaticMutex.h"

namespace {

// Zero-initialised before any constructor runs, so the first lookup may
// come from any static initialiser.
Common::StaticMutex g_stringResourceMutex;
bool g_opened GUARDED_BY(g_stringResourceMutex) = false;
ResourceApi::XmlHandle* g_stringResources GUARDED_BY(g_stringResourceMutex) = nullptr;

void CloseStringResources() {
  ResourceApi::XmlHandle* handle = nullptr;
  {
    Common::StaticMutexGuard hold(g_stringResourceMutex);
    handle = g_stringResources;
    g_stringResources = nullptr;
  }
  // The lock is released by now. As g_opened stays true, a later lookup gets null and does not
  // open the file again.
  Common::GetResourceProvider().CloseXml(handle);
}

ResourceApi::XmlHandle* StringResources() {
  Common::StaticMutexGuard hold(g_stringResourceMutex);
  if (!g_opened) {
    // Set before the attempt, so that a missing module or file is not tried again at each lookup.
    g_opened = true;
    ResourceApi::ModuleHandle* module = Common::GetResourceApiModule();
    g_stringResources = module == nullptr ? nullptr : Common::GetResourceProvider().OpenXml(module, "resource.xml");
    if (g_stringResources != nullptr) {
      atexit(CloseStringResources);
    }
  }
  return g_stringResources;
}

}  // namespace

const unsigned short* LoadStringResource(const char* name) {
  ResourceApi::XmlHandle* handle = StringResources();
  if (handle == nullptr || name == nullptr) {
    return nullptr;
  }
  return Common::GetResourceProvider().GetXmlString(handle, name);
}

Common::String LoadStringResourceText(const char* name) {
  const unsigned short* text = LoadStringResource(name);
  return text == nullptr ? Common::String() : Common::String(text);
}
