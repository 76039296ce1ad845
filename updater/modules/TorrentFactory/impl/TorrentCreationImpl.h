// The builder behind TorrentCreationFactory, over libtorrent's torrent
// creation. Internal to this folder and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modules/TorrentFactory/impl/TorrentCreation.h"

namespace Korvane::Updater {

// No setter opens the file it names; a missing option or unreadable file surfaces as an exception
// from Generate.
class TorrentCreationImpl final : public TorrentCreation {
public:
    // Flag bits kept in `flags`.
    static constexpr std::uint32_t kOptimizeAlignment = 1;
    // The one bit CreateFlags passes on to libtorrent.
    static constexpr std::uint32_t kSymlinks = 8;
    static constexpr std::uint32_t kMutableTorrentSupport = 16;

    void SetPath(const std::string& path) override;
    void SetOutFile(const std::string& file) override;
    void SetMerkleFile(const std::string& file) override;
    void SetCreator(const std::string& creator) override;
    void SetComment(const std::string& comment) override;
    void SetRootCert(const std::string& file) override;
    void SetSimilar(const std::vector<std::string>& hashes) override;
    void SetWebSeeds(const std::vector<std::string>& urls) override;
    void SetTrackers(const std::vector<std::string>& urls) override;
    void SetCollections(const std::vector<std::string>& names) override;
    void SetPieceSize(int size) override;
    void SetPadFileLimit(int limit) override;
    void SetMutableFlag() override;
    void SetDontFollowSymlinksFlag() override;
    std::string GetMagnet() const override;
    void Generate() override;

    // Read-only views for the module's tests.
    const std::string& Path() const { return path; }
    std::uint32_t Flags() const { return flags; }
    int PadFileLimit() const { return padFileLimit; }
    std::size_t SimilarCount() const { return similar.size(); }

private:
    std::string path;
    std::string outFile;
    std::string merkleFile;
    std::string creator;
    std::string comment;
    // Only the file's name: Generate loads it before writing, so an unreadable certificate leaves
    // the out file untouched.
    std::string rootCert;
    // Assigned as Generate's last step, so a throw leaves the previous value.
    std::string magnet;
    // Raw bytes, two hex digits each: "a9" becomes (10 << 4) | 9 = 169.
    std::vector<std::array<char, 20>> similar;
    std::vector<std::string> webSeeds;
    std::vector<std::string> trackers;
    std::vector<std::string> collections;
    // Setters only add bits: SetPadFileLimit, SetMutableFlag and SetDontFollowSymlinksFlag
    // together give 1 + 16 + 8 = 25.
    std::uint32_t flags = 0;
    std::int32_t pieceSize = 0;
    // The last setter wins: SetMutableFlag stores 16384, and SetPadFileLimit(100) after it leaves
    // 100 with both their bits set.
    std::int32_t padFileLimit = -1;
};

}  // namespace Korvane::Updater
