/*
 * Hashes files with SHA-256 and compares the result with an expected digest. FileIsValid ties the
 * steps together: it rejects an empty or absent path, has calc_sha256 stream the file through
 * OpenSSL into hex text, and leaves the comparison to SameSha256. IsAny is a separate lookup of a
 * string in a list.
 */
#include "utils/Utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

namespace Korvane::Bax {
namespace {

constexpr std::size_t kBlockSize = 32768;

// Owns one descriptor and closes it on every return path of calc_sha256. Copying is deleted
// because two owners would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// `out` must hold 65 characters: 32 digest bytes as two hex digits each, plus the terminating
// zero. It is written only when the result is 0.
int calc_sha256(const char* path, char* out) {
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return -1;
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return -1;
    }
    // Heap, not stack: the hashing may run on a thread with a small stack.
    std::unique_ptr<unsigned char[]> block(new unsigned char[kBlockSize]);
    for (;;) {
        const ssize_t count = ::read(file.get(), block.get(), kBlockSize);
        // A signal interrupted the read before any data arrived, so the same read is tried again.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;  // end of file, or a read error: the digest will not match
        }
        EVP_DigestUpdate(context.get(), block.get(), static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return -1;
    }
    static const char kHex[] = "0123456789abcdef";
    // The high four bits come first: byte 0x3a is written as "3a".
    for (unsigned int i = 0; i < length; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    out[2 * length] = '\0';
    return 0;
}

// Case is ignored because calc_sha256 writes lowercase digits while an expected digest may use
// uppercase.
bool SameSha256(const std::string& digest, const std::string& expected) {
    return boost::algorithm::iequals(digest, expected);
}

namespace Utils {

// An empty candidate list gives false.
bool IsAny(const std::string& value, const std::vector<std::string>& candidates, bool ignoreCase) {
    for (const auto& candidate : candidates) {
        if (ignoreCase ? boost::algorithm::iequals(value, candidate) : value == candidate) {
            return true;
        }
    }
    return false;
}

bool FileIsValid(const std::string& path, const std::string& expectedSha256) {
    if (path.empty()) {
        return false;
    }
    boost::system::error_code ec;
    if (!boost::filesystem::exists(path, ec) || ec) {
        return false;
    }
    char actual[65];
    if (calc_sha256(path.c_str(), actual) != 0) {
        return false;
    }
    return SameSha256(actual, expectedSha256);
}

}  // namespace Utils
}  // namespace Korvane::Bax
