// Path and whole-file helpers shared by the modules.
//
// Stateless and re-entrant; any thread may call them. File errors are
// reported through results, never thrown.
#pragma once

#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

// Joins two path texts with one "/" (none added when `a` already ends with
// one). An empty or "." side yields the other side unchanged; a leading "/"
// of `b` is kept, so "x/" and "/y" give "x//y".
std::string AppendPath(const std::string& a, const std::string& b);

// The last element of `path`, ignoring one trailing "/": "/usr/lib/" gives
// "lib", "/" and "" give "", "a//" gives "".
std::string LeafPath(const std::string& path);

// The extension that names a cached package file: the run of letters and
// digits at the end of `url` with the "." before it ("….tar.gz" gives ".gz").
// Empty when the run is not preceded by "." or reaches the start of `url`.
std::string ExtFromUrl(const std::string& url);

// "file://" followed by the absolute form of `path` (relative paths are made
// absolute against the current folder, not normalised); bytes outside
// "/-_!.~*()" and ASCII letters and digits are written as "%xx" (lowercase).
std::string PathToUrl(const std::string& path);

// Reads the whole file at `path` into `out`.
// Returns 0 on success (an empty file leaves `out` untouched), -1 when the
// file cannot be opened, sized or read (`ec` holds errno, system category),
// -3 when the file is larger than `maxSize` (`ec` clear, `out` untouched).
int LoadFile(const std::string& path, std::vector<char>& out, boost::system::error_code& ec, int maxSize);

// Writes `data` to `path`, creating or truncating it.
// Returns 0 on success, -1 when the file cannot be opened or written.
int SaveFile(const std::string& path, const std::vector<char>& data);
