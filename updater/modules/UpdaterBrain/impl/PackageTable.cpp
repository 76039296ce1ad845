// The update brain's package table (see PackageTable.h).
#include "modules/UpdaterBrain/impl/PackageTable.h"

#include <time.h>

#include <type_traits>
#include <utility>

namespace Korvane::Updater {
namespace {

// The map orders by packageId alone, so this otherwise empty Package matches the stored key in
// find, try_emplace and erase alike.
Package KeyOf(const std::string& packageId) {
    Package key;
    key.packageId = packageId;
    return key;
}

}  // namespace

BootClock::time_point BootClock::now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);  // cannot fail: the clock exists since Linux 2.6.39
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

bool PackageProgress::JobRunning() const {
    // A future with no shared state, never set or already read, must not be waited on, so valid()
    // comes first. The zero wait only polls.
    return task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

PackageTable::Entry* PackageTable::Find(const std::string& packageId) {
    auto it = entries_.find(KeyOf(packageId));
    return it == entries_.end() ? nullptr : &*it;
}

PackageTable::Entry& PackageTable::Register(const std::string& packageId) {
    // An entry that exists is left untouched, with its state, pending task and times.
    auto [it, inserted] = entries_.try_emplace(KeyOf(packageId));
    if (inserted) {
        it->second.package = Package(packageId, "", "", "", 0, 0);
        it->second.lastAccess = NextAccessTime();
        it->second.lastUse = BootClock::now();
    }
    return *it;
}

PackageTable::Entry& PackageTable::EnterStored(const Package& stored) {
    auto [it, inserted] = entries_.try_emplace(KeyOf(stored.packageId));
    if (inserted) {
        it->second.package = stored;
        it->second.lastAccess = NextAccessTime();
    }
    // Runs for an existing entry too, with its unchanged time. A second call for the same package
    // therefore adds an equal record, which MostRecentFirst passes over.
    RecordAccess(it->first.packageId, it->second.lastAccess);
    return *it;
}

void PackageTable::Erase(const std::string& packageId) { entries_.erase(KeyOf(packageId)); }

PackageTable::Entries PackageTable::TakeAll() {
    Entries taken;
    // The swap destroys no entry, so no pending task is waited for here.
    taken.swap(entries_);
    return taken;
}

void PackageTable::Touch(PackageProgress& progress) {
    // From here the package's earlier record no longer matches and counts as stale. Until
    // RecordAccess adds the new time, MostRecentFirst does not return this entry.
    progress.lastAccess = NextAccessTime();
    progress.lastUse = BootClock::now();
}

void PackageTable::RecordAccess(const std::string& packageId, std::chrono::steady_clock::time_point time) {
    access_.insert(PackageLastAccess{time, packageId});
}

std::vector<PackageTable::Visit> PackageTable::MostRecentFirst() {
    std::vector<Visit> visits;
    std::set<std::string> seen;
    for (auto record = access_.rbegin(); record != access_.rend(); ++record) {
        auto entry = entries_.find(KeyOf(record->packageId));
        // A package accessed at times 5 and 9 has lastAccess 9: its record 9 is visited with the
        // entry, its record 5 with null.
        if (entry == entries_.end() || entry->second.lastAccess != record->time) {
            visits.push_back(Visit{*record, nullptr});
            continue;
        }
        // A record entered twice for the same access is visited once.
        if (!seen.insert(record->packageId).second) continue;
        // Map nodes do not move, so the pointer survives later insertions.
        visits.push_back(Visit{*record, &*entry});
    }
    return visits;
}

// Erasing by value removes all records with an equal time, doubles included.
void PackageTable::DropRecord(const PackageLastAccess& record) { access_.erase(record); }

std::vector<PackageLastAccess> PackageTable::Records() { return {access_.begin(), access_.end()}; }

DeletionRules::UseFacts PackageTable::FactsOf(const std::string& packageId,
                                              const std::function<bool(const Package&)>& seeding) {
    // The rules take the boot clock's durations as they are.
    static_assert(std::is_same_v<BootClock::duration, decltype(DeletionRules::UseFacts::sinceLastUse)::value_type>);
    DeletionRules::UseFacts facts;
    Entry* entry = Find(packageId);
    if (entry == nullptr) return facts;
    PackageProgress& progress = entry->second;
    facts.jobRunning = progress.JobRunning();
    if (progress.lastUse) facts.sinceLastUse = BootClock::now() - *progress.lastUse;
    // The stored state is read instead of calling State(), which would consume a finished job's
    // result. NeedDeactivate counts as shared because the sharing stops only in the next step.
    const bool shared = progress.state == PackageState::Active || progress.state == PackageState::CheckActive ||
                        progress.state == PackageState::NeedDeactivate;
    // A running job writes the working record: it is not read then.
    if (shared && !facts.jobRunning && !progress.package.dst_file.empty() && seeding) {
        facts.seedingToPeer = seeding(progress.package);
    }
    return facts;
}

std::chrono::steady_clock::time_point PackageTable::NextAccessTime() {
    auto now = std::chrono::steady_clock::now();
    // Two calls may read the same clock tick: if 1000 ns was handed out last and the clock still
    // says 1000, the result is 1001.
    if (now <= lastAccessTime_) now = lastAccessTime_ + std::chrono::nanoseconds(1);
    lastAccessTime_ = now;
    return now;
}

}  // namespace Korvane::Updater
