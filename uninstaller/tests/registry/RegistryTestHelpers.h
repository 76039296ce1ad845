#pragma once
// Helpers for the registry's tests: UTF-16 texts, a registry whose root lies
// in a temporary folder, key files and their values as text.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/Error.h"
#include "registry/FileAccessor.h"
#include "registry/KeyFile.h"
#include "registry/helpers.h"
#include "support/TemporaryFolder.h"

namespace RegistryTest {

using Common::String;

// An ASCII text as UTF-16 (tests use ASCII unless they say otherwise).
inline String W(const std::string& text) { return String(text.begin(), text.end()); }
inline String W(const char16_t* text) { return String(reinterpret_cast<const unsigned short*>(text)); }

// A UTF-16 text narrowed unit by unit.
inline std::string N(const String& text) { return std::string(text.begin(), text.end()); }
inline std::string N(const unsigned short* text) { return text ? N(String(text)) : "(null)"; }

inline std::string KeyField(const Common::Error& error) { return N(error.GetWString("Key")); }
inline std::string ValueField(const Common::Error& error) { return N(error.GetWString("Value")); }

// The machine registry folder relative to the registry root.
inline std::string MachineFolder() { return "/Library/Application Support/Korvane/Registry"; }

// The current user's registry folder relative to the registry root.
inline std::string UserFolder() {
  struct passwd* entry = getpwuid(getuid());
  return std::string(entry && entry->pw_dir ? entry->pw_dir : "") + MachineFolder();
}

// A compact, exact picture of a key file's tree: values as name=type:data,
// keys as name{...}, in document order.
inline std::string Describe(const xml_parser::tag* element) {
  if (!element) return "(none)";
  std::string out;
  for (const xml_parser::tag* child : element->children) {
    if (!out.empty()) out += ' ';
    const std::string name = N(child->getString("name", W("?")));
    if (child->name == "value") {
      out += name + "=" + N(child->getString("type", W("-"))) + ":" + N(Common::Registry::GetFirstText(child));
    } else {
      out += name + "{" + Describe(child) + "}";
    }
  }
  return out;
}

// The tree of a key file as Describe shows it; "(unreadable)" when it does
// not parse.
inline std::string DescribeFile(const std::string& path) {
  std::unique_ptr<xml_parser::tag> root = Common::Registry::LoadXmlData(UninstallerTest::ReadFile(path));
  return root ? Describe(root.get()) : "(unreadable)";
}

// A registry whose root is a fresh temporary folder, with a short lock bound.
class RegistryFixture : public ::testing::Test {
 protected:
  RegistryFixture() {
    Common::SetRegistryRootForTest(folder.Path());
    Common::Registry::SetKeyFileLockWaitForTest(std::chrono::seconds(10));
  }
  ~RegistryFixture() override { Common::SetRegistryRootForTest(""); }

  // A path below the registry root.
  std::string Path(const std::string& relative) const { return folder.Path() + relative; }
  // A key file of HKEY_LOCAL_MACHINE\Software\Korvane.
  std::string MachineKeyFile(const std::string& key) const { return Path(MachineFolder() + "/" + key + ".config"); }

  UninstallerTest::TemporaryFolder folder;
};

}  // namespace RegistryTest
