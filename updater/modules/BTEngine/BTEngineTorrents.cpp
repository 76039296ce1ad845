// The torrent operations of the engine: seeding cached packages and magnet
// downloads. Every operation works under the engine lock and fails cleanly
// while no session exists (before the first reload, or while a reload
// replaces it).
//
// Seeding (DistributeFile, DeleteDistribution) and magnet downloads
// (DownloadByMagnet) are not part of this build yet: they report failure.

#include <string>

#include "logger/Log.h"
#include "modules/BTEngine/BTEngineImpl.h"

namespace Korvane::Updater {
namespace {

constexpr char kChannel[] = "BTEngine";

}  // namespace

bool BTEngineImpl::IsDistributionActive(const std::string& torrentPath) {
    boost::lock_guard<boost::mutex> lock(mutex);
    auto entry = distributions.find(torrentPath);
    return entry != distributions.end() && entry->second.is_valid();
}

bool BTEngineImpl::DistributeFile(const std::string& name, const std::string& torrentPath) {
    KLOG(error, kChannel) << "seeding is not available: " << name << " using " << torrentPath;
    return false;
}

bool BTEngineImpl::DownloadByMagnet(const std::string& name, const std::string& magnet, BTDownloadInfo& info) {
    KLOG(error, kChannel) << "magnet downloads are not available: " << name;
    return false;
}

bool BTEngineImpl::DeleteDistribution(const std::string& torrentPath) {
    KLOG(error, kChannel) << "seeding is not available: " << torrentPath;
    return false;
}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

Module* CreateBTEngine() { return new Korvane::Updater::BTEngineImpl(); }

}  // namespace Korvane::Bax
