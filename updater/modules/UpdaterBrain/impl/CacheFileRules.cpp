/*
 * Decides by comparing names and sizes alone what a start or a failed check may remove; it touches
 * no file and keeps no state between calls. Resume file names and magnet links are both reduced to
 * the same 40 lower-case hex digits, which is what lets them be matched. A caller gathers
 * MagnetHash of the rows it keeps into a set, and ResumeRemovedAtStart looks up there the hash
 * that ResumeFileHash reads from a name. The set must be complete before the first resume file is
 * judged, or a file still needed counts as removable.
 */
#include "modules/UpdaterBrain/impl/CacheFileRules.h"

#include <algorithm>
#include <cctype>

namespace Korvane::Updater {
namespace {

constexpr std::size_t kHashDigits = 40;
constexpr char kResumeSuffix[] = ".resume";

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool CacheFileRules::RemovedAtStart(Place place, const std::string& name) {
    return place == Place::PartialFolder && !name.empty() && name != "." && name != "..";
}

bool CacheFileRules::RowKeptAtStart(bool regularFile, std::uint64_t sizeOnDisk, std::uint64_t rowSize) {
    return regularFile && sizeOnDisk == rowSize;
}

std::optional<std::string> CacheFileRules::ResumeFileHash(const std::string& name) {
    const std::string suffix = kResumeSuffix;
    if (name.size() != kHashDigits + suffix.size() || name.compare(kHashDigits, suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string hash = name.substr(0, kHashDigits);
    if (!std::all_of(hash.begin(), hash.end(), IsLowerHex)) return std::nullopt;
    return hash;
}

std::string CacheFileRules::MagnetHash(const std::string& magnet) {
    std::string lower(magnet);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr char kTag[] = "xt=urn:btih:";
    const std::size_t tag = lower.find(kTag);
    if (tag == std::string::npos) return {};
    // sizeof counts the terminating zero, so the tag's 13 bytes less 1 put start on the first
    // digit.
    const std::size_t start = tag + sizeof(kTag) - 1;
    std::size_t end = start;
    while (end < lower.size() && IsLowerHex(lower[end])) ++end;
    if (end - start != kHashDigits) return {};
    if (end < lower.size() && lower[end] != '&') return {};
    return lower.substr(start, kHashDigits);
}

bool CacheFileRules::ResumeRemovedAtStart(const std::string& name, const std::set<std::string>& keptHashes) {
    const std::optional<std::string> hash = ResumeFileHash(name);
    // A name that is no resume file has no hash and so is never removed here.
    return hash && keptHashes.count(*hash) == 0;
}

CacheFileRules::FailedCheck CacheFileRules::OnFailedCheck(const std::string& rowTorrentFile) {
    FailedCheck removes;
    removes.stopSeeding = !rowTorrentFile.empty();
    removes.deleteTorrentFile = !rowTorrentFile.empty();
    removes.deleteCachedFile = false;
    return removes;
}

}  // namespace Korvane::Updater
