/*
 * Runs one prepared SQLite statement: values are bound, the statement is stepped, columns of the
 * current row are read, and a reset readies it for the next round. The stream operators forward to
 * the matching Bind overload and carry the parameter index along. Binds and resets pass their
 * result code to throw_on_error, and Step does so once it has sorted out its two good results; the
 * column readers have no such check.
 */
#include "sql/SQLStatement.h"

#include <sqlite3.h>

#include "logger/Log.h"
#include "sql/SQLException.h"
#include "sql/SQLSupport.h"

namespace Korvane::Bax {

SQLBinder& SQLBinder::operator<<(int value) {
    // The index moves on before Bind runs, so after a throwing bind it already points at the next
    // parameter.
    statement_->Bind(value, index_++);
    return *this;
}

SQLBinder& SQLBinder::operator<<(long long value) {
    statement_->Bind(value, index_++);
    return *this;
}

SQLBinder& SQLBinder::operator<<(double value) {
    statement_->Bind(value, index_++);
    return *this;
}

SQLBinder& SQLBinder::operator<<(const std::string& value) {
    statement_->Bind(value, index_++);
    return *this;
}

SQLBinder& SQLBinder::operator<<(SQLBlob blob) {
    statement_->Bind(blob, index_++);
    return *this;
}

SQLStatement::~SQLStatement() { sqlite3_finalize(statement_); }

void SQLStatement::Bind(int value, int index) const {
    throw_on_error(sqlite3_bind_int(statement_, index, value), database_);
}

void SQLStatement::Bind(long long value, int index) const {
    throw_on_error(sqlite3_bind_int64(statement_, index, value), database_);
}

void SQLStatement::Bind(double value, int index) const {
    throw_on_error(sqlite3_bind_double(statement_, index, value), database_);
}

void SQLStatement::Bind(const std::string& value, int index) const {
    // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the caller's string may
    // be a temporary that dies before the step.
    throw_on_error(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
                   database_);
}

void SQLStatement::Bind(const void* data, int size, int index) const {
    // A null data pointer binds SQL NULL, whatever the size; the bytes are copied here too.
    throw_on_error(sqlite3_bind_blob(statement_, index, data, size, SQLITE_TRANSIENT), database_);
}

void SQLStatement::Bind(SQLBlob blob, int index) const { Bind(blob.data, blob.size, index); }

bool SQLStatement::Step() const {
    const int result = sqlite3_step(statement_);
    // SQLITE_ROW and SQLITE_DONE are non-zero, so both must be picked out before throw_on_error,
    // which throws for anything but SQLITE_OK.
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    throw_on_error(result, database_);
    return false;
}

bool SQLStatement::StepAndReset() const {
    bool row = false;
    try {
        row = Step();
    } catch (const SQLException& failure) {
        KLOG(error, "SQLConnection") << failure.what();
        throw_on_error(sqlite3_clear_bindings(statement_), database_);
        // After a failed step sqlite3_reset reports that same failure again
        // while it resets the statement; only a different code is a failure
        // of the reset itself. The step's exception is the one that goes on.
        const int reset = sqlite3_reset(statement_);
        // For example, a step that fails with 19 makes the reset return 19 as well: nothing is
        // thrown here, and the bare throw below passes on the step's own exception.
        if (reset != failure.code()) {
            throw_on_error(reset, database_);
        }
        throw;
    }
    Reset();
    return row;
}

void SQLStatement::Reset() const {
    // sqlite3_reset leaves bound values in place, so without this call a parameter not bound again
    // would keep its value from the last use.
    throw_on_error(sqlite3_clear_bindings(statement_), database_);
    throw_on_error(sqlite3_reset(statement_), database_);
}

int SQLStatement::ColumnIndex(const std::string& name) const {
    const int count = sqlite3_column_count(statement_);
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(statement_, i);
        if (column != nullptr && name == column) return i;
    }
    return -1;
}

int SQLStatement::GetInt(int column) const { return sqlite3_column_int(statement_, column); }

long long SQLStatement::GetInt64(int column) const { return sqlite3_column_int64(statement_, column); }

double SQLStatement::GetDouble(int column) const { return sqlite3_column_double(statement_, column); }

std::string SQLStatement::GetText(int column) const {
    const unsigned char* text = sqlite3_column_text(statement_, column);
    // SQL NULL comes back as a null pointer, from which a std::string must not be built.
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

std::vector<std::uint8_t> SQLStatement::GetBLOB(int column) const {
    // The pointer is fetched before the size, because fetching it may convert the value and the
    // size must describe the converted bytes.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    if (!data || size <= 0) {
        return {};
    }
    return std::vector<std::uint8_t>(data, data + size);
}

const void* SQLStatement::GetRawBLOB(int column) const { return sqlite3_column_blob(statement_, column); }

int SQLStatement::GetRawBLOBSize(int column) const { return sqlite3_column_bytes(statement_, column); }

}  // namespace Korvane::Bax
