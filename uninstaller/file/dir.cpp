/*
 * Supplies the fallback behaviour of the directory interfaces and two helpers built on them. Many
 * operations that a directory class leaves alone store the "not supported" error on the object,
 * while the iterator queries answer with neutral values and store none. A read-write directory
 * gets its output-side objects by making the general call and viewing the result through another
 * interface. CreateDirRecursive climbs until a parent can be created, then works back down;
 * GetExt2Flags sends one control request to an opened file.
 */
#include "file/dir.h"

#include <memory>
#include <vector>

#include "file/FileErrors.h"
#include "file/file_names.h"
#include "file/ioctl_argument.h"

namespace {

// "GUFL": the extended flags of a file.
struct GetFlagsRequest : ioctl_argument {
  u32 flags;
};

}  // namespace

// i_dir

rio_dir* i_dir::OpenRIODir() { return nullptr; }

i_dir* i_dir::OpenSpecialDir(file_type) {
  error = FileErrors::Make(COMMON_LINE_TAG("OpenSpecialDir"), FileErrors::kUnsupported);
  return nullptr;
}

const u16* i_dir::FullPath() { return nullptr; }

u32 i_dir::DriveType() { return FILE_TYPE_DRIVE_DEFAULT; }

void i_dir::GetDriveSize(i64& total, i64& free, i64& available) {
  total = free = available = 0;
  error = FileErrors::Make(COMMON_LINE_TAG("GetDriveSize"), FileErrors::kUnsupported);
}

void i_dir::GetVolumeLabel(u16* buffer, u32 size) {
  // With size 0 there is no room even for the terminator, so the buffer is not touched.
  if (size != 0) buffer[0] = 0;
  error = FileErrors::Make(COMMON_LINE_TAG("GetVolumeLabel"), FileErrors::kUnsupported);
}

bool i_dir::IsPathSeparator(u16 c) const { return c == u'/' || c == u'\\'; }

u16 i_dir::PathSeparator() const { return u'\\'; }

bool i_dir::IsNativePath() const { return false; }

void i_dir::IOCTL(ioctl_argument&) { error = FileErrors::Make(COMMON_LINE_TAG("IOCTL"), FileErrors::kUnsupported); }

void i_dir::EnableNotification(notification*) {
  error = FileErrors::Make(COMMON_LINE_TAG("EnableNotification"), FileErrors::kUnsupported);
}

void i_dir::ResumeNotification() {}

std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id, u32) {
  i_dir* same = OpenDir(U16(u"."));
  // A null `id` is no failure: the caller gets the folder alone.
  if (HasError() || !id) return {same, nullptr};
  if (file_identifier* clone = id->Clone()) return {same, clone};
  // The new folder object is still owned here, so it must go before the pair of nulls is returned.
  delete same;
  error = FileErrors::Make(COMMON_LINE_TAG("ResolveSymLinks"), FileErrors::kOutOfMemory);
  return {nullptr, nullptr};
}

void* i_dir::GetShellIDLIST(const file_identifier*, bool) { return nullptr; }

std::pair<i_dir*, file_identifier*> i_dir::ResolveShellIDLIST(const void*) { return {nullptr, nullptr}; }

void* i_dir::GetShellObject() { return nullptr; }

i_dir* si_dir::OpenSpecialDir(file_type) {
  error = FileErrors::Make(COMMON_LINE_TAG("OpenSpecialDir"), FileErrors::kUnsupported);
  return nullptr;
}

i_dir* ri_dir::OpenSpecialDir(file_type) {
  error = FileErrors::Make(COMMON_LINE_TAG("OpenSpecialDir"), FileErrors::kUnsupported);
  return nullptr;
}

// o_dir

void o_dir::CreateHardLink(const u16*, const u16*) {
  error = FileErrors::Make(COMMON_LINE_TAG("CreateHardLink"), FileErrors::kUnsupported);
}

void o_dir::CreateSymLink(const u16*, const u16*, file_type, const file_access_internals*) {
  error = FileErrors::Make(COMMON_LINE_TAG("CreateSymLink"), FileErrors::kUnsupported);
}

void o_dir::SetAccessRights(const u16*, const file_access_internals*) {
  error = FileErrors::Make(COMMON_LINE_TAG("SetAccessRights"), FileErrors::kUnsupported);
}

void o_dir::SetDOSAttributes(const u16*, u32) {
  error = FileErrors::Make(COMMON_LINE_TAG("SetDOSAttributes"), FileErrors::kUnsupported);
}

void o_dir::SetUnixPermissions(const u16*, u32) {
  error = FileErrors::Make(COMMON_LINE_TAG("SetUnixPermissions"), FileErrors::kUnsupported);
}

void o_dir::SetUnixOwner(const u16*, u32, u32) {
  error = FileErrors::Make(COMMON_LINE_TAG("SetUnixOwner"), FileErrors::kUnsupported);
}

void o_dir::CreateDeviceNode(const u16*, file_type, u32, u32, u32) {
  error = FileErrors::Make(COMMON_LINE_TAG("CreateDeviceNode"), FileErrors::kUnsupported);
}

void o_dir::IOCTL(ioctl_argument&) { error = FileErrors::Make(COMMON_LINE_TAG("IOCTL"), FileErrors::kUnsupported); }

// rio_dir

namespace {

// Views a new directory object through another of its interfaces; deletes it
// when it has none.
template <typename To>
To* Viewed(i_dir* dir) {
  if (!dir) return nullptr;
  // A cross-cast: o_dir is not a base of i_dir, so only the object's runtime type can tell whether
  // it has that part.
  if (To* viewed = dynamic_cast<To*>(dir)) return viewed;
  delete dir;
  return nullptr;
}

}  // namespace

rio_dir* rio_dir::OpenRIODir() { return Viewed<rio_dir>(OpenDir(U16(u"."))); }

ro_file* rio_dir::CreateO(const u16* name, bool share, const file_access_internals* attributes) {
  return Create(name, share, attributes);
}

o_dir* rio_dir::OpenDirO(const u16* name) { return Viewed<o_dir>(OpenDir(name)); }

// `name` is passed on by reference, so the caller's pointer is advanced by OpenDirOfFile.
o_dir* rio_dir::OpenDirOfFileO(const u16*& name) { return Viewed<o_dir>(OpenDirOfFile(name)); }

// Both i_dir and o_dir override IOCTL of the shared file_object base, so rio_dir needs one final
// override; the qualified call avoids calling itself.
void rio_dir::IOCTL(ioctl_argument& request) { i_dir::IOCTL(request); }

// i_dir::iterator

const u16* i_dir::iterator::ShortName() { return nullptr; }
const u16* i_dir::iterator::DisplayName() { return FileName(); }
const u16* i_dir::iterator::PrincipalName() { return nullptr; }
u64 i_dir::iterator::SizeOnDisk() { return Size(); }
i64 i_dir::iterator::ModificationTime() { return 0; }
i64 i_dir::iterator::StatusChangeTime() { return 0; }
i64 i_dir::iterator::CreationTime() { return 0; }
i64 i_dir::iterator::AccessTime() { return 0; }
u32 i_dir::iterator::DOSAttributes() { return 0xFFFFFFFF; }
u32 i_dir::iterator::UnixPermissions() { return 0xFFFFFFFF; }
bool i_dir::iterator::IsHidden() { return false; }
// 0 would be a real owner, root, so all bits set stands for no answer.
u32 i_dir::iterator::OwnerID() { return 0xFFFFFFFF; }
u32 i_dir::iterator::GroupID() { return 0xFFFFFFFF; }
const void* i_dir::iterator::OwnerSID() { return nullptr; }
u32 i_dir::iterator::HardLinkCount() { return 1; }
u32 i_dir::iterator::DeviceMajor() { return 0; }
u32 i_dir::iterator::DeviceMinor() { return 0; }
u32 i_dir::iterator::HasSubdirectories() { return 1; }
u64 i_dir::iterator::InodeId() { return 0; }
const u16* i_dir::iterator::SymbolicLinkTarget() { return nullptr; }

// Helpers

void CreateDirRecursive(rio_dir* folder, const file_access_internals* attributes) {
  if (i_dir::iterator* self = folder->GetSelfIterator()) {
    delete self;  // the folder exists
    return;
  }
  std::unique_ptr<i_dir> parent(folder->OpenDir(U16(u"..")));
  folder->CreateDir(U16(u"."), attributes);
  if (!folder->HasError()) return;

  // Missing folders, outermost first; all but `folder` owned here.
  std::vector<rio_dir*> missing{folder};
  // `missing` holds plain pointers, so these objects must live until the creation loop below is
  // done.
  std::vector<std::unique_ptr<i_dir>> owned;
  while (parent) {
    auto* writable = dynamic_cast<rio_dir*>(parent.get());
    // Not containing the front folder: the root, whose ".." is itself.
    if (!writable || parent->CompareDir(missing.front()) != 1) break;
    writable->CreateDir(U16(u"."), attributes);
    // With only /a present and /a/b/c/d wanted, d and c fail, b succeeds here, and `missing` is
    // then {c, d}, created in that order.
    if (!writable->HasError()) {
      for (rio_dir* dir : missing) {
        dir->CreateDir(U16(u"."), attributes);
        // Deeper folders can't be made without this one, so the rest are not tried.
        if (dir->HasError()) break;
      }
      break;
    }
    // Opened before `parent` is moved away, since the call needs it. Moving the pointer leaves the
    // object in place, so `writable` stays valid in `missing`.
    std::unique_ptr<i_dir> next(parent->OpenDir(U16(u"..")));
    missing.insert(missing.begin(), writable);
    owned.push_back(std::move(parent));
    parent = std::move(next);
  }
}

Common::Error GetExt2Flags(rio_dir* folder, const u16* name, u32& flags) {
  // When the open fails, `flags` keeps the caller's value and the reason is taken from the folder.
  std::unique_ptr<si_file> file(folder->OpenI(name, true));
  if (!file) return folder->GetError();
  GetFlagsRequest request;
  request.code = IoctlCode("GUFL");
  // Cleared first, so a file that leaves the request untouched yields 0 and not an indeterminate
  // value.
  request.flags = 0;
  file->IOCTL(request);
  flags = request.flags;
  return file->GetError();
}
