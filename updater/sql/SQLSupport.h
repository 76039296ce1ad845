// Internal to the SQL wrapper: the one error rule of every SQLite call.
#pragma once

struct sqlite3;

namespace Korvane::Bax {

// Returns at once for result 0. Otherwise logs the connection's current
// error message at error level on "SQLConnection" and throws
// SQLException(code).
void throw_on_error(int code, sqlite3* database);

}  // namespace Korvane::Bax
