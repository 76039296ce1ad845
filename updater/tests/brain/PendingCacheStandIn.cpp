// TEST STUB, used only while UpdaterBrainCache.cpp does not exist: the cache
// operations the brain's vtable and download job need, doing nothing.
#include "modules/UpdaterBrain/UpdaterBrainImpl.h"

namespace Korvane::Updater {
void UpdaterBrainImpl::DropCache() {}
void UpdaterBrainImpl::ReloadSettings() {}
void UpdaterBrainImpl::CacheCleanup() {}
}  // namespace Korvane::Updater
