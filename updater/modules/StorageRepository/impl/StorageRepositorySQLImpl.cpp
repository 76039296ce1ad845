#include "modules/StorageRepository/impl/StorageRepositorySQLImpl.h"

#include <time.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <stdexcept>

#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "logger/ScopeTracer.h"
#include "sql/SQLConnection.h"
#include "sql/SQLException.h"
#include "utils/FSHelpers.h"
#include "utils/Utils.h"

namespace Korvane::Updater {

std::function<std::string()> StorageRepositorySQLImpl::bootIdForTesting_;

namespace {

using Bax::SQLStatement;

// The schema; the texts stored in sqlite_master are exactly these.
const char* const kSchema[] = {
    "create table if not exists product_archs(productId text not null,display_name text,os text "
    "not null,arch text not null,archId text not null,unique(productId, os, arch));",
    "create table if not exists product(indexId integer,packageId text not null unique primary "
    "key,version_major integer not null,version_minor integer not null,patch_number integer not "
    "null,build_number integer not null,lang text,product_arch text not null,hash text not "
    "null,url  text not null,unique(version_major, version_minor, patch_number, build_number, "
    "lang, product_arch));",
    "create table if not exists components(indexId integer,packageId text not null unique "
    "primary key,componentId text not null,display_name text,version_major integer not "
    "null,version_minor integer not null,patch_number integer not null,build_number integer not "
    "null,hash text not null,url  text not null,product_arch text not null,product_versions text "
    "not null);",
    "create table if not exists component_patch(indexId integer,packageId text not null unique "
    "primary key,base_version text not null,hash text not null,url  text not "
    "null,componentPackageId text not null);",
    "create table if not exists packages(packageId text not null unique primary key,filename "
    "text not null unique,dst_file text,magnet   text,type     integer not null,size     "
    "integer not null,access_time datetime default current_timestamp,creation_date datetime "
    "default current_timestamp);",
    "create table if not exists indices(url text not null unique,version text);",
};

// The statements prepared once by Initialize, in this order.
enum StatementId {
    kInsertProductArch,
    kInsertProduct,
    kInsertComponent,
    kInsertPackage,
    kInsertPatch,
    kDeletePackage,
    kUpdatePackage,
    kUpdateAccessTime,
    kDeleteProducts,
    kDeleteComponents,
    kDeletePatches,
    kDeleteIndexProducts,
    kDeleteIndexComponents,
    kDeleteIndexPatches,
    kDeleteIndices,
    kQueryProduct,
    kQueryProducts,
    kQueryComponent,
    kQueryComponents,
    kQueryPatch,
    kQueryPatches,
    kQueryPackage,
    kQueryPackages,
    kQueryPackagesByAccess,
    kQueryExpired,
    kSumSizes,
    kAgePackages,
    kReadRunClock,
    kWriteRunClock,
    kDeleteUnusedPlatforms,
    kStatementCount
};

const char* const kStatements[kStatementCount] = {
    "insert or ignore into product_archs(productId,display_name,os,arch,archId)values(?,?,?,?,?)",
    "insert into product(indexId, "
    "packageId,version_major,version_minor,patch_number,build_number,lang,product_arch,hash,url)"
    "values(?,?,?,?,?,?,?,?,?,?)",
    "insert into "
    "components(indexId,packageId,componentId,display_name,version_major,version_minor,patch_"
    "number,build_number,hash,url,product_arch,product_versions)values(?,?,?,?,?,?,?,?,?,?,?,?)",
    "insert or replace into packages(packageId,filename,dst_file,magnet,type,size)values(?,?,?,?,?,?)",
    "insert into component_patch(indexId,packageId,base_version,hash,url,componentPackageId)"
    "values(?,?,?,?,?,?)",
    "delete from packages where packageId = ?",
    "update packages set dst_file=?,magnet=? where packageId=?",
    "update packages set access_time=current_timestamp where packageId=?",
    "delete from product",
    "delete from components",
    "delete from component_patch",
    "delete from product where indexId=?",
    "delete from components where indexId=?",
    "delete from component_patch where indexId=?",
    "delete from indices",
    "select product_archs.productId, product_archs.os, product_archs.arch, "
    "product_archs.display_name, product.version_major, product.version_minor, "
    "product.patch_number, product.build_number, product.lang, product.hash, product.url from "
    "product_archs inner join product on product_archs.archId = product.product_arch where "
    "product.packageId=?",
    "select product_archs.display_name, product.version_major, product.version_minor, "
    "product.patch_number, product.build_number, product.hash, product.url from product_archs "
    "inner join product on product_archs.archId = product.product_arch where "
    "(product_archs.productId=? and product_archs.os=? and product_archs.arch=? and "
    "product.lang=?) order by product.version_major desc, product.version_minor desc, "
    "product.patch_number desc, product.build_number desc  limit 1",
    "select product_archs.ProductId, product_archs.os, "
    "product_archs.arch,components.componentId, components.display_name, "
    "components.version_major, components.version_minor, components.patch_number, "
    "components.build_number, components.hash, components.url, components.product_versions from "
    "components inner join product_archs on product_archs.archId = components.product_arch "
    "where components.packageId = ?",
    "select * from components where product_arch = (select archId from product_archs where "
    "productId = ? and os = ? and arch = ?) and componentId=? order by version_major desc, "
    "version_minor desc, patch_number desc, build_number desc",
    "select componentPackageId, base_version, hash, url from component_patch where packageId=?",
    "select base_version, hash, url from component_patch where componentPackageId=?",
    "select * from packages where packageId=? limit 1",
    "select * from packages",
    "select * from packages order by access_time asc",
    // Departs from the documented expiry query (whole days since
    // creation_date, on the wall clock): the age is real time (see AgeRows).
    "select * from packages where age >= ?",
    "select sum(size) from packages;",
    // Not among the documented statements: the age ledger (see AgeRows).
    "update packages set age = age + ?",
    "select highest_wall_time, boot_id, boot_time from run_clock where id = 1",
    "insert or replace into run_clock(id, highest_wall_time, boot_id, boot_time) values (1, max(?, "
    "coalesce((select highest_wall_time from run_clock where id = 1), ?)), ?, ?)",
    // Not among the documented statements either: see DeleteUnusedPlatforms.
    "delete from product_archs where archId not in (select product_arch from product) and archId not in (select "
    "product_arch from components)",
};

// Not among the documented tables, one row (see AgeRows): the highest wall
// time seen (seconds since the epoch), and the boot (its id) and boot clock
// time (seconds) of the latest addition to the ages.
constexpr char kRunClockTable[] =
    "create table if not exists run_clock(id integer primary key check (id = 1), highest_wall_time real not null, "
    "boot_id text not null, boot_time real not null)";
// Added to the packages table of a file made before it existed: the real
// time, in seconds, that the package has spent in the cache.
constexpr char kAgeColumn[] = "alter table packages add column age real not null default 0";

// The wall clock, in seconds since the epoch.
double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The boot clock (CLOCK_BOOTTIME), in seconds: it never steps with the wall
// clock and goes on while the machine is suspended.
double BootSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);  // cannot fail: the clock exists since Linux 2.6.39
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// SQLite's result codes for a damaged database file.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

// Resets a statement whose operation failed, keeping the operation's own
// exception: after a failed step the reset reports that failure once more.
void ResetAfterFailure(const SQLStatement& statement) noexcept {
    try {
        statement.Reset();
    } catch (...) {
    }
}

// Runs one operation on a statement and leaves the statement reset with no
// bindings, whether the operation succeeds or throws. The operation runs at
// once on the caller's thread, under the caller's locks; clang cannot see
// those from here, so the operations that need lock_ say so themselves.
template <typename Operation>
auto Use(const SQLStatement& statement, Operation&& operation) NO_THREAD_SAFETY_ANALYSIS {
    try {
        if constexpr (std::is_void_v<decltype(operation())>) {
            operation();
            statement.Reset();
        } else {
            auto result = operation();
            statement.Reset();
            return result;
        }
    } catch (...) {
        ResetAfterFailure(statement);
        throw;
    }
}

// Binds the values in order from index 1, then runs the write once.
template <typename... Values>
void Write(const SQLStatement& statement, const Values&... values) {
    Use(statement, [&] {
        if constexpr (sizeof...(values) > 0) {
            auto binder = statement.Binder(1);
            (binder << ... << values);
        }
        statement.StepAndReset();
    });
}

Version ReadVersion(const SQLStatement& row, int first) {
    return Version{row.GetInt(first), row.GetInt(first + 1), row.GetInt(first + 2), row.GetInt(first + 3)};
}

std::string ArchId(const std::string& productId, const Platform& platform) {
    return productId + platform.os + platform.arch;
}

}  // namespace

StorageRepositorySQLImpl::TransactionHolder::~TransactionHolder() {
    try {
        Commit();
    } catch (const std::exception& failure) {
        KLOG(error, "StorageRepository") << "cannot commit the open transaction: " << failure.what();
    }
}

void StorageRepositorySQLImpl::TransactionHolder::Begin() {
    if (!open_.load()) {
        connection_.BeginTransaction();
        open_.store(true);
    }
}

void StorageRepositorySQLImpl::TransactionHolder::Commit() {
    if (!open_.load()) return;
    try {
        connection_.CommitTransaction();
    } catch (...) {
        // Departs from the documented holder, whose flag stays set when the
        // COMMIT throws: SQLite has usually rolled back already (a full disk),
        // so later writes ran outside any transaction while Begin did
        // nothing. The flag is cleared, and a transaction SQLite still holds
        // (a busy COMMIT) is rolled back, so the next rebuild is one
        // transaction again.
        open_.store(false);
        if (connection_.InTransaction()) {
            try {
                connection_.RollbackTransaction();
            } catch (const std::exception& e) {
                KLOG(error, "StorageRepository") << "cannot roll back after a failed commit: " << e.what();
            }
        }
        throw;
    }
    open_.store(false);
}

StorageRepositorySQLImpl::StorageRepositorySQLImpl() = default;

StorageRepositorySQLImpl::~StorageRepositorySQLImpl() = default;

bool StorageRepositorySQLImpl::Initialize(const Bax::ModuleDispatcher& dispatcher) {
    ScopeTracer tracer(Severity::debug, "Initialize", "StorageRepository");
    configurator_ = dispatcher.GetInterface<Configurator>();

    const std::string path = Bax::Utils::CombinePath(configurator_->GetWorkingSettings().path, "index.db");
    KLOG(debug, "StorageRepository") << "Opening database at '" << boost::filesystem::path(path) << "'";

    // Departs from the documented start, which sets no busy timeout: another
    // program holding index.db (a backup, an sqlite3 shell in a transaction)
    // ended the start at once with "database is locked". The opening waits
    // for it up to the limit, with one line in the log; once open, a busy
    // database fails at once again, and its callers answer "ask again
    // later".
    const auto deadline = std::chrono::steady_clock::now() + startWaitLimit_;
    // Owns what it uses: a connection left by a failed start keeps it.
    const std::function<void()> noteWait = [noted = std::make_shared<bool>(false), limit = startWaitLimit_] {
        if (*noted) return;
        *noted = true;
        KLOG(warning, "StorageRepository") << "index.db is in use by another program; waiting up to "
                                           << static_cast<double>(limit.count()) / 1000 << " s for it";
    };

    // An old holder commits on its own connection before that closes.
    transaction_.reset();
    statements_.clear();
    try {
        Open(path, deadline, noteWait);
    } catch (const Bax::SQLException& e) {
        // Departs from the documented start, which fails for good on a
        // damaged file: everything in index.db can be rebuilt (indexes are
        // fetched again, cached files are fetched again when asked for), so
        // a file SQLite finds damaged (and only that: never a busy, locked,
        // unreadable or full one) is moved aside once and a new one made.
        if (e.code() != kSqliteCorrupt && e.code() != kSqliteNotADatabase) throw;
        statements_.clear();
        connection_.reset();
        const std::string aside = path + ".corrupt";
        MoveAside(path, aside);
        KLOG(error, "StorageRepository") << "index.db is damaged (" << e.what() << "): '" << path << "' moved to '"
                                         << aside << "', a new one is made";
        Open(path, deadline, noteWait);
    }
    connection_->FailWhenBusy();
    transaction_ = std::make_unique<TransactionHolder>(*connection_);
    cacheSizeStale_.store(true);
    return true;
}

void StorageRepositorySQLImpl::Open(const std::string& path, std::chrono::steady_clock::time_point deadline,
                                    const std::function<void()>& onFirstWait) {
    auto connection = std::make_unique<Bax::SQLConnection>();
    connection->Connect(path);
    connection->WaitWhileBusyUntil(deadline, onFirstWait);
    connection_ = std::move(connection);
    connection_->SetForeignKeysSupport("OFF");

    for (const char* statement : kSchema) {
        connection_->ExecuteStatement(statement);
    }
    // The first read of every table: a damaged file shows here, not in the
    // middle of a request.
    for (const char* table : {"product_archs", "product", "components", "component_patch", "packages", "indices"}) {
        connection_->ExecuteStatement(std::string("select count(*) from ") + table);
    }
    AddAgeLedger();
    for (const char* statement : kStatements) {
        statements_.push_back(connection_->CreateStatement(statement));
    }
    Korvane::MutexLock guard(lock_);
    StartAgeLedger();
}

void StorageRepositorySQLImpl::AddAgeLedger() {
    connection_->ExecuteStatement(kRunClockTable);
    const auto columns =
        connection_->CreateStatement("select count(*) from pragma_table_info('packages') where name='age'");
    const bool hasAge = Use(*columns, [&] {
        columns->Step();
        return columns->GetInt(0) > 0;
    });
    // A file of an older version: its packages start with age 0. Departs
    // from an age taken from creation_date, which is on the wall clock:
    // read at the upgrade with a clock set ahead it would delete them.
    if (!hasAge) connection_->ExecuteStatement(kAgeColumn);
}

double StorageRepositorySQLImpl::TimeBetweenRuns(const std::optional<RunClock>& last, const RunClock& now) {
    if (!last) return 0;
    if (!now.bootId.empty() && now.bootId == last->bootId) return std::max(0.0, now.bootTime - last->bootTime);
    return std::max(0.0, now.wallTime - last->wallTime);
}

std::string StorageRepositorySQLImpl::BootId() {
    if (bootIdForTesting_) return bootIdForTesting_();
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return id;
}

void StorageRepositorySQLImpl::WriteRunClock(const RunClock& now) {
    Write(Statement(kWriteRunClock), now.wallTime, now.wallTime, now.bootId, now.bootTime);
}

void StorageRepositorySQLImpl::StartAgeLedger() {
    const SQLStatement& read = Statement(kReadRunClock);
    const std::optional<RunClock> last = Use(read, [&]() -> std::optional<RunClock> {
        if (!read.Step()) return std::nullopt;
        return RunClock{read.GetDouble(0), read.GetText(1), read.GetDouble(2)};
    });
    const RunClock now{WallSeconds(), BootId(), BootSeconds()};
    const double between = TimeBetweenRuns(last, now);
    // The clock first: a failure between the two writes then leaves the
    // packages younger than they are, never older.
    WriteRunClock(now);
    if (between > 0) Write(Statement(kAgePackages), between);
    agedAt_ = now.bootTime;
}

void StorageRepositorySQLImpl::AgeRows() {
    const RunClock now{WallSeconds(), BootId(), BootSeconds()};
    const double elapsed = now.bootTime - agedAt_;
    try {
        WriteRunClock(now);
        if (elapsed > 0) Write(Statement(kAgePackages), elapsed);
        agedAt_ = now.bootTime;
    } catch (const std::exception& failure) {
        // A failed write can roll back the open transaction, package rows
        // included. The time is added at the next try.
        cacheSizeStale_.store(true);
        KLOG(warning, "StorageRepository") << "cannot add the time passed to the packages' age: " << failure.what();
    }
}

void StorageRepositorySQLImpl::MoveAside(const std::string& path, const std::string& aside) {
    // The journal goes with its database (SQLite finds it by the name), and
    // an older copy's journal must not pair with this copy.
    const std::string journal = path + "-journal";
    const std::string asideJournal = aside + "-journal";
    boost::system::error_code error;
    boost::filesystem::remove(asideJournal, error);
    boost::filesystem::rename(path, aside);
    if (boost::filesystem::exists(boost::filesystem::symlink_status(journal, error))) {
        boost::filesystem::rename(journal, asideJournal);
    }
}

void StorageRepositorySQLImpl::Finish() {
    Korvane::MutexLock guard(lock_);
    if (connection_) AgeRows();
    configurator_.reset();
}

void StorageRepositorySQLImpl::StartRepositoryRebuilding() { transaction_->Begin(); }

void StorageRepositorySQLImpl::StopRepositoryRebuilding() { CommitCatalogue(); }

void StorageRepositorySQLImpl::CommitCatalogue() {
    try {
        transaction_->Commit();
    } catch (...) {
        Korvane::MutexLock guard(lock_);
        cacheSizeStale_.store(true);
        throw;
    }
}

std::uint16_t StorageRepositorySQLImpl::InsertIndex(const std::string& url) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    const auto insert = connection_->CreateStatement("insert or ignore into indices(url) values (?)");
    Write(*insert, url);
    const auto select = connection_->CreateStatement("select rowid from indices where url=?");
    return Use(*select, [&] {
        select->Bind(url, 1);
        select->Step();
        return static_cast<std::uint16_t>(select->GetInt(0));
    });
}

void StorageRepositorySQLImpl::InsertProduct(const Product* product, std::uint16_t indexId) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    const std::string archId = ArchId(product->productId, product->platform);
    Write(Statement(kInsertProductArch), product->productId, product->displayName, product->platform.os,
          product->platform.arch, archId);
    Write(Statement(kInsertProduct), static_cast<int>(indexId), product->packageId, product->version.major,
          product->version.minor, product->version.patch, product->version.build, product->lang, archId, product->hash,
          product->url);
}

void StorageRepositorySQLImpl::InsertComponent(const Component* component, std::uint16_t indexId) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    Write(Statement(kInsertComponent), static_cast<int>(indexId), component->packageId, component->componentId,
          component->displayName, component->version.major, component->version.minor, component->version.patch,
          component->version.build, component->hash, component->url, ArchId(component->productId, component->platform),
          component->productVersions);
}

void StorageRepositorySQLImpl::InsertPatch(const Patch* patch, std::uint16_t indexId) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    Write(Statement(kInsertPatch), static_cast<int>(indexId), patch->packageId, patch->baseVersion, patch->hash,
          patch->url, patch->componentPackageId);
}

void StorageRepositorySQLImpl::InsertPackage(const Package* package) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    // The rows stored so far age up to now; the new one starts at 0.
    AgeRows();
    Write(Statement(kInsertPackage), package->packageId, LeafPath(package->filename), LeafPath(package->dst_file),
          package->magnet, static_cast<int>(package->type), static_cast<long long>(package->size));
    RecountAfterWrite();
}

void StorageRepositorySQLImpl::UpdatePackage(const Package* package) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    Write(Statement(kUpdatePackage), LeafPath(package->dst_file), package->magnet, package->packageId);
}

void StorageRepositorySQLImpl::DeletePackage(const std::string& packageId) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    Write(Statement(kDeletePackage), packageId);
    RecountAfterWrite();
}

void StorageRepositorySQLImpl::UpdateAccessTime(const std::string& packageId) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    Write(Statement(kUpdateAccessTime), packageId);
}

std::uint64_t StorageRepositorySQLImpl::GetCacheSize() {
    if (!cacheSizeStale_.load()) {
        return cacheSize_.load();
    }
    Korvane::MutexLock guard(lock_);
    if (cacheSizeStale_.load()) {
        RecountCacheSize();
    }
    return cacheSize_.load();
}

void StorageRepositorySQLImpl::RecountCacheSize() {
    const SQLStatement& sum = Statement(kSumSizes);
    cacheSize_.store(Use(sum, [&] {
        sum.Step();
        return static_cast<std::uint64_t>(sum.GetInt64(0));
    }));
    cacheSizeStale_.store(false);
}

void StorageRepositorySQLImpl::RecountAfterWrite() {
    // The write is done: a recount that meets another connection's lock
    // must not report it as failed (its caller would keep a file whose row
    // is gone); the next GetCacheSize recounts instead.
    try {
        RecountCacheSize();
    } catch (const std::exception& e) {
        KLOG(warning, "StorageRepository") << "cache size not recounted: " << e.what();
        cacheSizeStale_.store(true);
    }
}

StorageRepositorySQLImpl::StaleOnFailure::~StaleOnFailure() {
    if (std::uncaught_exceptions() > exceptions_) {
        stale_.store(true);
    }
}

void StorageRepositorySQLImpl::CleanupAll() {
    transaction_->Begin();
    {
        Korvane::MutexLock guard(lock_);
        const StaleOnFailure failure(cacheSizeStale_);
        // Departs from the documented wipe, which keeps the platform rows:
        // with the catalogue gone no row names them (see
        // DeleteUnusedPlatforms), and the rebuilds make them again.
        for (const int which :
             {kDeleteIndices, kDeleteProducts, kDeleteComponents, kDeletePatches, kDeleteUnusedPlatforms}) {
            Write(Statement(which));
        }
    }
    CommitCatalogue();
}

void StorageRepositorySQLImpl::CleanupIndex(std::uint16_t indexId) {
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    for (const int which : {kDeleteIndexProducts, kDeleteIndexComponents, kDeleteIndexPatches}) {
        Write(Statement(which), static_cast<int>(indexId));
    }
}

void StorageRepositorySQLImpl::DeleteUnusedPlatforms() {
    // Departs from the documented table, whose platform rows are never
    // deleted: with every index version that retired a product the table
    // grew for good. A row that a component still names stays, so a
    // component listed without a build of its product is found as before.
    Korvane::MutexLock guard(lock_);
    const StaleOnFailure failure(cacheSizeStale_);
    Write(Statement(kDeleteUnusedPlatforms));
}

Product StorageRepositorySQLImpl::QueryProduct(const std::string& packageId) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& row = Statement(kQueryProduct);
    return Use(row, [&] {
        row.Bind(packageId, 1);
        if (!row.Step()) {
            return Product();
        }
        return Product(row.GetText(0), Platform(row.GetText(1), row.GetText(2)), ReadVersion(row, 4), row.GetText(3),
                       row.GetText(9), row.GetText(10), row.GetText(8));
    });
}

Component StorageRepositorySQLImpl::QueryComponent(const std::string& packageId) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& row = Statement(kQueryComponent);
    return Use(row, [&] {
        row.Bind(packageId, 1);
        if (!row.Step()) {
            return Component();
        }
        return Component(row.GetText(3), row.GetText(0), Platform(row.GetText(1), row.GetText(2)), ReadVersion(row, 5),
                         row.GetText(4), row.GetText(9), row.GetText(11), row.GetText(10));
    });
}

std::vector<Product> StorageRepositorySQLImpl::QueryProducts(const Product& pattern) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& row = Statement(kQueryProducts);
    return Use(row, [&] {
        row.Binder(1) << pattern.productId << pattern.platform.os << pattern.platform.arch << pattern.lang;
        std::vector<Product> products;
        while (row.Step()) {
            products.emplace_back(pattern.productId, pattern.platform, ReadVersion(row, 1), row.GetText(0),
                                  row.GetText(5), row.GetText(6), pattern.lang);
        }
        return products;
    });
}

std::vector<Component> StorageRepositorySQLImpl::QueryComponents(const Product& pattern,
                                                                 const std::string& componentId) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& row = Statement(kQueryComponents);
    return Use(row, [&] {
        row.Binder(1) << pattern.productId << pattern.platform.os << pattern.platform.arch << componentId;
        std::vector<Component> components;
        while (row.Step()) {
            components.emplace_back(row.GetText(2), pattern.productId, pattern.platform, ReadVersion(row, 4),
                                    row.GetText(3), row.GetText(8), row.GetText(11), row.GetText(9));
        }
        return components;
    });
}

std::vector<Package> StorageRepositorySQLImpl::ReadPackages(const SQLStatement& query, bool firstOnly) {
    // Read by column name, not position: a file made by a newer version may
    // hold more columns, in any place.
    enum { kId, kFilename, kDst, kMagnet, kType, kSize, kColumns };
    static const char* const kNames[kColumns] = {"packageId", "filename", "dst_file", "magnet", "type", "size"};
    int column[kColumns];
    for (int i = 0; i < kColumns; ++i) {
        column[i] = query.ColumnIndex(kNames[i]);
        if (column[i] < 0) throw std::runtime_error(std::string("packages table has no column ") + kNames[i]);
    }
    std::vector<Package> packages;
    while (query.Step()) {
        if (!configurator_) {
            throw std::runtime_error("package repository is finished: no cache folder");
        }
        // The cache folder is read per row: stored names follow a moved cache.
        const std::string cache = configurator_->GetCacheSettings().path;
        const std::string dst = query.GetText(column[kDst]);
        packages.emplace_back(
            query.GetText(column[kId]), Bax::Utils::CombinePath(cache, query.GetText(column[kFilename])),
            dst.empty() ? std::string() : Bax::Utils::CombinePath(cache, dst), query.GetText(column[kMagnet]),
            query.GetInt(column[kType]), static_cast<std::uint64_t>(query.GetInt64(column[kSize])));
        if (firstOnly) {
            break;
        }
    }
    return packages;
}

std::vector<Package> StorageRepositorySQLImpl::QueryPackages(bool byAccessTime) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& query = Statement(byAccessTime ? kQueryPackagesByAccess : kQueryPackages);
    return Use(query, [&]() REQUIRES(lock_) { return ReadPackages(query, false); });
}

Package StorageRepositorySQLImpl::QueryPackage(const std::string& packageId) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& query = Statement(kQueryPackage);
    return Use(query, [&]() REQUIRES(lock_) {
        query.Bind(packageId, 1);
        std::vector<Package> found = ReadPackages(query, true);
        return found.empty() ? Package() : std::move(found.front());
    });
}

std::vector<Package> StorageRepositorySQLImpl::QueryExpiredComponents(std::uint32_t days) {
    Korvane::MutexLock guard(lock_);
    AgeRows();
    const SQLStatement& query = Statement(kQueryExpired);
    return Use(query, [&]() REQUIRES(lock_) {
        query.Bind(static_cast<double>(days) * 86400.0, 1);
        return ReadPackages(query, false);
    });
}

Patch StorageRepositorySQLImpl::QueryPatch(const std::string& packageId) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& row = Statement(kQueryPatch);
    return Use(row, [&] {
        row.Bind(packageId, 1);
        if (!row.Step()) {
            return Patch();
        }
        return Patch(row.GetText(0), row.GetText(1), row.GetText(2), row.GetText(3));
    });
}

std::vector<Patch> StorageRepositorySQLImpl::QueryPatches(const std::string& componentPackageId) {
    Korvane::MutexLock guard(lock_);
    const SQLStatement& row = Statement(kQueryPatches);
    return Use(row, [&] {
        row.Bind(componentPackageId, 1);
        std::vector<Patch> patches;
        while (row.Step()) {
            patches.emplace_back(componentPackageId, row.GetText(0), row.GetText(1), row.GetText(2));
        }
        return patches;
    });
}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

Module* CreateStorageRepository() { return new Updater::StorageRepositorySQLImpl(); }

}  // namespace Korvane::Bax
