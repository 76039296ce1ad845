// Failure reasons shared by the brain, the transport modules and the REST
// APIs. The texts shown to clients belong to the REST API.
#pragma once

#include <cstdint>

namespace Korvane::Updater {

enum class ErrorCode : std::uint32_t {
    NoError = 0,
    NetworkError = 1,
    HttpError = 2,
    BadUpdateIndex = 3,
    UnexpectedError = 4,
    HashMismatch = 5,
    InvalidCachePath = 6,
    NoUpdateServers = 7,
    UpdateServersUnavailable = 8,
    PackageNotInIndex = 9,
    PackageNotFoundOnCdn = 10,
    TorrentActivationFailed = 11,
    MagnetCreationFailed = 12,
    AlreadyDownloaded = 13,  // counts as a successful download
    WrongToken = 14,
    NoIndexUrls = 15,
    IndexesPending = 16,
    DnsFailure = 17,        // 17, 18 and 19 are the only results after
    ConnectionFailed = 18,  // which a download is repeated
    DownloadTimeout = 19,
};

}  // namespace Korvane::Updater
