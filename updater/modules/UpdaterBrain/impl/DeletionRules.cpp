// What the updater may delete (see DeletionRules.h).
#include "modules/UpdaterBrain/impl/DeletionRules.h"

#include <algorithm>
#include <cctype>

namespace Korvane::Updater {
namespace {

constexpr std::size_t kHashDigits = 40;
constexpr char kResumeSuffix[] = ".resume";

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool DeletionRules::RemovedAtStart(Place place, const std::string& name) {
    // "." and ".." stand for the folder itself and its parent, so removing them would reach beyond
    // the folder's contents.
    return place == Place::PartialFolder && !name.empty() && name != "." && name != "..";
}

bool DeletionRules::RowKeptAtStart(bool regularFile, std::uint64_t sizeOnDisk, std::uint64_t rowSize) {
    return regularFile && sizeOnDisk == rowSize;
}

bool DeletionRules::TorrentFileRemovedWithRow(const std::string& rowTorrentFile) { return !rowTorrentFile.empty(); }

std::optional<std::string> DeletionRules::ResumeFileHash(const std::string& name) {
    const std::string suffix = kResumeSuffix;
    // The length is tested first: 40 digits and the 7 characters of the suffix make exactly 47,
    // which keeps the compare and the substr below in range.
    if (name.size() != kHashDigits + suffix.size() || name.compare(kHashDigits, suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string hash = name.substr(0, kHashDigits);
    if (!std::all_of(hash.begin(), hash.end(), IsLowerHex)) return std::nullopt;
    return hash;
}

std::string DeletionRules::MagnetHash(const std::string& magnet) {
    std::string lower(magnet);
    // Lower-casing the whole link lets the tag and the digits match in either case. The unsigned
    // char parameter matters, as std::tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr char kTag[] = "xt=urn:btih:";
    const std::size_t tag = lower.find(kTag);
    if (tag == std::string::npos) return {};
    const std::size_t start = tag + sizeof(kTag) - 1;
    std::size_t end = start;
    while (end < lower.size() && IsLowerHex(lower[end])) ++end;
    // Only the first tag is looked at. A hash in the 32-character base32 form fails here, so its
    // row adds no hash to the kept ones.
    if (end - start != kHashDigits) return {};
    if (end < lower.size() && lower[end] != '&') return {};
    return lower.substr(start, kHashDigits);
}

bool DeletionRules::ResumeRemovedAtStart(const std::string& name, const std::set<std::string>& keptHashes) {
    const std::optional<std::string> hash = ResumeFileHash(name);
    return hash && keptHashes.count(*hash) == 0;
}

DeletionRules::FailedCheck DeletionRules::OnFailedCheck(const std::string& rowTorrentFile) {
    FailedCheck removes;
    // A row that names no torrent file leaves all three flags false, so its seeding is not stopped
    // either.
    removes.stopSeeding = !rowTorrentFile.empty();
    removes.deleteTorrentFile = !rowTorrentFile.empty();
    removes.deleteCachedFile = false;
    return removes;
}

bool DeletionRules::InUse(const UseFacts& facts) {
    // An empty sinceLastUse means no recent request, not an age of zero. The bound is strict: at
    // exactly five minutes the package is no longer in use.
    return facts.jobRunning || facts.seedingToPeer || (facts.sinceLastUse && *facts.sinceLastUse < kInUseAfterRequest);
}

bool DeletionRules::KeptAtExpiry(const UseFacts& facts, std::chrono::nanoseconds ttl) {
    // Departs from the documented expiry by the stored age alone: a
    // package a client was handed moments before would vanish under it.
    return facts.sinceLastUse && *facts.sinceLastUse < ttl;
}

std::vector<Package> DeletionRules::Expired(const std::vector<Candidate>& stored, std::chrono::nanoseconds ttl,
                                            std::vector<std::string>& kept) {
    std::vector<Package> expired;
    for (const Candidate& candidate : stored) {
        // Running jobs and connected peers do not count here, unlike in InUse, so the result may
        // hold a package whose job still runs. Ids are appended to kept, which is not cleared
        // first.
        if (KeptAtExpiry(candidate.facts, ttl)) {
            kept.push_back(candidate.package.packageId);
            continue;
        }
        expired.push_back(candidate.package);
    }
    return expired;
}

DeletionRules::Eviction DeletionRules::EvictDownTo(const std::vector<Candidate>& leastRecentFirst, std::uint64_t usage,
                                                   std::uint64_t limit) {
    Eviction eviction;
    if (usage < limit) return eviction;
    // With usage 100, limit 80 and sizes 10 (in use), 15 and 20, the first is skipped and the
    // other two bring usage to 85 and then 65, where the loop stops.
    for (const Candidate& candidate : leastRecentFirst) {
        if (usage < limit) break;
        if (InUse(candidate.facts)) continue;
        eviction.doomed.push_back(candidate.package);
        // Capping at usage keeps the unsigned subtraction from wrapping: 50 left and a size of 80
        // give 0, not a huge number that would doom the remaining packages too.
        usage -= std::min(usage, candidate.package.size);
    }
    if (usage < limit) return eviction;
    for (const Candidate& candidate : leastRecentFirst) {
        if (!InUse(candidate.facts)) continue;
        ++eviction.inUseCount;
        eviction.inUseBytes += candidate.package.size;
    }
    // Usage can still be at or over the limit with nothing in use, for example with a limit of 0;
    // staysOver is then false, as no package was held back.
    eviction.staysOver = eviction.inUseCount > 0;
    return eviction;
}

bool DeletionRules::SoleOverLimit(std::size_t storedCount) { return storedCount == 1; }

std::vector<Package> DeletionRules::Dropped(const std::vector<Package>& stored) {
    // Unlike the expiry and the eviction, drop_cache spares no package in
    // use: a local client asked for an empty cache.
    return stored;
}

// Only 500 counts as failure; a 503 leaves the package, which may still be on its way.
bool DeletionRules::DeletedAfterAnswer(int httpStatus) { return httpStatus == 500; }

bool DeletionRules::DeletedAfterFailedStep(bool databaseBusy) { return !databaseBusy; }

bool DeletionRules::DeletedNow(bool jobRunning) { return !jobRunning; }

}  // namespace Korvane::Updater
