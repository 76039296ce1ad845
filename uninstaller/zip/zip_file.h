#pragma once
// The zip archive reader: an archive opened as a read-only directory whose
// members can be listed and opened as sequential input files. Members are
// stored or deflated; zip64, multi-disk archives and encryption are not
// read. Names are the archive's bytes, one UTF-16 unit per byte; lookups
// compare them ASCII-upper-cased, a backslash in the asked name counting as
// a slash.
//
// The directory objects, iterators and member files of one archive share it:
// the archive file is closed when the last of them is deleted. Reads of the
// archive file are serialised, so members may be read alternately or from
// several threads; each object itself is used by one thread at a time.
#include <memory>

#include "file/dir.h"

// Opens the archive in file (taken over) as a directory, owned by the
// caller. Null when the file is no readable zip archive: no end record
// within 65535 bytes of the end, a bad end record, a central directory
// whose entries or count run past it, or a read error.
i_dir* OpenZipFile(std::unique_ptr<ri_file> file);
