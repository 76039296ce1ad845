#include "sql/SQLConnection.h"

#include <sqlite3.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "logger/Log.h"
#include "sql/SQLSupport.h"

namespace Korvane::Bax {

struct SQLConnection::BusyWait {
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> onFirstWait;
    bool waited = false;
};

SQLConnection::SQLConnection() = default;

SQLConnection::~SQLConnection() { sqlite3_close(database_); }

int SQLConnection::OnBusy(void* argument, int attempts) {
    auto& wait = *static_cast<BusyWait*>(argument);
    const auto now = std::chrono::steady_clock::now();
    // Returning 0 makes SQLite give up with its busy error; any other value makes it try again.
    if (now >= wait.deadline) return 0;
    if (!wait.waited) {
        // Set before the call, so a callback that throws is not run a second time.
        wait.waited = true;
        try {
            if (wait.onFirstWait) wait.onFirstWait();
        } catch (...) {
            // A note about the wait must not end it.
        }
    }
    // SQLite counts attempts from 0 for each lock it waits on, so the pauses run 1, 2, 4 up to 64
    // ms, then 100 (128 capped). The last one is cut to the time left: with 5 ms to go, attempt 4
    // sleeps 5 ms, not 16.
    const auto pause = std::chrono::milliseconds(std::min(100, 1 << std::min(attempts, 7)));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, wait.deadline - now));
    return 1;
}

void SQLConnection::WaitWhileBusyUntil(std::chrono::steady_clock::time_point deadline,
                                       std::function<void()> onFirstWait) {
    auto wait = std::make_unique<BusyWait>();
    wait->deadline = deadline;
    wait->onFirstWait = std::move(onFirstWait);
    // SQLite is switched to the new object before the assignment below frees the old one.
    throw_on_error(sqlite3_busy_handler(database_, &SQLConnection::OnBusy, wait.get()), database_);
    busyWait_ = std::move(wait);
}

void SQLConnection::FailWhenBusy() {
    // Uninstalled first, so SQLite never holds a pointer to a freed BusyWait.
    throw_on_error(sqlite3_busy_handler(database_, nullptr, nullptr), database_);
    busyWait_.reset();
}

void SQLConnection::Connect(const std::string& path) {
    sqlite3* database = nullptr;
    const int result = sqlite3_open(path.c_str(), &database);
    if (result != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed; it is null when SQLite could not allocate one. The text is copied because
        // closing frees it.
        const std::string message = database ? sqlite3_errmsg(database) : sqlite3_errstr(result);
        KLOG(error, "SQLConnection") << "Cannot open database: " << message;
        sqlite3_close(database);
        throw SQLException(message.c_str(), -1);
    }
    sqlite3_close(database_);
    database_ = database;
    busyWait_.reset();  // it belonged to the closed handle
}

void SQLConnection::ExecuteStatement(const std::string& sql) const { ExecuteStatement(sql, nullptr, nullptr); }

void SQLConnection::ExecuteStatement(const std::string& sql, RowCallback callback, void* argument) const {
    // A callback that returns non-zero ends the execution, which SQLite reports as an error.
    throw_on_error(sqlite3_exec(database_, sql.c_str(), callback, argument, nullptr), database_);
}

void SQLConnection::BeginTransaction() const { ExecuteStatement("BEGIN TRANSACTION"); }

void SQLConnection::CommitTransaction() const { ExecuteStatement("COMMIT"); }

void SQLConnection::RollbackTransaction() const { ExecuteStatement("ROLLBACK"); }

bool SQLConnection::InTransaction() const { return database_ != nullptr && sqlite3_get_autocommit(database_) == 0; }

// SQLite reads a negative value as a size in KiB rather than pages: -2000 asks for about 2000 KiB.
void SQLConnection::SetCacheSize(int pages) const { ExecuteStatement("PRAGMA cache_size = " + std::to_string(pages)); }

void SQLConnection::SetJournalMode(const std::string& mode) const {
    ExecuteStatement("PRAGMA journal_mode=" + mode + ";");
}

void SQLConnection::SetForeignKeysSupport(const std::string& value) const {
    ExecuteStatement("PRAGMA foreign_keys=" + value + ";");
}

// SQLite keeps the count of the latest INSERT, UPDATE or DELETE; a later SELECT does not reset it.
bool SQLConnection::Changes() const { return sqlite3_changes(database_) != 0; }

std::unique_ptr<SQLStatement> SQLConnection::CreateStatement(const std::string& sql) const {
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(database_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result != SQLITE_OK) {
        sqlite3_finalize(statement);
        throw_on_error(result, database_);
    }
    return std::unique_ptr<SQLStatement>(new SQLStatement(statement, database_));
}

void SQLConnection::DumpTableInfo(const std::string& table) const {
    const std::unique_ptr<SQLStatement> pragma = CreateStatement("PRAGMA table_info(" + table + ")");
    std::ostringstream text;
    text << "\nTABLE " << table << "\n[\n";
    while (pragma->Step()) {
        // Counting from 0, columns 1 and 2 of table_info are the column's name and declared type.
        text << "    " << pragma->GetText(1) << "  " << pragma->GetText(2) << "\n";
    }
    text << "]";
    KLOG(info, "SQLConnection") << text.str();
}

}  // namespace Korvane::Bax
