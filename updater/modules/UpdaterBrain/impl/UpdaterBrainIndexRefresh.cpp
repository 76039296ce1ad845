// The update brain's index refresh: one entry per configured index URL, the
// downloads that refresh it (in the background or on the caller's thread),
// the processing of a downloaded index and the rebuild of its catalogue rows.
//
// Locks: indexesMutex guards the index table and is never held across a
// download, a sleep or the processing of an index; the processing takes
// requestMutex, which every caller that also takes indexesMutex takes first.
#include "modules/UpdaterBrain/impl/UpdaterBrainImpl.h"

#include <malloc.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include <boost/filesystem/operations.hpp>

#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "model/Component.h"
#include "model/Patch.h"
#include "model/Product.h"
#include "model/Version.h"
#include "modules/Configurator/Configurator.h"
#include "modules/ServerProxy/ServerProxy.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "modules/UpdaterBrain/impl/UpdateIndexParser.h"
#include "sql/SQLException.h"
#include "utils/Utils.h"

namespace Korvane::Updater {
namespace {

constexpr char kChannel[] = "UpdaterBrain";

using State = UpdaterBrainImpl::PackageState;

// Runs one catalogue insert. Departs from the documented rebuild, which ends
// at the first failed insert: one entry listed twice (in this index or in
// another one) would then leave the catalogue empty and every client told
// that no server answers. A row refused by a constraint (SQLite's code 19: a
// key already stored) is skipped with one warning, the first entry stays and
// the rest loads; every other failure still ends the rebuild. False when the
// row was skipped.
template <typename Insert>
bool InsertUnlessRepeated(const char* kind, const std::string& packageId, Insert&& insert) {
    constexpr int kConstraint = 19;
    try {
        insert();
        return true;
    } catch (const Bax::SQLException& e) {
        if ((e.code() & 0xff) != kConstraint) throw;
        KLOG(warning, kChannel) << "index lists " << kind << " '" << packageId
                                << "' again; the repeated entry is skipped (" << e.what() << ")";
        return false;
    }
}

// Removes the scratch file of one download when the refresh ends, however
// it ends; a file that is not there is no error.
class ScratchFile {
public:
    explicit ScratchFile(std::string path) : path_(std::move(path)) {}
    ~ScratchFile() {
        boost::system::error_code error;
        boost::filesystem::remove(path_, error);
        if (error) KLOG(warning, kChannel) << "cannot remove " << path_ << ": " << error.message();
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Gives the memory that processing an index freed back to the system. The
// allocator keeps freed memory in the arena of the thread that freed it,
// and every asynchronous refresh runs on a new thread (synchronous ones on
// a REST worker's), so without this each large index left its arena's
// memory resident: three refreshes of a 26 MB index kept about 500 MB.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace

UpdaterBrainImpl::UpdateIndexProgress& UpdaterBrainImpl::PrepareIndexEntry(const std::string& url) {
    UpdateIndexProgress& entry = indexes[url];
    entry.unlisted = false;
    return entry;
}

UpdaterBrainImpl::PackageState UpdaterBrainImpl::PollIndexState(const std::string& url, UpdateIndexProgress& entry) {
    try {
        return entry.State();
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "Index (" << url << ") refresh failed: " << e.what();
    } catch (...) {
        KLOG(error, kChannel) << "Index (" << url << ") refresh failed";
    }
    entry.state = State::Failure;
    return entry.state;
}

void UpdaterBrainImpl::UpdateIndexes() {
    ScopeTracer tracer(Severity::debug, "UpdateIndexes", kChannel);
    // Tested before any interface is used: after Finish the scheduler may
    // still call in while the module lets go of its interfaces.
    if (shutdown) {
        KLOG(info, kChannel) << "Shutdown required. Indexes update aborted.";
        return;
    }
    const std::vector<std::string> urls = configurator->GetUpdateIndexes();

    MutexLock lock(indexesMutex);
    if (shutdown) {
        KLOG(info, kChannel) << "Shutdown required. Indexes update aborted.";
        return;
    }
    for (const std::string& url : urls) {
        UpdateIndexProgress& entry = PrepareIndexEntry(url);
        const State state = PollIndexState(url, entry);
        KLOG(debug, kChannel) << "[>>> Update Index (" << url << ")]: current state is " << StateToString(state);
        if (state == State::Downloading || shutdown) continue;
        StartIndexRefresh(url, entry);
    }
}

void UpdaterBrainImpl::StartIndexRefresh(const std::string& url, UpdateIndexProgress& entry) {
    try {
        entry.task = std::async(std::launch::async, [this, url] { return UpdateIndex(url); });
        entry.state = State::Downloading;
    } catch (const std::system_error& e) {
        // The entry keeps its state; the next refresh tries again.
        KLOG(error, kChannel) << "Index (" << url << ") refresh not started: " << e.what();
    }
}

std::chrono::steady_clock::duration UpdaterBrainImpl::NextRetryDelay(std::chrono::steady_clock::duration previous,
                                                                     std::chrono::steady_clock::duration first,
                                                                     std::chrono::steady_clock::duration cap) {
    const auto next = previous <= std::chrono::steady_clock::duration::zero() ? first : previous * 2;
    // An interval shorter than the first delay (or none) does not make the
    // retries faster than that.
    return std::min(next, std::max(cap, first));
}

void UpdaterBrainImpl::RetryFailedIndexes() {
    // Departs from the documented refresh, which tries a failed URL again
    // only at the next refresh interval (15 minutes): after a restart while
    // the update server was down, every request failed for that long
    // although the package was cached.
    if (shutdown) return;
    const auto cap = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::minutes(configurator->GetServerRetryInterval()));
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(indexesMutex);
    for (auto& [url, entry] : indexes) {
        if (shutdown) return;
        if (entry.unlisted) continue;
        const State state = PollIndexState(url, entry);
        if (state == State::Downloading) continue;
        if (state != State::Failure) {
            entry.retryDelay = {};
            entry.retryAt.reset();
            continue;
        }
        if (!entry.retryAt) {
            entry.retryDelay = NextRetryDelay(entry.retryDelay, indexRetryFirst_, cap);
            entry.retryAt = now + entry.retryDelay;
            KLOG(warning, kChannel) << "Index (" << url << ") refresh failed, next try in "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(entry.retryDelay).count()
                                    << " ms";
            continue;
        }
        if (now < *entry.retryAt) continue;
        entry.retryAt.reset();
        StartIndexRefresh(url, entry);
    }
}

UpdaterBrainImpl::SyncRefreshEnd UpdaterBrainImpl::SyncRefresh(const std::string& url, bool force,
                                                               const char* logPrefix, const char* logMiddle) {
    const State initial = PollIndexState(url, indexes[url]);
    KLOG(debug, kChannel) << logPrefix << url << logMiddle << StateToString(initial);

    // The entry is looked up again after every wait: the table may have been
    // emptied meanwhile (Finalize), and then the shutdown flag is set.
    for (;;) {
        if (shutdown) return SyncRefreshEnd::Shutdown;
        auto it = indexes.find(url);
        if (it == indexes.end()) return SyncRefreshEnd::Shutdown;
        if (PollIndexState(url, it->second) != State::Downloading) break;
        indexesMutex.Unlock();
        SleepOneTick();
        indexesMutex.Lock();
    }
    if (initial == State::Downloading && !force) return SyncRefreshEnd::TookRunning;

    // Claim the entry: other refreshes leave it alone until the result is in.
    std::promise<bool> outcome;
    UpdateIndexProgress& entry = indexes[url];
    entry.task = outcome.get_future();
    entry.state = State::Downloading;
    indexesMutex.Unlock();
    bool succeeded = false;
    try {
        succeeded = UpdateIndex(url);
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "Index (" << url << ") refresh failed: " << e.what();
    }
    indexesMutex.Lock();
    outcome.set_value(succeeded);
    return succeeded ? SyncRefreshEnd::Succeeded : SyncRefreshEnd::Failed;
}

bool UpdaterBrainImpl::UpdateIndexesSync(bool force) {
    ScopeTracer tracer(Severity::debug, "UpdateIndexesSync", kChannel);
    const std::vector<std::string> urls = configurator->GetUpdateIndexes();

    MutexLock lock(indexesMutex);
    bool aborted = shutdown;
    // Departs from the documented refresh of all indexes, which reports
    // nothing: its caller (the POST without a query) answered "ok" for a
    // refresh that failed.
    bool allRefreshed = !aborted;
    for (const std::string& url : urls) {
        if (aborted) break;
        PrepareIndexEntry(url);
        const SyncRefreshEnd end = SyncRefresh(url, force, "[>>> Update Index (", ")}: current state is ");
        aborted = end == SyncRefreshEnd::Shutdown;
        const bool refreshed =
            end == SyncRefreshEnd::Succeeded ||
            (end == SyncRefreshEnd::TookRunning && PollIndexState(url, indexes[url]) == State::Downloaded);
        allRefreshed = allRefreshed && refreshed;
    }
    if (aborted) KLOG(info, kChannel) << "Shutdown required. Sync indexes update aborted.";
    return allRefreshed;
}

bool UpdaterBrainImpl::UpdateIndexSync(const std::string& url, bool force) {
    KLOG(debug, kChannel) << "[++++++++ Update Index (" << url << ") sync]: start";
    const std::vector<std::string> urls = configurator->GetUpdateIndexes();

    MutexLock lock(indexesMutex);
    if (shutdown) {
        KLOG(info, kChannel) << "Shutdown required. Index (" << url << ") update aborted.";
        return false;
    }
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) {
        KLOG(error, kChannel) << "Index (" << url << ") not found in service configuration";
        return false;
    }
    PrepareIndexEntry(url);
    switch (SyncRefresh(url, force, "[>>> Index (", ")]: current state is ")) {
        case SyncRefreshEnd::Shutdown:
            KLOG(info, kChannel) << "Shutdown required. Index (" << url << ") update aborted.";
            return false;
        case SyncRefreshEnd::TookRunning: return PollIndexState(url, indexes[url]) == State::Downloaded;
        case SyncRefreshEnd::Failed: break;
        case SyncRefreshEnd::Succeeded:
            KLOG(debug, kChannel) << "[++++++++ Update Index (" << url << ") sync]: finish";
            return true;
    }
    KLOG(debug, kChannel) << "[++++++++ Update Index (" << url << ") sync]: finish";
    return false;
}

bool UpdaterBrainImpl::UpdateIndex(const std::string& url) {
    const std::string scratchPath =
        Bax::Utils::CombinePath(configurator->GetWorkingSettings().path, std::hash<std::string>{}(url));
    for (;;) {
        std::string currentVersion;
        std::uint64_t generation = 0;
        {
            MutexLock lock(indexesMutex);
            auto it = indexes.find(url);
            if (it != indexes.end()) currentVersion = it->second.version;
            generation = indexGeneration_;
        }

        bool succeeded = false;
        bool unloadable = false;
        std::string newVersion = currentVersion;
        UpdateIndexStatus status = UpdateIndexStatus::Error;
        {
            ScratchFile scratch(scratchPath);
            status = serverProxy->DownloadNewUpdateIndex(url, currentVersion, scratch.path());
            succeeded =
                ProcessNewUpdateIndex(url, scratch.path(), status, currentVersion, newVersion, generation, unloadable);
        }
        if (status == UpdateIndexStatus::Downloaded) ReturnFreedMemory();

        bool listed = false;
        {
            MutexLock lock(indexesMutex);
            auto it = indexes.find(url);
            if (generation == indexGeneration_) {
                if (it != indexes.end()) {
                    if (succeeded) {
                        it->second.version = newVersion;
                        // A success ends the back-off of RetryFailedIndexes.
                        it->second.retryDelay = {};
                        it->second.retryAt.reset();
                    }
                    it->second.unloadable = unloadable;
                }
                return succeeded;
            }
            listed = it != indexes.end() && !it->second.unlisted;
        }
        // A settings reload wiped the catalogue while this refresh ran, and
        // skipped the URL because it was being refreshed: what was fetched
        // belongs to the old catalogue, so fetch again for the new one.
        if (!listed || shutdown) return false;
        KLOG(debug, kChannel) << "settings were reloaded during the refresh of " << url << ", refreshing again";
    }
}

bool UpdaterBrainImpl::ProcessNewUpdateIndex(const std::string& url, const std::string& path, UpdateIndexStatus status,
                                             const std::string& currentVersion, std::string& newVersion,
                                             std::uint64_t generation, bool& unloadable) {
    unloadable = false;
    switch (status) {
        case UpdateIndexStatus::Downloaded: break;
        case UpdateIndexStatus::NotModified:
        case UpdateIndexStatus::InProgress: KLOG(debug, kChannel) << UpdateIndexStatusText(status); return true;
        case UpdateIndexStatus::Error:
        case UpdateIndexStatus::NoServers:
        case UpdateIndexStatus::ServiceUnavailable:
            KLOG(error, kChannel) << UpdateIndexStatusText(status);
            return false;
        default: KLOG(error, kChannel) << "unknown index status: " << static_cast<std::int32_t>(status); return false;
    }

    KLOG(debug, kChannel) << UpdateIndexStatusText(status);
    MutexLock requestLock(requestMutex);
    {
        MutexLock lock(indexesMutex);
        if (generation != indexGeneration_) {
            KLOG(debug, kChannel) << "settings were reloaded, " << path << " is not processed";
            return false;
        }
    }
    KLOG(debug, kChannel) << "processing new index file " << path;

    // Until the commit below, rows of this index may be missing.
    CatalogueRewrite rewrite(*this);
    // What a failed commit brings back.
    std::shared_ptr<UpdateIndexParser> previous;
    if (auto loaded = loadedIndexes_.find(url); loaded != loadedIndexes_.end()) previous = loaded->second;
    storageRepository->StartRepositoryRebuilding();
    bool succeeded = false;
    bool parsed = false;
    bool written = false;  // the catalogue rows of this index were touched
    std::uint16_t indexId = 0;
    try {
        auto parser = std::make_shared<UpdateIndexParser>(path.c_str(), false);
        parsed = true;
        newVersion = parser->version;
        if (Version::Parse(currentVersion) < Version::Parse(newVersion)) {
            KLOG(debug, kChannel) << "new index ver is " << newVersion << " (current is " << currentVersion
                                  << "), rebuilding index.";
            indexId = storageRepository->InsertIndex(url);
            written = true;
            RebuildIndex(*parser, indexId);
            if (previous) KeepRowsListedElsewhere(url, *previous, *parser);
            // The platform rows of products no loaded index lists go.
            storageRepository->DeleteUnusedPlatforms();
            loadedIndexes_[url] = std::move(parser);
            // A new index may bring the hash that a package lacked.
            ForgetHashBackoffs();
        } else {
            KLOG(debug, kChannel) << "new index ver is " << newVersion << " (current is " << currentVersion
                                  << "), no need to rebuild index.";
        }
        succeeded = true;
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << e.what() << ", setting state to INDEX_ERROR";
        // A failure of the database is no fault of the index.
        unloadable = !parsed;
    }

    // The repository commits whatever was written, so a rebuild that failed
    // half way is undone here: the rows of the index loaded before go back.
    if (!succeeded && written) {
        try {
            auto loaded = loadedIndexes_.find(url);
            if (loaded != loadedIndexes_.end()) {
                RebuildIndex(*loaded->second, indexId);
            } else {
                storageRepository->CleanupIndex(indexId);
            }
        } catch (const std::exception& e) {
            KLOG(error, kChannel) << "cannot restore the catalogue of " << url << ": " << e.what();
            loadedIndexes_.erase(url);
        }
    }
    try {
        storageRepository->StopRepositoryRebuilding();
    } catch (const std::exception& e) {
        // The transaction is over and rolled back: the catalogue holds what it
        // held before this rebuild.
        KLOG(error, kChannel) << "cannot commit the catalogue of " << url << ": " << e.what();
        if (previous) {
            loadedIndexes_[url] = std::move(previous);
        } else {
            loadedIndexes_.erase(url);
        }
        return false;
    }
    KLOG(debug, kChannel) << "Completed";
    return succeeded;
}

void UpdaterBrainImpl::RebuildIndex(UpdateIndexParser& parser, std::uint16_t indexId) {
    const auto start = std::chrono::steady_clock::now();
    KLOG(debug, kChannel) << "Rebuild repository";

    storageRepository->CleanupIndex(indexId);
    if (rebuildHold_) rebuildHold_();
    for (const Product& product : parser.products) {
        if (!storageRepository->QueryProduct(product.packageId).packageId.empty()) {
            KLOG(debug, kChannel) << "Product:" << product.packageId << " already exist in repository. Skipt it.";
            continue;
        }
        InsertUnlessRepeated("product", product.packageId,
                             [&] { storageRepository->InsertProduct(&product, indexId); });
    }
    for (const Component& component : parser.components) {
        // Departs from the documented order (patches first): the component
        // goes first, so that a repeated component is skipped together with
        // its patches under one warning.
        if (!InsertUnlessRepeated("component", component.packageId,
                                  [&] { storageRepository->InsertComponent(&component, indexId); })) {
            continue;
        }
        for (const Patch& patch : component.patches) {
            InsertUnlessRepeated("patch", patch.packageId, [&] { storageRepository->InsertPatch(&patch, indexId); });
        }
    }

    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    KLOG(info, kChannel) << "storage repopulated in " << elapsed.count() << " ms.";
}

void UpdaterBrainImpl::KeepRowsListedElsewhere(const std::string& url, const UpdateIndexParser& previous,
                                               const UpdateIndexParser& current) {
    // Departs from the documented rebuild, which deletes every row of the
    // index and inserts only what its new version lists: a row that two
    // indexes list belongs to the one loaded first (the other's entry is
    // skipped as repeated), so when that one dropped it the row was gone
    // although the other index still listed it, and requests answered 404
    // until the other index changed or the updater restarted.
    std::set<std::string> products;
    std::set<std::string> components;
    std::set<std::string> patches;
    for (const Product& product : previous.products) products.insert(product.packageId);
    for (const Component& component : previous.components) {
        components.insert(component.packageId);
        for (const Patch& patch : component.patches) patches.insert(patch.packageId);
    }
    for (const Product& product : current.products) products.erase(product.packageId);
    for (const Component& component : current.components) {
        components.erase(component.packageId);
        for (const Patch& patch : component.patches) patches.erase(patch.packageId);
    }

    for (const auto& [otherUrl, other] : loadedIndexes_) {
        if (products.empty() && components.empty() && patches.empty()) return;
        if (otherUrl == url || !other) continue;
        std::optional<std::uint16_t> otherId;
        const auto indexId = [&, &otherUrl = otherUrl] {
            if (!otherId) otherId = storageRepository->InsertIndex(otherUrl);
            return *otherId;
        };
        const auto kept = [&, &otherUrl = otherUrl](const char* kind, const std::string& packageId) {
            KLOG(info, kChannel) << kind << " '" << packageId << "' is no longer listed by " << url
                                 << " and is kept from " << otherUrl;
        };
        for (const Product& product : other->products) {
            if (products.erase(product.packageId) == 0) continue;
            if (!storageRepository->QueryProduct(product.packageId).packageId.empty()) continue;
            if (InsertUnlessRepeated("product", product.packageId,
                                     [&] { storageRepository->InsertProduct(&product, indexId()); })) {
                kept("product", product.packageId);
            }
        }
        for (const Component& component : other->components) {
            // A component put back brings its patches: they were skipped
            // with it when its index was loaded.
            bool putBack = false;
            if (components.erase(component.packageId) != 0 &&
                storageRepository->QueryComponent(component.packageId).packageId.empty()) {
                putBack = InsertUnlessRepeated("component", component.packageId,
                                               [&] { storageRepository->InsertComponent(&component, indexId()); });
                if (putBack) kept("component", component.packageId);
            }
            for (const Patch& patch : component.patches) {
                if (patches.erase(patch.packageId) == 0 && !putBack) continue;
                if (!storageRepository->QueryPatch(patch.packageId).packageId.empty()) continue;
                if (InsertUnlessRepeated("patch", patch.packageId,
                                         [&] { storageRepository->InsertPatch(&patch, indexId()); })) {
                    kept("patch", patch.packageId);
                }
            }
        }
    }
}

}  // namespace Korvane::Updater
