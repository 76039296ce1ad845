/*
 * Turns one input into two versions of a registry key file and drives the registry code through
 * open, walk, change and save. The first version is on disk when the key is opened. The second
 * replaces it while the key is still held, so that releasing the handle has two differing states
 * to merge.
 */
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/FuzzTargets.h"
#include "registry/FileAccessor.h"
#include "registry/RegKey.h"
#include "registry/helpers.h"

namespace UninstallerFuzz {

namespace {

// Converts char by char with no decoding, which is enough for the ASCII literals passed here.
Common::String Wide(const std::string& text) { return Common::String(text.begin(), text.end()); }

// The key file of HKEY_LOCAL_MACHINE\Software\Korvane\Fuzz below a registry
// root in the scratch folder, set up once.
const std::string& KeyFilePath() {
  // The static runs this once per process, on the first input. FuzzKeyFile asks for the path
  // before it opens the key, so the registry root already points into the scratch folder by then.
  static const std::string path = [] {
    const std::string root = ScratchFolder() + "/registry";
    const std::string folder = root + "/Library/Application Support/Korvane/Registry";
    std::filesystem::create_directories(folder);
    Common::SetRegistryRootForTest(root);
    Common::Registry::SetKeyFileLockWaitForTest(std::chrono::seconds(1));
    return folder + "/Fuzz.config";
  }();
  return path;
}

// Reads every value and subkey below key; deletes the first subkey of the
// top level, so that the save has a deletion to merge.
void Walk(Common::RegKey& key, bool top) {
  Common::String name;
  key.GetName(name);
  if (auto values = key.GetValues()) {
    for (; values->Valid(); values->Next()) {
      std::unique_ptr<Common::RegValue> value = values->GetValue();
      if (!value) continue;
      Common::RegistryVariable variable;
      value->GetValue(variable, false);
      value->GetName(name);
    }
  }
  Common::String first;
  if (auto subkeys = key.GetSubkeys()) {
    for (; subkeys->Valid(); subkeys->Next()) {
      std::unique_ptr<Common::RegKey> subkey = subkeys->GetKey();
      if (!subkey) continue;
      if (first.empty()) subkey->GetName(first);
      Walk(*subkey, false);
    }
  }
  // Deleted only after the loop, when the enumerator and the subkey handles opened in it are gone.
  if (top && !first.empty()) key.DeleteSubkey(first.c_str());
}

}  // namespace

void FuzzKeyFile(const std::uint8_t* data, std::size_t size) {
  // Without a NUL in the input, disk is empty, and the file is emptied before the save.
  const auto [file, disk] = SplitAt(Text(data, size), '\0');
  const std::string& path = KeyFilePath();
  WriteFile(path, file);
  {
    std::unique_ptr<Common::RegKey> key;
    if (!Common::RegistryOpenKey(HKEY_LOCAL_MACHINE, Wide("Software\\Korvane\\Fuzz").c_str(), key, false).IsSuccess()) {
      return;
    }
    Walk(*key, true);
    Common::RegistryWriteValue(*key, Wide("Written").c_str(), Common::RegistryVariable(Wide("1")), false);
    WriteFile(path, disk);
  }  // the last handle goes: the key file is merged with the disk copy and saved
}

Seeds FuzzKeyFileSeeds() {
  const std::string file =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<registry name=\"Fuzz\">\r\n"
      "\t<value name=\"s\" type=\"TString\">\"text\"</value>\r\n"
      "\t<value name=\"d\" type=\"Tdword\">\"7\"</value>\r\n"
      "\t<value name=\"q\" type=\"Tqword\">\"18446744073709551615\"</value>\r\n"
      "\t<value name=\"b\" type=\"TBinaryValue\">\"AAEC/w==\"</value>\r\n"
      "\t<value name=\"m\" type=\"TMultiString\">\"a\nb\n\"</value>\r\n"
      "\t<key name=\"Sub\">\r\n\t\t<value name=\"x\" type=\"TString\">\"1\"</value>\r\n"
      "\t\t<key name=\"Deeper\"/>\r\n\t</key>\r\n\t<key name=\"Other\"/>\r\n</registry>\r\n";
  const std::string disk =
      "<registry name=\"Fuzz\"><value name=\"s\" type=\"TString\">\"changed\"</value>"
      "<value name=\"e\" type=\"Tdword\">\"1\"</value><key name=\"Sub\"><key name=\"New\"/></key></registry>";
  // Adding the NUL as a char keeps it, while inside a literal it would end the text. In the first
  // seed the disk copy changes s, adds e and Sub\New, and lacks d. The second has no separator, so
  // its disk copy is empty.
  return {file + '\0' + disk, file, std::string("<registry name=\"Fuzz\"/>") + '\0' + "not xml"};
}

}  // namespace UninstallerFuzz
