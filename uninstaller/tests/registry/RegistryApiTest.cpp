// The registry functions: roots, folders and key files made on demand,
// typed reads, key files that don't parse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "RegistryTestHelpers.h"
#include "registry/helpers.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace RegistryTest;
using Common::Error;
using Common::RegistryVariable;
using Common::RegKey;
using UninstallerTest::Exists;
using UninstallerTest::ReadFile;

class RegistryApiTest : public RegistryFixture {
 protected:
};

// Builds a root handle from a bare number, so that a test can pass handles that name no root.
void* Handle(std::uintptr_t value) { return reinterpret_cast<void*>(value); }

TEST_F(RegistryApiTest, RootHandles) {
  struct Case {
    void* handle;
    const char* name;
    std::string folderMade;  // "" when opening the root makes no folder
  };
  const Case cases[] = {
      {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT", MachineFolder() + "/ClassesRoot"},
      {HKEY_CURRENT_USER, "HKEY_CURRENT_USER", UserFolder()},
      {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", ""},
      {HKEY_USERS, "HKEY_USERS", MachineFolder() + "/Users"},
  };
  for (const Case& c : cases) {
    // A new pointer for each root. All four roots are opened in one registry folder, so what they
    // make piles up until the checks below the loop.
    std::unique_ptr<RegKey> key;
    Error error = Common::CreateApplicationRegistry(key, c.handle, false);
    ASSERT_TRUE(error.IsSuccess()) << c.name << std::hex << error.GetCode();
    String name;
    key->GetName(name);
    EXPECT_EQ(N(name), c.name);
    // Only HKEY_LOCAL_MACHINE has an empty name here. That opening it makes nothing is covered by
    // the checks after the loop.
    if (!c.folderMade.empty()) {
      EXPECT_TRUE(Exists(Path(c.folderMade))) << c.name;
    }
  }
  // These two checks must follow the loop: they show that opening all four roots leaves neither
  // the policies folder nor a key file behind.
  EXPECT_FALSE(Exists(Path(MachineFolder() + "/Policies"))) << "made only when a path reaches it";
  EXPECT_FALSE(Exists(Path(MachineFolder() + "/Settings.config")));

  for (void* wrong : {Handle(0x80000004u), Handle(0x7FFFFFFFu), static_cast<void*>(nullptr)}) {
    std::unique_ptr<RegKey> key;
    ASSERT_TRUE(Common::CreateApplicationRegistry(key, HKEY_USERS, false).IsSuccess());
    // The pointer is filled by a valid open first, so that a failing call has something it could
    // wrongly reset or replace. The raw address then tells whether it is still the very same
    // object.
    RegKey* before = key.get();
    Error error = Common::CreateApplicationRegistry(key, wrong, false);
    EXPECT_EQ(error.GetCode(), 0xBE0061u);
    String text;
    error.GetText(text);
    EXPECT_EQ(N(text), "The registry directory initializer is invalid.");
    EXPECT_EQ(key.get(), before) << "out is left as it was";
    std::unique_ptr<RegKey> opened;
    // Opening by root and path has to refuse the handle with the same code as opening the root
    // alone, whatever the path is.
    EXPECT_EQ(Common::RegistryOpenKey(wrong, W("x").c_str(), opened, false).GetCode(), 0xBE0061u);
  }
}

TEST_F(RegistryApiTest, WritingBelowTheBrandMakesTheFolderAndTheKeyFile) {
  // The root is a new temporary folder, so the folder found after the write can only come from
  // that write.
  ASSERT_FALSE(Exists(Path(MachineFolder())));
  const String settings = W("Software\\Korvane\\Settings");
  ASSERT_TRUE(
      Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, settings.c_str(), W("ClientId").c_str(), W("abc-123"), false)
          .IsSuccess());
  EXPECT_TRUE(std::filesystem::is_directory(Path(MachineFolder())));
  // No key is held open here. The file is read straight from disk, so this passes only if the
  // value was saved by the time the call returned.
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "ClientId=TString:\"abc-123\"");
  // A second call reads the file afresh and finds the first one's value.
  ASSERT_TRUE(
      Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, settings.c_str(), W("Count").c_str(), 3u, false).IsSuccess());
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "ClientId=TString:\"abc-123\" Count=Tdword:\"3\"");
  String id;
  // The value was written as "ClientId" and is asked for as "clientid": value names are matched
  // without regard to case.
  ASSERT_TRUE(
      Common::RegistryReadValue(HKEY_LOCAL_MACHINE, settings.c_str(), W("clientid").c_str(), id, false).IsSuccess());
  EXPECT_EQ(N(id), "abc-123");

  // Deeper keys are elements of the same file; policies have a folder of their own.
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, W("Software\\Korvane\\Settings\\Sub").c_str(),
                                         W("v").c_str(), W("1"), false)
                  .IsSuccess());
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")),
            "ClientId=TString:\"abc-123\" Count=Tdword:\"3\" Sub{v=TString:\"1\"}");
  // The brand sits below Policies here, and the file becomes Policies/Rules.config instead of a
  // Rules.config beside Settings.config.
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, W("Software\\Policies\\Korvane\\Rules").c_str(),
                                         W("v").c_str(), W("1"), false)
                  .IsSuccess());
  EXPECT_TRUE(Exists(Path(MachineFolder() + "/Policies/Rules.config")));
  // Under HKEY_CURRENT_USER a key needs no brand in its path. Prefs is kept in the user's folder
  // as .hkcu_Prefs.config; that folder is below the temporary root too, so the real home isn't
  // touched.
  ASSERT_TRUE(
      Common::RegistryWriteValue(HKEY_CURRENT_USER, W("Prefs").c_str(), W("v").c_str(), W("1"), false).IsSuccess());
  EXPECT_TRUE(Exists(Path(UserFolder() + "/.hkcu_Prefs.config")));
}

TEST_F(RegistryApiTest, KeysOutsideTheEmulatedTreeDoNotExist) {
  std::unique_ptr<RegKey> key;
  // The same path gets two codes: creating or writing answers 0xBE0060, while opening answers
  // 0xBE0081 and names the key in the error's "Key" field.
  EXPECT_EQ(Common::RegistryCreateKey(HKEY_LOCAL_MACHINE, W("Software\\Other").c_str(), key).GetCode(), 0xBE0060u);
  Error error = Common::RegistryOpenKey(HKEY_LOCAL_MACHINE, W("Software\\Other").c_str(), key, false);
  EXPECT_EQ(error.GetCode(), 0xBE0081u);
  EXPECT_EQ(KeyField(error), "Software\\Other");
  EXPECT_EQ(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, W("Software\\Other").c_str(), W("v").c_str(), W("1"), false)
                .GetCode(),
            0xBE0060u);
  // One pointer went through both the failed create and the failed open, and neither may fill it.
  // The refused calls must not make the machine folder either.
  EXPECT_FALSE(key);
  EXPECT_FALSE(Exists(Path(MachineFolder())));
}

TEST_F(RegistryApiTest, TypedReads) {
  const String path = W("Software\\Korvane\\Typed");
  // The three values hold the same 7 as a string, a 32-bit and a 64-bit number, so a read that
  // fails below fails for the type and not for the content.
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, path.c_str(), W("s").c_str(), W("7"), false).IsSuccess());
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, path.c_str(), W("d").c_str(), 7u, false).IsSuccess());
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, path.c_str(), W("q").c_str(), 7ull, false).IsSuccess());
  std::unique_ptr<RegKey> key;
  ASSERT_TRUE(Common::RegistryOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), key, false).IsSuccess());

  // Start values that no stored value equals. All the failing reads share these two variables, so
  // a single write to either would show after the loop.
  unsigned int number = 99;
  String text = W("untouched");
  struct Case {
    const char* what;
    Error error;
    unsigned code;
  };
  // The reads run while this array is built; the loop below only compares their codes. A 64-bit 7
  // would fit in 32 bits, yet reading it as 32-bit is still a mismatch. A missing value (0xBE0082)
  // and a missing key (0xBE0081) stay distinct.
  const Case cases[] = {
      {"32-bit read of a string", Common::RegistryReadValue(*key, W("s").c_str(), number, false), 0xBE0083},
      {"32-bit read of a 64-bit number", Common::RegistryReadValue(*key, W("q").c_str(), number, false), 0xBE0083},
      {"string read of a number", Common::RegistryReadValue(*key, W("d").c_str(), text, false), 0xBE0083},
      {"string read by root of a number",
       Common::RegistryReadValue(HKEY_LOCAL_MACHINE, path.c_str(), W("d").c_str(), text, false), 0xBE0083},
      {"32-bit read of a missing value", Common::RegistryReadValue(*key, W("none").c_str(), number, false), 0xBE0082},
      {"string read of a missing key",
       Common::RegistryReadValue(HKEY_LOCAL_MACHINE, W("Software\\Korvane\\None").c_str(), W("s").c_str(), text, false),
       0xBE0081},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.GetCode(), c.code) << c.what;
  EXPECT_EQ(number, 99u);
  EXPECT_EQ(N(text), "untouched");
  String mismatch;
  cases[0].error.GetText(mismatch);
  EXPECT_EQ(N(mismatch), "The specified registry value type is mismatched.");

  ASSERT_TRUE(Common::RegistryReadValue(*key, W("d").c_str(), number, false).IsSuccess());
  EXPECT_EQ(number, 7u);
  // "S" finds the value written as "s".
  ASSERT_TRUE(Common::RegistryReadValue(*key, W("S").c_str(), text, false).IsSuccess());
  EXPECT_EQ(N(text), "7");

  String out = W("untouched");
  // A 64-bit number isn't turned into text: the call answers false and leaves the output alone.
  EXPECT_FALSE(Common::RegistryGetVariable(RegistryVariable(7ull), out));
  EXPECT_EQ(N(out), "untouched");
  EXPECT_TRUE(Common::RegistryGetVariable(RegistryVariable(W("s")), out));
  EXPECT_EQ(N(out), "s");
}

TEST_F(RegistryApiTest, AnUnparsableKeyFileIsSetAsideAndNotListed) {
  std::filesystem::create_directories(Path(MachineFolder()));
  // The document breaks off inside a tag, so it can't be parsed, although the name "lost" can be
  // seen in it.
  const std::string garbage = "<registry name=\"Settings\"><value name=\"lost\"";
  // substr(1) drops the leading slash, which makes the path relative to the temporary folder.
  folder.Write(MachineFolder().substr(1) + "/Settings.config", garbage);
  // An older copy already has the name that the bad file will be moved to. The check of the copy's
  // content below shows that it gets replaced.
  folder.Write(MachineFolder().substr(1) + "/Settings.config.corrupt", "an older copy");

  RegistryVariable out;
  // The bad file reads as a key without values: the answer is "value missing", not a parse error.
  EXPECT_EQ(Common::RegistryReadVarValue(HKEY_LOCAL_MACHINE, W("Software\\Korvane\\Settings").c_str(),
                                         W("lost").c_str(), out, false)
                .GetCode(),
            0xBE0082u);
  ASSERT_TRUE(Common::RegistryWriteValue(HKEY_LOCAL_MACHINE, W("Software\\Korvane\\Settings").c_str(), W("v").c_str(),
                                         W("new"), false)
                  .IsSuccess());
  // The bad bytes are kept whole in the copy, while the key file starts again with nothing but the
  // new value.
  EXPECT_EQ(ReadFile(MachineKeyFile("Settings") + ".corrupt"), garbage);
  struct stat info {};
  ASSERT_EQ(stat((MachineKeyFile("Settings") + ".corrupt").c_str(), &info), 0);
  // Only the owner may read or write the copy.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "v=TString:\"new\"");

  std::unique_ptr<RegKey> brand;
  ASSERT_TRUE(Common::RegistryOpenKey(HKEY_LOCAL_MACHINE, W("Software\\Korvane").c_str(), brand, false).IsSuccess());
  std::vector<std::string> names;
  // Settings.config is listed as "Settings"; the .corrupt file beside it must not show up as a
  // second subkey.
  for (auto it = brand->GetSubkeys(); it->Valid(); it->Next()) {
    String name;
    it->GetKey()->GetName(name);
    names.push_back(N(name));
  }
  EXPECT_EQ(names, std::vector<std::string>{"Settings"});
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Path(MachineFolder()))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2) << "the key file and one set-aside copy, no temporary left";
}

}  // namespace
