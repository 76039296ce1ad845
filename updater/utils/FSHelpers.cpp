/*
 * Joins and splits path texts, turns paths into file URLs and moves whole files between disk and a
 * byte vector. The path functions work on text alone, except that PathToUrl needs the current
 * folder for a relative path. LoadFile opens, rejects folders, measures and only then reads, so an
 * oversized file is refused before the buffer grows. Failed calls go through LastError, which
 * reads errno and so must run before another call can change it.
 */
#include "utils/FSHelpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

namespace {

// Compares ASCII ranges, so the answer does not depend on the locale, and bytes above 127 are
// refused.
bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct FileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so fclose gets no null after a
    // failed open.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// errno of the failed call; a failure that left errno clear (a short read of
// a file that shrank meanwhile) must still not look like success.
boost::system::error_code LastError() {
    return boost::system::error_code(errno != 0 ? errno : EIO, boost::system::system_category());
}

}  // namespace

std::string AppendPath(const std::string& a, const std::string& b) {
    if (a.empty() || a == ".") {
        return b;
    }
    if (b.empty() || b == ".") {
        return a;
    }
    if (a.back() == '/') {
        return a + b;
    }
    return a + "/" + b;
}

std::string LeafPath(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const auto last = path.rfind('/');
    if (last == std::string::npos) {
        return path;
    }
    if (last + 1 < path.size()) {
        return path.substr(last + 1);
    }
    // Without this return, `last - 1` below would wrap around for "/".
    if (last == 0) {
        return {};
    }
    // For "/usr/lib/" `last` is 8 and `previous` 4, so three characters from 5 give "lib". For
    // "a//" `previous` is 1 and the length comes out as 0.
    const auto previous = path.rfind('/', last - 1);
    const auto start = previous == std::string::npos ? 0 : previous + 1;
    return path.substr(start, last - start);
}

std::string ExtFromUrl(const std::string& url) {
    auto start = url.size();
    while (start > 0 && IsLetterOrDigit(url[start - 1])) {
        --start;
    }
    // For "x.tar.gz" the scan stops at 6 and the "." at 5 is included, giving ".gz". Testing for 0
    // first keeps the index from going below the start.
    if (start == 0 || url[start - 1] != '.') {
        return {};
    }
    return url.substr(start - 1);
}

std::string PathToUrl(const std::string& path) {
    static const std::string kPlain = "/-_!.~*()ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const char kHex[] = "0123456789abcdef";

    boost::filesystem::path full(path);
    if (!full.has_root_directory()) {
        full = boost::filesystem::absolute(full);
    }
    std::string result = "file://";
    for (const char c : full.string()) {
        if (kPlain.find(c) != std::string::npos) {
            result += c;
        } else {
            // char may be signed; without the cast a byte such as 0xC3 would give a negative table
            // index instead of "%c3".
            const auto byte = static_cast<unsigned char>(c);
            result += '%';
            result += kHex[byte >> 4];
            result += kHex[byte & 0x0f];
        }
    }
    return result;
}

int LoadFile(const std::string& path, std::vector<char>& out, boost::system::error_code& ec, int maxSize) {
    ec.assign(0, boost::system::system_category());
    errno = 0;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        ec = LastError();
        return -1;
    }
    // A folder opens for reading here but has no content to load.
    struct stat status {};
    // Asks about the open file rather than the path, so the answer holds for what is read below.
    if (::fstat(::fileno(file.get()), &status) == 0 && S_ISDIR(status.st_mode)) {
        ec.assign(EISDIR, boost::system::system_category());
        return -1;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        ec = LastError();
        return -1;
    }
    const long size = std::ftell(file.get());
    if (size < 0) {
        ec = LastError();
        return -1;
    }
    if (size > static_cast<long>(maxSize)) {
        return -3;
    }
    // Returning before the resize is what leaves the old content of `out` in place.
    if (size == 0) {
        return 0;
    }
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        ec = LastError();
        return -1;
    }
    // From here on the old content is lost, even if the read then fails.
    out.resize(static_cast<std::size_t>(size));
    // Clears what earlier calls may have left, so that a short read without an error of its own
    // becomes EIO.
    errno = 0;
    if (std::fread(out.data(), 1, out.size(), file.get()) != out.size()) {
        ec = LastError();
        return -1;
    }
    return 0;
}

int SaveFile(const std::string& path, const std::vector<char>& data) {
    std::ofstream file(path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    if (!file.is_open()) {
        return -1;
    }
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Pushes buffered bytes out now, so that a write error, such as a full disk, shows in fail()
    // and is not lost in the destructor.
    file.flush();
    return file.fail() ? -1 : 0;
}
