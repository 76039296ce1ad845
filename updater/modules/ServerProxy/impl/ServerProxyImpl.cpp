#include "modules/ServerProxy/impl/ServerProxyImpl.h"

#include <strings.h>

#include <cerrno>
#include <exception>
#include <ios>
#include <system_error>

#include <boost/filesystem.hpp>

#include "framework/ModuleDispatcher.h"
#include "logger/Log.h"
#include "model/Package.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"
#include "modules/Configurator/Configurator.h"
#include "modules/CurlAdapter/CurlAdapterInterface.h"
#include "modules/ServerProxy/impl/DownloadCtx.h"
#include "utils/FSHelpers.h"
#include "utils/HTTPHelpers.h"
#include "utils/PartialFiles.h"
#include "utils/Utils.h"

namespace Korvane::Updater {
namespace {

constexpr const char* kChannel = "ServerProxy";
constexpr auto kProgressInterval = std::chrono::seconds(3);

using TransferResult = ServerProxyImpl::TransferResult;

// libcurl's protocol bits of the schemes this module fetches.
struct KnownProtocol {
    const char* scheme;
    long bit;
};
constexpr KnownProtocol kProtocols[] = {
    {"http", CURLPROTO_HTTP}, {"https", CURLPROTO_HTTPS}, {"ftp", CURLPROTO_FTP}, {"ftps", CURLPROTO_FTPS}};

long ProtocolOf(const char* scheme) {
    if (scheme == nullptr) return 0;
    for (const KnownProtocol& known : kProtocols) {
        if (strcasecmp(known.scheme, scheme) == 0) return known.bit;
    }
    return 0;
}

// Appends the chunk to the target file; 0 (libcurl's write error) when the
// file does not take it, so a full disk ends the transfer instead of being
// reported as a complete download.
size_t write_data(char* data, size_t size, size_t nmemb, void* userp) {
    auto* ctx = static_cast<DownloadCtx*>(userp);
    const size_t bytes = size * nmemb;
    errno = 0;
    try {
        if (!ctx->file.write(data, static_cast<std::streamsize>(bytes))) {
            ctx->writeError = errno;
            return 0;
        }
    } catch (...) {
        ctx->writeError = errno;
        return 0;
    }
    return bytes;
}

// At most one progress line per 3 seconds. Departs from a progress
// callback of this module's own: the handle runs libcurl's callback (it ends
// the transfer on a stop or after a silence) and hands the counts on here.
void LogProgress(DownloadCtx& ctx, curl_off_t dltotal, curl_off_t dlnow) {
    const auto now = std::chrono::steady_clock::now();
    if (now - ctx.lastProgress >= kProgressInterval) {
        KLOG(debug, kChannel) << "Downloading (" << ctx.url << ") - " << dlnow << " of " << dltotal << " bytes";
        ctx.lastProgress = now;
    }
}

// The URL to request: an unescaped URL (no '%') gets the part from the first
// '/' after "://" percent-encoded; scheme, host and port stay as they are.
std::string EffectiveUrl(const std::string& url) {
    if (url.find('%') != std::string::npos) {
        return url;
    }
    KLOG(debug, kChannel) << "url to escape: " << url;
    std::string escaped;
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd != std::string::npos) {
        const std::size_t pathStart = url.find('/', schemeEnd + 3);
        escaped = pathStart == std::string::npos
                      ? url
                      : url.substr(0, pathStart) + Korvane::Bax::Net::UrlEncode(url.substr(pathStart));
    }
    KLOG(debug, kChannel) << "escaped url: " << escaped;
    return escaped.empty() ? url : escaped;
}

ErrorCode ErrorCodeOfFailedTransfer(const TransferResult& result) {
    if (result.status != 500) {
        return ErrorCode::HttpError;
    }
    switch (result.code) {
        case CURLE_OPERATION_TIMEDOUT: return ErrorCode::DownloadTimeout;
        // Departs from retrying only name, connection and time-out failures:
        // a transfer cut short (a reset, a body shorter than announced, no
        // answer at all) is as worth another attempt as one that timed out.
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING: return ErrorCode::DownloadTimeout;
        case CURLE_COULDNT_CONNECT: return ErrorCode::ConnectionFailed;
        case CURLE_COULDNT_RESOLVE_HOST: return ErrorCode::DnsFailure;
        default: return ErrorCode::UnexpectedError;
    }
}

void DeleteFile(const std::string& path) {
    boost::system::error_code error;
    boost::filesystem::remove(path, error);
    if (error) {
        KLOG(error, kChannel) << "can't delete " << path << ": " << error.message();
    }
}

// What a failed transfer wrote: nothing in the index points at it, so
// nothing else would ever remove it. Only a regular file is removed; a
// folder or link of that name was never ours.
void DeletePartialFile(const std::string& path) {
    boost::system::error_code error;
    if (boost::filesystem::symlink_status(path, error).type() == boost::filesystem::regular_file) {
        DeleteFile(path);
    }
}

}  // namespace

ServerProxyImpl::ServerProxyImpl() = default;

ServerProxyImpl::~ServerProxyImpl() {
    configurator_.reset();
    curlAdapter_.reset();
    brimelProxy_.reset();
}

bool ServerProxyImpl::Initialize(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    curlAdapter_ = dispatcher.GetInterface<CurlAdapterInterface>();
    brimelProxy_ = dispatcher.GetInterface<Korvane::Bax::BrimelProxyInterface>();
    return true;
}

void ServerProxyImpl::Start(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    configurator_ = dispatcher.GetInterface<Configurator>();
}

void ServerProxyImpl::Finish() {}

void ServerProxyImpl::Finalize(const Korvane::Bax::ModuleDispatcher& dispatcher) {
    configurator_.reset();
    curlAdapter_.reset();
    brimelProxy_.reset();
}

TransferResult ServerProxyImpl::DownloadPackage(const std::string& url, const std::string& path, std::uint64_t* size,
                                                std::map<std::string, std::string> headers, int timeout,
                                                bool lowSpeedLimit) {
    KLOG(debug, kChannel) << "Url:" << url << " path:" << path;
    auto ctx = std::make_unique<DownloadCtx>(url);
    ctx->lastProgress = std::chrono::steady_clock::now();

    ctx->file.exceptions(std::ios_base::failbit);
    try {
        ctx->file.open(path, std::ios_base::binary | std::ios_base::trunc);
    } catch (const std::ios_base::failure& failure) {
        const int openError = errno;
        KLOG(error, kChannel) << "can't open " << path
                              << ", error message: " << std::error_code(openError, std::generic_category()).message()
                              << ", error: " << failure.what();
        return {500, 4};
    }
    ctx->file.exceptions(std::ios_base::goodbit);

    const std::string effectiveUrl = EffectiveUrl(url);
    const int connectTimeout = configurator_->GetConnectionTimeout();
    const int overallTimeout = timeout < 0 ? configurator_->GetDownloadTimeout() : timeout;
    headers["User-Agent"] = "Updater";

    TransferResult result;
    try {
        ctx->curl = curlAdapter_->CreateCurlContext(effectiveUrl);
        CurlContext& curl = *ctx->curl;
        DownloadCtx* state = ctx.get();
        curl.SetOpt(CURLOPT_WRITEFUNCTION, &write_data)
            .SetOpt(CURLOPT_WRITEDATA, state)
            .SetOpt(CURLOPT_CONNECTTIMEOUT, connectTimeout)
            .SetOpt(CURLOPT_TIMEOUT, overallTimeout)
            .SetOpt(CURLOPT_FOLLOWLOCATION, 1);
        curl.OnProgress([state](curl_off_t total, curl_off_t now) { LogProgress(*state, total, now); });
        // Departs from a transfer held only by its overall limit: a server
        // gone silent (its host renumbered mid-download) kept a package
        // transfer, and one of the download slots, for the whole
        // DownloadTimeout. 60 s without a byte end it as a time-out, so it
        // is tried again; a slow transfer that keeps receiving goes on.
        curl.EndWhenSilent();
        if (lowSpeedLimit) curl.LimitLowSpeed();
        curl.SetHeaders(headers);
        curl.Perform();
        // Small chunks wait in the stream's buffer: a full disk that shows
        // only now must not pass for a complete download.
        errno = 0;
        if (!ctx->file.flush()) {
            ctx->writeError = errno;
            throw CurlException(CURLE_WRITE_ERROR, "curl_easy_perform", "Failure writing output to destination");
        }

        const long answer = curl.GetInfo<long>(CURLINFO_RESPONSE_CODE);
        const char* scheme = curl.GetInfo<const char*>(CURLINFO_SCHEME);  // of the last transfer, after redirects
        const double totalTime = curl.GetInfo<double>(CURLINFO_TOTAL_TIME);
        const curl_off_t received = curl.GetInfo<curl_off_t>(CURLINFO_SIZE_DOWNLOAD_T);
        if (size != nullptr) {
            *size = static_cast<std::uint64_t>(received);
        }

        const long protocol = ProtocolOf(scheme);
        const bool http = protocol == CURLPROTO_HTTP || protocol == CURLPROTO_HTTPS;
        const bool ftp = protocol == CURLPROTO_FTP || protocol == CURLPROTO_FTPS;
        if ((http && answer == 200) || (ftp && answer == 226)) {
            KLOG(info, kChannel) << "successfully downloaded to " << path << ", took " << totalTime << "s";
            result = {200, TransferResult::kNoCode};
        } else if (http || ftp) {
            KLOG(error, kChannel) << (http ? "HTTP download error " : "FTP download error ") << answer;
            result = {static_cast<std::uint32_t>(answer), TransferResult::kNoCode};
        } else {
            KLOG(error, kChannel) << "UKNOWN PROTO: " << (scheme != nullptr ? scheme : "") << " (" << protocol << ")";
            result = {500, TransferResult::kNoCode};
        }
    } catch (const CurlException& e) {
        const int writeError = ctx->writeError;
        ctx.reset();  // closes the file before the failure is reported
        KLOG(error, kChannel) << e.what();
        if (writeError != 0) {
            KLOG(error, kChannel) << "can't write " << path << ": "
                                  << std::error_code(writeError, std::generic_category()).message();
        }
        return {500, static_cast<std::uint32_t>(e.GetCode())};
    }
    return result;
}

std::string ServerProxyImpl::CacheFilePath(const std::string& guid, const std::string& url) {
    namespace fs = boost::filesystem;
    const std::string cache = configurator_->GetCacheSettings().path;
    const fs::path folder = cache == "." ? fs::current_path() : fs::absolute(cache);
    return (folder / (guid + ExtFromUrl(url))).string();
}

ErrorCode ServerProxyImpl::DownloadNewPackage(const std::string& guid, const std::string& sha256,
                                              const std::string& url, std::string& path, std::uint64_t& size) {
    KLOG(debug, kChannel) << "request: '" << guid << "' checksum '" << sha256 << "' cdn_url '" << url << "'";
    if (!IsCacheFileName(guid)) {
        KLOG(error, kChannel) << "'" << guid << "' is not usable as a file name in the cache";
        return ErrorCode::UnexpectedError;
    }
    const std::string file = CacheFilePath(guid, url);

    if (Korvane::Bax::Utils::FileIsValid(file, sha256)) {
        KLOG(debug, kChannel) << "File already exist:" << file;
        const std::uint64_t found = boost::filesystem::file_size(file);
        path = file;
        size = found;
        return ErrorCode::AlreadyDownloaded;
    }

    // Departs from the documented download, which writes the package's own
    // name: a transfer killed half way (kill -9, power loss) left an
    // unverified file there that nothing ever removed. The bytes go to a
    // file of the package's name in the updater's own folder of partial
    // downloads, created new (never through a link planted there), and take
    // their place in the cache only after the hash check; the start empties
    // that folder.
    const std::string partialFolder =
        Korvane::Bax::PartialFolderOf(boost::filesystem::path(file).parent_path().string());
    const std::string part = (boost::filesystem::path(partialFolder) / LeafPath(file)).string();
    std::string unusable;
    if (!Korvane::Bax::EnsurePrivateFolder(partialFolder, unusable) || !Korvane::Bax::CreateNewFile(part, unusable)) {
        KLOG(error, kChannel) << "'" << guid << "' cannot be downloaded: " << unusable;
        return ErrorCode::UnexpectedError;
    }
    std::uint64_t received = 0;
    const TransferResult result = DownloadPackage(url, part, &received, {}, -1);
    if (result.status == 404) {
        KLOG(error, kChannel) << "'" << guid << "' not found on CDN (url " << url << "is invalid?).";
        DeletePartialFile(part);
        return ErrorCode::PackageNotFoundOnCdn;
    }
    if (result.status != 200) {
        KLOG(error, kChannel) << "'" << guid << "' download failed with status " << result.status;
        DeletePartialFile(part);
        return ErrorCodeOfFailedTransfer(result);
    }
    KLOG(debug, kChannel) << "successfully downloaded to " << part;

    char computed[65] = {};
    if (Korvane::Bax::calc_sha256(part.c_str(), computed) != 0) {
        KLOG(error, kChannel) << "hash func was failed";
        DeleteFile(part);
        return ErrorCode::HashMismatch;
    }
    if (!Korvane::Bax::SameSha256(computed, sha256)) {
        KLOG(error, kChannel) << "'" << guid << "' hash mismatch: taken='" << computed << "', expected='" << sha256
                              << "'";
        DeleteFile(part);
        return ErrorCode::HashMismatch;
    }
    boost::system::error_code renamed;
    boost::filesystem::rename(part, file, renamed);
    if (renamed) {
        KLOG(error, kChannel) << "'" << guid << "' cannot be moved into place: " << renamed.message();
        DeleteFile(part);
        return ErrorCode::UnexpectedError;
    }
    KLOG(debug, kChannel) << "'" << guid << "' checksum completed";
    path = file;
    size = received;
    return ErrorCode::NoError;
}

UpdateIndexStatus ServerProxyImpl::DownloadNewUpdateIndex(const std::string& url, const std::string& version,
                                                          const std::string& target) {
    // Departs from the documented behaviour, which always appends
    // "?agent_version=": a URL that already holds a query (a signed or
    // parameterised index URL) would then carry a second "?" and be broken,
    // so the version joins its query with "&" instead.
    const char* const separator = url.find('?') == std::string::npos ? "?" : "&";
    const std::string requestUrl = version.empty() ? url : url + separator + "agent_version=" + version;
    KLOG(debug, kChannel) << "REQUEST: " << requestUrl;

    // Status of the last transfer that completed; 0 while none has.
    std::uint32_t status = 0;
    bool failed = false;
    try {
        std::map<std::string, std::string> headers{
            {"Authorization", "Bearer " + brimelProxy_->GetAuthorizationToken(false)}};
        std::uint64_t received = 0;
        const int timeout = configurator_->GetIndexDownloadTimeout();
        // Departs from the documented behaviour (the whole IndexDownloadTimeout
        // and nothing else): a server that trickles the index is cut off after
        // 30 s below 1 KiB/s instead of holding the refresh for that time.
        // Package downloads keep their limits.
        status = DownloadPackage(requestUrl, target, &received, headers, timeout, true).status;
        if (status == 401) {
            KLOG(warning, kChannel)
                << "Couldn't download new update index due authorization issues. Trying to refresh auth token.";
            headers["Authorization"] = "Bearer " + brimelProxy_->GetAuthorizationToken(true);
            status = DownloadPackage(requestUrl, target, &received, headers, timeout, true).status;
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "Error while downloading package:" << e.what();
        failed = true;
    }

    UpdateIndexStatus outcome = UpdateIndexStatus::Error;
    if (!failed && status == 200) {
        KLOG(debug, kChannel) << "success!";
        outcome = UpdateIndexStatus::Downloaded;
    } else if (!failed && status == 304) {
        KLOG(debug, kChannel) << "no new update index available";
        outcome = UpdateIndexStatus::NotModified;
    } else {
        KLOG(error, kChannel) << "error while downloading update index";
    }
    KLOG(debug, kChannel) << "req: '" << requestUrl << "' status: " << status;
    return outcome;
}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

Module* CreateServerProxy() { return new Updater::ServerProxyImpl(); }

}  // namespace Korvane::Bax
