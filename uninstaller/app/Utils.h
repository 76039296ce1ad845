// The uninstall units' tools: files and folders through shell commands,
// preserved configuration files, the kernel extensions and the lifting of
// the product's file self-defence.
//
// Paths are the machine's absolute paths as the product knows them
// ("/Library/..."); each function finds them below SystemPath's root.
#pragma once

#include <functional>
#include <string>

#include "core/PlainMutex.h"

namespace Halvstone::Utils {

// The folder below which preserved files keep their full path.
inline constexpr const char* kPreservationFolder = "/tmp/korvane_preserved";

// Serialises the liftings of the self-defence (not recursive).
extern Common::PlainMutex SelfDefenseMutex;

// "mkdir -p"; true when it exits with 0.
bool CreatePath(const std::string& path);
// "cp -R -H -p" of a file or a folder tree: a link given as from is
// followed (links inside a folder stay links), mode, owner and times are
// kept. True when it exits with 0.
bool CopyFile(const std::string& from, const std::string& to);
// "rm -rf --one-file-system" of the path without its trailing "/" (so a link
// is removed, not emptied); failures are ignored. An entry kept in place at
// or below path stays, with the folders between path and it: everything else
// goes. Kept in place are the entries whose preservation failed (see
// PreserveFile; "Unable to preserve '<entry>'; it stays in place" is logged
// for each at every deletion that meets it) and the mount points ("'<mount
// point>' is a mount point; it stays in place with what it holds", logged
// once a run for each).
void DeleteFile(const std::string& path);
// Copies the file to the preservation folder below its full path (as
// CopyFile does: a link is preserved as what it names). The copy is made in
// a work folder of its own and takes the place of an older copy in one
// rename once it is whole; true then. When it failed while the file exists
// (a link that names nothing included), the file is kept in place for the
// rest of the run. While this process holds the run lock, what a killed
// run left of its copy of the same file is removed first.
bool PreserveFile(const std::string& path);
// True when an entry kept in place (see DeleteFile) lies at or below path.
bool HoldsKeptEntry(const std::string& path);
// The application bundle's executable folder, ending with "/".
std::string GetAppPath();
// "/Library/Extensions/" + the last component of kextPath; empty (and
// "Kext name is missing" logged) when there is none.
std::string GetDestinationKextPath(const std::string& kextPath);
// Unloads the installed copy of the extension and deletes it.
void UninstallKext(const std::string& kextPath);
// Unloads the installed copy of the extension.
void UnloadKext(const std::string& kextPath);
// Runs work with the self-defence lifted as far as the kext control service
// allows; work runs in every case. An exception of work passes through after
// the lifting has ended.
void RunWithoutSelfDefense(const std::function<void()>& work);

}  // namespace Halvstone::Utils
