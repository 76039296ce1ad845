#pragma once

// A resource loader for tests of the core library: one module, files served
// from memory, and language subscribers that a test can call again as a
// language change does. Header-only; tests that include it link
// uninstaller_core.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ResourceProvider.h"

namespace UninstallerTest {

class FakeResourceProvider : public Common::ResourceProvider {
 public:
  // The one module this loader opens for a non-null path.
  static ResourceApi::ModuleHandle* Module() {
    static char module;
    return reinterpret_cast<ResourceApi::ModuleHandle*>(&module);
  }

  // Serves bytes as the file name from now on (empty bytes: no such file).
  void SetFile(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    files_[name] = bytes;
  }

  // Serves bytes as name and calls every subscriber, as a language change.
  void ChangeLanguage(const std::string& name, const std::string& bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    files_[name] = bytes;
    for (auto* callback : subscribers_) callback();
  }

  int Loads(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return loads_[name];
  }

  // The paths OpenModule was asked for, in order.
  std::vector<std::u16string> OpenedPaths() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return openedPaths_;
  }

  std::atomic<int> closes{0};  // CloseModule calls with a module

  ResourceApi::ModuleHandle* OpenModule(const unsigned short* path) override {
    if (!path) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    openedPaths_.emplace_back(reinterpret_cast<const char16_t*>(path));
    return Module();
  }
  void CloseModule(ResourceApi::ModuleHandle* module) override {
    if (module) ++closes;
  }
  unsigned char* LoadFile(ResourceApi::ModuleHandle* module, const char* name, const char*, unsigned* size) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (size) *size = 0;
    if (module != Module()) return nullptr;
    ++loads_[name];
    const std::string& bytes = files_[name];
    if (bytes.empty()) return nullptr;
    auto* copy = new unsigned char[bytes.size()];
    std::memcpy(copy, bytes.data(), bytes.size());
    if (size) *size = static_cast<unsigned>(bytes.size());
    return copy;
  }
  ResourceApi::XmlHandle* OpenXml(ResourceApi::ModuleHandle*, const char*) override { return nullptr; }
  const unsigned short* GetXmlString(ResourceApi::XmlHandle*, const char*) override { return nullptr; }
  void CloseXml(ResourceApi::XmlHandle*) override {}
  void SubscribeLanguageEvents(void (*callback)()) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (std::find(subscribers_.begin(), subscribers_.end(), callback) != subscribers_.end()) return;
    subscribers_.push_back(callback);
    callback();
  }
  void UnsubscribeLanguageEvents(void (*callback)()) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), callback), subscribers_.end());
  }

 private:
  std::recursive_mutex mutex_;
  std::map<std::string, std::string> files_;  // protected by mutex_
  std::map<std::string, int> loads_;          // protected by mutex_
  std::vector<std::u16string> openedPaths_;   // protected by mutex_
  std::vector<void (*)()> subscribers_;       // protected by mutex_
};

}  // namespace UninstallerTest
