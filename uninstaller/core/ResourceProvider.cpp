#include "core/ResourceProvider.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/Mutex.h"

namespace Common {
namespace {

// Serves no module and no file; keeps the language subscribers so that each
// is called once.
class StandInResources final : public ResourceProvider {
 public:
  ResourceApi::ModuleHandle* OpenModule(const unsigned short*) override { return nullptr; }
  void CloseModule(ResourceApi::ModuleHandle*) override {}
  unsigned char* LoadFile(ResourceApi::ModuleHandle*, const char*, const char*, unsigned* size) override {
    if (size) *size = 0;
    return nullptr;
  }
  ResourceApi::XmlHandle* OpenXml(ResourceApi::ModuleHandle*, const char*) override { return nullptr; }
  const unsigned short* GetXmlString(ResourceApi::XmlHandle*, const char*) override { return nullptr; }
  void CloseXml(ResourceApi::XmlHandle*) override {}

  void SubscribeLanguageEvents(void (*callback)()) override {
    // Recursive: the callback may look up texts, which subscribes again.
    MutexGuard lock(mutex_);
    if (std::find(subscribers_.begin(), subscribers_.end(), callback) != subscribers_.end()) return;
    subscribers_.push_back(callback);
    callback();
  }

  void UnsubscribeLanguageEvents(void (*callback)()) override {
    MutexGuard lock(mutex_);
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), callback), subscribers_.end());
  }

 private:
  Mutex mutex_;  // recursive
  std::vector<void (*)()> subscribers_ GUARDED_BY(mutex_);
};

std::atomic<ResourceProvider*> installed{nullptr};

}  // namespace

void SetResourceProvider(ResourceProvider* provider) { installed.store(provider, std::memory_order_release); }

ResourceProvider& GetResourceProvider() {
  // Never destroyed: exit handlers may still call it.
  static StandInResources* const standIn = new StandInResources;
  ResourceProvider* provider = installed.load(std::memory_order_acquire);
  return provider ? *provider : *standIn;
}

}  // namespace Common
