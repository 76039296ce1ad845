#include "modules/TorrentFactory/impl/TorrentCreationImpl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <boost/filesystem.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>

#include "logger/Log.h"

namespace Korvane::Updater {
namespace {

namespace lt = libtorrent;
namespace fs = boost::filesystem;

constexpr char kChannel[] = "TorrentCreation";
constexpr int kDecodeDepthLimit = 1000;
constexpr int kDecodeTokenLimit = 1000000;
constexpr int kMutablePadFileLimit = 16384;

// The folder that was current at the first SetPath of the process.
const fs::path& InitialFolder() {
    static const fs::path folder = fs::current_path();
    return folder;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool DecodeHex(const std::string& text, std::array<char, 20>& out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<char>((high << 4) | low);
    }
    return true;
}

// Writes `data` to a temporary file beside `path`, then renames it into
// place, so readers never see a torrent file cut short. Throws the stream's
// or the rename's failure; the temporary file is removed then.
void ReplaceFile(const std::string& path, const std::vector<char>& data) {
    static std::atomic<unsigned> counter{0};
    const std::string temporary = path + ".tmp" + std::to_string(counter++);
    try {
        std::ofstream out;
        out.exceptions(std::ios::failbit | std::ios::badbit);
        out.open(temporary, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        fs::rename(temporary, path);
    } catch (...) {
        boost::system::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// libtorrent's create flags for our stored bits: only the symbolic-link bit
// still means something; torrents are always version 1 only, so every
// updater derives the same info-hash from the same file.
lt::create_flags_t CreateFlags(std::uint32_t flags) {
    lt::create_flags_t result = lt::create_torrent::v1_only;
    if (flags & TorrentCreationImpl::kSymlinks) result |= lt::create_torrent::symlinks;
    return result;
}

// The folder that holds `path`, as BranchPath gives it but with "/" as the
// only separator: on this system a backslash is part of a file name (patch
// package ids carry them), so the data is read from the right folder.
std::string ParentFolder(const std::string& path) {
    std::string text = path;
    while (!text.empty() && text.back() == '/') text.pop_back();
    const auto separator = text.rfind('/');
    return separator == std::string::npos ? std::string() : text.substr(0, separator + 1);
}

// libtorrent reads a "\\" in a file path as a folder separator, so a file
// whose own name holds one (patch package ids carry them) cannot be added by
// its path. Such a file is described by hand under the name a torrent keeps
// for it (the backslashes left out, which is also what every downloader's
// session reports) and hashed here; the seeder maps that name back to the
// file beside its torrent.
bool NeedsOwnHashing(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return leaf.find('\\') != std::string::npos && fs::is_regular_file(path);
}

std::string StoredLeafName(const std::string& path) {
    std::string leaf = path.substr(path.rfind('/') + 1);
    leaf.erase(std::remove(leaf.begin(), leaf.end(), '\\'), leaf.end());
    return leaf;
}

void AddSingleFile(lt::file_storage& files, const std::string& path) {
    const fs::file_status status = fs::status(path);
    lt::file_flags_t fileFlags{};
    if ((status.permissions() & fs::owner_exe) != 0) fileFlags |= lt::file_storage::flag_executable;
    files.add_file(StoredLeafName(path), static_cast<std::int64_t>(fs::file_size(path)), fileFlags);
}

void HashSingleFile(lt::create_torrent& torrent, const std::string& path) {
    std::ifstream in;
    in.exceptions(std::ios::badbit);
    in.open(path, std::ios::binary);
    if (!in) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
    std::vector<char> piece(static_cast<std::size_t>(torrent.piece_length()));
    for (int index = 0; index < torrent.num_pieces(); ++index) {
        const auto size = static_cast<std::size_t>(torrent.piece_size(lt::piece_index_t(index)));
        in.read(piece.data(), static_cast<std::streamsize>(size));
        if (static_cast<std::size_t>(in.gcount()) != size) {
            throw std::system_error(EIO, std::generic_category(), "short read of " + path);
        }
        torrent.set_hash(lt::piece_index_t(index), lt::hasher(piece.data(), static_cast<int>(size)).final());
    }
}

}  // namespace

bool FileFilter(const std::string& path) {
    if (path.empty()) return false;
    const auto slash = path.rfind('/');
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    return leaf.empty() || leaf[0] != '.';
}

std::string BranchPath(const std::string& path) {
    std::string text = path;
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    const auto separator = text.find_last_of("/\\");
    if (separator == std::string::npos) return {};
    return text.substr(0, separator + 1);
}

std::vector<char> LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + path);
    std::vector<char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
    return data;
}

void TorrentCreationImpl::SetPath(const std::string& value) { path = fs::absolute(value, InitialFolder()).string(); }

void TorrentCreationImpl::SetOutFile(const std::string& file) { outFile = file; }
void TorrentCreationImpl::SetMerkleFile(const std::string& file) { merkleFile = file; }
void TorrentCreationImpl::SetCreator(const std::string& value) { creator = value; }
void TorrentCreationImpl::SetComment(const std::string& value) { comment = value; }
void TorrentCreationImpl::SetRootCert(const std::string& file) { rootCert = file; }

void TorrentCreationImpl::SetSimilar(const std::vector<std::string>& hashes) {
    for (const std::string& text : hashes) {
        if (text.size() != 40) {
            KLOG(error, kChannel) << "invalid info-hash for SetSimilar command, expected 40 hex chars";
            continue;
        }
        std::array<char, 20> hash{};
        if (!DecodeHex(text, hash)) {
            KLOG(error, kChannel) << "invalid info-hash for SetSimilar command, from_hex failed!";
            continue;
        }
        similar.push_back(hash);
    }
}

void TorrentCreationImpl::SetWebSeeds(const std::vector<std::string>& urls) { webSeeds = urls; }
void TorrentCreationImpl::SetTrackers(const std::vector<std::string>& urls) { trackers = urls; }
void TorrentCreationImpl::SetCollections(const std::vector<std::string>& names) { collections = names; }
void TorrentCreationImpl::SetPieceSize(int size) { pieceSize = size; }

void TorrentCreationImpl::SetPadFileLimit(int limit) {
    padFileLimit = limit;
    flags |= kOptimizeAlignment;
}

void TorrentCreationImpl::SetMutableFlag() {
    flags |= kMutableTorrentSupport;
    padFileLimit = kMutablePadFileLimit;
}

void TorrentCreationImpl::SetDontFollowSymlinksFlag() { flags |= kSymlinks; }

std::string TorrentCreationImpl::GetMagnet() const { return magnet; }

void TorrentCreationImpl::Generate() {
    if (creator.empty()) throw std::runtime_error("creator is empty!");
    if (outFile.empty()) throw std::runtime_error("outfile is empty!");
    if (path.empty()) throw std::runtime_error("path is empty!");

    const lt::create_flags_t createFlags = CreateFlags(flags);
    lt::file_storage files;
    const bool ownHashing = FileFilter(path) && NeedsOwnHashing(path);
    if (ownHashing) {
        AddSingleFile(files, path);
    } else {
        lt::add_files(
            files, path, [](const std::string& p) { return FileFilter(p); }, createFlags);
    }
    if (files.num_files() == 0) throw std::runtime_error("no file specified!");

    // The pad-file limit and the alignment are no longer options of the
    // library; version 1 torrents carry no pad files.
    lt::create_torrent torrent(files, pieceSize, createFlags);
    for (std::size_t tier = 0; tier < trackers.size(); ++tier) {
        torrent.add_tracker(trackers[tier], static_cast<int>(tier));
    }
    for (const std::string& url : webSeeds) torrent.add_url_seed(url);
    for (const std::string& name : collections) torrent.add_collection(name);
    for (const auto& hash : similar) torrent.add_similar_torrent(lt::sha1_hash(hash.data()));

    if (ownHashing) {
        HashSingleFile(torrent, path);
    } else {
        lt::set_piece_hashes(torrent, ParentFolder(path));
    }
    torrent.set_creator(creator.c_str());
    if (!comment.empty()) torrent.set_comment(comment.c_str());
    if (!rootCert.empty()) {
        const std::vector<char> certificate = LoadFile(rootCert);
        torrent.set_root_cert(lt::string_view(certificate.data(), certificate.size()));
    }

    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), torrent.generate());
    ReplaceFile(outFile, buffer);
    // Version 1 torrents have no merkle tree: `merkleFile` is kept, and
    // nothing is written to it.

    lt::error_code ec;
    int errorPosition = 0;
    const lt::bdecode_node node = lt::bdecode(buffer, ec, &errorPosition, kDecodeDepthLimit, kDecodeTokenLimit);
    if (ec) throw std::runtime_error("can't decode dst file");
    const lt::torrent_info info(node, ec);
    if (ec) {
        KLOG(error, kChannel) << ec.message();
        throw std::runtime_error("can't formed magnet for torrent");
    }
    magnet = lt::make_magnet_uri(info);
}

}  // namespace Korvane::Updater
