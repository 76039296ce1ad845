// TEST STUB, used only while UpdaterBrainIndexRefresh.cpp does not exist: the
// refresh operations the brain's vtable needs, doing nothing.
#include "modules/UpdaterBrain/UpdaterBrainImpl.h"

namespace Korvane::Updater {
void UpdaterBrainImpl::UpdateIndexesSync(bool) {}
bool UpdaterBrainImpl::UpdateIndexSync(const std::string&, bool) { return false; }
}  // namespace Korvane::Updater
