// The registry functions and the emulation tree behind them.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/MessageTexts.h"
#include "core/PlainMutex.h"
#include "core/UserDatabase.h"
#include "file/file_names.h"
#include "file/posix_dir.h"
#include "registry/CommonDirItem.h"
#include "registry/MemItem.h"
#include "registry/RegKeyImpl.h"
#include "registry/RegistryErrors.h"
#include "registry/helpers.h"

// Serves as an absolute path for the system-wide store and, appended to the home folder, for the
// user's. The leading "/" and the closing 0 are needed for the joining.
const unsigned short REG_MAC_DIR[] = {u'/', u'L', u'i', u'b', u'r', u'a', u'r', u'y', u'/', u'A', u'p', u'p',
                                      u'l', u'i', u'c', u'a', u't', u'i', u'o', u'n', u' ', u'S', u'u', u'p',
                                      u'p', u'o', u'r', u't', u'/', u'K', u'o', u'r', u'v', u'a', u'n', u'e',
                                      u'/', u'R', u'e', u'g', u'i', u's', u't', u'r', u'y', 0};

namespace Common {
namespace {

using Registry::CommonDirItemFab;
using Registry::ItemFab;
using Registry::MemItemTreeHolder;
using Registry::Node;
using Registry::OpenSubfolder;
using Registry::RegKeyImpl;
using Registry::RootItem;

// Relies on char16_t and unsigned short having the same size; the text must end in a zero.
String Literal(const char16_t* text) { return String(reinterpret_cast<const unsigned short*>(text)); }

// These names are used twice, as paths when the tree is built and as the key DoCreateRegistry
// opens, so both uses must keep the same constant.
const String HKCR_REGPATH = Literal(u"HKEY_CLASSES_ROOT");
const String HKCU_REGPATH = Literal(u"HKEY_CURRENT_USER");
const String HKLM_REGPATH = Literal(u"HKEY_LOCAL_MACHINE");
const String HKU_REGPATH = Literal(u"HKEY_USERS");
const String kConfigSuffix = Literal(u".config");
const String kHkcuPrefix = Literal(u".hkcu_");

struct RootHandle {
  std::uintptr_t handle;
  const String* name;
};
// The predefined root handles of the Windows registry API. The comparison covers the full pointer
// width: on a 64-bit system 0x80000001 matches, its sign-extended form 0xFFFFFFFF80000001 does
// not.
const RootHandle kRoots[] = {
    {0x80000000u, &HKCR_REGPATH},
    {0x80000001u, &HKCU_REGPATH},
    {0x80000002u, &HKLM_REGPATH},
    {0x80000003u, &HKU_REGPATH},
};

Common::PlainMutex g_rootMutex;
std::string g_root GUARDED_BY(g_rootMutex);  // "" is "/"

// Returns a copy made under the lock, so callers can use it without holding g_rootMutex.
std::string RegistryRoot() {
  Common::PlainLock lock(g_rootMutex);
  return g_root.empty() ? std::string("/") : g_root;
}

String Brand() { return String(GetTextFromMessageFile(TEXT_BRAND_NAME)); }

// The mapped folders share the suffix; only the HKCU mapping passes a prefix that is not empty.
ItemFab::ArgType Arg(const String& folder, const String& prefix) { return {folder, {prefix, kConfigSuffix}}; }

// The real user's home folder from the user database, else $HOME, else "".
String GetHome() {
  const std::string recorded = UserHomeFolder(getuid());
  if (!recorded.empty()) return ConvertFileNameFromAscii(recorded.c_str());
  // secure_getenv gives null in a process running with raised privileges, such as a set-user-ID
  // program; the home folder is then empty.
  const char* home = secure_getenv("HOME");
  return home ? ConvertFileNameFromAscii(home) : String();
}

// With an empty home folder this is REG_MAC_DIR itself, and the HKCU mapping differs from the
// system-wide brand mapping by its prefix alone.
String GetHomePath() { return GetHome() + REG_MAC_DIR; }

// Lays out the fixed keys in memory and ties some of them to folders. Under HKLM only
// Software\<brand> and Software\Policies\<brand> get a folder. HKCU is left to the caller, because
// its folder depends on the user.
std::unique_ptr<MemItemTreeHolder> CreateEmulationTree(const String& folder) {
  auto tree = std::make_unique<MemItemTreeHolder>(Literal(u"root"));
  const String software = HKLM_REGPATH + Literal(u"\\Software\\");
  MemItemTreeHolder::AddRecursive(tree->Root(), software + Brand(), Arg(folder, String()));
  MemItemTreeHolder::AddRecursive(tree->Root(), software + Literal(u"Policies\\") + Brand(),
                                  Arg(folder + Literal(u"/Policies"), String()));
  MemItemTreeHolder::AddRecursive(tree->Root(), HKCR_REGPATH, Arg(folder + Literal(u"/ClassesRoot"), String()));
  MemItemTreeHolder::AddRecursive(tree->Root(), HKU_REGPATH, Arg(folder + Literal(u"/Users"), String()));
  return tree;
}

Error DoCreateRegistry(std::unique_ptr<RegKey>& out, void* root, rio_dir* base,
                       std::unique_ptr<MemItemTreeHolder> tree) {
  // A null base means that the root folder could not be opened; it shares kWrongRoot with an
  // unknown handle.
  if (!base) return Registry::Make(COMMON_LINE_TAG("DoCreateRegistry"), Registry::kWrongRoot);
  const RootHandle* chosen = nullptr;
  for (const RootHandle& candidate : kRoots) {
    if (reinterpret_cast<std::uintptr_t>(root) == candidate.handle) chosen = &candidate;
  }
  if (!chosen) return Registry::Make(COMMON_LINE_TAG("DoCreateRegistry"), Registry::kWrongRoot);
  // The factory must own its folder object while base is only borrowed, so the same folder is
  // opened again through ".".
  std::unique_ptr<rio_dir> leafBase = OpenSubfolder(*base, U16(u"."));
  if (!leafBase) return Registry::Make(COMMON_LINE_TAG("DoCreateRegistry"), Registry::kWrongRoot);
  auto fab = std::make_unique<CommonDirItemFab>(std::move(leafBase));
  auto rootNode =
      std::make_shared<Node>(Literal(u"root"), nullptr, std::make_unique<RootItem>(std::move(tree), std::move(fab)));
  RegKeyImpl rootKey(std::move(rootNode));
  // rootKey ends with this function, but the opened key's node holds its parents. The root node,
  // and with it the tree and the factory, therefore lives as long as the handle in out.
  return rootKey.OpenSubkey(chosen->name->c_str(), out);
}

}  // namespace

// Builds a new tree on each call, so handles from two calls share no Nodes, and changes pending in
// one tree are not seen through the other's.
Error CreateApplicationRegistry(std::unique_ptr<RegKey>& out, void* root, bool) {
  // Worked out once per process; a later change of the home folder has no effect.
  static const String homeRegistryFolder = GetHomePath();
  std::unique_ptr<MemItemTreeHolder> tree = CreateEmulationTree(REG_MAC_DIR);
  MemItemTreeHolder::AddRecursive(tree->Root(), HKCU_REGPATH, Arg(homeRegistryFolder, kHkcuPrefix));
  std::unique_ptr<rio_dir> system(OpenOSFiles());
  const String rootPath = ConvertFileNameFromAscii(RegistryRoot().c_str());
  std::unique_ptr<rio_dir> base = OpenSubfolder(*system, rootPath.c_str());
  // Read after the subfolder is opened, so an error recorded by then is returned in preference to
  // the general kWrongRoot.
  Error error = system->GetError();
  if (!error.IsSuccess()) return error;
  return DoCreateRegistry(out, root, base.get(), std::move(tree));
}

Error RegistryOpenKey(void* root, const unsigned short* path, std::unique_ptr<RegKey>& out, bool flag) {
  std::unique_ptr<RegKey> key;
  Error error = CreateApplicationRegistry(key, root, flag);
  if (!error.IsSuccess()) return error;
  // The root handle is dropped on return; out keeps the chain above it alive by itself.
  return key->OpenSubkey(path, out);
}

Error RegistryCreateKey(void* root, const unsigned short* path, std::unique_ptr<RegKey>& out) {
  std::unique_ptr<RegKey> key;
  Error error = CreateApplicationRegistry(key, root, false);
  if (!error.IsSuccess()) return error;
  return key->CreateSubkey(path, out, nullptr);
}

Error RegistryReadVarValue(void* root, const unsigned short* path, const unsigned short* name, RegistryVariable& out,
                           bool flag) {
  std::unique_ptr<RegKey> key;
  // The fixed true has no effect, as CreateApplicationRegistry ignores its flag.
  Error error = RegistryOpenKey(root, path, key, true);
  if (!error.IsSuccess()) return error;
  return RegistryReadVarValue(*key, name, out, flag);
}

Error RegistryWriteValue(void* root, const unsigned short* path, const unsigned short* name,
                         const RegistryVariable& value, bool flag) {
  std::unique_ptr<RegKey> key;
  Error error = RegistryCreateKey(root, path, key);
  if (!error.IsSuccess()) return error;
  // Missing keys on the path have been made by now. The key handle is released after the result is
  // computed, and changes to a key file are written back at that release.
  return RegistryWriteValue(*key, name, value, flag);
}

Error RegistryReadVarValue(RegKey& key, const unsigned short* name, RegistryVariable& out, bool flag) {
  std::unique_ptr<RegValue> value;
  Error error = key.OpenValue(name, value);
  if (!error.IsSuccess()) return error;
  return value->GetValue(out, flag);
}

Error RegistryWriteValue(RegKey& key, const unsigned short* name, const RegistryVariable& value, bool flag) {
  std::unique_ptr<RegValue> handle;
  Error error = key.CreateValue(name, handle);
  if (!error.IsSuccess()) return error;
  // Replaces the type along with the data: an unsigned int written over a string leaves a Tdword
  // value.
  return handle->SetValue(value, flag);
}

namespace {

// Shared body of the typed reads: read fills a variant, and T names the alternative it must hold.
template <typename T, typename Read>
Error ReadTyped(Read read, T& out) {
  RegistryVariable variable = String();
  Error error = read(variable);
  if (!error.IsSuccess()) return error;
  // Nothing is converted: a Tqword 7 read into an unsigned int is a kTypeMismatch even though it
  // would fit, and out keeps its old content.
  const T* held = std::get_if<T>(&variable);
  if (!held) {
    return Registry::Make(COMMON_LINE_TAG("RegistryReadValue"), Registry::kTypeMismatch);
  }
  out = *held;
  return Success;
}

}  // namespace

Error RegistryReadValue(RegKey& key, const unsigned short* name, String& out, bool flag) {
  return ReadTyped([&](RegistryVariable& v) { return RegistryReadVarValue(key, name, v, flag); }, out);
}

Error RegistryReadValue(RegKey& key, const unsigned short* name, unsigned int& out, bool flag) {
  return ReadTyped([&](RegistryVariable& v) { return RegistryReadVarValue(key, name, v, flag); }, out);
}

// Builds and drops a whole tree for one value; to read several, open the key once and use the
// overload taking a RegKey.
Error RegistryReadValue(void* root, const unsigned short* path, const unsigned short* name, String& out, bool flag) {
  return ReadTyped([&](RegistryVariable& v) { return RegistryReadVarValue(root, path, name, v, flag); }, out);
}

bool RegistryGetVariable(const RegistryVariable& variable, String& out) {
  const String* held = std::get_if<String>(&variable);
  // Another alternative is not turned into text; out stays untouched.
  if (!held) return false;
  out = *held;
  return true;
}

void SetRegistryRootForTest(const std::string& folder) {
  Common::PlainLock lock(g_rootMutex);
  // Takes effect for trees built afterwards; existing handles keep the folder they were opened
  // with. An empty folder restores "/".
  g_root = folder;
}

}  // namespace Common
