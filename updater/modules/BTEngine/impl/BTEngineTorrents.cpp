// The torrent operations of the engine: seeding cached packages and magnet
// downloads. Every operation works under the engine lock and fails cleanly
// while no session exists (before the first reload, or while a reload
// replaces it).

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "logger/Log.h"
#include "modules/BTEngine/impl/BTEngineImpl.h"
#include "modules/Configurator/Configurator.h"
#include "utils/FSHelpers.h"
#include "utils/PartialFiles.h"

namespace Korvane::Updater {
namespace {

namespace lt = libtorrent;
namespace fs = boost::filesystem;

constexpr char kChannel[] = "BTEngine";
constexpr char kTorrentSuffix[] = ".dst";

lt::error_code NoSession() {
    KLOG(error, kChannel) << "no BitTorrent session";
    return lt::error_code(boost::system::errc::operation_not_permitted, boost::system::generic_category());
}

// The torrent parameters of a magnet link; one that does not parse is
// logged and sets `ec`.
lt::add_torrent_params ParseMagnet(const std::string& magnet, lt::error_code& ec) {
    lt::add_torrent_params params;
    lt::parse_magnet_uri(magnet, params, ec);
    if (ec) KLOG(error, kChannel) << "parse_magnet_uri failed - " << ec.message();
    return params;
}

lt::error_code Refused() {
    return lt::error_code(boost::system::errc::invalid_argument, boost::system::generic_category());
}

// The resume file of a torrent, in the resume data folder.
std::string ResumePath(const std::string& folder, const lt::sha1_hash& hash) {
    return (fs::path(folder) / (hash_to_string(hash) + ".resume")).string();
}

// The whole resume file at `path` when something is there and it can be
// read within the limit; empty otherwise (never logged: a missing or
// oversized file only costs a check of the data).
std::vector<char> ReadResumeFile(const std::string& path) {
    boost::system::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    std::vector<char> buffer;
    if (ec || status.type() == fs::file_not_found || status.type() == fs::status_error) return buffer;
    if (LoadFile(path, buffer, ec, BTEngineImpl::kMaxResumeFileSize) != 0) buffer.clear();
    return buffer;
}

// Both describe the same torrent: equal version 1 hashes, or equal version 2
// hashes when one of them has no version 1 hash.
bool SameTorrent(const lt::info_hash_t& a, const lt::info_hash_t& b) {
    if (a.has_v1() && b.has_v1()) return a.v1 == b.v1;
    return a.has_v2() && b.has_v2() && a.v2 == b.v2;
}

// The file name in the cache that a seeded torrent file describes: the
// torrent path without its ".dst".
std::string DataFileLeaf(const std::string& torrentPath) {
    const std::string suffix = kTorrentSuffix;
    if (torrentPath.size() <= suffix.size() ||
        torrentPath.compare(torrentPath.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return {};
    }
    return LeafPath(torrentPath.substr(0, torrentPath.size() - suffix.size()));
}

// Whether `handle` counts data of a file as held that is no longer on disk
// (deleted behind the session's back, as a download that fails its hash
// check is). Such a torrent would report that file complete without having
// it, and serve nothing but read errors.
bool LostData(const lt::torrent_handle& handle, const lt::torrent_status& status) {
    if (!status.has_metadata || status.total_done <= 0) return false;
    const std::shared_ptr<const lt::torrent_info> torrent = handle.torrent_file();
    if (!torrent) return false;
    const lt::file_storage& files = torrent->files();
    const std::vector<std::int64_t> held = handle.file_progress(lt::torrent_handle::piece_granularity);
    for (const lt::file_index_t file : files.file_range()) {
        const auto index = static_cast<std::size_t>(static_cast<int>(file));
        if (files.pad_file_at(file) || index >= held.size() || held[index] <= 0) continue;
        boost::system::error_code ec;
        if (fs::status(files.file_path(file, status.save_path), ec).type() == fs::file_not_found) return true;
    }
    return false;
}

// Deletes the resume file at `path` when there is one.
void RemoveResumeFile(const std::string& path) {
    boost::system::error_code ec;
    if (fs::remove(path, ec) && !ec) {
        KLOG(info, kChannel) << "Deleted resume file '" << path << "'";
    } else if (ec) {
        KLOG(error, kChannel) << "Failed to delete resume file '" << path << "' due to " << ec.message();
    }
}

// Forgets the peers that resume data lists as banned. Departs from the
// documented behaviour (resume data used as written): files written by
// earlier builds hold bans that would shut an agent out for good.
void DropBans(lt::add_torrent_params& params) { params.banned_peers.clear(); }

// The key of a registration in `downloads`: the version 1 info-hash in hex,
// or "v2:" and the version 2 hash for a magnet without a version 1 hash.
std::string DownloadKey(const lt::info_hash_t& hashes) {
    if (hashes.has_v1()) return hash_to_string(hashes.v1);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text = "v2:";
    for (char c : hashes.v2) {
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// A torrent whose metadata passed the check may write and joins the queue
// like every other torrent.
void ReleaseChecked(const lt::torrent_handle& handle) {
    handle.unset_flags(lt::torrent_flags::upload_mode);
    handle.set_flags(lt::torrent_flags::auto_managed);
}

}  // namespace

std::string TorrentName(const std::string& name) {
    // A one-file torrent of that name, read back the way a session reads
    // every torrent.
    lt::entry torrent;
    lt::entry& info = torrent["info"];
    info["name"] = name;
    info["length"] = 1;
    info["piece length"] = 16384;
    info["pieces"] = std::string(20, '\0');
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), torrent);
    lt::error_code ec;
    const lt::torrent_info parsed(buffer, ec, lt::from_span);
    return ec ? name : parsed.name();
}

// ----- Seeding -----------------------------------------------------------------

bool BTEngineImpl::DistributeFile(const std::string& name, const std::string& torrentPath) {
    KLOG(info, kChannel) << " Distribute " << name << " using " << torrentPath;
    return !AddTorrent(torrentPath);
}

lt::error_code BTEngineImpl::AddTorrent(const std::string& torrentPath) {
    KLOG(info, kChannel) << "Adding torrent: " << torrentPath;
    lt::add_torrent_params params;
    Korvane::MutexLock lock(mutex);
    if (!session || !builder) return NoSession();

    const std::string resumeFolder = builder->GetString(RESUME_DATA_DIR);
    // Throws boost::system::system_error for a missing or broken file.
    auto torrent = std::make_shared<lt::torrent_info>(torrentPath);
    if (torrent->is_valid()) {
        const std::vector<char> resume = ReadResumeFile(ResumePath(resumeFolder, torrent->info_hashes().v1));
        if (!resume.empty()) {
            KLOG(info, kChannel) << "Resume torrent: " << torrentPath;
            lt::error_code ec;
            params = lt::read_resume_data(resume, ec);
            if (ec) {
                KLOG(info, kChannel) << "Failed to resume torrent: " << torrentPath << " : " << ec.message();
                params = lt::add_torrent_params();
            }
            DropBans(params);
        }
    }
    // Storage belongs to the whole session in libtorrent 2.0 and is always
    // on here, so ENABLE_STORAGE needs nothing per torrent. The torrent goes
    // to the session as loaded, never through a file URL.
    params.ti = torrent;
    // A cached file whose name holds backslashes is kept in the torrent
    // under its name without them: point the torrent at the real file.
    const std::string leaf = DataFileLeaf(torrentPath);
    if (torrent->num_files() == 1 && leaf.find('\\') != std::string::npos &&
        TorrentName(leaf) == torrent->files().file_path(lt::file_index_t(0))) {
        params.renamed_files[lt::file_index_t(0)] = leaf;
    }
    params.save_path = builder->GetString(SAVE_PATH);
    params.storage_mode = static_cast<lt::storage_mode_t>(builder->GetInt(ALLOCATION_MODE));
    params.flags |= lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::duplicate_is_error;

    lt::error_code ec;
    const lt::torrent_handle handle = session->add_torrent(std::move(params), ec);
    if (ec) {
        KLOG(error, kChannel) << "add_torrent failed - " << ec.message();
        return ec;
    }
    KLOG(info, kChannel) << torrentPath << " successfully added";
    distributions[torrentPath] = handle;
    handle.set_max_connections(builder->GetInt(MAX_CONNECTIONS_PER_TORRENT));
    handle.set_max_uploads(-1);
    handle.set_upload_limit(builder->GetInt(UPLOAD_LIMIT));
    handle.set_download_limit(builder->GetInt(DOWNLOAD_LIMIT));
    return ec;
}

bool BTEngineImpl::IsDistributionActive(const std::string& torrentPath) {
    Korvane::MutexLock lock(mutex);
    auto entry = distributions.find(torrentPath);
    return entry != distributions.end() && entry->second.is_valid();
}

bool BTEngineImpl::HasConnectedPeers(const std::string& torrentPath) {
    Korvane::MutexLock lock(mutex);
    auto entry = distributions.find(torrentPath);
    if (entry == distributions.end() || !entry->second.is_valid()) return false;
    try {
        return entry->second.status(lt::status_flags_t{}).num_peers > 0;
    } catch (const lt::system_error&) {
        return false;  // the torrent left the session meanwhile
    }
}

bool BTEngineImpl::DeleteDistribution(const std::string& torrentPath) {
    KLOG(debug, kChannel) << torrentPath << " received request for deletion";
    {
        Korvane::MutexLock lock(mutex);
        auto entry = distributions.find(torrentPath);
        if (entry == distributions.end()) {
            // Not an error: a package that was cached but not shared has
            // its torrent file and no torrent in the session (or a reload
            // rebuilt the session). Its resume file still goes with the
            // package, found by the info-hash its torrent file holds.
            KLOG(debug, kChannel) << "torrent '" << torrentPath << "' not present.";
            RemoveResumeOfTorrentFile(torrentPath);
        } else if (!entry->second.is_valid() || !session || !builder) {
            KLOG(error, kChannel) << "handle for '" << torrentPath << "' is not valid.";
        } else {
            const fs::path resumeFolder(builder->GetString(RESUME_DATA_DIR));
            const lt::torrent_status status =
                entry->second.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
            // The cached package stays: only libtorrent's part file goes.
            session->remove_torrent(entry->second, lt::session_handle::delete_partfile);
            const fs::path resume = resumeFolder / (hash_to_string(status.info_hashes.v1) + ".resume");
            boost::system::error_code ec;
            const fs::file_status resumeStatus = fs::status(resume, ec);
            if (ec || resumeStatus.type() == fs::file_not_found || resumeStatus.type() == fs::status_error) {
                KLOG(warning, kChannel) << "Could not find resume file '" << resume << "'";
            } else if (fs::remove(resume, ec) && !ec) {
                KLOG(info, kChannel) << "Deleted resume file '" << resume << "'";
            } else {
                KLOG(error, kChannel) << "Failed to delete resume file '" << resume << "' due to " << ec.message();
            }
            distributions.erase(entry);
        }
    }
    boost::system::error_code ec;
    if (fs::remove(torrentPath, ec) && !ec) {
        KLOG(debug, kChannel) << "Torrent '" << torrentPath << "' removed.";
        return true;
    }
    // Departs from the documented deletion, which fails with an error line
    // when the torrent file is missing: removing what is already gone (a
    // second removal, say) is what the caller wanted.
    if (!ec) {
        KLOG(debug, kChannel) << "Torrent '" << torrentPath << "' was already gone.";
        return true;
    }
    KLOG(error, kChannel) << "Failed to remove torrent '" << torrentPath << "' due to " << ec.message();
    return false;
}

void BTEngineImpl::RemoveResumeOfTorrentFile(const std::string& torrentPath) {
    if (!builder) return;
    boost::system::error_code ec;
    if (fs::symlink_status(torrentPath, ec).type() != fs::regular_file) return;
    lt::error_code parseError;
    const lt::torrent_info torrent(torrentPath, parseError);
    if (parseError || !torrent.is_valid() || !torrent.info_hashes().has_v1()) return;
    const std::string resume = ResumePath(builder->GetString(RESUME_DATA_DIR), torrent.info_hashes().v1);
    if (fs::exists(fs::symlink_status(resume, ec))) RemoveResumeFile(resume);
}

bool BTEngineImpl::KeepDownload(const std::string& magnet, std::string& path) {
    lt::error_code ec;
    const lt::add_torrent_params params = ParseMagnet(magnet, ec);
    if (ec) return false;
    Korvane::MutexLock lock(mutex);
    if (!session || !builder) {
        NoSession();
        return false;
    }
    const fs::path source = fs::path(path).lexically_normal();
    const fs::path target = (fs::path(builder->GetString(SAVE_PATH)) / source.filename()).lexically_normal();
    // Delivered by a torrent that seeds from the cache: it is there already.
    if (fs::absolute(source) == fs::absolute(target)) return true;
    const lt::torrent_handle handle = params.info_hashes.has_v1()
                                          ? session->find_torrent(params.info_hashes.v1)
                                          : session->find_torrent(params.info_hashes.get_best());
    // Out of the session first, with its resume data: seeding the cached
    // file starts again from its own torrent and a check of the file.
    if (handle.is_valid()) RemoveTorrent(handle, false);
    boost::system::error_code moved;
    fs::rename(source, target, moved);
    if (moved) {
        KLOG(error, kChannel) << "'" << source.string() << "' cannot be moved into the cache: " << moved.message();
        return false;
    }
    KLOG(info, kChannel) << "'" << source.filename().string() << "' moved into the cache";
    path = target.string();
    return true;
}

// ----- Magnet downloads --------------------------------------------------------

bool BTEngineImpl::DownloadByMagnet(const std::string& name, const std::string& magnet, BTDownloadInfo& info) {
    KLOG(info, kChannel) << " Downloading magnet " << magnet;
    return !AddMagnet(magnet, name, info);
}

lt::error_code BTEngineImpl::AddMagnet(const std::string& magnet, const std::string& name, BTDownloadInfo& info) {
    lt::error_code ec;
    lt::add_torrent_params params = ParseMagnet(magnet, ec);
    if (ec) return ec;

    Korvane::MutexLock lock(mutex);
    if (!session || !builder) return NoSession();

    const lt::info_hash_t hashes = params.info_hashes;
    if (hashes.has_v1()) {
        const std::string resumePath = ResumePath(builder->GetString(RESUME_DATA_DIR), hashes.v1);
        // A torrent of this magnet is not reused when it failed (a disk
        // error, say) or when data it holds is gone from disk: reused, it
        // would report the download done at once without the file. It is
        // taken out and added again; in the second case without its resume
        // data, which claims the lost data too.
        const lt::torrent_handle existing = session->find_torrent(hashes.v1);
        if (existing.is_valid()) {
            const lt::torrent_status status =
                existing.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
            if (LostData(existing, status)) {
                KLOG(warning, kChannel) << "the data of torrent " << status.name
                                        << " is gone from disk, adding it again";
                session->remove_torrent(existing);
                RemoveResumeFile(resumePath);
            } else if (status.errc) {
                KLOG(warning, kChannel) << "torrent " << status.name << " is in an error state ("
                                        << status.errc.message() << "), adding it again";
                session->remove_torrent(existing);
            }
        }
        const std::vector<char> resume = ReadResumeFile(resumePath);
        lt::error_code resumeError;
        lt::add_torrent_params resumed =
            resume.empty() ? lt::add_torrent_params() : lt::read_resume_data(resume, resumeError);
        // Resume data of another torrent, or none that parses, is ignored.
        if (!resume.empty() && !resumeError && SameTorrent(resumed.info_hashes, hashes)) {
            if (resumed.name.empty()) resumed.name = params.name;
            DropBans(resumed);
            params = std::move(resumed);
        }
    }
    if (builder->GetBool(SEED_MODE)) params.flags |= lt::torrent_flags::seed_mode;
    // ENABLE_STORAGE: storage belongs to the whole session and is always on.
    if (builder->GetBool(SHARE_MODE)) params.flags |= lt::torrent_flags::share_mode;
    // Departs from the documented download into the cache folder: the data
    // is partial until the caller has checked the whole file, so it is
    // written in the updater's own folder of partial downloads (emptied at
    // every start) and moves into the cache by KeepDownload.
    params.save_path = Bax::PartialFolderOf(builder->GetString(SAVE_PATH));
    if (std::string why; !Bax::EnsurePrivateFolder(params.save_path, why)) {
        KLOG(error, kChannel) << "magnet not added: " << why;
        return Refused();
    }
    params.storage_mode = static_cast<lt::storage_mode_t>(builder->GetInt(ALLOCATION_MODE));
    params.flags &= ~lt::torrent_flags::duplicate_is_error;
    // A new torrent writes nothing until its metadata has been checked
    // against the name it is downloaded for (HandleMetadata): upload mode,
    // and not auto-managed until then, because libtorrent takes auto-managed
    // torrents out of upload mode on its own after a while
    // (optimistic_disk_retry), metadata checked or not. Not paused either:
    // outside the queue nothing else would start it. A torrent already in
    // the session keeps its flags: the session ignores these.
    params.flags |= lt::torrent_flags::upload_mode;
    params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);

    const lt::torrent_handle handle = session->add_torrent(std::move(params), ec);
    if (ec) {
        KLOG(error, kChannel) << "add_torrent failed - " << ec.message();
        return ec;
    }
    KLOG(info, kChannel) << "magnet successfully added " << magnet;
    handle.set_max_connections(builder->GetInt(MAX_CONNECTIONS_PER_TORRENT));
    handle.set_max_uploads(-1);
    handle.set_upload_limit(builder->GetInt(UPLOAD_LIMIT));
    handle.set_download_limit(builder->GetInt(DOWNLOAD_LIMIT));

    const std::string key = TorrentName(name);
    auto entry = FindDownload(hashes);
    if (entry != downloads.end() && RecordAlive(entry->second.link)) {
        KLOG(debug, kChannel) << key << " is already awaited";
        DialAgents(handle);
        return {};
    }
    if (entry != downloads.end()) downloads.erase(entry);
    PendingDownload download{info.link, hashes, key, false};
    if (const std::shared_ptr<const lt::torrent_info> torrent = handle.torrent_file()) {
        const std::string refusal = MetadataRefusal(*torrent, key);
        if (!refusal.empty()) {
            KLOG(error, kChannel) << "magnet for '" << key << "' refused: " << refusal;
            // Only a torrent that never wrote anything is taken out; one
            // that seeds from the cache stays.
            if (handle.flags() & lt::torrent_flags::upload_mode) session->remove_torrent(handle);
            return Refused();
        }
        download.checked = true;
        ReleaseChecked(handle);
    }
    downloads[DownloadKey(hashes)] = std::move(download);
    // Dialled only now, after the registration (departs from the
    // documented order, dial first): metadata that an agent sent before the
    // check above would turn a later refusal into an immediate one, by
    // chance.
    DialAgents(handle);
    return {};
}

std::map<std::string, PendingDownload>::iterator BTEngineImpl::FindDownload(const lt::info_hash_t& hashes) {
    // A handful of entries: compared one by one, so that a magnet that gave
    // only one of the hashes still finds its torrent.
    return std::find_if(downloads.begin(), downloads.end(),
                        [&hashes](const auto& entry) { return SameTorrent(entry.second.hashes, hashes); });
}

void BTEngineImpl::DialAgents(const lt::torrent_handle& handle) noexcept {
    // Departs from the documented behaviour, where the resolver's error
    // leaves the call: one agent whose name does not resolve would then fail
    // every download, even those the other agents could serve. Such an agent
    // is logged once per dial and skipped; dialling never ends a transfer.
    try {
        if (!configurator || configurator->GetEffectiveUpdaterMode() != Types::UpdaterMode::Updater) return;
        // Every agent is expected to listen for BitTorrent on this service's
        // own port; the ports of the agents list are those of their peer API.
        const HostAddress listen = configurator->GetDhtListen();
        const std::string port = std::to_string(listen.port);
        // The session dials a peer only from a listen socket of the peer's
        // family ("[::]" listens on IPv6 alone): an address of the other
        // family cannot be reached. A listen address that is not numeric (an
        // interface name) tells no family.
        std::optional<boost::asio::ip::tcp> family;
        boost::system::error_code parseError;
        const boost::asio::ip::address listenAddress = boost::asio::ip::make_address(listen.host, parseError);
        if (!parseError) family = listenAddress.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4();
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        for (const HostAddress& agent : configurator->GetUpdaterAgents()) {
            boost::system::error_code ec;
            const auto endpoints = resolver.resolve(agent.host, port, ec);
            if (ec) {
                KLOG(warning, kChannel) << "updater agent '" << agent.host << "' skipped: cannot resolve it ("
                                        << ec.message() << ")";
                continue;
            }
            // Every address of the name that the session can reach is
            // dialled, not the first alone: the name may give first a family
            // that the agent's BitTorrent does not listen on.
            std::vector<boost::asio::ip::tcp::endpoint> dialled;
            for (const auto& entry : endpoints) {
                const boost::asio::ip::tcp::endpoint endpoint = entry.endpoint();
                if ((family && endpoint.protocol() != *family) ||
                    std::find(dialled.begin(), dialled.end(), endpoint) != dialled.end()) {
                    continue;
                }
                dialled.push_back(endpoint);
                try {
                    handle.connect_peer(endpoint);
                } catch (const std::exception& e) {
                    KLOG(warning, kChannel) << "updater agent '" << agent.host << "' not dialled at "
                                            << endpoint.address().to_string() << ": " << e.what();
                }
            }
            if (dialled.empty()) {
                KLOG(warning, kChannel) << "updater agent '" << agent.host
                                        << "' skipped: none of its addresses is of the family BitTorrent listens on";
            }
        }
    } catch (const std::exception& e) {
        KLOG(error, kChannel) << "dialling the updater agents failed: " << e.what();
    }
}

bool BTEngineImpl::DiscardDownload(const std::string& magnet) {
    lt::error_code ec;
    const lt::add_torrent_params params = ParseMagnet(magnet, ec);
    if (ec) return false;
    Korvane::MutexLock lock(mutex);
    if (!session || !builder) {
        NoSession();
        return false;
    }
    const lt::torrent_handle handle = params.info_hashes.has_v1()
                                          ? session->find_torrent(params.info_hashes.v1)
                                          : session->find_torrent(params.info_hashes.get_best());
    if (!handle.is_valid()) {
        KLOG(warning, kChannel) << "no torrent of magnet " << magnet << " to discard";
        return false;
    }
    KLOG(info, kChannel) << "discarding the download of magnet " << magnet;
    const lt::torrent_status status = handle.status(lt::torrent_handle::query_save_path);
    const std::shared_ptr<const lt::torrent_info> torrent = handle.torrent_file();
    if (!RemoveTorrent(handle, false)) return false;
    // The file is deleted here and now, not by libtorrent's delete_files:
    // that runs later, when the next download of the same name (another
    // agent's build) may already be writing the file. A finished torrent
    // has no writes left that could bring it back.
    if (torrent && torrent->num_files() == 1) {
        const std::string path = torrent->files().file_path(lt::file_index_t(0), status.save_path);
        boost::system::error_code ignored;
        if (ServesCachedFile(path)) {
            KLOG(warning, kChannel) << "'" << path << "' is a cached package: it stays";
        } else if (fs::remove(path, ignored)) {
            KLOG(info, kChannel) << "Deleted '" << path << "'";
        }
    }
    auto entry = FindDownload(params.info_hashes);
    if (entry != downloads.end()) {
        EndDownload(entry->second, "the download of '" + entry->second.name + "' was discarded");
        downloads.erase(entry);
    }
    return true;
}

void BTEngineImpl::HandleMetadata(const lt::metadata_received_alert& alert) {
    Korvane::MutexLock lock(mutex);
    const lt::info_hash_t hashes = alert.handle.info_hashes();
    for (auto entry = downloads.begin(); entry != downloads.end(); ++entry) {
        PendingDownload& download = entry->second;
        if (download.checked || !SameTorrent(download.hashes, hashes)) continue;
        const std::shared_ptr<const lt::torrent_info> torrent = alert.handle.torrent_file();
        if (!torrent) return;
        const std::string refusal = MetadataRefusal(*torrent, download.name);
        if (refusal.empty()) {
            download.checked = true;
            ReleaseChecked(alert.handle);
            return;
        }
        KLOG(error, kChannel) << "magnet for '" << download.name << "' refused: " << refusal;
        session->remove_torrent(alert.handle);
        EndDownload(download, "magnet for '" + download.name + "' refused: " + refusal);
        downloads.erase(entry);
        return;
    }
}

void BTEngineImpl::EndDownload(PendingDownload& download, const std::string& reason) {
    EndDownload(download, std::make_exception_ptr(std::runtime_error(reason)));
}

void BTEngineImpl::EndDownload(PendingDownload& download, std::exception_ptr error) {
    WithRecord(download.link, [&error](BTDownloadInfo& record) {
        try {
            record.result.set_exception(error);
        } catch (const std::future_error&) {
            // The caller's promise holds a value already, or none can be set.
        }
    });
}

bool BTEngineImpl::HandleFileError(const lt::file_error_alert& alert) {
    Korvane::MutexLock lock(mutex);
    const auto entry = FindDownload(alert.handle.info_hashes());
    if (entry == downloads.end()) return false;
    // The disk is this machine's: another agent would meet the same error.
    const std::string reason = "'" + entry->second.name + "' cannot be downloaded: " + lt::operation_name(alert.op) +
                               " of '" + alert.filename() + "' failed: " + alert.error.message();
    KLOG(error, kChannel) << reason;
    EndDownload(entry->second, std::make_exception_ptr(BTLocalFileError(reason)));
    downloads.erase(entry);
    RemoveTorrent(alert.handle, true);
    return true;
}

bool BTEngineImpl::HandlePeerBan(const lt::peer_ban_alert& alert) {
    Korvane::MutexLock lock(mutex);
    const auto entry = FindDownload(alert.handle.info_hashes());
    if (entry == downloads.end()) return false;
    // Another peer may still supply the data; the ban then stays in this
    // session (never in a resume file).
    std::vector<lt::peer_info> peers;
    alert.handle.get_peer_info(peers);
    const bool othersConnected = std::any_of(peers.begin(), peers.end(), [&alert](const lt::peer_info& peer) {
        return peer.ip.address() != alert.endpoint.address() && !(peer.flags & lt::peer_info::connecting);
    });
    if (othersConnected) return false;
    // Departs from the documented behaviour, which keeps the torrent with its
    // ban: every later attempt from that agent would stall for the whole time
    // limit. Every piece and the whole file are still checked, so dropping
    // the ban trusts the agent with nothing more.
    const std::string reason = "'" + entry->second.name + "': its only peer " + alert.endpoint.address().to_string() +
                               " was banned for sending corrupt data";
    KLOG(error, kChannel) << reason;
    EndDownload(entry->second, reason);
    downloads.erase(entry);
    RemoveTorrent(alert.handle, false);
    return true;
}

bool BTEngineImpl::RemoveTorrent(const lt::torrent_handle& handle, bool withFile) {
    if (!session || !builder || !handle.is_valid()) return false;
    for (const auto& [torrentPath, seeded] : distributions) {
        if (seeded == handle) {
            KLOG(warning, kChannel) << "torrent of '" << torrentPath << "' seeds a cached package: it stays";
            return false;
        }
    }
    const lt::torrent_status status = handle.status(lt::torrent_handle::query_save_path);
    bool deleteFile = withFile;
    if (const std::shared_ptr<const lt::torrent_info> torrent = handle.torrent_file(); torrent && withFile) {
        for (const lt::file_index_t file : torrent->files().file_range()) {
            const std::string path = torrent->files().file_path(file, status.save_path);
            if (ServesCachedFile(path)) {
                KLOG(warning, kChannel) << "'" << path << "' is a cached package: it stays";
                deleteFile = false;
            }
        }
    }
    session->remove_torrent(handle, deleteFile ? lt::session_handle::delete_files : lt::remove_flags_t{});
    RemoveResumeFile(ResumePath(builder->GetString(RESUME_DATA_DIR), status.info_hashes.v1));
    return true;
}

bool BTEngineImpl::ServesCachedFile(const std::string& path) {
    for (const auto& entry : distributions) {
        const lt::torrent_handle& seeded = entry.second;
        const std::shared_ptr<const lt::torrent_info> torrent = seeded.is_valid() ? seeded.torrent_file() : nullptr;
        if (!torrent) continue;
        const std::string savePath = seeded.status(lt::torrent_handle::query_save_path).save_path;
        for (const lt::file_index_t file : torrent->files().file_range()) {
            if (fs::path(torrent->files().file_path(file, savePath)) == fs::path(path)) return true;
        }
    }
    return false;
}

void BTEngineImpl::EndDownloads(const std::string& reason) {
    for (auto& entry : downloads) EndDownload(entry.second, reason);
    downloads.clear();
}

}  // namespace Korvane::Updater

namespace Korvane::Bax {

Module* CreateBTEngine() { return new Korvane::Updater::BTEngineImpl(); }

}  // namespace Korvane::Bax
