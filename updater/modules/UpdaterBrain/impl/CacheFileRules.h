// What the update brain may delete at start and after a failed check, in one
// place. Pure decisions over names and facts the caller has read from disk
// and from index.db; the brain carries them out.
//
// The rule behind all of them: the updater removes only what it can show it
// made. Its partial downloads live in a folder of its own below the cache
// folder (utils/PartialFiles.h), which the start empties whole. A torrent
// file is removed only when a package's row names it. A resume file is
// removed when no stored package has its torrent (the resume files are the
// engine's, named by info-hash). Nothing else in the working or cache folder
// is ever removed for its name: the cache folder may be the folder the
// updater was started in, beside a user's files.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace Korvane::Updater {

class CacheFileRules {
public:
    // What is in a folder the start looks at.
    enum class Place {
        PartialFolder,  // the updater's own folder of partial downloads
        CacheFolder,    // the cache folder itself
        WorkingFolder,  // the working folder (index.db, settings, resume data)
    };

    // Whether the start removes the entry `name` of `place` for what it is,
    // before any row is looked at: everything in the partial folder, nothing
    // elsewhere (not "*.part", not "*.dst").
    static bool RemovedAtStart(Place place, const std::string& name);

    // Whether the start keeps a stored package's row: its file is a regular
    // file of the row's size.
    static bool RowKeptAtStart(bool regularFile, std::uint64_t sizeOnDisk, std::uint64_t rowSize);

    // The info-hash (40 lower-case hex digits) a resume file name stands
    // for: "<40 hex digits>.resume", as the engine names them; empty for any
    // other name, which is never the engine's.
    static std::optional<std::string> ResumeFileHash(const std::string& name);

    // The version 1 info-hash a package's magnet link names, in lower case;
    // empty when it names none in hex.
    static std::string MagnetHash(const std::string& magnet);

    // Whether the start removes the resume-folder entry `name`: a resume
    // file whose torrent is none of `keptHashes` (the magnets' hashes of the
    // rows kept).
    static bool ResumeRemovedAtStart(const std::string& name, const std::set<std::string>& keptHashes);

    // What a cached package whose file failed its check loses before the
    // file is replaced: its torrent leaves the session and its resume data
    // goes (so seeding the new file starts from a check of that file), and
    // its torrent file, made again from the new file. The cached file itself
    // stays until the new one takes its place.
    struct FailedCheck {
        bool stopSeeding = false;        // the torrent leaves the session, its resume data is deleted
        bool deleteTorrentFile = false;  // the row's ".dst"
        bool deleteCachedFile = false;
    };
    static FailedCheck OnFailedCheck(const std::string& rowTorrentFile);
};

}  // namespace Korvane::Updater
