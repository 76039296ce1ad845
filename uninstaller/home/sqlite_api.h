// The home library's thin layer over SQLite: a connection with a fixed
// configuration (shared cache, 1000 ms busy timeout), statements that are
// prepared, bound, stepped once through and destroyed, and record sets whose
// current row can be read.
//
// Every failure is thrown as a Common::Error of module 0x264; only the three
// transaction calls return SQLite's result code instead and never throw.
//
// Thread safety: none of its own. A connection and its statements are used
// by one thread at a time. A statement borrows its connection's handle: the
// connection must outlive every statement made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Error.h"
#include "core/String.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Home::SqliteApi {

// UTF-8 conversion of a path, bind or column failed; no text, no reason.
inline constexpr unsigned kConvertErrorCode = 0x2640001;
// Prepare, bind or step failed; the reason is an error of module 0 whose code
// is SQLite's result code of the connection and whose text is SQLite's message.
inline constexpr unsigned kStatementErrorCode = 0x2640003;
// The database could not be opened (DatabaseOpenError).
inline constexpr unsigned kOpenErrorCode = 0x2640007;

enum OpenMode {
  ReadOnly = 0,
  // Any value other than ReadOnly counts as this one.
  ReadWriteCreate = 1,
};

// The error of a failed open: code 0x2640007, the text "Failed to open SQLite
// database: " and the UTF-16 field "token", the path as the caller passed it
// (field list "token,$module"). Its reason is a file-layer error: 0x40011
// (file not found) when SQLite could not open the file at all, else 0x40007;
// that one's reason is SQLite's own result code and message.
class DatabaseOpenError : public Common::Error {
 public:
  DatabaseOpenError(Common::LineTag tag, const unsigned short* text, const unsigned short* token);
};

extern const Common::Error::ErrorMetaclass _ErrorMetaclass_DatabaseOpenError;

class SQLiteStatement {
 public:
  // Prepares sql on db; throws 0x2640003 when SQLite refuses it.
  SQLiteStatement(sqlite3* db, const std::string& sql);
  ~SQLiteStatement();
  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // True when a row is ready, false when the statement has finished; a
  // finished statement is followed by a "COMMIT" whose result is ignored
  // (so it ends an open transaction). A busy database is tried again after
  // 100 ms, up to attempts tries in all (0 counts as 1); then, and on any
  // other failure, throws 0x2640003.
  bool Step(std::uint32_t attempts);
  // One step, no retry, no commit; for statements inside a transaction.
  bool NoCommitStep();

  // Parameters count from 1. Texts are copied. Any failure throws 0x2640003;
  // BindString also throws 0x2640001 when the text cannot be converted.
  void BindString(int index, const Common::String& value);
  void BindString8(int index, const std::string& value);
  void BindInt(int index, int value);
  // Stored as the signed 64-bit number of the same bits.
  void BindInt8(int index, std::uint64_t value);

 protected:
  sqlite3* db_;         // borrowed from the connection
  sqlite3_stmt* stmt_;  // owned; finalized by the destructor
};

// A statement whose current row (after a step that returned true) can be
// read. Columns count from 0; NULL reads as an empty string or 0.
class SQLiteRecordset : public SQLiteStatement {
 public:
  using SQLiteStatement::SQLiteStatement;

  // The text up to its first NUL, from UTF-8; 0x2640001 when it is not UTF-8.
  Common::String ColumnString(int column) const;
  std::string ColumnString8(int column) const;
  int ColumnInt(int column) const;
  std::int64_t ColumnInt8(int column) const;
};

class SQLiteConnection {
 public:
  // Opens the database at path (":memory:" for a private in-memory one).
  // Throws 0x2640001 when the path is not convertible and DatabaseOpenError
  // when SQLite cannot open it; the failed open is also reported as an event
  // at level 4 (error). Nothing stays open after a throw.
  SQLiteConnection(const Common::String& path, OpenMode mode);
  // Closes the database; statements made from it must be gone already.
  ~SQLiteConnection();
  SQLiteConnection(const SQLiteConnection&) = delete;
  SQLiteConnection& operator=(const SQLiteConnection&) = delete;

  std::unique_ptr<SQLiteStatement> CreateStatement(const std::string& sql) const;
  std::unique_ptr<SQLiteRecordset> Query(const std::string& sql) const;
  // Prepare, Step(0), finalize; a row the statement answers is dropped.
  void ExecuteSql(const std::string& sql) const;
  // Prepare, NoCommitStep(), finalize.
  void ExecuteSqlNoComit(const std::string& sql) const;
  // "BEGIN", "COMMIT", "ROLLBACK": SQLite's result code; never throw.
  int BeginTransaction() const;
  int CommitTransaction() const;
  int RollbackTransaction() const;

 private:
  sqlite3* db_ = nullptr;  // owned
};

using SQLiteConnectionPtr = std::shared_ptr<SQLiteConnection>;

}  // namespace Home::SqliteApi
