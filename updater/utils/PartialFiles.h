// The folder of partial downloads: packages that are still arriving, or
// whose hash has not been checked yet, live in "partial" below the cache
// folder, each under its final name, and take their place in the cache only
// once checked. The folder is the updater's own: it makes the folder (mode
// 0700) and is the only one that writes there, so the start may empty it
// whole, and nothing in the cache folder itself is ever removed for its name.
//
// Stateless; any thread may call these. Errors are reported through results.
#pragma once

#include <string>

namespace Korvane::Bax {

// The name of the folder of partial downloads below the cache folder.
inline constexpr char kPartialFolderName[] = "partial";

// `cacheFolder` joined with "partial".
std::string PartialFolderOf(const std::string& cacheFolder);

// Makes `folder` (mode 0700) when it does not exist, and checks that what is
// there is a real folder (not a link) owned by this process's user, with no
// access for others (mode 0700 is set again when it differs). True when the
// folder may be used; false with `error` saying why not (nothing of a folder
// that is not ours is changed).
bool EnsurePrivateFolder(const std::string& folder, std::string& error);

// Creates the file `path` new (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0644 less the
// umask) and closes it, after removing a regular file left at that path; a
// link or any other kind of entry there is never followed nor removed. True
// when the file was created; false with `error` set otherwise.
bool CreateNewFile(const std::string& path, std::string& error);

}  // namespace Korvane::Bax
