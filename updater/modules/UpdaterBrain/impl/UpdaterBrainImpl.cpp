// The brain object, its module hooks, its tables, the staleness test and the
// request operations.
#include "modules/UpdaterBrain/impl/UpdaterBrainImpl.h"

#include <sys/stat.h>
#include <time.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "model/Component.h"
#include "model/Patch.h"
#include "model/Product.h"
#include "model/Version.h"
#include "modules/BTEngine/BTEngine.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/TorrentFactory/TorrentCreationFactory.h"
#include "modules/UpdaterAPIGateway/UpdaterAPIGateway.h"
#include "modules/UpdaterBrain/impl/DeletionRules.h"
#include "modules/UpdaterBrain/impl/ObjectLoader.h"
#include "scheduler/Scheduler.h"
#include "utils/Utils.h"

namespace Korvane::Updater {
namespace {

constexpr char kChannel[] = "UpdaterBrain";
// At most this many stored packages enter the table at start.
constexpr std::size_t kStoredPackagesAtStart = 10;

using State = UpdaterBrainImpl::PackageState;

}  // namespace

// ----- Construction, destruction, module hooks -------------------------------

UpdaterBrainImpl::UpdaterBrainImpl() = default;

UpdaterBrainImpl::~UpdaterBrainImpl() {
    // Also when Finalize never ran, no pump or job outlives the fields it uses.
    StopBackgroundWork();
}

void UpdaterBrainImpl::StopBackgroundWork() {
    // The scheduler's jobs take requestMutex and use the interfaces: stop
    // them first, before anything they use goes away.
    scheduler.reset();
    RequestShutdown();
    if (pumpTask.valid()) {
        try {
            pumpTask.get();
        } catch (const std::exception& e) {
            KLOG(error, kChannel) << "package pump ended with: " << e.what();
        } catch (...) {
            KLOG(error, kChannel) << "package pump ended with an unknown exception";
        }
    }
    // Jobs and refresh tasks take packages.Lock(), indexesMutex or
    // requestMutex before they end, so their futures are destroyed (and
    // waited for) only after the locks are released.
    PackageTable::Entries drainedPackages;
    {
        PackageTable::Hold hold(packages);
        drainedPackages = packages.TakeAll();
    }
    drainedPackages.clear();
    std::map<std::string, UpdateIndexProgress> drainedIndexes;
    {
        MutexLock lock(indexesMutex);
        drainedIndexes.swap(indexes);
    }
    drainedIndexes.clear();
}

void UpdaterBrainImpl::RequestShutdown() {
    {
        MutexLock lock(shutdownMutex_);
        shutdown = true;
    }
    shutdownWake_.notify_all();
}

bool UpdaterBrainImpl::Initialize(const Bax::ModuleDispatcher&) { return true; }

void UpdaterBrainImpl::Start(const Bax::ModuleDispatcher& dispatcher) {
    storageRepository = dispatcher.GetInterface<StorageRepository>();
    configurator = dispatcher.GetInterface<Configurator>();
    apiGateway = dispatcher.GetInterface<UpdaterAPIGateway>();
    btEngine = dispatcher.GetInterface<BTEngine>();
    torrentFactory = dispatcher.GetInterface<TorrentCreationFactory>();
    serverProxy = dispatcher.GetInterface<ServerProxy>();
    curlAdapter = dispatcher.GetInterface<CurlAdapterInterface>();
    objectLoader = std::make_unique<ObjectLoader>(storageRepository.get());
    SweepCacheAtStart();
    LoadStoredPackages();
    PumpStates();
}

void UpdaterBrainImpl::Finish() { RequestShutdown(); }

void UpdaterBrainImpl::Finalize(const Bax::ModuleDispatcher&) {
    StopBackgroundWork();
    storageRepository.reset();
    configurator.reset();
    apiGateway.reset();
    btEngine.reset();
    torrentFactory.reset();
    serverProxy.reset();
    curlAdapter.reset();
}

std::string UpdaterBrainImpl::StateToString(PackageState state) {
    static const char* const kTexts[] = {
        "NotStarted",
        "CheckPackage",
        "NeedDownload",
        "Downloading",
        "Downloaded",
        "CheckDownloaded",
        "NeedActivate",
        "NeedDeactivate",
        "Deactivating",
        "Activating",
        "Active",
        "CheckActive",
        "DownloadedFailedActivate",
        "Failure",
    };
    const auto value = static_cast<std::int32_t>(state);
    if (value < 0 || value >= static_cast<std::int32_t>(std::size(kTexts))) return "Unknown";
    return kTexts[value];
}

// ----- Tables ----------------------------------------------------------------

void UpdaterBrainImpl::SetPackageErrorCode(const std::string& packageId, ErrorCode code) {
    PackageTable::Hold hold(packages);
    SetPackageErrorCodeLocked(packageId, code);
}

void UpdaterBrainImpl::SetPackageErrorCodeLocked(const std::string& packageId, ErrorCode code) {
    if (PackageEntry* entry = packages.Find(packageId)) entry->second.error = code;
}

void UpdaterBrainImpl::DeletePackageInProgress(const Package& package) {
    KLOG(info, kChannel) << "Deleting package in progress: " << package.packageId;
    // Copies first: `package` may be the working record of the entry erased below.
    const std::string packageId = package.packageId;
    const std::string filename = package.filename;
    const std::string dstFile = package.dst_file;

    PackageEntry* entry = packages.Find(packageId);
    if (!DeletionRules::DeletedNow(entry != nullptr && entry->second.JobRunning())) {
        KLOG(warning, kChannel) << "Abort deletion of package '" << packageId << "' as it is in running state.";
        return;
    }
    // Departs from the documented order (entry, torrent, file, then the
    // row): the row goes first, and when its delete fails (index.db busy or
    // locked by another program) nothing else is removed, so the database
    // never describes a file that is not there.
    storageRepository->DeletePackage(packageId);
    if (entry != nullptr) packages.Erase(packageId);
    if (!dstFile.empty()) {
        if (btEngine->DeleteDistribution(dstFile)) {
            KLOG(info, kChannel) << "Deleted torrent '" << dstFile << "'";
        } else {
            KLOG(warning, kChannel) << "Failed to delete torrent '" << dstFile << "'";
        }
    }
    if (!filename.empty()) {
        verifiedHashes_.Forget(filename);
        if (::unlink(filename.c_str()) == 0) {
            KLOG(info, kChannel) << "Deleted package '" << filename << "'";
        } else {
            const std::error_code error(errno, std::system_category());
            KLOG(warning, kChannel) << "Failed to delete package '" << filename << "' due to " << error.message();
        }
    }
}

void UpdaterBrainImpl::LoadStoredPackages() {
    const std::vector<Package> stored = storageRepository->QueryPackages(true);
    PackageTable::Hold hold(packages);
    const std::size_t count = std::min(stored.size(), kStoredPackagesAtStart);
    for (std::size_t i = 0; i < count; ++i) packages.EnterStored(stored[i]);
}

// ----- Staleness test --------------------------------------------------------

UpdaterBrainImpl::PackageState UpdaterBrainImpl::UpdateIndexProgress::State() {
    if (state != PackageState::Downloading) return state;
    bool succeeded = true;
    if (task.valid()) {
        if (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return state;
        std::future<bool> finished = std::move(task);
        // A refresh that ended with an exception counts as failed; the
        // exception still reaches whoever polled.
        state = PackageState::Failure;
        succeeded = finished.get();
    }
    state = succeeded ? PackageState::Downloaded : PackageState::Failure;
    return state;
}

bool UpdaterBrainImpl::IsUpdateIndexStale(HttpResult& result) {
    MutexLock lock(indexesMutex);
    if (indexes.empty()) {
        result = {403, ErrorCode::NoIndexUrls};
        return true;
    }
    bool pending = false;
    bool unloadable = false;
    for (auto& [url, entry] : indexes) {
        if (entry.unlisted) continue;
        if (!entry.version.empty()) return false;
        PackageState state;
        try {
            state = entry.State();
        } catch (const std::exception& e) {
            // Stays inside the test: a failed refresh must not fail the
            // request or the package check that asked.
            KLOG(error, kChannel) << "Index (" << url << ") refresh failed: " << e.what();
            state = PackageState::Failure;
        }
        switch (state) {
            case PackageState::NotStarted:
            case PackageState::Downloading: pending = true; break;
            case PackageState::Downloaded: return false;
            default: unloadable = unloadable || entry.unloadable; break;
        }
    }
    // Departs from the documented answer, which is always {500, 8} once all
    // refreshes failed: when a server did answer but its index could not be
    // loaded, telling clients that no server is reachable misleads them.
    if (pending) {
        result = {404, ErrorCode::IndexesPending};
    } else if (unloadable) {
        result = {500, ErrorCode::BadUpdateIndex};
    } else {
        result = {500, ErrorCode::UpdateServersUnavailable};
    }
    return true;
}

// ----- Request operations ----------------------------------------------------

namespace {

// The answer of a request that met a busy or locked index.db: 503, ask
// again (the API adds "Retry-After"). Departs from the documented requests,
// which let the repository's exception end the request with 500.
template <typename Answer, typename Body>
Answer AnswerBusyDatabase(const char* operation, Answer busy, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        if (!UpdaterBrainImpl::IsDatabaseBusy(e)) throw;
        KLOG(warning, kChannel) << operation << ": database busy, the client asks again: " << e.what();
        return busy;
    }
}

const UpdateResponse kBusyResponse{{503, ErrorCode::NoError}, std::nullopt};

}  // namespace

UpdateResponse UpdaterBrainImpl::UpdateProduct(const ProductRequest& request, UpdateResult* result) {
    return AnswerBusyDatabase("UpdateProduct", kBusyResponse, [&] { return UpdateProductBody(request, result); });
}

UpdateResponse UpdaterBrainImpl::UpdateComponent(const ComponentRequest& request, UpdateResult* result) {
    return AnswerBusyDatabase("UpdateComponent", kBusyResponse, [&] { return UpdateComponentBody(request, result); });
}

UpdateResponse UpdaterBrainImpl::CheckForAvailableUpdateComponent(const ComponentRequest& request,
                                                                  UpdateResult* result) {
    return AnswerBusyDatabase("CheckForAvailableUpdateComponent", kBusyResponse,
                              [&] { return CheckComponentBody(request, result); });
}

HttpResult UpdaterBrainImpl::GetMagnet(const std::string& packageId, std::string& magnet) {
    return AnswerBusyDatabase("GetMagnet", HttpResult{503, ErrorCode::NoError},
                              [&] { return GetMagnetBody(packageId, magnet); });
}

UpdateResponse UpdaterBrainImpl::UpdateProductBody(const ProductRequest& request, UpdateResult* result) {
    UpdateResult unused;
    if (result == nullptr) result = &unused;
    MutexLock requestLock(requestMutex);
    if (configurator->GetEffectiveUpdaterMode() == Types::UpdaterMode::Misconfigured) {
        return {{403, ErrorCode::UnexpectedError}, std::nullopt};
    }
    HttpResult stale;
    if (IsUpdateIndexStale(stale)) return {stale, std::nullopt};

    const Product product = objectLoader->FindProduct(request);
    if (product.packageId.empty()) {
        KLOG(debug, kChannel) << "Product " << request.guid << " " << request.version << " not recognized";
        return {{404, ErrorCode::UnexpectedError}, std::nullopt};
    }
    if (!request.version_on_match && !(Version::Parse(request.version) < product.version)) {
        KLOG(debug, kChannel) << "latest version already installed for " << request.guid << "," << request.os << ","
                              << request.arch;
        return {{200, ErrorCode::NoError}, std::nullopt};
    }
    KLOG(debug, kChannel) << "new version is available for " << request.guid << "," << request.os << "," << request.arch
                          << "," << request.version << " latest version is " << product.version;
    result->version = product.version.ToString();
    result->type = 0;

    Bax::InterfacePtr<CurlAdapterInterface> sizeSource;
    {
        PackageTable::Hold packageHold(packages);
        if (PackageEntry* entry = packages.Find(product.packageId)) {
            UpdateResponse response;
            response.httpResult = ProcessUpdateResult(*entry, result);
            const auto accessTime = entry->second.lastAccess;
            if (DeletionRules::DeletedAfterAnswer(response.httpResult.status)) {
                DeletePackageInProgress(Package(entry->second.package));
            }
            packages.RecordAccess(product.packageId, accessTime);
            return response;
        }
        // Departs from the documented request (register and answer 503): a
        // package whose download failed its hash check lately gets the
        // answer of a failed package until its back-off ends, and is not
        // registered, so nothing fetches it again meanwhile.
        if (InHashBackoff(product.packageId)) {
            KLOG(debug, kChannel) << "'" << product.packageId << "' failed its hash check lately";
            return {{500, ErrorCode::HashMismatch}, std::nullopt};
        }
        packages.RecordAccess(product.packageId, packages.Register(product.packageId).second.lastAccess);
        sizeSource = curlAdapter;
    }
    requestLock.Unlock();
    // Asked with no lock held: the query is bounded only by the connection
    // time limit (minutes), and an update server that never answers must not
    // hold the other requests, the peers and the pump meanwhile. A request
    // for the same package in between finds it registered.
    const std::int64_t size = sizeSource->GetRemoteFileSize(product.url);
    KLOG(debug, kChannel) << "Retry later. Remote file size:" << size;
    return {{503, ErrorCode::NoError}, UpdateProductResult{size}};
}

UpdateResponse UpdaterBrainImpl::CheckComponentRequest(const ComponentRequest& request, UpdateResult* result,
                                                       Component& component) {
    component = Component();
    if (configurator->GetEffectiveUpdaterMode() == Types::UpdaterMode::Misconfigured) {
        return {{403, ErrorCode::UnexpectedError}, std::nullopt};
    }
    HttpResult stale;
    if (IsUpdateIndexStale(stale)) return {stale, std::nullopt};

    Component found = objectLoader->FindComponent(request);
    if (found.componentId.empty()) {
        KLOG(debug, kChannel) << "Component " << request.componentId << " " << request.componentVersion
                              << " not recognized.";
        return {{404, ErrorCode::UnexpectedError}, std::nullopt};
    }
    if (!request.version_on_match && !(Version::Parse(request.componentVersion) < found.version)) {
        KLOG(debug, kChannel) << "latest version is installed for '" << found.componentId << "'";
        return {{200, ErrorCode::NoError}, std::nullopt};
    }
    KLOG(debug, kChannel) << "new version is available for component '" << request.componentId
                          << "' latest version is '" << found.version << "' lookup for patch...";
    result->version = found.version.ToString();
    result->type = 0;
    component = std::move(found);
    return {{201, ErrorCode::NoError}, std::nullopt};
}

UpdateResponse UpdaterBrainImpl::UpdateComponentBody(const ComponentRequest& request, UpdateResult* result) {
    UpdateResult unused;
    if (result == nullptr) result = &unused;
    MutexLock requestLock(requestMutex);
    Component component;
    UpdateResponse checked = CheckComponentRequest(request, result, component);
    if (component.componentId.empty()) return checked;

    const Patch patch = objectLoader->FindPatch(Version::Parse(request.componentVersion), component.packageId);
    std::string served;
    if (!patch.packageId.empty()) {
        KLOG(debug, kChannel) << "found patch for '" << component.displayName << "' base version '"
                              << request.componentVersion << "' latest version is '" << component.version << "'";
        served = patch.packageId;
        result->type = 1;
    } else {
        KLOG(debug, kChannel) << "patch not found for " << component.componentId << ", query full component update";
        served = component.packageId;
    }

    Bax::InterfacePtr<CurlAdapterInterface> sizeSource;
    {
        PackageTable::Hold packageHold(packages);
        if (PackageEntry* entry = packages.Find(served)) {
            UpdateResponse response;
            response.httpResult = ProcessUpdateResult(*entry, result);
            const auto accessTime = entry->second.lastAccess;
            if (DeletionRules::DeletedAfterAnswer(response.httpResult.status)) {
                DeletePackageInProgress(Package(entry->second.package));
            }
            packages.RecordAccess(served, accessTime);
            return response;
        }
        // As in UpdateProduct.
        if (InHashBackoff(served)) return {{500, ErrorCode::HashMismatch}, std::nullopt};
        packages.RecordAccess(served, packages.Register(served).second.lastAccess);
        sizeSource = curlAdapter;
    }
    requestLock.Unlock();
    // Asked with no lock held, as in UpdateProduct. The size is the full
    // component's, also when a patch is served.
    const std::int64_t size = sizeSource->GetRemoteFileSize(component.url);
    return {{503, ErrorCode::NoError}, UpdateComponentResult{size}};
}

UpdateResponse UpdaterBrainImpl::CheckComponentBody(const ComponentRequest& request, UpdateResult* result) {
    UpdateResult unused;
    if (result == nullptr) result = &unused;
    MutexLock requestLock(requestMutex);
    Component component;
    return CheckComponentRequest(request, result, component);
}

HttpResult UpdaterBrainImpl::ProcessUpdateResult(PackageEntry& entry, UpdateResult* result) {
    const Package& package = entry.second.package;
    PackageProgress& progress = entry.second;
    storageRepository->UpdateAccessTime(package.packageId);
    const PackageState state = progress.State();
    packages.Touch(progress);

    HttpResult answer{503, ErrorCode::NoError};
    switch (state) {
        case PackageState::Downloaded:
        case PackageState::Active:
            KLOG(debug, kChannel) << "Download available for '" << package.packageId << "'";
            result->path = package.filename;
            answer = {201, ErrorCode::NoError};
            break;
        case PackageState::DownloadedFailedActivate:
            KLOG(warning, kChannel) << "Download available for '" << package.packageId << "' but activation failed.";
            result->path = package.filename;
            answer = {201, ErrorCode::NoError};
            break;
        case PackageState::Failure:
            KLOG(error, kChannel) << "Download failed for '" << package.packageId << "'";
            answer = {500, progress.error};
            break;
        case PackageState::CheckDownloaded:
        case PackageState::NeedActivate:
        case PackageState::Activating:
        case PackageState::NeedDeactivate:
        case PackageState::Deactivating:
        case PackageState::CheckActive:
            // Departs from the documented answer (503 in these states): the
            // cached file does not change while its sharing starts or stops
            // or while the catalogue is rebuilt, and with more cached
            // packages than are shared the access order moves packages in
            // and out of sharing all the time, so clients were told to wait
            // for a file they could have. A file that is there and still
            // has its hash is served; otherwise the answer stays 503.
            // Only the filename is read: a running activation or
            // deactivation writes magnet and dst_file alone.
            if (!package.filename.empty() && verifiedHashes_.Matches(package.filename, package.hash)) {
                KLOG(debug, kChannel) << "Download available for '" << package.packageId << "' while its sharing "
                                      << "changes";
                result->path = package.filename;
                answer = {201, ErrorCode::NoError};
            }
            break;
        default: break;
    }
    KLOG(debug, kChannel) << "Current package '" << package.packageId
                          << "' state: " << static_cast<std::int32_t>(state);
    if (answer.status != 201) return answer;

    std::string digest;
    if (verifiedHashes_.Sha256(result->path, digest) != 0) {
        KLOG(warning, kChannel) << "Couldn't calculate hash for package '" << package.filename << "'";
        return {500, ErrorCode::UnexpectedError};
    }
    if (!Bax::SameSha256(digest, package.hash)) {
        KLOG(warning, kChannel) << "Hash mismatch for package '" << result->path << "': taken='" << digest
                                << "', expected='" << package.hash << "'";
        return {500, ErrorCode::HashMismatch};
    }
    return {201, ErrorCode::NoError};
}

HttpResult UpdaterBrainImpl::GetMagnetBody(const std::string& packageId, std::string& magnet) {
    MutexLock requestLock(requestMutex);
    if (configurator->GetEffectiveUpdaterMode() != Types::UpdaterMode::UpdaterAgent) {
        return {403, ErrorCode::UnexpectedError};
    }
    KLOG(debug, kChannel) << "Requested magnet for package '" << packageId << "'.";
    HttpResult stale;
    if (IsUpdateIndexStale(stale)) return stale;

    PackageTable::Hold packageHold(packages);
    PackageEntry* entry = packages.Find(packageId);
    if (entry == nullptr) {
        // Peers are not authenticated: only a package that the catalogue
        // names may enter the table, so they cannot grow it without bound.
        std::string url;
        std::string hash;
        if (!objectLoader->FindUrlHash(packageId, url, hash)) {
            KLOG(debug, kChannel) << "Package '" << packageId << "' is not in the update index.";
            return {404, ErrorCode::PackageNotInIndex};
        }
        const auto accessTime = packages.Register(packageId).second.lastAccess;
        packages.RecordAccess(packageId, accessTime);
        return {503, ErrorCode::NoError};
    }

    PackageProgress& progress = entry->second;
    storageRepository->UpdateAccessTime(packageId);
    packages.Touch(progress);
    packages.RecordAccess(packageId, progress.lastAccess);
    const PackageState noted = progress.state;
    if (noted == PackageState::DownloadedFailedActivate || noted == PackageState::Failure) {
        progress.state = PackageState::NotStarted;
        KLOG(error, kChannel) << "Activation failed for '" << packageId << "'";
        return {500, progress.error};
    }
    if (noted == PackageState::Active) {
        magnet = entry->second.package.magnet;
        KLOG(debug, kChannel) << "Distribution active for '" << packageId << "', magnet '" << magnet << "'";
        return {201, ErrorCode::NoError};
    }
    return {503, ErrorCode::NoError};
}

void UpdaterBrainImpl::RequestAvailablePackages(std::vector<std::string>& ids) {
    for (const Package& package : storageRepository->QueryPackages(false)) ids.push_back(package.packageId);
}

std::string UpdaterBrainImpl::GetUpdaterVersion() const {
    constexpr int kMajor = 0, kMinor = 0, kPatch = 1, kBuild = 537;
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", kMajor, kMinor, kPatch, kBuild);
    return text;
}

void UpdaterBrainImpl::GetStatus(UpdaterStatus* status) {
    if (status == nullptr) return;
    status->cache_usage = storageRepository->GetCacheSize();
    status->cache_size = configurator->GetCacheSize();
}

// ----- Remembered hashes -----------------------------------------------------

bool UpdaterBrainImpl::VerifiedHashes::StampOf(const std::string& path, Stamp& stamp) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    stamp.mtimeSec = info.st_mtim.tv_sec;
    stamp.mtimeNsec = info.st_mtim.tv_nsec;
    stamp.ctimeSec = info.st_ctim.tv_sec;
    stamp.ctimeNsec = info.st_ctim.tv_nsec;
    return true;
}

int UpdaterBrainImpl::VerifiedHashes::Sha256(const std::string& path, std::string& digest) {
    // Bounds the memory: one remembered file per cached package is the
    // normal load; a table this large is simply started again.
    constexpr std::size_t kMaxKnown = 4096;
    Stamp before;
    const bool stamped = !path.empty() && StampOf(path, before);
    if (stamped) {
        MutexLock lock(mutex_);
        auto it = known_.find(path);
        if (it != known_.end() && it->second.stamp == before) {
            digest = it->second.digest;
            return 0;
        }
    }
    char out[65] = {};
    if (path.empty() || Bax::calc_sha256(path.c_str(), out) != 0) return -1;
    digest = out;
    // Remember only a file that did not change while it was hashed.
    Stamp after;
    if (stamped && StampOf(path, after) && after == before) {
        MutexLock lock(mutex_);
        if (known_.size() >= kMaxKnown) known_.clear();
        known_[path] = Known{after, digest};
    }
    return 0;
}

bool UpdaterBrainImpl::VerifiedHashes::Matches(const std::string& path, const std::string& expected) {
    std::string digest;
    if (path.empty() || Sha256(path, digest) != 0) return false;
    return Bax::SameSha256(digest, expected);
}

void UpdaterBrainImpl::VerifiedHashes::Forget(const std::string& path) {
    MutexLock lock(mutex_);
    known_.erase(path);
}

}  // namespace Korvane::Updater

Korvane::Bax::Module* Korvane::Bax::CreateUpdaterBrain() { return new Korvane::Updater::UpdaterBrainImpl(); }
