// Failure of an SQLite call, carrying SQLite's result code.
#pragma once

#include <stdexcept>

namespace Korvane::Bax {

class SQLException : public std::runtime_error {
public:
    // Text: SQLite's standard English description of the code.
    explicit SQLException(int code);
    // Text: the given text, copied.
    SQLException(const char* text, int code);

    // SQLite's result code (19 for a constraint violation, ...); -1 when a
    // database could not be opened.
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace Korvane::Bax
