// ServerProxy::DownloadNewPackage: a package from a loopback CDN into the cache.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "ServerProxyFixture.h"

namespace TransportTest {
namespace {

using namespace std::chrono_literals;

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

const std::string kBody = "the package's bytes \x01\x02\x03";

class PackageDownloadTest : public ServerProxyFixture {
protected:
    PackageDownloadTest()
        : server_([this](const std::string& request) {
              const std::string target = RequestTarget(request);
              if (target.rfind("/ok", 0) == 0) return Answer("200 OK", "", kBody);
              if (target == "/other.dmg") return Answer("200 OK", "", "different bytes");
              if (target == "/forbidden.dmg") return Answer("403 Forbidden", "", "no");
              if (target == "/busy.dmg") return Answer("503 Service Unavailable", "", "later");
              if (target == "/broken.dmg") return Answer("500 Internal Server Error", "", "oops");
              if (target == "/cut.dmg") {  // the server goes away after part of the body
                  return "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" +
                         std::string(1000, 'c');
              }
              if (target == "/observed.dmg") {  // what the cache holds while the transfer runs
                  observedTarget_ = boost::filesystem::exists(cache_ + "/observed.dmg");
                  observedPart_ = boost::filesystem::is_regular_file(
                      boost::filesystem::symlink_status(cache_ + "/partial/observed.dmg"));
                  return Answer("200 OK", "", kBody);
              }
              if (target == "/slow.dmg") {
                  std::this_thread::sleep_for(1500ms);
                  return Answer("200 OK", "", kBody);
              }
              return Answer("404 Not Found", "", "<html>missing</html>");
          }) {}

    ErrorCode Fetch(const std::string& guid, const std::string& url, const std::string& sha256 = Sha256Hex(kBody)) {
        return proxy_->DownloadNewPackage(guid, sha256, url, path_, size_);
    }

    std::atomic<bool> observedTarget_{true};
    std::atomic<bool> observedPart_{false};
    LoopbackHttpServer server_;
    std::string path_ = "unchanged";
    std::uint64_t size_ = 12345;
};

TEST_F(PackageDownloadTest, FetchedPackageWithMatchingHashLandsInTheCache) {
    LogCapture log("ServerProxy");
    EXPECT_EQ(Fetch("pkg-1", server_.Url("/ok/pkg.dmg"), Upper(Sha256Hex(kBody))), ErrorCode::NoError);
    EXPECT_EQ(path_, cache_ + "/pkg-1.dmg");
    EXPECT_EQ(size_, kBody.size());
    EXPECT_EQ(ReadFile(path_), kBody);
    EXPECT_GE(log.Find(Severity::debug, "request: 'pkg-1' checksum '" + Upper(Sha256Hex(kBody)) + "' cdn_url '" +
                                            server_.Url("/ok/pkg.dmg") + "'"),
              0);
    EXPECT_GE(log.Find(Severity::debug, "'pkg-1' checksum completed"), 0);
}

// While the bytes arrive they are no package yet: a transfer killed half way
// must not leave a file under the package's name. They go to the updater's
// own folder of partial downloads (mode 0700), under the package's name.
TEST_F(PackageDownloadTest, TheTransferWritesAPartialFileThatTakesItsPlaceInTheCacheOnlyOnceVerified) {
    EXPECT_EQ(Fetch("observed", server_.Url("/observed.dmg")), ErrorCode::NoError);
    EXPECT_FALSE(observedTarget_.load()) << "the package's name stood for unverified bytes";
    EXPECT_TRUE(observedPart_.load());
    EXPECT_EQ(ReadFile(cache_ + "/observed.dmg"), kBody);
    EXPECT_FALSE(boost::filesystem::exists(cache_ + "/partial/observed.dmg"));
    struct stat info {};
    ASSERT_EQ(::lstat((cache_ + "/partial").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// A link planted where partial downloads were written before ("<file>.part"
// in the cache folder), or in place of the partial folder, or inside it, is
// never written through: the file it points to keeps its bytes.
TEST_F(PackageDownloadTest, APlantedLinkIsNeverWrittenThrough) {
    const std::string victim = cache_ + "/../victim-" + std::to_string(::getpid());
    WriteFile(victim, "root-only secret");
    ::chmod(victim.c_str(), 0600);

    boost::filesystem::create_symlink(victim, cache_ + "/old.dmg.part");
    EXPECT_EQ(Fetch("old", server_.Url("/ok/old.dmg")), ErrorCode::NoError);
    EXPECT_EQ(path_, cache_ + "/old.dmg");
    EXPECT_EQ(ReadFile(path_), kBody);
    EXPECT_EQ(ReadFile(victim), "root-only secret");
    EXPECT_TRUE(boost::filesystem::is_symlink(cache_ + "/old.dmg.part"));  // not ours: it stays

    boost::filesystem::create_symlink(victim, cache_ + "/partial/inside.dmg");
    EXPECT_EQ(Fetch("inside", server_.Url("/ok/inside.dmg")), ErrorCode::UnexpectedError);
    EXPECT_EQ(ReadFile(victim), "root-only secret");
    boost::filesystem::remove(cache_ + "/partial/inside.dmg");

    const std::string elsewhere = cache_ + "/../elsewhere-" + std::to_string(::getpid());
    boost::filesystem::create_directory(elsewhere);
    boost::filesystem::remove_all(cache_ + "/partial");
    boost::filesystem::create_directory_symlink(elsewhere, cache_ + "/partial");
    EXPECT_EQ(Fetch("linked", server_.Url("/ok/linked.dmg")), ErrorCode::UnexpectedError);
    EXPECT_TRUE(boost::filesystem::is_empty(elsewhere));
    EXPECT_FALSE(boost::filesystem::exists(cache_ + "/linked.dmg"));

    boost::filesystem::remove(cache_ + "/partial");
    boost::filesystem::remove(elsewhere);
    boost::filesystem::remove(victim);
}

TEST_F(PackageDownloadTest, ValidCachedCopyIsReusedWithoutARequest) {
    WriteFile(cache_ + "/pkg-2.zip", kBody);
    EXPECT_EQ(Fetch("pkg-2", server_.Url("/ok/pkg.zip"), Upper(Sha256Hex(kBody))), ErrorCode::AlreadyDownloaded);
    EXPECT_EQ(path_, cache_ + "/pkg-2.zip");
    EXPECT_EQ(size_, kBody.size());
    EXPECT_TRUE(server_.Requests().empty());

    // A cached file with another hash is fetched again over it.
    WriteFile(cache_ + "/pkg-3.zip", "stale content that is longer than the package itself....");
    EXPECT_EQ(Fetch("pkg-3", server_.Url("/ok/pkg.zip")), ErrorCode::NoError);
    EXPECT_EQ(ReadFile(cache_ + "/pkg-3.zip"), kBody);
    EXPECT_EQ(server_.Requests().size(), 1u);
}

// A failed download leaves nothing behind: nothing in the index points at
// what it wrote, so nothing else would ever remove it from the cache.
TEST_F(PackageDownloadTest, FailuresMapToTheirCodesLeaveTheOutputsAloneAndRemoveWhatWasWritten) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::ClosedPort()) + "/x.dmg";
    configurator_->SetDownloadTimeout(1);
    struct Case {
        std::string guid;
        std::string url;
        ErrorCode code;
    };
    const Case cases[] = {
        {"mismatch", server_.Url("/other.dmg"), ErrorCode::HashMismatch},
        {"missing", server_.Url("/missing.dmg"), ErrorCode::PackageNotFoundOnCdn},
        {"forbidden", server_.Url("/forbidden.dmg"), ErrorCode::HttpError},
        {"busy", server_.Url("/busy.dmg"), ErrorCode::HttpError},
        {"broken", server_.Url("/broken.dmg"), ErrorCode::UnexpectedError},
        {"cut", server_.Url("/cut.dmg"), ErrorCode::DownloadTimeout},
        {"refused", closed, ErrorCode::ConnectionFailed},
        {"slow", server_.Url("/slow.dmg"), ErrorCode::DownloadTimeout},
        {"local", "file:///etc/hostname", ErrorCode::UnexpectedError},
    };
    LogCapture log("ServerProxy");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guid);
        EXPECT_EQ(Fetch(c.guid, c.url), c.code);
        EXPECT_EQ(path_, "unchanged");
        EXPECT_EQ(size_, 12345u);
        EXPECT_FALSE(boost::filesystem::exists(cache_ + "/" + c.guid + ".dmg"));
        EXPECT_FALSE(boost::filesystem::exists(cache_ + "/" + c.guid));
    }
    EXPECT_TRUE(CacheHoldsNothing());
    EXPECT_GE(log.Find(Severity::error, "'mismatch' hash mismatch: taken='" + Sha256Hex("different bytes") +
                                            "', expected='" + Sha256Hex(kBody) + "'"),
              0);
    EXPECT_GE(
        log.Find(Severity::error, "'missing' not found on CDN (url " + server_.Url("/missing.dmg") + "is invalid?)."),
        0);
    EXPECT_GE(log.Find(Severity::error, "'forbidden' download failed with status 403"), 0);
    EXPECT_GE(log.Find(Severity::error, "'cut' download failed with status 500"), 0);

    // A folder standing where the file would go was never ours: it stays.
    boost::filesystem::create_directory(cache_ + "/folder.dmg");
    EXPECT_EQ(Fetch("folder", server_.Url("/ok/folder.dmg")), ErrorCode::UnexpectedError);
    EXPECT_TRUE(boost::filesystem::is_directory(cache_ + "/folder.dmg"));
}

TEST_F(PackageDownloadTest, CacheFileIsNamedAfterThePackageAndTheUrlsExtension) {
    struct Case {
        std::string url;
        std::string file;
    };
    const Case cases[] = {
        {"/ok/Product.dmg", "id.dmg"},     {"/ok/archive.tar.gz", "id.gz"},        {"/ok/download", "id"},
        {"/ok/Product.dmg?build=2", "id"}, {"/ok/get?name=Product.zip", "id.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Fetch("id", server_.Url(c.url)), ErrorCode::NoError);
        EXPECT_EQ(path_, cache_ + "/" + c.file);
        boost::filesystem::remove(path_);
    }

    // A cache folder of "." is the current folder itself.
    const boost::filesystem::path previous = boost::filesystem::current_path();
    boost::filesystem::current_path(folder_.Path());
    configurator_->SetCachePath({".", 0});
    const ErrorCode code = Fetch("here", server_.Url("/ok/here.pkg"));
    boost::filesystem::current_path(previous);
    EXPECT_EQ(code, ErrorCode::NoError);
    EXPECT_EQ(path_, boost::filesystem::canonical(folder_.Path()).string() + "/here.pkg");
}

// Package ids come from the update index: one that would name a file outside
// the cache folder is refused before anything is requested or written.
TEST_F(PackageDownloadTest, PackageIdThatIsNotAPlainFileNameIsRefused) {
    for (const std::string guid : {"../escaped", "a/b", "..", ".", ""}) {
        SCOPED_TRACE(guid);
        EXPECT_EQ(Fetch(guid, server_.Url("/ok/pkg.dmg")), ErrorCode::UnexpectedError);
        EXPECT_EQ(path_, "unchanged");
    }
    EXPECT_TRUE(server_.Requests().empty());
    EXPECT_FALSE(boost::filesystem::exists(folder_ / "escaped.dmg"));
}

}  // namespace
}  // namespace TransportTest
