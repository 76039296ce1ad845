/*
 * Opens SQLite databases, runs prepared statements and reads rows, turning SQLite's result codes
 * into thrown Common::Error values. A connection owns the sqlite3 handle and lends it to the
 * statements and record sets it makes; each of those owns one sqlite3_stmt from constructor to
 * destructor. A caller binds parameters, then steps, then reads columns while the last step
 * returned true. Step sends a COMMIT when its statement finishes and NoCommitStep does not, so
 * work grouped after BeginTransaction has to go through NoCommitStep or ExecuteSqlNoComit.
 */
#include "home/sqlite_api.h"

#include <sqlite3.h>

#include <cstring>

#include "core/ErrorKind.h"
#include "core/MessageTexts.h"
#include "core/StringConversion.h"
#include "core/Thread.h"
#include "core/TraceLogic.h"

namespace Home::SqliteApi {

namespace {

constexpr unsigned kFileNotFoundCode = 0x40011;
constexpr unsigned kFileOpenErrorCode = 0x40007;
constexpr int kBusyTimeoutMs = 1000;
constexpr unsigned kBusyRetryPauseMs = 100;

const unsigned short OPEN_ERROR_PREFIX[] = {'F', 'a', 'i', 'l', 'e', 'd', ' ', 't', 'o', ' ', 'o',
                                            'p', 'e', 'n', ' ', 'S', 'Q', 'L', 'i', 't', 'e', ' ',
                                            'd', 'a', 't', 'a', 'b', 'a', 's', 'e', ':', ' ', 0};

// Position of token in the strings array of the DatabaseOpenError constructor; the two have to
// change together.
constexpr unsigned kTokenSlot = 1;

// Answers "token" from the record's own slot and leaves other names, null included, to the default
// getter. The null test comes first because strcmp must not be given null.
const unsigned short* GetWString(const Common::Error::ErrorData* record, const char* field) {
  if (field != nullptr && std::strcmp(field, "token") == 0) {
    return static_cast<const unsigned short*>(Common::_ErrorGetSlot(record, kTokenSlot));
  }
  return Common::_ErrorDefaultGetWString(record, field);
}

const char* GetFieldList(const Common::Error::ErrorData*) { return "token,$module"; }

// 0x2640003 with SQLite's result code and message of db as its reason.
Common::Error SqliteError(Common::LineTag tag, sqlite3* db) {
  Common::Error error(tag, kStatementErrorCode);
  // Code and message describe the latest call on db, so no other SQLite call on that handle may
  // come between the failure and this one.
  error.AddReason(Common::Error(tag, static_cast<unsigned>(sqlite3_errcode(db)),
                                static_cast<const unsigned short*>(sqlite3_errmsg16(db))));
  return error;
}

std::string ConvertToUtf8(const Common::String& text, Common::LineTag tag) {
  std::string out;
  if (!Common::ConvertToUtf8(out, text.c_str(), text.size())) throw Common::Error(tag, kConvertErrorCode);
  return out;
}

}  // namespace

// The entries are positional. Only the last two differ from the defaults: they make "token"
// readable and list it among the fields.
extern const Common::Error::ErrorMetaclass _ErrorMetaclass_DatabaseOpenError = {
    Common::_ErrorDefaultDestructor,
    Common::_ErrorDefaultMakeCopy,
    Common::_ErrorDefaultGetText_WString,
    Common::_ErrorDefaultGetNumber,
    Common::_ErrorDefaultGetAString,
    GetWString,
    GetFieldList,
};

DatabaseOpenError::DatabaseOpenError(Common::LineTag tag, const unsigned short* text, const unsigned short* token) {
  const Common::ErrorString strings[] = {{text, true}, {token, true}};
  *static_cast<Common::Error*>(this) =
      Common::Error(Common::_ErrorMakeRecord(&_ErrorMetaclass_DatabaseOpenError, tag, kOpenErrorCode, strings, 2));
}

// ---- SQLiteConnection

SQLiteConnection::SQLiteConnection(const Common::String& path, OpenMode mode) {
  // A process-wide switch that affects only connections opened afterwards, hence its place before
  // the open.
  sqlite3_enable_shared_cache(1);
  const std::string utf8 = ConvertToUtf8(path, COMMON_LINE_TAG("ConvertToUtf8"));
  // Only the second set of flags creates a missing file; with ReadOnly a missing file is an open
  // error.
  const int flags = mode == ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(utf8.c_str(), &db, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    db_ = db;
    return;
  }
  const Common::LineTag tag = COMMON_LINE_TAG("SQLiteConnection");
  DatabaseOpenError error(tag, OPEN_ERROR_PREFIX, path.c_str());
  // SQLITE_CANTOPEN is 14, so a path that cannot be opened gives the chain 0x2640007, 0x40011, 14.
  Common::Error fileError = rc == SQLITE_CANTOPEN
                                ? Common::Error(tag, kFileNotFoundCode, GetTextFromMessageFile(TEXT_FILE_NOT_FOUND))
                                : Common::Error(tag, kFileOpenErrorCode, GetTextFromMessageFile(TEXT_FILE_OPEN_ERROR));
  // SQLite's own code and message, when it left a handle to ask.
  if (db != nullptr) {
    fileError.AddReason(
        Common::Error(tag, static_cast<unsigned>(rc), static_cast<const unsigned short*>(sqlite3_errmsg16(db))));
  }
  error.AddReason(fileError);
  Common::Event(Common::EventLevelError, error);
  // A failed open can still leave a handle, and the destructor does not run for a constructor that
  // throws, so it is closed here, after its message was read. Null is a no-op.
  sqlite3_close(db);
  throw error;
}

SQLiteConnection::~SQLiteConnection() {
  sqlite3_busy_timeout(db_, 0);
  sqlite3_close(db_);
}

std::unique_ptr<SQLiteStatement> SQLiteConnection::CreateStatement(const std::string& sql) const {
  return std::make_unique<SQLiteStatement>(db_, sql);
}

std::unique_ptr<SQLiteRecordset> SQLiteConnection::Query(const std::string& sql) const {
  return std::make_unique<SQLiteRecordset>(db_, sql);
}

// Step(0) means one try. A statement that answers a row stops there and so gets no COMMIT.
void SQLiteConnection::ExecuteSql(const std::string& sql) const { SQLiteStatement(db_, sql).Step(0); }

void SQLiteConnection::ExecuteSqlNoComit(const std::string& sql) const { SQLiteStatement(db_, sql).NoCommitStep(); }

// A plain BEGIN takes no lock yet; a busy database can therefore show up only at a later
// statement.
int SQLiteConnection::BeginTransaction() const { return sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); }

// Returns an error code when no transaction is open, for example after a finished Step has already
// committed it.
int SQLiteConnection::CommitTransaction() const { return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }

int SQLiteConnection::RollbackTransaction() const { return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

// ---- SQLiteStatement

SQLiteStatement::SQLiteStatement(sqlite3* db, const std::string& sql) : db_(db), stmt_(nullptr) {
  // The tail pointer is null, so only the first statement in sql is compiled; pass one statement
  // at a time.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    // After a failed prepare stmt_ is null, so this does nothing and leaves the error on db for
    // SqliteError to read.
    sqlite3_finalize(stmt_);
    throw SqliteError(COMMON_LINE_TAG("SQLiteStatement"), db);
  }
}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(stmt_); }

bool SQLiteStatement::Step(std::uint32_t attempts) {
  // With attempts 3 and a database that stays busy, the third try throws after two pauses of 100
  // ms, on top of the up to 1000 ms that SQLite may wait inside each step.
  const std::uint32_t limit = attempts == 0 ? 1 : attempts;
  for (std::uint32_t attempt = 1;; ++attempt) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      // Outside a transaction this COMMIT fails without changing anything.
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      return false;
    }
    if (rc != SQLITE_BUSY || attempt >= limit) throw SqliteError(COMMON_LINE_TAG("Step"), db_);
    Common::Sleep(kBusyRetryPauseMs);
  }
}

bool SQLiteStatement::NoCommitStep() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqliteError(COMMON_LINE_TAG("NoCommitStep"), db_);
}

void SQLiteStatement::BindString(int index, const Common::String& value) {
  const std::string utf8 = ConvertToUtf8(value, COMMON_LINE_TAG("BindString"));
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is needed because utf8 dies on
  // return. Bind before the first step; SQLite refuses a bind on a running statement.
  if (sqlite3_bind_text(stmt_, index, utf8.data(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    throw SqliteError(COMMON_LINE_TAG("BindString"), db_);
  }
}

void SQLiteStatement::BindString8(int index, const std::string& value) {
  if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    throw SqliteError(COMMON_LINE_TAG("BindString8"), db_);
  }
}

void SQLiteStatement::BindInt(int index, int value) {
  if (sqlite3_bind_int(stmt_, index, value) != SQLITE_OK) throw SqliteError(COMMON_LINE_TAG("BindInt"), db_);
}

void SQLiteStatement::BindInt8(int index, std::uint64_t value) {
  // For example 0xFFFFFFFFFFFFFFFF is stored as -1 and sorts below 0 in SQL; casting the result of
  // ColumnInt8 back to unsigned restores it.
  if (sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)) != SQLITE_OK) {
    throw SqliteError(COMMON_LINE_TAG("BindInt8"), db_);
  }
}

// ---- SQLiteRecordset

Common::String SQLiteRecordset::ColumnString(int column) const {
  Common::String out;
  // The pointer belongs to SQLite and ends with the next step or finalize, so the text is
  // converted into a string of its own.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return out;
  if (!Common::ConvertFromUtf8(out, text)) throw Common::Error(COMMON_LINE_TAG("ConvertFromUtf8"), kConvertErrorCode);
  return out;
}

std::string SQLiteRecordset::ColumnString8(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return text == nullptr ? std::string() : std::string(text);
}

// Keeps only the low 32 bits of a larger integer: 4294967297 reads as 1. Use ColumnInt8 for such
// values.
int SQLiteRecordset::ColumnInt(int column) const { return sqlite3_column_int(stmt_, column); }

std::int64_t SQLiteRecordset::ColumnInt8(int column) const { return sqlite3_column_int64(stmt_, column); }

}  // namespace Home::SqliteApi
