#pragma once
// The registry functions: keys and values below the Windows-style roots.
//
// Every call builds a fresh registry over the key files, so it reads the
// files it touches afresh and nothing is cached between calls:
//   HKEY_LOCAL_MACHINE\Software\<brand>           REG_MAC_DIR, "<key>.config"
//   HKEY_LOCAL_MACHINE\Software\Policies\<brand>  REG_MAC_DIR "/Policies"
//   HKEY_CLASSES_ROOT                             REG_MAC_DIR "/ClassesRoot"
//   HKEY_USERS                                    REG_MAC_DIR "/Users"
//   HKEY_CURRENT_USER                             <home>REG_MAC_DIR, ".hkcu_<key>.config"
// The brand is the message text TEXT_BRAND_NAME ("Korvane"); <home> is the
// real user's home folder from the user database (else $HOME), fixed at the
// first call. HKEY_LOCAL_MACHINE, its Software key and Software\Policies are
// fixed keys: they create and delete nothing (0xBE0060).
//
// Key paths and value names are NUL-terminated UTF-16, key paths separated
// by "\". Results are success (code 0) or the error of the failing step; out
// slots are written only on success. The bool flags have no effect.
// Thread safety: calls on different threads build different trees and may
// run at once; a key handed out serves one thread.
#include <cstdint>
#include <memory>
#include <string>

#include "core/Error.h"
#include "core/String.h"
#include "registry/RegKey.h"
#include "registry/RegistryVariable.h"

#define HKEY_CLASSES_ROOT (reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x80000003u)))

// "/Library/Application Support/Korvane/Registry".
extern const unsigned short REG_MAC_DIR[];

namespace Common {

// out = the key of the root handle in a fresh registry; 0xBE0061 for a
// handle other than the four above.
Error CreateApplicationRegistry(std::unique_ptr<RegKey>& out, void* root, bool flag);
// Opens an existing key path below the root (0xBE0081 when missing).
Error RegistryOpenKey(void* root, const unsigned short* path, std::unique_ptr<RegKey>& out, bool flag);
// Opens the key path below the root, making every missing key on it.
Error RegistryCreateKey(void* root, const unsigned short* path, std::unique_ptr<RegKey>& out);

// Reads a value of an existing key; out is replaced only on success.
Error RegistryReadVarValue(void* root, const unsigned short* path, const unsigned short* name, RegistryVariable& out,
                           bool flag);
Error RegistryReadVarValue(RegKey& key, const unsigned short* name, RegistryVariable& out, bool flag);
// Writes a value, making the key path and the value when missing. The key
// file is written when the call returns (the key form: when the last
// handle below the key file goes).
Error RegistryWriteValue(void* root, const unsigned short* path, const unsigned short* name,
                         const RegistryVariable& value, bool flag);
Error RegistryWriteValue(RegKey& key, const unsigned short* name, const RegistryVariable& value, bool flag);

// Typed reads: 0xBE0083, with out untouched, when the value holds another
// type ("TString" for String, "Tdword" for unsigned int).
Error RegistryReadValue(RegKey& key, const unsigned short* name, String& out, bool flag);
Error RegistryReadValue(RegKey& key, const unsigned short* name, unsigned int& out, bool flag);
Error RegistryReadValue(void* root, const unsigned short* path, const unsigned short* name, String& out, bool flag);

// True, with out set, when variable holds a string; else false, out untouched.
bool RegistryGetVariable(const RegistryVariable& variable, String& out);

// Test seam, only tests call it: the folder every registry path lies below
// (REG_MAC_DIR and the home registry folder alike); "" (the default) is "/".
void SetRegistryRootForTest(const std::string& folder);

}  // namespace Common
