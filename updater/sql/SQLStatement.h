// One prepared statement of an SQLConnection, with typed binding and typed
// column reading. Made only by SQLConnection::CreateStatement; must not
// outlive its connection. Not thread-safe: one thread at a time.
//
// Parameter indexes start at 1, column indexes at 0. Every SQLite failure of
// a bind, step, clear-bindings or reset call is logged on the channel
// "SQLConnection" and thrown as SQLException with SQLite's result code. The
// column readers report no errors: a bad index or type gives SQLite's
// default (0, 0.0, "" or an empty vector).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sql/SQLBlob.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Korvane::Bax {

class SQLStatement;

// Binds a sequence of values at consecutive parameter indexes:
//   statement->Binder(1) << id << name << size;
class SQLBinder {
public:
    SQLBinder(const SQLStatement* statement, std::int32_t index) : statement_(statement), index_(index) {}

    SQLBinder& operator<<(int value);
    SQLBinder& operator<<(long long value);
    SQLBinder& operator<<(double value);
    SQLBinder& operator<<(const std::string& value);
    SQLBinder& operator<<(SQLBlob blob);

private:
    const SQLStatement* statement_;
    std::int32_t index_;
};

class SQLStatement {
public:
    ~SQLStatement();
    SQLStatement(const SQLStatement&) = delete;
    SQLStatement& operator=(const SQLStatement&) = delete;

    SQLBinder Binder(std::int32_t firstIndex) const { return SQLBinder(this, firstIndex); }

    // Value first, parameter index last.
    void Bind(int value, int index) const;
    void Bind(long long value, int index) const;
    void Bind(double value, int index) const;
    // Binds the string's full length (embedded NUL bytes included).
    void Bind(const std::string& value, int index) const;
    void Bind(const void* data, int size, int index) const;
    void Bind(SQLBlob blob, int index) const;

    // One step: true when a row is ready, false when the statement is done.
    // Any other result (busy and locked included) throws at once.
    bool Step() const;
    // One step, then clear the bindings and reset, also when the step threw;
    // the statement is ready for reuse either way. Meant for writes.
    bool StepAndReset() const;
    // Clears the bindings, then resets.
    void Reset() const;

    // Index of the result column of that name (as SQLite reports it, exact
    // case), or -1 when there is none.
    int ColumnIndex(const std::string& name) const;

    int GetInt(int column) const;
    long long GetInt64(int column) const;
    double GetDouble(int column) const;
    // The text up to its first NUL byte; "" for NULL.
    std::string GetText(int column) const;
    // A copy of the bytes; empty for NULL or zero length.
    std::vector<std::uint8_t> GetBLOB(int column) const;
    // SQLite's own pointer: valid until the next step, reset or finalisation.
    const void* GetRawBLOB(int column) const;
    int GetRawBLOBSize(int column) const;

private:
    friend class SQLConnection;
    SQLStatement(sqlite3_stmt* statement, sqlite3* database) : statement_(statement), database_(database) {}

    sqlite3_stmt* statement_;  // owned; finalised by the destructor
    sqlite3* database_;        // not owned; read for the last error message
};

}  // namespace Korvane::Bax
