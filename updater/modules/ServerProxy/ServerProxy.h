// Transfers from the update servers and the CDN: a package into the package
// cache with its SHA-256 check, and an update index into a file chosen by the
// caller, authenticated with the unit's bearer token.
//
// Both operations run synchronously on the caller's thread; any number of
// them may run at once, provided no two target the same file. Only http,
// https, ftp and ftps URLs are fetched (also after redirects) and TLS
// verification is always on. Call them only between the module's Start and
// Finalize.
//
// The module is owned and deleted as a Module, never through this interface.
#pragma once

#include <cstdint>
#include <string>

#include "model/ErrorCode.h"

namespace Korvane::Updater {

// Outcome of one update-index download, and the text the update brain logs
// for it when it processes the outcome.
enum class UpdateIndexStatus : std::int32_t {
    Downloaded = 0,
    Error = 1,
    NotModified = 2,
    NoServers = 3,
    ServiceUnavailable = 4,
    InProgress = 5,
};

// "update index has been dowloaded", "update index error", ...; "" for a
// value outside the enumeration.
inline const char* UpdateIndexStatusText(UpdateIndexStatus status) {
    switch (status) {
        case UpdateIndexStatus::Downloaded: return "update index has been dowloaded";
        case UpdateIndexStatus::Error: return "update index error";
        case UpdateIndexStatus::NotModified: return "no new update index available";
        case UpdateIndexStatus::NoServers: return "no update servers provided";
        case UpdateIndexStatus::ServiceUnavailable: return "Update service is not available";
        case UpdateIndexStatus::InProgress: return "update index in progress";
    }
    return "";
}

class ServerProxy {
public:
    // Puts the package `guid` into the cache folder as the file named `guid`
    // followed by the extension of `url` (".dmg", or none).
    //
    // AlreadyDownloaded: a file with the hash `sha256` (hex, any case) was
    // there already; nothing was requested. NoError: the file was fetched and
    // its hash matches. On both, `path` is the file's absolute path and
    // `size` its size. Failures leave `path` and `size` unchanged:
    // PackageNotFoundOnCdn (404), HttpError (another status), HashMismatch,
    // DnsFailure, ConnectionFailed and DownloadTimeout (worth retrying;
    // DownloadTimeout also for a transfer cut short or silent for 60 s),
    // UnexpectedError (any other failure, a transfer ended by the service's
    // stop, and a `guid` that is not a plain file name). The transfer writes
    // a file of that name in the folder of partial downloads below the cache
    // folder (utils/PartialFiles.h), created new, and moves it into the cache
    // only once its hash matches. Every failure deletes what the
    // transfer wrote, so a full disk or a cut transfer leaves nothing in the
    // cache; a failed write is logged with its system error. Throws only for
    // file-system failures outside the transfer.
    virtual ErrorCode DownloadNewPackage(const std::string& guid, const std::string& sha256, const std::string& url,
                                         std::string& path, std::uint64_t& size) = 0;

    // Fetches the index at `url` into `target` (created or truncated), with
    // "?agent_version=<version>" appended when `version` is not empty ("&"
    // instead of "?" when `url` already holds a query) and the
    // bearer token in "Authorization". A 401 is retried once with a newly
    // issued token. Downloaded on 200, NotModified on 304, Error otherwise.
    // Never throws; `target` is left for the caller to delete.
    virtual UpdateIndexStatus DownloadNewUpdateIndex(const std::string& url, const std::string& version,
                                                     const std::string& target) = 0;

protected:
    ServerProxy() = default;
    ~ServerProxy() = default;
};

}  // namespace Korvane::Updater

namespace Korvane::Bax {

class Module;

// The module factory: a new ServerProxyImpl, owned by the module registry.
Module* CreateServerProxy();

}  // namespace Korvane::Bax
