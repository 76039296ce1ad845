#include "sql/SQLSupport.h"

#include <sqlite3.h>

#include "logger/Log.h"
#include "sql/SQLException.h"

namespace Korvane::Bax {

SQLException::SQLException(int code) : std::runtime_error(sqlite3_errstr(code)), code_(code) {}

SQLException::SQLException(const char* text, int code) : std::runtime_error(text ? text : ""), code_(code) {}

void throw_on_error(int code, sqlite3* database) {
    if (code == SQLITE_OK) {
        return;
    }
    // The log keeps SQLite's specific message (a missing table's name, the
    // violated constraint); the exception carries the generic text.
    KLOG(error, "SQLConnection") << sqlite3_errmsg(database);
    throw SQLException(code);
}

}  // namespace Korvane::Bax
