// Small helpers shared by the modules: word lists, path joining and the
// SHA-256 check of downloaded files. Stateless; any thread may call them.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace Korvane::Bax {

// Writes the SHA-256 of the file at `path` into `out` (at least 65 bytes) as
// 64 lowercase hex digits and a NUL. Returns 0, or -1 when the file cannot be
// opened (`out` untouched). A read error ends hashing early; the digest then
// simply does not match.
int calc_sha256(const char* path, char* out);

// True when two SHA-256 hex digests are the same: equal length and equal
// digits, the letter case ignored. Every comparison of a file's digest with
// an expected one goes through here.
bool SameSha256(const std::string& digest, const std::string& expected);

namespace Utils {

// True when one of `candidates` equals `value`; with `ignoreCase`, equal
// length and equal characters after upper-casing in the global locale.
bool IsAny(const std::string& value, const std::vector<std::string>& candidates, bool ignoreCase);

// True when a file exists at `path` and its SHA-256 equals `expectedSha256`
// (hex, any letter case). An empty or missing path is rejected without hashing.
bool FileIsValid(const std::string& path, const std::string& expectedSha256);

// Joins the parts as file system paths: one "/" between two parts unless the
// left one is empty or ends with "/", or the right one starts with "/"; an
// empty part adds nothing. The last part is first written into a string
// stream, so numbers and other streamable values may stand last.
template <typename Last>
std::string CombinePath(const Last& last) {
    std::ostringstream text;
    text << last;
    return text.str();
}

template <typename First, typename... Rest>
std::string CombinePath(const First& first, const Rest&... rest) {
    boost::filesystem::path result(first);
    result /= boost::filesystem::path(CombinePath(rest...));
    return result.string();
}

}  // namespace Utils
}  // namespace Korvane::Bax
