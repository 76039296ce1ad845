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

#include <memory>
#include <string>

#include "sql/SQLException.h"
#include "sql/SQLStatement.h"

struct sqlite3;

namespace Korvane::Bax {

class SQLConnection {
public:
    using RowCallback = int (*)(void* argument, int columns, char** values, char** names);

    SQLConnection() = default;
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
    // Prepares the whole text; the statement must not outlive this connection.
    std::unique_ptr<SQLStatement> CreateStatement(const std::string& sql) const;
    // Logs the columns of a table at info level (a diagnostic aid). The name
    // is placed into the PRAGMA text as given: pass only names of our own.
    void DumpTableInfo(const std::string& table) const;

private:
    sqlite3* database_ = nullptr;
};

}  // namespace Korvane::Bax
