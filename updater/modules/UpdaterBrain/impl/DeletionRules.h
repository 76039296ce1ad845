// What the updater may delete, and when: the one place that says it.
//
// The rules behind all of them: the updater removes only its own files
// (what it can show it made), never what it is serving, and never because
// of a wrong clock.
//
//  1. At start (UpdaterBrainImpl::SweepCacheAtStart):
//     - the partial folder's contents (RemovedAtStart): the partial
//       downloads live in a folder of the updater's own below the cache
//       folder (utils/PartialFiles.h), emptied whole; nothing in the cache
//       or working folder goes for its name ("*.part", "*.dst"), as these
//       may be the folder the updater was started in, beside a user's files;
//     - a stored row whose file is missing or of another size
//       (RowKeptAtStart), with the torrent file the row names
//       (TorrentFileRemovedWithRow), and no other torrent file;
//     - a resume file ("<40 hex digits>.resume", the engine's name) whose
//       torrent no kept row has (ResumeRemovedAtStart, MagnetHash).
//     The brain removes such a file only when it is a regular file, never a
//     link or a folder of that name (RemoveRegularFile), and empties the
//     partial folder only when it is the updater's own (EmptyPartialFolder).
//  2. Expiry (UpdaterBrainImpl::DeleteExpiredCache): a package stored for
//     the time to live, unless a request asked for it more recently than
//     that (Expired, KeptAtExpiry). Both ages count only time that really
//     passed: the stored age is the repository's ledger
//     (StorageRepository::QueryExpiredComponents), the latest use is on the
//     boot clock; the wall clock moves neither.
//  3. Eviction (UpdaterBrainImpl::CleanUpCacheOnce): the least recently
//     accessed packages down to below the cache's size limit, skipping the
//     packages in use (EvictDownTo, InUse); when those keep the cache over
//     its limit, it stays over it; a package alone in the cache is never
//     evicted (SoleOverLimit).
//  4. A failed check (UpdaterBrainImpl::StopSharingFailedPackage): the
//     torrent leaves the session, its resume data and torrent file go; the
//     cached file stays until a download replaces it (OnFailedCheck).
//  5. drop_cache (UpdaterBrainImpl::DropCache, a local client's request to
//     empty the cache): every stored package, also one in use (Dropped).
//  6. A failed package: after a request was answered 500 for it
//     (DeletedAfterAnswer), or after its step in the pump threw for another
//     reason than a busy database (DeletedAfterFailedStep).
//  7. Whatever chose it (2, 3, 5, 6), a package is deleted (its row, entry,
//     torrent and cached file, by UpdaterBrainImpl::DeletePackageInProgress)
//     only while no job of it runs (DeletedNow): the job writes its file and
//     its record.
//
// Each function is a pure decision over facts the caller read from disk,
// from index.db and from the package table (PackageTable::FactsOf, under
// the table's lock); the brain carries the decisions out. A new rule is
// added here, with its cases in tests/brain/DeletionRulesTest.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/Package.h"

namespace Korvane::Updater {

class DeletionRules {
public:
    // ----- 1. At start

    // What is in a folder the start looks at.
    enum class Place {
        PartialFolder,  // the updater's own folder of partial downloads
        CacheFolder,    // the cache folder itself
        WorkingFolder,  // the working folder (index.db, settings, resume data)
    };

    // Whether the start removes the entry `name` of `place` for what it is,
    // before any row is looked at: everything in the partial folder, nothing
    // elsewhere (not "*.part", not "*.dst").
    static bool RemovedAtStart(Place place, const std::string& name);

    // Whether the start keeps a stored package's row: its file is a regular
    // file of the row's size.
    static bool RowKeptAtStart(bool regularFile, std::uint64_t sizeOnDisk, std::uint64_t rowSize);

    // Whether the start removes, with a row it drops, the torrent file the
    // row names (`rowTorrentFile`, empty when it names none): the updater
    // made it.
    static bool TorrentFileRemovedWithRow(const std::string& rowTorrentFile);

    // The info-hash (40 lower-case hex digits) a resume file name stands
    // for: "<40 hex digits>.resume", as the engine names them; empty for any
    // other name, which is never the engine's.
    static std::optional<std::string> ResumeFileHash(const std::string& name);

    // The version 1 info-hash a package's magnet link names, in lower case;
    // empty when it names none in hex.
    static std::string MagnetHash(const std::string& magnet);

    // Whether the start removes the resume-folder entry `name`: a resume
    // file whose torrent is none of `keptHashes` (the magnets' hashes of the
    // rows kept).
    static bool ResumeRemovedAtStart(const std::string& name, const std::set<std::string>& keptHashes);

    // ----- 2. and 3. Expiry and eviction

    // How recently a request (a client's or a peer's) must have asked for a
    // package for the eviction to leave it alone: a client handed the path
    // opens or copies the file after the answer, and a peer handed the
    // magnet link connects to the torrent after it; on a loaded machine
    // either may take a while, and a client that was told to wait asks
    // again within seconds. Five minutes covers both with room to spare and
    // keeps a cache over its limit only for as long.
    static constexpr std::chrono::minutes kInUseAfterRequest{5};

    // What the expiry and the eviction know of one package, read under the
    // package table's lock (PackageTable::FactsOf): facts in, decision out,
    // nothing else read.
    struct UseFacts {
        // A job of the package runs: its download, activation or deactivation.
        bool jobRunning = false;
        // Its torrent seeds to a connected peer.
        bool seedingToPeer = false;
        // Time since the latest request for it on the boot clock; empty
        // when none since the start.
        std::optional<std::chrono::nanoseconds> sinceLastUse;
    };
    // True when the eviction must leave the package alone: a job of it
    // runs, it seeds to a connected peer, or a request asked for it within
    // kInUseAfterRequest.
    static bool InUse(const UseFacts& facts);
    // True when the expiry keeps a package stored for the time to live
    // (`ttl`) or longer: a request asked for it more recently than that.
    static bool KeptAtExpiry(const UseFacts& facts, std::chrono::nanoseconds ttl);

    // One stored package with what is known of its use.
    struct Candidate {
        Package package;
        UseFacts facts;
    };
    // The packages of `stored` (the rows stored for at least `ttl`) to
    // delete: all but those KeptAtExpiry, whose ids go to `kept` in the
    // order of `stored`.
    static std::vector<Package> Expired(const std::vector<Candidate>& stored, std::chrono::nanoseconds ttl,
                                        std::vector<std::string>& kept);

    // What an eviction deletes, and what it must keep over the limit.
    struct Eviction {
        std::vector<Package> doomed;  // least recently accessed first
        // The usage left after the deletions is still at or above the
        // limit, because of the packages in use (their count and bytes).
        bool staysOver = false;
        std::size_t inUseCount = 0;
        std::uint64_t inUseBytes = 0;
    };
    // The packages to delete so that a cache holding `usage` bytes falls
    // below `limit`: the first ones of `leastRecentFirst` (the stored rows
    // in access order) that are not InUse, until the usage left is below
    // it. Nothing when the usage is below the limit already; when the
    // packages not in use are not enough, all of them, and the cache stays
    // over its limit.
    static Eviction EvictDownTo(const std::vector<Candidate>& leastRecentFirst, std::uint64_t usage,
                                std::uint64_t limit);
    // True when the eviction keeps a cache over its limit that holds
    // `storedCount` packages: one alone is never evicted (the limit is too
    // small for it, and a warning asks to adjust the settings).
    static bool SoleOverLimit(std::size_t storedCount);

    // ----- 4. A failed check

    // What a cached package whose file failed its check loses before the
    // file is replaced: its torrent leaves the session and its resume data
    // goes (so seeding the new file starts from a check of that file), and
    // its torrent file, made again from the new file. The cached file itself
    // stays until the new one takes its place.
    struct FailedCheck {
        bool stopSeeding = false;        // the torrent leaves the session, its resume data is deleted
        bool deleteTorrentFile = false;  // the row's ".dst"
        bool deleteCachedFile = false;
    };
    static FailedCheck OnFailedCheck(const std::string& rowTorrentFile);

    // ----- 5. drop_cache

    // The packages of `stored` (every stored row) that drop_cache deletes:
    // all of them, in use or not; only DeletedNow holds one back.
    static std::vector<Package> Dropped(const std::vector<Package>& stored);

    // ----- 6. A failed package

    // Whether a package is deleted after a request for it was answered
    // `httpStatus`: after 500 (it failed), so the next request starts anew.
    static bool DeletedAfterAnswer(int httpStatus);
    // Whether a package is deleted after its step in the pump threw: unless
    // index.db was only busy or locked (`databaseBusy`), which says nothing
    // about the package; it is then checked again on the next pass.
    static bool DeletedAfterFailedStep(bool databaseBusy);

    // ----- 7. Every deletion of a package

    // Whether a package chosen for deletion is deleted now: not while a job
    // of it runs (`jobRunning`), which writes its file and its record.
    static bool DeletedNow(bool jobRunning);
};

}  // namespace Korvane::Updater
