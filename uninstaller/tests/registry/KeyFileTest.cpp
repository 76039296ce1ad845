// Key files in their folders: file names and key names, what a key file
// lists while it is open and what a save writes, folders made on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "RegistryTestHelpers.h"
#include "file/posix_dir.h"
#include "registry/CommonDirItem.h"
#include "registry/RegKeyImpl.h"
#include "registry/RegistryErrors.h"
#include "support/ChildProcess.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace RegistryTest;
using Common::RegKey;
using Common::RegValue;
using Common::Registry::CommonDirItemFab;
using Common::Registry::Item;
using Common::Registry::Node;
using Common::Registry::RegKeyImpl;
using UninstallerTest::ReadFile;
using UninstallerTest::TemporaryFolder;

// A key over the folder path: its subkeys are the files prefix + name + suffix.
std::unique_ptr<RegKey> FolderKey(const std::string& path, const std::string& prefix, const std::string& suffix) {
  // The folder layer starts at "/", so the path given to Create is absolute.
  CommonDirItemFab fab(std::make_unique<posix_dir>("/"));
  std::unique_ptr<Item> item;
  Common::Error error = fab.Create({W(path), {W(prefix), W(suffix)}}, item);
  // EXPECT only records the failure and lets the function go on, hence the separate null check
  // before the item is moved into the node.
  EXPECT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
  if (!item) return nullptr;
  return std::make_unique<RegKeyImpl>(std::make_shared<Node>(W("folder"), nullptr, std::move(item)));
}

// Names are sorted because the order in which a folder lists its files is not fixed. A subkey that
// cannot be opened is listed as an empty name instead of being skipped, so it still upsets the
// comparison.
std::vector<std::string> SubkeyNames(RegKey& key) {
  std::vector<std::string> names;
  for (auto it = key.GetSubkeys(); it && it->Valid(); it->Next()) {
    String name;
    std::unique_ptr<RegKey> subkey = it->GetKey();
    if (subkey) subkey->GetName(name);
    names.push_back(N(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Left unsorted and with duplicates kept, since tests compare this with the order of the values in
// the document.
std::vector<std::string> ValueNames(RegKey& key) {
  std::vector<std::string> names;
  for (auto it = key.GetValues(); it && it->Valid(); it->Next()) {
    String name;
    std::unique_ptr<RegValue> value = it->GetValue();
    if (value) value->GetName(name);
    names.push_back(N(name));
  }
  return names;
}

// A failed ASSERT here returns from this helper only; the calling test carries on. The file itself
// is written later, when the key handles are released.
void WriteString(RegKey& key, const std::string& name, const std::string& data) {
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(key.CreateValue(W(name).c_str(), value).IsSuccess());
  ASSERT_TRUE(value->SetValue(W(data), false).IsSuccess());
}

// Only the first separator is consumed: "a\\b" with two separators gives "a" and "\b". Without a
// separator the whole text is the head, and a leading separator gives an empty head.
TEST(SplitPathTest, SplitsAtTheFirstSeparator) {
  struct Case {
    const char* path;
    const char* head;
    const char* tail;
  };
  const Case cases[] = {
      {"a\\b\\c", "a", "b\\c"}, {"abc", "abc", ""},     {"a\\", "a", ""},
      {"\\a", "", "a"},         {"a\\\\b", "a", "\\b"}, {"", "", ""},
  };
  for (const Case& c : cases) {
    String head, tail;
    Common::Registry::SplitPath(W(c.path), head, tail, u'\\');
    EXPECT_EQ(N(head), c.head) << c.path;
    EXPECT_EQ(N(tail), c.tail) << c.path;
    // The path itself may receive either part.
    String path = W(c.path), other;
    // Writing one output before the input has been fully read would spoil the other part here. The
    // path is then rebuilt, because this call has overwritten it.
    Common::Registry::SplitPath(path, path, other, u'\\');
    EXPECT_EQ(N(path), c.head) << c.path;
    path = W(c.path);
    Common::Registry::SplitPath(path, other, path, u'\\');
    EXPECT_EQ(N(path), c.tail) << c.path;
  }
}

TEST(KeyFileTest, ANewKeyIsWrittenAsJustItsRoot) {
  TemporaryFolder folder;
  {
    // The scope matters: the file appears only once both the new key and its folder key are gone,
    // so the content is checked after the closing brace.
    auto key = FolderKey(folder.Path(), "", ".config");
    std::unique_ptr<RegKey> fresh;
    ASSERT_TRUE(key->CreateSubkey(W("Fresh").c_str(), fresh, nullptr).IsSuccess());
    EXPECT_TRUE(ValueNames(*fresh).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.File("Fresh.config")));  // nothing until the handles go
  }
  EXPECT_EQ(ReadFile(folder.File("Fresh.config")),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<registry name=\"Fresh\">\r\n</registry>\r\n");
  struct stat info {};
  ASSERT_EQ(stat(folder.File("Fresh.config").c_str(), &info), 0);
  // 0022 covers the write bits of group and others; the read bits are left unchecked.
  EXPECT_EQ(info.st_mode & 0022, 0u) << "a key file is not writable by others";
}

// Prefix and suffix are stripped only when both match: ".hkcu_Prefs.config" becomes "Prefs" and
// ".hkcu_.config" an empty name, while "Other.config" and ".hkcu_x.conf" keep their full names.
// Names ending in ".corrupt" or ".saving" are not listed as keys, so eight files give five names.
TEST(KeyFileTest, FileNamesBecomeKeyNamesThroughPrefixAndSuffix) {
  TemporaryFolder folder;
  for (const char* name : {".hkcu_Prefs.config", "notes.txt", "Other.config", ".hkcu_.config", ".hkcu_x.conf",
                           ".hkcu_Bad.config.corrupt", "Tmp.1.tmp.corrupt", ".hkcu_Prefs.config.saving"}) {
    folder.Write(name, "");
  }
  auto key = FolderKey(folder.Path(), ".hkcu_", ".config");
  EXPECT_EQ(SubkeyNames(*key), (std::vector<std::string>{"", ".hkcu_x.conf", "Other.config", "Prefs", "notes.txt"}));

  std::unique_ptr<RegKey> prefs;
  // Opening ignores letter case: "PREFS" finds the file that holds "Prefs".
  ASSERT_TRUE(key->OpenSubkey(W("PREFS").c_str(), prefs).IsSuccess());
  std::unique_ptr<RegKey> made;
  ASSERT_TRUE(key->CreateSubkey(W("Made").c_str(), made, nullptr).IsSuccess());
  // Dropping the handle triggers the save, which puts the prefix and suffix back around the name.
  made.reset();
  EXPECT_TRUE(std::filesystem::exists(folder.File(".hkcu_Made.config")));
}

TEST(KeyFileTest, KeyNamesThatWouldLeaveTheFolderAreRefused) {
  TemporaryFolder folder;
  // The keys live one level down, so that "../escape" would land inside the temporary folder,
  // where the last check looks for it.
  std::filesystem::create_directory(folder.File("keys"));
  auto key = FolderKey(folder.File("keys"), "", ".config");
  for (const char* path : {"../escape", "a/b", "/abs"}) {
    std::unique_ptr<RegKey> out;
    EXPECT_EQ(key->CreateSubkey(W(path).c_str(), out, nullptr).GetCode(), 0xBE0060u) << path;
    EXPECT_FALSE(out);
  }
  // A NUL inside a name can only reach the folder item directly.
  CommonDirItemFab fab(std::make_unique<posix_dir>("/"));
  std::unique_ptr<Item> item, child;
  ASSERT_TRUE(fab.Create({W(folder.File("keys")), {String(), W(".config")}}, item).IsSuccess());
  // The initializer list keeps all three characters; a string built from a plain C string would
  // end at the "a".
  EXPECT_EQ(item->CreateSubitem(Common::Registry::KEY_SORT, String{u'a', 0, u'b'}, child).GetCode(), 0xBE0060u);
  EXPECT_FALSE(child);
  // Saves happen on release, so both owners must go before the folder can be shown to be empty.
  key.reset();
  item.reset();
  EXPECT_TRUE(std::filesystem::is_empty(folder.File("keys")));
  EXPECT_FALSE(std::filesystem::exists(folder.File("escape.config")));
}

TEST(KeyFileTest, OpenFileListsEveryChildAndTheSaveWritesACleanSortedDocument) {
  TemporaryFolder folder;
  folder.Write("K.config",
               "<?xml version=\"1.0\"?>\n"
               "<registry name=\"Stale\" extra=\"1\">\n"
               "  <!-- a comment -->\n"
               "  <key name=\"zeta\"><value name=\"z\" type=\"Tdword\">\"1\"</value></key>\n"
               "  <value name=\"b\" type=\"TString\" note=\"x\">\"two\"</value>\n"
               "  <value type=\"TString\">\"nameless\"</value>\n"
               "  <value name=\"D\" type=\"TString\">\"first\"</value>\n"
               "  <other name=\"o\"/>\n"
               "  <value name=\"D\" type=\"TString\">\"last\"</value>\n"
               "  <key name=\"Alpha\"/>\n"
               "  <value name=\"_\" type=\"TString\">\"u\"</value>\n"
               "  <value name=\"B\" type=\"TString\">\"one\"</value>\n"
               "</registry>\n");
  {
    auto key = FolderKey(folder.Path(), "", ".config");
    std::unique_ptr<RegKey> k;
    ASSERT_TRUE(key->OpenSubkey(W("k").c_str(), k).IsSuccess());
    // While the file is open, the list mirrors the document: original order, the nameless value as
    // an empty name, and both values called "D". Names differing only in case, "b" and "B", stay
    // separate entries.
    EXPECT_EQ(ValueNames(*k), (std::vector<std::string>{"b", "", "D", "D", "_", "B"}));
    // The element "o" is neither a key nor a value, yet it is listed among the subkeys until the
    // save drops it.
    EXPECT_EQ(SubkeyNames(*k), (std::vector<std::string>{"Alpha", "o", "zeta"}));
    // This change is what makes the release write the file; ReadingAloneWritesNothing covers the
    // case without one.
    WriteString(*k, "a", "new");
  }
  // Values then keys, each sorted by code units ("B" < "D" < "_" < "a" < "b");
  // the nameless value, the other element, the comment and extra attributes
  // are gone; of the two "D" the last one stays; the root takes the key's stored name.
  EXPECT_EQ(DescribeFile(folder.File("K.config")),
            "B=TString:\"one\" D=TString:\"last\" _=TString:\"u\" a=TString:\"new\" b=TString:\"two\" "
            "Alpha{} zeta{z=Tdword:\"1\"}");
  // The key was opened as "k" and the document calls itself "Stale", but the saved root takes "K"
  // from the file name.
  const std::string text = ReadFile(folder.File("K.config"));
  EXPECT_NE(text.find("<registry name=\"K\">"), std::string::npos) << text;
  EXPECT_EQ(text.find("note"), std::string::npos);
}

TEST(KeyFileTest, ReadingAloneWritesNothing) {
  TemporaryFolder folder;
  // This text has no byte order mark or line breaks, both of which a save would write, so even a
  // rewrite with equal values would change the bytes.
  const std::string original = "<registry name=\"R\"><value name=\"v\" type=\"TString\">\"x\"</value></registry>";
  folder.Write("R.config", original);
  {
    auto key = FolderKey(folder.Path(), "", ".config");
    std::unique_ptr<RegKey> r;
    ASSERT_TRUE(key->OpenSubkey(W("R").c_str(), r).IsSuccess());
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(r->OpenValue(W("v").c_str(), value).IsSuccess());
    Common::RegistryVariable data;
    ASSERT_TRUE(value->GetValue(data, false).IsSuccess());
  }
  EXPECT_EQ(ReadFile(folder.File("R.config")), original);
}

// The values of a key as name=data, in document order.
std::string Values(RegKey& key) {
  std::string out;
  for (const std::string& name : ValueNames(key)) {
    std::unique_ptr<RegValue> value;
    Common::RegistryVariable data;
    String text;
    // A value that cannot be opened, read or turned into text shows up as "?", so a failure
    // appears in the compared string and does not vanish. Values are looked up by name, not by
    // position.
    if (!key.OpenValue(W(name).c_str(), value).IsSuccess() || !value->GetValue(data, false).IsSuccess() ||
        !Common::RegistryGetVariable(data, text)) {
      text = W("?");
    }
    out += (out.empty() ? "" : " ") + name + "=" + N(text);
  }
  return out;
}

// The two documents differ in A, and only the new one has B, so the values read back tell which of
// them was used.
const std::string kOld = "<registry name=\"K\"><value name=\"A\" type=\"TString\">\"old\"</value></registry>";
const std::string kNew =
    "<registry name=\"K\"><value name=\"A\" type=\"TString\">\"new\"</value>"
    "<value name=\"B\" type=\"TString\">\"b\"</value></registry>";

// A key file that parses wins even over a complete sidecar. The sidecar takes its place only when
// the key file is empty or damaged, and only if it is itself a whole key document. If neither is
// usable, the key opens empty.
TEST(KeyFileTest, AnOpenSettlesWhatASaveCutShortLeft) {
  // What a save killed at some point leaves: the key file (old, empty, part
  // of the new document, new) and the sidecar (part of or all the new one).
  struct Case {
    const char* what;
    std::string keyFile;
    std::string sidecar;
    const char* read;
  };
  // The first 40 characters of the new document end right after the first "type=", so that sidecar
  // cannot be parsed. Cutting 3 characters from the end leaves "</regist", which damages the
  // closing tag alone.
  const Case cases[] = {
      {"killed while writing the sidecar", kOld, kNew.substr(0, 40), "A=old"},
      {"killed before the key file was touched", kOld, kNew, "A=old"},
      {"killed after truncating the key file", "", kNew, "A=new B=b"},
      {"killed while writing the key file", kNew.substr(0, kNew.size() - 3), kNew, "A=new B=b"},
      {"killed before removing the sidecar", kNew, kNew, "A=new B=b"},
      {"a damaged key file", "<registry name=", kNew, "A=new B=b"},
      {"a sidecar that is no key document", "", "<other/>", ""},
      {"a sidecar cut short beside an empty key file", "", kNew.substr(0, 40), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    folder.Write("K.config", c.keyFile);
    folder.Write("K.config.saving", c.sidecar);
    {
      auto key = FolderKey(folder.Path(), "", ".config");
      // The sidecar lies in the same folder but must not appear as a second key.
      EXPECT_EQ(SubkeyNames(*key), std::vector<std::string>{"K"});
      std::unique_ptr<RegKey> k;
      ASSERT_TRUE(key->OpenSubkey(W("K").c_str(), k).IsSuccess());
      EXPECT_EQ(Values(*k), c.read);
    }
    // The sidecar is gone in every case, used or not, so it cannot be applied again later. No
    // ".corrupt" copy is made either, even for the damaged key file that the sidecar replaces.
    EXPECT_FALSE(std::filesystem::exists(folder.File("K.config.saving")));
    EXPECT_FALSE(std::filesystem::exists(folder.File("K.config.corrupt")));
    const std::string left = ReadFile(folder.File("K.config"));
    // The comparison is byte for byte: the sidecar's text is taken over as it is, not parsed and
    // written out again in the layout of a save.
    if (std::string(c.read) == "A=new B=b") EXPECT_EQ(left, kNew) << "restored as the sidecar held it";
    if (std::string(c.read) == "A=old") EXPECT_EQ(left, kOld) << "a whole key file stays as it is";
  }
}

TEST(KeyFileTest, AFifoAtTheSidecarsNameNeverHoldsAnOpen) {
  TemporaryFolder folder;
  folder.Write("K.config", "");
  ASSERT_EQ(mkfifo(folder.File("K.config.saving").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears. The child process and its
  // time limit turn such a hang into a failed check instead of a stalled test run.
  const UninstallerTest::ChildResult result = UninstallerTest::RunInChild(
      [&] {
        auto key = FolderKey(folder.Path(), "", ".config");
        std::unique_ptr<RegKey> k;
        // Exit code 1 means the key did not open, 2 that it held values although its file is
        // empty, and 0 that it opened empty.
        if (!key->OpenSubkey(W("K").c_str(), k).IsSuccess()) return 1;
        return Values(*k).empty() ? 0 : 2;
      },
      std::chrono::seconds(20));
  EXPECT_FALSE(result.timedOut) << "the open waited for a writer of the FIFO";
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_FALSE(std::filesystem::exists(folder.File("K.config.saving")));
}

TEST(KeyFileTest, TheSetAsideCopyIsNeverWrittenThroughALink) {
  TemporaryFolder folder;
  const std::string outside = folder.Write("outside", "not the registry's");
  folder.Write("K.config", "<registry");
  // The link carries this process's id because the open below runs in the same process. A write
  // that followed the link would replace the text of "outside".
  std::filesystem::create_symlink(outside, folder.File("K.config." + std::to_string(getpid()) + ".tmp.corrupt"));
  {
    auto key = FolderKey(folder.Path(), "", ".config");
    std::unique_ptr<RegKey> k;
    ASSERT_TRUE(key->OpenSubkey(W("K").c_str(), k).IsSuccess());
    // The damaged file opens as an empty key, so the saved document holds just this value, while
    // the unreadable text is kept in the ".corrupt" copy.
    WriteString(*k, "A", "a");
  }
  EXPECT_EQ(ReadFile(outside), "not the registry's");
  EXPECT_EQ(ReadFile(folder.File("K.config.corrupt")), "<registry");
  EXPECT_EQ(DescribeFile(folder.File("K.config")), "A=TString:\"a\"");
}

TEST(KeyFileTest, ASaveSettlesASidecarLeftSinceTheKeyWasRead) {
  // Another process was killed while saving after this one read the key.
  TemporaryFolder folder;
  folder.Write("K.config", kOld);
  {
    auto key = FolderKey(folder.Path(), "", ".config");
    std::unique_ptr<RegKey> k;
    ASSERT_TRUE(key->OpenSubkey(W("K").c_str(), k).IsSuccess());
    // The key has already been loaded with A as "old". These two writes then set up what a save
    // leaves when it is killed after truncating the key file: an empty file beside a complete
    // sidecar.
    folder.Write("K.config", "");
    folder.Write("K.config.saving", kNew);
    // Only C is a change of this process. Its loaded "old" for A must not be written back over the
    // "new" restored from the sidecar.
    WriteString(*k, "C", "mine");
  }
  // The disk copy is the other process's document: its A and B stay.
  EXPECT_EQ(DescribeFile(folder.File("K.config")), "A=TString:\"new\" B=TString:\"b\" C=TString:\"mine\"");
  EXPECT_FALSE(std::filesystem::exists(folder.File("K.config.saving")));
}

// What the save finds on disk decides what it writes. An empty or damaged file counts as lost
// content, so the loaded ClientId and Other are written along with Added. Only damaged text is set
// aside; an empty file leaves nothing to keep.
TEST(KeyFileTest, AKeyFileEmptiedOrDamagedSinceItWasReadLosesNoLoadedValue) {
  struct Case {
    const char* what;
    std::function<void(const TemporaryFolder&)> change;
    const char* saved;
    const char* setAside;  // null: no ".corrupt" copy
  };
  const Case cases[] = {
      {"emptied", [](const TemporaryFolder& f) { f.Write("K.config", ""); },
       "Added=TString:\"new\" ClientId=TString:\"id\" Other=TString:\"o\"", nullptr},
      {"damaged", [](const TemporaryFolder& f) { f.Write("K.config", "<registry"); },
       "Added=TString:\"new\" ClientId=TString:\"id\" Other=TString:\"o\"", "<registry"},
      // A missing file is a key another process deleted: only this process's
      // own change is written.
      {"removed", [](const TemporaryFolder& f) { std::filesystem::remove(f.File("K.config")); },
       "Added=TString:\"new\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TemporaryFolder folder;
    folder.Write("K.config",
                 "<registry name=\"K\"><value name=\"ClientId\" type=\"TString\">\"id\"</value>"
                 "<value name=\"Other\" type=\"TString\">\"o\"</value></registry>");
    {
      auto key = FolderKey(folder.Path(), "", ".config");
      std::unique_ptr<RegKey> k;
      ASSERT_TRUE(key->OpenSubkey(W("K").c_str(), k).IsSuccess());
      // The change must come after the key has been opened and before the save on release; made
      // earlier, there would be no loaded values to preserve.
      c.change(folder);
      WriteString(*k, "Added", "new");
    }
    EXPECT_EQ(DescribeFile(folder.File("K.config")), c.saved);
    if (c.setAside) {
      EXPECT_EQ(ReadFile(folder.File("K.config.corrupt")), c.setAside);
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder.File("K.config.corrupt")));
    }
  }
}

TEST(KeyFileTest, FoldersAreMadeWithTheirParentsOrTheFileLayersErrorComesBack) {
  TemporaryFolder folder;
  // The doubled and the trailing slash are both accepted, and "a" is created on the way to "b".
  EXPECT_TRUE(FolderKey(folder.Path() + "//a/b/", "", ".config"));
  EXPECT_TRUE(std::filesystem::is_directory(folder.File("a/b")));

  // A regular file cannot have a folder beneath it, so creating "plain/c" is bound to fail.
  folder.Write("plain", "a file, not a folder");
  CommonDirItemFab fab(std::make_unique<posix_dir>("/"));
  std::unique_ptr<Item> item;
  Common::Error error = fab.Create({W(folder.File("plain/c")), {}}, item);
  EXPECT_FALSE(item);
  // Only the module part of the error is compared, so the test shows which layer reported the
  // failure without fixing the exact code.
  EXPECT_EQ(Common::GetModuleCode(error.GetCode()), 4u) << std::hex << error.GetCode();
}

}  // namespace
