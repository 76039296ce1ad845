// Keys: paths, names that match by upper-casing, deletion and the handles
// left on deleted keys, the fixed keys of a root.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "RegistryTestHelpers.h"
#include "registry/MemItem.h"
#include "registry/RegKeyImpl.h"
#include "registry/helpers.h"

namespace {

using namespace RegistryTest;
using Common::Error;
using Common::RegistryVariable;
using Common::RegKey;
using Common::RegValue;

// Both helpers return a pointer, so they can only use EXPECT: a gtest ASSERT needs a function
// returning void. After a failure the test therefore goes on, possibly with a null key.
class RegKeyTest : public RegistryFixture {
 protected:
  // HKEY_LOCAL_MACHINE\Software\Korvane.
  std::unique_ptr<RegKey> Brand() {
    std::unique_ptr<RegKey> key;
    Error error = Common::RegistryOpenKey(HKEY_LOCAL_MACHINE, W("Software\\Korvane").c_str(), key, false);
    EXPECT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
    return key;
  }
  // The path may span several levels, such as Settings\X; levels that do not exist yet are made on
  // the way.
  std::unique_ptr<RegKey> Create(RegKey& key, const String& path) {
    std::unique_ptr<RegKey> out;
    Error error = key.CreateSubkey(path.c_str(), out, nullptr);
    EXPECT_TRUE(error.IsSuccess()) << N(path) << " " << std::hex << error.GetCode();
    return out;
  }
};

// Gives the key's own stored name, not its path and not the spelling it was opened with.
std::string NameOf(const RegKey& key) {
  String name;
  key.GetName(name);
  return N(name);
}

// Accepts a null iterator as well as an exhausted one, because GetSubkeys returns null for a
// deleted key; both give an empty list.
std::vector<String> SubkeyNames(const RegKey& key) {
  std::vector<String> names;
  for (auto it = key.GetSubkeys(); it && it->Valid(); it->Next()) {
    String name;
    // The name is pushed even if no key comes back, so the list has one entry for each step of the
    // iterator.
    if (auto subkey = it->GetKey()) subkey->GetName(name);
    names.push_back(name);
  }
  return names;
}

// A failing ASSERT leaves only this function; the calling test carries on.
void Write(RegKey& key, const String& name, const RegistryVariable& data) {
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(key.CreateValue(name.c_str(), value).IsSuccess()) << N(name);
  ASSERT_TRUE(value->SetValue(data, false).IsSuccess());
}

// The sharp s turns into SS in upper case, so STRASSE must find the six-letter name although it
// has seven letters itself. Comparing letter by letter would miss it.
TEST_F(RegKeyTest, PathsMatchByUpperCasingAndKeepTheStoredNames) {
  const String strasse = W(u"Stra\u00dfe");
  {
    // All handles of this block are released before the brand key is opened again, so the lookups
    // below meet the names as they were saved.
    auto brand = Brand();
    auto x = Create(*brand, W("Settings\\X"));
    Create(*brand, W("Settings\\") + strasse);
    Write(*x, W("Value"), W("v"));
  }
  auto brand = Brand();
  struct Case {
    String path;
    std::string storedName;
  };
  // The second row also shows that a single backslash at the end of a path is ignored.
  const Case cases[] = {
      {W("SETTINGS\\x"), "X"},
      {W("settings\\X\\"), "X"},
      {W("Settings\\STRASSE"), N(strasse)},
      {W(u"SETTINGS\\stra\u00dfe"), N(strasse)},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RegKey> key;
    ASSERT_TRUE(brand->OpenSubkey(c.path.c_str(), key).IsSuccess()) << N(c.path);
    EXPECT_EQ(NameOf(*key), c.storedName);
  }
  std::unique_ptr<RegKey> x;
  ASSERT_TRUE(brand->OpenSubkey(W("settings\\x").c_str(), x).IsSuccess());
  std::unique_ptr<RegValue> value;
  // Value names follow the same matching rule as key names.
  EXPECT_TRUE(x->OpenValue(W("VALUE").c_str(), value).IsSuccess());
  // Creating under another spelling opens what is there.
  auto again = Create(*brand, W("SETTINGS\\x"));
  EXPECT_EQ(NameOf(*again), "X");
  std::unique_ptr<RegKey> settings;
  ASSERT_TRUE(brand->OpenSubkey(W("Settings").c_str(), settings).IsSuccess());
  // X was created first, yet it is listed last: S is 0x53 and X is 0x58.
  EXPECT_EQ(SubkeyNames(*settings), (std::vector<String>{strasse, W("X")}));  // as saved: by code units
  // A key directly below Korvane has a key file of its own, and everything deeper is stored inside
  // that file.
  EXPECT_TRUE(std::filesystem::exists(MachineKeyFile("Settings")));
}

// Settings exists and the search stops at Missing, but the error still carries the path as the
// caller gave it, down to Deeper. DeleteSubkey reports a missing path in the same way.
TEST_F(RegKeyTest, MissingPathsNameTheWholePath) {
  auto brand = Brand();
  Create(*brand, W("Settings"));
  std::unique_ptr<RegKey> out;
  Error error = brand->OpenSubkey(W("Settings\\Missing\\Deeper").c_str(), out);
  EXPECT_EQ(error.GetCode(), 0xBE0081u);
  EXPECT_EQ(KeyField(error), "Settings\\Missing\\Deeper");
  String text;
  error.GetText(text);
  EXPECT_EQ(N(text), "The subkey cannot be found.");
  EXPECT_FALSE(out);
  error = brand->DeleteSubkey(W("Nowhere\\x").c_str());
  EXPECT_EQ(error.GetCode(), 0xBE0081u);
  EXPECT_EQ(KeyField(error), "Nowhere\\x");
}

// CreateValue stores a name with a backslash whole, while OpenValue and DeleteValue do not find it
// again by that name. Such a value can only be seen here through the iterator.
TEST_F(RegKeyTest, BackslashesInValueNamesAndDoubledInPaths) {
  auto brand = Brand();
  auto key = Create(*brand, W("Settings"));
  Write(*key, W("a\\b"), W("x"));
  Write(*key, W("v"), W("y"));
  std::unique_ptr<RegValue> value;
  Error error = key->OpenValue(W("a\\b").c_str(), value);
  EXPECT_EQ(error.GetCode(), 0xBE0082u);
  EXPECT_EQ(ValueField(error), "a\\b");
  error = key->DeleteValue(W("a\\b").c_str());
  EXPECT_EQ(error.GetCode(), 0xBE0082u);
  EXPECT_EQ(ValueField(error), "a\\b");
  // One backslash at the end is dropped from a value name too, so this opens v.
  ASSERT_TRUE(key->OpenValue(W("v\\").c_str(), value).IsSuccess());
  String name;
  value->GetName(name);
  EXPECT_EQ(N(name), "v");
  // The value with the backslash is there, under its whole name.
  std::vector<std::string> names;
  for (auto it = key->GetValues(); it->Valid(); it->Next()) {
    it->GetValue()->GetName(name);
    names.push_back(N(name));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a\\b", "v"}));

  // Two backslashes enclose an empty name, which counts as a level: this makes A, a key with an
  // empty name inside it, and B inside that one.
  auto deep = Create(*key, W("A\\\\B"));
  EXPECT_EQ(NameOf(*deep), "B");
  std::unique_ptr<RegKey> empty;
  ASSERT_TRUE(key->OpenSubkey(W("A\\").c_str(), empty).IsSuccess());
  EXPECT_EQ(SubkeyNames(*empty), std::vector<String>{String()});
  // In contrast, one backslash at the end adds no level, so this opens the existing A and creates
  // nothing.
  auto a = Create(*key, W("A\\"));
  EXPECT_EQ(NameOf(*a), "A");
  EXPECT_EQ(SubkeyNames(*key), std::vector<String>{W("A")});
}

// Subkeys and values are looked up separately, so one name in different cases reaches the key
// through OpenSubkey and the value through OpenValue.
TEST_F(RegKeyTest, KeysAndValuesOfOneNameLiveSideBySide) {
  auto brand = Brand();
  auto key = Create(*brand, W("Settings"));
  Create(*key, W("Same"));
  Write(*key, W("Same"), 7u);
  std::unique_ptr<RegKey> subkey;
  std::unique_ptr<RegValue> value;
  EXPECT_TRUE(key->OpenSubkey(W("same").c_str(), subkey).IsSuccess());
  ASSERT_TRUE(key->OpenValue(W("SAME").c_str(), value).IsSuccess());
  RegistryVariable data;
  ASSERT_TRUE(value->GetValue(data, false).IsSuccess());
  EXPECT_EQ(std::get<unsigned int>(data), 7u);
  // CreateValue on an existing value keeps its type and data.
  ASSERT_TRUE(key->CreateValue(W("same").c_str(), value).IsSuccess());
  ASSERT_TRUE(value->GetValue(data, false).IsSuccess());
  EXPECT_EQ(std::get<unsigned int>(data), 7u);
  // An iterator over a key without values is not valid from the start.
  auto values = subkey->GetValues();
  ASSERT_TRUE(values);
  EXPECT_FALSE(values->Valid());
}

// Settings\A lies inside a key file and must leave its neighbour Keep in place, while Gone is the
// top of its own file, which has to disappear with it.
TEST_F(RegKeyTest, DeletionTakesEverythingBelow) {
  {
    auto brand = Brand();
    auto a = Create(*brand, W("Settings\\A"));
    // Gives A a subtree two levels deep, and the next line a value, so the deletion has both kinds
    // of content to take along.
    Create(*a, W("B\\C"));
    Write(*a, W("v"), W("1"));
    Create(*brand, W("Settings\\Keep"));
    auto gone = Create(*brand, W("Gone\\Inner"));
    Write(*gone, W("w"), W("2"));
  }
  EXPECT_TRUE(std::filesystem::exists(MachineKeyFile("Gone")));
  {
    auto brand = Brand();
    EXPECT_TRUE(brand->DeleteSubkey(W("settings\\a").c_str()).IsSuccess());
    EXPECT_TRUE(brand->DeleteSubkeyForced(W("GONE").c_str(), 0xFFFFFFFFu).IsSuccess());
  }
  EXPECT_EQ(DescribeFile(MachineKeyFile("Settings")), "Keep{}");
  EXPECT_FALSE(std::filesystem::exists(MachineKeyFile("Gone")));
}

// The handles a and value are opened before the deletion and stay open across it. They must keep
// answering with defined errors, and nothing may be written through them.
TEST_F(RegKeyTest, ADeletedKeysHandleAnswers) {
  {
    auto a = Create(*Brand(), W("Settings\\A"));
    Create(*a, W("Sub"));
    Write(*a, W("v"), W("1"));
  }
  auto brand = Brand();
  std::unique_ptr<RegKey> a;
  ASSERT_TRUE(brand->OpenSubkey(W("Settings\\A").c_str(), a).IsSuccess());
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(a->OpenValue(W("v").c_str(), value).IsSuccess());
  ASSERT_TRUE(brand->DeleteSubkey(W("Settings\\A").c_str()).IsSuccess());

  EXPECT_EQ(NameOf(*a), "A");
  // A deleted key gives no iterator at all, unlike a live key without values, whose iterator
  // exists but is not valid. Callers have to check for null first.
  EXPECT_FALSE(a->GetValues());
  EXPECT_FALSE(a->GetSubkeys());
  std::unique_ptr<RegKey> key;
  std::unique_ptr<RegValue> newValue;
  // Holds a known text so that a failed GetValue which still wrote to it would show up.
  RegistryVariable data = W("unchanged");
  struct Case {
    const char* what;
    Error error;
    unsigned code;
  };
  // The calls run in row order while the table is being built; the loop below only compares codes.
  // Opening and deleting report "not found" (0xBE0081 for keys, 0xBE0082 for values), creating
  // reports 0xBE0064, and the value handle reports 0xBE0062.
  const Case cases[] = {
      {"OpenSubkey", a->OpenSubkey(W("Sub").c_str(), key), 0xBE0081},
      {"CreateSubkey", a->CreateSubkey(W("New").c_str(), key, nullptr), 0xBE0064},
      {"DeleteSubkey", a->DeleteSubkey(W("Sub").c_str()), 0xBE0081},
      {"OpenValue", a->OpenValue(W("v").c_str(), newValue), 0xBE0082},
      {"CreateValue", a->CreateValue(W("w").c_str(), newValue), 0xBE0064},
      {"DeleteValue", a->DeleteValue(W("v").c_str()), 0xBE0082},
      {"GetValue of a value below", value->GetValue(data, false), 0xBE0062},
      {"SetValue of a value below", value->SetValue(W("x"), false), 0xBE0062},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.GetCode(), c.code) << c.what;
  EXPECT_FALSE(key);
  EXPECT_FALSE(newValue);
  EXPECT_EQ(std::get<String>(data), W("unchanged"));
  // The key's parent lists it no more, and the path is free for a new key.
  std::unique_ptr<RegKey> settings;
  ASSERT_TRUE(brand->OpenSubkey(W("Settings").c_str(), settings).IsSuccess());
  EXPECT_TRUE(SubkeyNames(*settings).empty());
  // The new key starts empty: the old value v does not come back with the name.
  auto fresh = Create(*brand, W("Settings\\A"));
  EXPECT_FALSE(fresh->GetValues()->Valid());
}

// The root, Software and Korvane itself are fixed: they cannot be deleted and take no values, and
// new keys are refused in the root and in Software. Each refusal has the code 0xBE0060.
TEST_F(RegKeyTest, FixedKeysCreateAndDeleteNothing) {
  std::unique_ptr<RegKey> machine;
  ASSERT_TRUE(Common::CreateApplicationRegistry(machine, HKEY_LOCAL_MACHINE, false).IsSuccess());
  std::unique_ptr<RegKey> out;
  EXPECT_EQ(machine->CreateSubkey(W("Other").c_str(), out, nullptr).GetCode(), 0xBE0060u);
  EXPECT_EQ(machine->CreateSubkey(W("Software\\Other").c_str(), out, nullptr).GetCode(), 0xBE0060u);
  EXPECT_EQ(machine->DeleteSubkey(W("Software").c_str()).GetCode(), 0xBE0060u);
  EXPECT_EQ(machine->DeleteSubkey(W("Software\\Korvane").c_str()).GetCode(), 0xBE0060u);
  std::unique_ptr<RegValue> value;
  EXPECT_EQ(machine->CreateValue(W("v").c_str(), value).GetCode(), 0xBE0060u);
  std::unique_ptr<RegKey> brand;
  // Fixed names are matched without regard to case, just like stored ones.
  ASSERT_TRUE(machine->OpenSubkey(W("SOFTWARE\\korvane").c_str(), brand).IsSuccess());
  EXPECT_EQ(brand->CreateValue(W("v").c_str(), value).GetCode(), 0xBE0060u) << "no values in a folder";
  // Korvane does accept new subkeys, such as Settings in the tests above; it is the slash in the
  // name that is refused.
  EXPECT_EQ(brand->CreateSubkey(W("a/b").c_str(), out, nullptr).GetCode(), 0xBE0060u);
  std::unique_ptr<RegKey> software;
  ASSERT_TRUE(machine->OpenSubkey(W("software").c_str(), software).IsSuccess());
  EXPECT_EQ(SubkeyNames(*software), (std::vector<String>{W("Korvane"), W("Policies")}));
}

// AddRecursive reuses inner nodes that already exist but appends a new leaf on each call. The
// three calls thus give one A with the children B and C, and two leaves in B, in the order they
// were added.
TEST(MemItemTreeTest, AddingAPathTwiceGivesTwoLeavesAndTheFirstIsFound) {
  using Common::Registry::MemItemTreeHolder;
  MemItemTreeHolder tree(W("root"));
  MemItemTreeHolder::AddRecursive(tree.Root(), W("A\\B\\L"), {W("/first"), {}});
  MemItemTreeHolder::AddRecursive(tree.Root(), W("A\\B\\L"), {W("/second"), {}});
  MemItemTreeHolder::AddRecursive(tree.Root(), W("A\\C"), {W("/third"), {}});
  // A node's content is a variant: a vector of children for an inner node, or the arguments for a
  // leaf. Reading the wrong one with std::get throws.
  const auto& top = std::get<std::vector<MemItemTreeHolder::Composite>>(tree.Root().content);
  ASSERT_EQ(top.size(), 1u);
  const auto& a = std::get<std::vector<MemItemTreeHolder::Composite>>(top[0].content);
  ASSERT_EQ(a.size(), 2u);
  const auto& b = std::get<std::vector<MemItemTreeHolder::Composite>>(a[0].content);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(std::get<Common::Registry::ItemFab::ArgType>(b[0].content).path, W("/first"));
  EXPECT_EQ(std::get<Common::Registry::ItemFab::ArgType>(b[1].content).path, W("/second"));
  // A leaf has no vector to append to, so adding below it throws instead of turning it into an
  // inner node. The cast only undoes the const of the references above; the tree itself is not
  // const.
  EXPECT_THROW(MemItemTreeHolder::AddRecursive(const_cast<MemItemTreeHolder::Composite&>(b[0]), W("x"), {}),
               std::bad_variant_access);
}

}  // namespace
