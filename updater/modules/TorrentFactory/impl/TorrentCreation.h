// The torrent builder: collects the options of one torrent, then Generate
// hashes the data, writes the torrent file and keeps its magnet link.
//
// A builder belongs to one thread and is used once: set the options in any
// order, call Generate, then read GetMagnet.
#pragma once

#include <string>
#include <vector>

namespace Korvane::Updater {

class TorrentCreation {
public:
    // Stores the absolute form of `path` (the file or folder to share). A
    // relative path is resolved against the folder that was current at the
    // first SetPath of the process, whatever the current folder is now.
    virtual void SetPath(const std::string& path) = 0;
    // The torrent file to write.
    virtual void SetOutFile(const std::string& file) = 0;
    // A file to receive the torrent's merkle tree. Version 1 torrents have
    // none, so the value is kept and nothing is written.
    virtual void SetMerkleFile(const std::string& file) = 0;
    virtual void SetCreator(const std::string& creator) = 0;
    virtual void SetComment(const std::string& comment) = 0;
    // A root certificate (PEM file) for an SSL torrent.
    virtual void SetRootCert(const std::string& file) = 0;
    // Appends each 40-digit hexadecimal info-hash of `hashes`; other texts
    // are logged on the channel "TorrentCreation" and skipped.
    virtual void SetSimilar(const std::vector<std::string>& hashes) = 0;
    // These three replace their lists.
    virtual void SetWebSeeds(const std::vector<std::string>& urls) = 0;
    // One tier per tracker, in list order.
    virtual void SetTrackers(const std::vector<std::string>& urls) = 0;
    virtual void SetCollections(const std::vector<std::string>& names) = 0;
    // Piece size in bytes; 0 lets the library choose.
    virtual void SetPieceSize(int size) = 0;
    // Stores the pad-file limit and sets the alignment flag (1). Both are
    // kept for the caller's sake; version 1 torrents get no pad files.
    virtual void SetPadFileLimit(int limit) = 0;
    // Sets the mutable-torrent flag (16) and the pad-file limit 16384; kept
    // like SetPadFileLimit, without effect on the torrent.
    virtual void SetMutableFlag() = 0;
    // Sets the flag 8: symbolic links are stored as links, not followed.
    virtual void SetDontFollowSymlinksFlag() = 0;
    // The magnet link of the last successful Generate; empty before.
    virtual std::string GetMagnet() const = 0;
    // Builds the torrent, writes it to the out file (through a temporary
    // file renamed into place) and keeps its magnet link. Throws on failure:
    // std::runtime_error for missing options ("creator is empty!", "outfile
    // is empty!", "path is empty!", in that order), for no file to share
    // ("no file specified!") and for a torrent that cannot be read back;
    // std::system_error for read and write failures.
    virtual void Generate() = 0;

protected:
    // Not deleted through this interface.
    ~TorrentCreation() = default;
};

// False for an empty path and for one whose last component begins with ".".
bool FileFilter(const std::string& path);

// The parent part of `path` with its trailing separator ("/" and "\" both
// separate): "/cache/pkg.bin" and "/cache/dir/" give "/cache/". Empty for "",
// "/" and a path without a separator.
std::string BranchPath(const std::string& path);

// The whole content of the file at `path`, read in binary mode. Throws
// std::system_error when it cannot be read.
std::vector<char> LoadFile(const std::string& path);

}  // namespace Korvane::Updater
