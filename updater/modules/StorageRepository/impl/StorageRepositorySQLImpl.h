// StorageRepository over SQLite through the SQL wrapper. See
// StorageRepository.h for the contract.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/InterfacePtr.h"
#include "framework/Module.h"
#include "modules/Configurator/Configurator.h"
#include "modules/StorageRepository/StorageRepository.h"
#include "utils/Mutex.h"

namespace Korvane::Bax {
class SQLConnection;
class SQLStatement;
}  // namespace Korvane::Bax

namespace Korvane::Updater {

class StorageRepositorySQLImpl : public StorageRepository, public Bax::Module {
public:
    StorageRepositorySQLImpl();
    ~StorageRepositorySQLImpl() override;

    // Opens index.db in the working folder, creates the schema and prepares
    // the statements. A file SQLite finds damaged ("corrupt", "not a
    // database") is moved aside once as index.db.corrupt and a new one made;
    // other SQLite failures are thrown.
    bool Initialize(const Bax::ModuleDispatcher& dispatcher) override;
    // Adds the time passed to the packages' age, then releases the
    // Configurator; the database stays open.
    void Finish() override;

    // Tests only, before Initialize: how long Initialize waits for a
    // database that another connection holds (a minute otherwise).
    void SetStartWaitLimit(std::chrono::milliseconds limit) { startWaitLimit_ = limit; }

    void StartRepositoryRebuilding() override;
    void StopRepositoryRebuilding() override;
    std::uint16_t InsertIndex(const std::string& url) override;
    void InsertProduct(const Product* product, std::uint16_t indexId) override;
    void InsertComponent(const Component* component, std::uint16_t indexId) override;
    void InsertPatch(const Patch* patch, std::uint16_t indexId) override;
    void InsertPackage(const Package* package) override;
    void UpdatePackage(const Package* package) override;
    void DeletePackage(const std::string& packageId) override;
    void UpdateAccessTime(const std::string& packageId) override;
    std::uint64_t GetCacheSize() override;
    void CleanupAll() override;
    void CleanupIndex(std::uint16_t indexId) override;
    void DeleteUnusedPlatforms() override;
    Product QueryProduct(const std::string& packageId) override;
    Component QueryComponent(const std::string& packageId) override;
    std::vector<Product> QueryProducts(const Product& pattern) override;
    std::vector<Component> QueryComponents(const Product& pattern, const std::string& componentId) override;
    std::vector<Package> QueryPackages(bool byAccessTime) override;
    Package QueryPackage(const std::string& packageId) override;
    Patch QueryPatch(const std::string& packageId) override;
    std::vector<Patch> QueryPatches(const std::string& componentPackageId) override;
    std::vector<Package> QueryExpiredComponents(std::uint32_t days) override;

    // The clocks at one addition to the ages.
    struct RunClock {
        double wallTime = 0;  // the wall clock (seconds since the epoch); stored: the highest seen
        std::string bootId;   // the kernel's id of the boot
        double bootTime = 0;  // the boot clock (seconds)
    };
    // The real time, in seconds, that passed between the last addition to
    // the ages (`last`, none in a new file) and this start (`now`): in the
    // same boot, the boot clock's time between them; after a reboot, how far
    // the wall clock moved beyond the highest time it showed before (nothing
    // else can tell then), never negative: a clock behind that time adds
    // nothing.
    static double TimeBetweenRuns(const std::optional<RunClock>& last, const RunClock& now);
    // Tests only: the boot id is read from `source` instead of the kernel
    // (a new id is a reboot). Set before the repository opens; empty: the kernel's.
    static void SetBootIdForTesting(std::function<std::string()> source) { bootIdForTesting_ = std::move(source); }

private:
    // Whether the catalogue transaction is open, on the connection it works
    // on. Commits an open transaction when destroyed.
    class TransactionHolder {
    public:
        explicit TransactionHolder(const Bax::SQLConnection& connection) : connection_(connection) {}
        ~TransactionHolder();
        bool IsOpen() const { return open_.load(); }
        void Begin();
        void Commit();

    private:
        const Bax::SQLConnection& connection_;
        // Not guarded by lock_: its users run under the brain's request lock.
        std::atomic<bool> open_{false};
    };

    // Marks the kept cache size stale when the scope it guards, one holding
    // lock_, ends by an exception: a failed statement can roll back the open
    // transaction, package rows included.
    class StaleOnFailure {
    public:
        explicit StaleOnFailure(std::atomic<bool>& stale) : stale_(stale) {}
        ~StaleOnFailure();

    private:
        std::atomic<bool>& stale_;
        const int exceptions_ = std::uncaught_exceptions();
    };

    // Opens index.db at `path`, makes the schema, reads every table once and
    // prepares the statements; SQLite failures are thrown. Until `deadline`
    // a database that another connection holds is waited for, and
    // `onFirstWait` runs before the first wait.
    void Open(const std::string& path, std::chrono::steady_clock::time_point deadline,
              const std::function<void()>& onFirstWait);
    // Renames the damaged `path` (and its journal) to `aside`, replacing an
    // older copy; throws when the rename fails.
    static void MoveAside(const std::string& path, const std::string& aside);

    const Bax::SQLStatement& Statement(int which) const REQUIRES(lock_) { return *statements_[which]; }
    // Reads sum(size) of the packages table into cacheSize_ and clears
    // cacheSizeStale_.
    void RecountCacheSize() REQUIRES(lock_);
    // RecountCacheSize after a write that worked; a failed recount only
    // marks the size stale.
    void RecountAfterWrite() REQUIRES(lock_);
    // Commits the catalogue transaction. A failed commit can roll it back:
    // then the kept cache size is marked stale, under lock_, so that a
    // recount in progress cannot clear the mark with an older sum.
    void CommitCatalogue();
    // ----- The age ledger
    // Each package's age (column "age", seconds) counts only time that
    // really passed, so that a wrong wall clock never makes a package
    // expire early: while the repository is open the boot clock adds to
    // it; between runs in one boot the boot clock's time between them does,
    // and after a reboot the wall clock adds only as far as it moved beyond
    // the highest wall time seen (table "run_clock", which each addition
    // updates). A package stored while the clock was ahead thus still ages
    // at the boot clock's pace. One case no local clock can tell: a wall
    // clock wrong the same way since the file was made, or set ahead at a
    // reboot, counts its correction as time between runs. Departs from the documented expiry by
    // creation_date, which a clock stepped either way turned into early
    // deletions or none.
    //
    // Adds the table and the column to a file made before they existed.
    void AddAgeLedger();
    // At open: adds TimeBetweenRuns to every age and starts the boot clock
    // count.
    void StartAgeLedger() REQUIRES(lock_);
    // Adds the boot clock's time since the last addition to every age and
    // stores the clocks (WriteRunClock). Runs before a package is stored
    // (the new one starts at 0), before the expiry query and at Finish. A
    // failure is logged and the time is added the next time.
    void AgeRows() REQUIRES(lock_);
    // Stores `now` as the latest addition (its wall time only when higher
    // than the one stored).
    void WriteRunClock(const RunClock& now) REQUIRES(lock_);
    // The kernel's boot id ("" when it cannot be read: every start then
    // counts as after a reboot).
    static std::string BootId();
    static std::function<std::string()> bootIdForTesting_;
    // Reads the stored packages of one executed query.
    std::vector<Package> ReadPackages(const Bax::SQLStatement& query, bool firstOnly) REQUIRES(lock_);

    // Declaration order matters for destruction: the holder commits before
    // the statements are finalised, and they before the connection closes.
    std::unique_ptr<Bax::SQLConnection> connection_;
    std::vector<std::unique_ptr<Bax::SQLStatement>> statements_;
    std::unique_ptr<TransactionHolder> transaction_;
    Bax::InterfacePtr<Configurator> configurator_;  // protected by lock_ after Initialize
    // Serialises every statement operation; not recursive, and no operation
    // calls another while holding it.
    Korvane::Mutex lock_;
    // GetCacheSize's answer kept in memory, so that reading it costs no
    // statement and no lock: sum(size) of the packages table as this
    // repository's connection sees it (its own open transaction included;
    // index.db has no other writer). Written only under lock_: recounted
    // after every InsertPackage and DeletePackage that worked (the only
    // statements that change the packages table). While
    // cacheSizeStale_ is set (after opening the database, and after any
    // write or commit that failed) the next GetCacheSize recounts under
    // lock_ instead.
    std::atomic<std::uint64_t> cacheSize_{0};
    std::atomic<bool> cacheSizeStale_{true};
    // Boot clock (seconds) of the last addition to the ages.
    double agedAt_ GUARDED_BY(lock_) = 0;
    // See SetStartWaitLimit; read only by Initialize.
    std::chrono::milliseconds startWaitLimit_{std::chrono::minutes(1)};
};

}  // namespace Korvane::Updater
