// The update brain's package table: the packages it caches or shares, each
// with its life-cycle state and pending job, the record of their accesses
// (the order the pump walks and the cache evicts in) and the one lock that
// guards both.
//
// Whoever works on the table holds its lock through a PackageTable::Hold for
// the whole of the work (the pump for a whole pass, a request for its read
// and its delete); every operation REQUIRES it, which clang checks
// (GUARDED_BY, REQUIRES; see utils/thread_annotations.h). The lock is not
// recursive. In the brain's lock order it comes after the brain's
// requestMutex and before its indexesMutex (UpdaterBrainImpl.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/ErrorCode.h"
#include "model/Package.h"
#include "modules/UpdaterBrain/impl/DeletionRules.h"
#include "utils/Mutex.h"

namespace Korvane::Updater {

// The life cycle of one package (values fixed; index entries use
// NotStarted, Downloading, Downloaded and Failure only).
enum class PackageState : std::int32_t {
    NotStarted = 0,                 // registered, nothing done yet
    CheckPackage = 1,               // waits for a usable catalogue before the first check
    NeedDownload = 2,               // no valid cached copy; the next step downloads
    Downloading = 3,                // the download job runs
    Downloaded = 4,                 // cached and recorded, not shared
    CheckDownloaded = 5,            // cached, waits for a usable catalogue
    NeedActivate = 6,               // the next step starts sharing
    NeedDeactivate = 7,             // the next step stops sharing
    Deactivating = 8,               // the deactivation job runs
    Activating = 9,                 // the activation job runs
    Active = 10,                    // cached and shared
    CheckActive = 11,               // shared, waits for a usable catalogue
    DownloadedFailedActivate = 12,  // cached, starting or stopping the sharing failed
    Failure = 13,                   // failed; `error` tells why
};

// The boot clock (CLOCK_BOOTTIME): it never steps with the wall clock
// and, unlike the steady clock, goes on while the machine is suspended.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

// The progress of one package: the value of the package table.
struct PackageProgress {
    // The package's working record: its packageId (the same as the
    // table key's) and what the package check and the jobs learn about it
    // (url, hash, filename, dst_file, size, magnet). It lives here and not
    // in the key because a map's keys are const. While a job runs, only
    // that job writes it; otherwise holders of the table's lock do. Declared
    // before `task`, so a job still running when the entry is destroyed
    // is waited for before the record it writes goes.
    Package package;
    // Result of the package's last job (download, activation or
    // deactivation); empty when no result is pending.
    std::future<bool> task;
    // Time of the latest access; the access record with this time is the
    // package's current one.
    std::chrono::steady_clock::time_point lastAccess = std::chrono::steady_clock::now();
    // Time of the latest use by a client or a peer since the start (a
    // request that registered or found the package), on the boot clock;
    // empty while the package was not used since the start. The expiry
    // keeps a package whose latest use is younger than the cache's time
    // to live, the eviction one used within
    // DeletionRules::kInUseAfterRequest.
    std::optional<BootClock::time_point> lastUse;
    PackageState state = PackageState::NotStarted;
    // Reason of the latest failure; NoError until one is stored.
    ErrorCode error = ErrorCode::NoError;

    // Polls the task without waiting and returns the state, after turning
    // a finished job into the next state (Downloading -> Downloaded or
    // Failure, Activating -> Active or DownloadedFailedActivate,
    // Deactivating -> Downloaded or DownloadedFailedActivate; no pending
    // task counts as true). The result is consumed. A job that ended with
    // an exception is no success: a busy or locked index.db sends the
    // package back to its check state (CheckPackage after a download,
    // CheckDownloaded after an activation or deactivation), any other
    // exception counts as a false result (error UnexpectedError unless
    // the job stored one). Never throws. The table's lock must be held.
    // Implemented in UpdaterBrainPump.cpp.
    PackageState State();
    // True while the task has not finished.
    bool JobRunning() const;
};

// One access record. Records order by time alone; the table hands out
// strictly increasing times, so two records of different accesses never
// compare equal.
struct PackageLastAccess {
    std::chrono::steady_clock::time_point time;
    std::string packageId;

    friend bool operator<(const PackageLastAccess& a, const PackageLastAccess& b) { return a.time < b.time; }
};

class PackageTable {
public:
    // Keyed by a Package that holds only the packageId (Packages order by
    // packageId alone); the working fields are in PackageProgress::package.
    using Entries = std::map<Package, PackageProgress>;
    using Entry = Entries::value_type;

    // Holds the table's lock from construction to destruction.
    class SCOPED_CAPABILITY Hold {
    public:
        explicit Hold(PackageTable& table) ACQUIRE(table.mutex_) : mutex_(table.mutex_) { mutex_.Lock(); }
        ~Hold() RELEASE() { mutex_.Unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        Mutex& mutex_;
    };

    // One live record of the access order: the package's current record
    // and its entry, or a stale record (entry null) whose package has no
    // entry any more or was accessed again since.
    struct Visit {
        PackageLastAccess record;
        Entry* entry = nullptr;
    };

    PackageTable() = default;
    PackageTable(const PackageTable&) = delete;
    PackageTable& operator=(const PackageTable&) = delete;

    // The lock, for the annotations of the table's users (REQUIRES,
    // EXCLUDES); take it with a Hold.
    Mutex& Lock() RETURN_CAPABILITY(mutex_) { return mutex_; }

    // ----- Register and look up
    // The package's entry; null when it has none.
    Entry* Find(const std::string& packageId) REQUIRES(mutex_);
    // Enters a new entry (NotStarted, only the packageId in its key and its
    // working record, a new access time, used now) and returns it; an entry
    // that exists is returned as it is. Records no access.
    Entry& Register(const std::string& packageId) REQUIRES(mutex_);
    // Enters a stored package at start (its row as the working record, a new
    // access time, not used since the start) unless it has an entry, then
    // records the entry's access.
    Entry& EnterStored(const Package& stored) REQUIRES(mutex_);
    // Removes the package's entry (its access records go stale). Destroying
    // a pending task waits for its job: erase only entries whose job ended.
    void Erase(const std::string& packageId) REQUIRES(mutex_);
    // Takes every entry out of the table (their access records go stale),
    // so the caller can destroy them (and wait for their tasks) without
    // holding the lock.
    Entries TakeAll() REQUIRES(mutex_);
    std::size_t Size() REQUIRES(mutex_) { return entries_.size(); }
    // Every entry, by packageId.
    Entries& All() REQUIRES(mutex_) { return entries_; }

    // ----- Accesses
    // A new access of the entry by a client or a peer: a new access time
    // (later than every one handed out before) and its latest use now. The
    // record of that access is added by RecordAccess.
    void Touch(PackageProgress& progress) REQUIRES(mutex_);
    // Adds the access record {time, packageId}.
    void RecordAccess(const std::string& packageId, std::chrono::steady_clock::time_point time) REQUIRES(mutex_);
    // The access records from the most recently to the least recently
    // accessed package: each package's current record once, with its
    // entry, and the stale records without one. Nothing changes; the entry
    // pointers stay valid until an entry is erased or the lock is released.
    std::vector<Visit> MostRecentFirst() REQUIRES(mutex_);
    // Drops the records of that time (stale ones, or the current record of
    // a package about to go).
    void DropRecord(const PackageLastAccess& record) REQUIRES(mutex_);
    // Every access record, least recent first (for inspection).
    std::vector<PackageLastAccess> Records() REQUIRES(mutex_);

    // ----- Facts for the deletion rules
    // What is known of the package's use (DeletionRules::UseFacts), from its
    // entry (none: no job, no use since the start). `seeding` tells whether
    // a torrent seeds to a connected peer; it is asked only for an entry
    // whose torrent is shared. What may be deleted is decided by
    // DeletionRules, from these facts.
    DeletionRules::UseFacts FactsOf(const std::string& packageId, const std::function<bool(const Package&)>& seeding)
        REQUIRES(mutex_);

private:
    // A steady-clock time later than every one handed out before, so that
    // access records never tie.
    std::chrono::steady_clock::time_point NextAccessTime() REQUIRES(mutex_);

    Mutex mutex_;
    Entries entries_ GUARDED_BY(mutex_);
    std::multiset<PackageLastAccess> access_ GUARDED_BY(mutex_);
    // Last time handed out by NextAccessTime.
    std::chrono::steady_clock::time_point lastAccessTime_ GUARDED_BY(mutex_){};
};

}  // namespace Korvane::Updater
