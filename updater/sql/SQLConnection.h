// One SQLite database handle, owned: the destructor closes it. Not copied;
// held by its user through an owning pointer. Has no lock of its own: a
// connection and its statements are used by one thread at a time. Destroy
// every statement before the connection.
//
// Every SQLite failure is logged on the channel "SQLConnection" with SQLite's
// specific message and thrown as SQLException with SQLite's result code (and
// its generic text). A transaction left open by a failure stays open until a
// later "COMMIT" or "ROLLBACK" or until the connection is closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "sql/SQLException.h"
#include "sql/SQLStatement.h"

struct sqlite3;

namespace Korvane::Bax {

class SQLConnection {
public:
    using RowCallback = int (*)(void* argument, int columns, char** values, char** names);

    SQLConnection();
    ~SQLConnection();
    SQLConnection(const SQLConnection&) = delete;
    SQLConnection& operator=(const SQLConnection&) = delete;

    // Opens (read-write, created when missing). On failure logs
    // "Cannot open database: " + SQLite's message and throws SQLException
    // with that message and code -1; the connection then holds no handle.
    void Connect(const std::string& path);

    void ExecuteStatement(const std::string& sql) const;
    void ExecuteStatement(const std::string& sql, RowCallback callback, void* argument) const;
    void BeginTransaction() const;   // "BEGIN TRANSACTION"
    void CommitTransaction() const;  // "COMMIT"
    // "ROLLBACK". Departs from the documented wrapper, which has no rollback:
    // a COMMIT that failed without SQLite rolling back (busy) would
    // otherwise leave its transaction open for good.
    void RollbackTransaction() const;
    // True while the connection holds an open transaction (SQLite is out of
    // autocommit mode); false without a handle.
    bool InTransaction() const;
    void SetCacheSize(int pages) const;                          // "PRAGMA cache_size = <n>"
    void SetJournalMode(const std::string& mode) const;          // "PRAGMA journal_mode=<mode>;"
    void SetForeignKeysSupport(const std::string& value) const;  // "PRAGMA foreign_keys=<v>;"
    // True when the last finished statement changed at least one row.
    bool Changes() const;
    // After Connect. Until `deadline`, a statement that finds the database busy (another
    // connection holds a lock it needs) waits and tries again, with pauses
    // growing to 100 ms, instead of failing at once; `onFirstWait` runs once,
    // on the waiting thread, before the first pause. Past the deadline the
    // statement fails as it would without this. Departs from the documented
    // wrapper, which never waits: meant for the opening of a database, where
    // failing at once ended the program. Replaces an earlier setting.
    void WaitWhileBusyUntil(std::chrono::steady_clock::time_point deadline, std::function<void()> onFirstWait);
    // A busy database fails at once again (the default).
    void FailWhenBusy();
    // Prepares the whole text; the statement must not outlive this connection.
    std::unique_ptr<SQLStatement> CreateStatement(const std::string& sql) const;
    // Logs the columns of a table at info level (a diagnostic aid). The name
    // is placed into the PRAGMA text as given: pass only names of our own.
    void DumpTableInfo(const std::string& table) const;

private:
    struct BusyWait;
    static int OnBusy(void* wait, int attempts);

    sqlite3* database_ = nullptr;
    // The setting of WaitWhileBusyUntil; SQLite holds a pointer to it while
    // it is installed. Destroyed after the handle is closed.
    std::unique_ptr<BusyWait> busyWait_;
};

}  // namespace Korvane::Bax
