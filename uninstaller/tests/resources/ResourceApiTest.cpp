/*
 * Exercises ResourceApi end to end: finding and opening zip modules, loading members by locale,
 * reading string files and calling language subscribers. Most tests pack a module into a temporary
 * folder, open it, compare what Load or GetXmlString gives, and close it again. Cases that depend
 * on per-process locale or message state build one text report in a fresh process, where
 * InFreshProcess compares it and returns an exit status. The subscriber test records its calls in
 * a global list, which has to be cleared before each round that is compared.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/ExePath.h"
#include "core/MessageTexts.h"
#include "file/dir.h"
#include "resources/ResourceApi.h"
#include "support/FreshProcess.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

namespace {

// Copies byte by byte without decoding UTF-8, so the text passed in must be ASCII.
Common::String W(const std::string& text) { return Common::String(text.begin(), text.end()); }

// Makes 16-bit texts comparable and printable: a null pointer becomes "(null)", so a missing text
// differs from an empty one, and a unit from 0x80 up becomes one '?'. U+00C4 is therefore lost
// here, which is why EndOfFileText checks that unit separately.
std::string N(const unsigned short* text) {
  if (!text) return "(null)";
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

using UninstallerTest::ReadFile;

// One file to pack. A slash in name puts it in a folder of the archive, as in "de/f.txt" for a
// locale.
struct Member {
  std::string name;
  std::string bytes;
};

// Packs members into the zip archive at path (made by the zip tool).
void MakeModule(const UninstallerTest::TemporaryFolder& folder, const std::string& path,
                const std::vector<Member>& members) {
  const std::string work = folder.File("pack");
  // ModulePaths packs several modules through the same folder, so leftovers go first. Paths and
  // names stand in single quotes in these commands and must not contain one. A failed ASSERT
  // leaves this function but not the calling test.
  ASSERT_EQ(std::system(("rm -rf '" + work + "' && mkdir -p '" + work + "'").c_str()), 0);
  std::string names;
  for (const Member& m : members) {
    const std::string file = work + "/" + m.name;
    // The stream below does not create folders, so the parent of a name such as "es_ES/f.txt" has
    // to exist first.
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + file + "')\"").c_str()), 0);
    // The temporary stream is closed at the end of this statement, so the bytes are written out
    // before zip reads the file.
    std::ofstream(file, std::ios::binary) << m.bytes;
    names += " '" + m.name + "'";
  }
  // Running zip inside the work folder stores the names relative to it. The old archive is removed
  // because zip would otherwise update it and keep its members.
  ASSERT_EQ(std::system(("cd '" + work + "' && rm -f '" + path + "' && zip -q '" + path + "'" + names).c_str()), 0);
}

// Loads a member as a string and takes ownership of the array LoadFile returns. The start value
// 12345 reveals whether a failed load wrote to size: the tests expect "(null)", and "(null, size
// changed)" would fail them.
std::string Load(ResourceApi::ModuleHandle* module, const char* name, const char* locale) {
  unsigned size = 12345;
  std::unique_ptr<unsigned char[]> data(ResourceApi::LoadFile(module, name, locale, &size));
  if (!data) return size == 12345 ? "(null)" : "(null, size changed)";
  return std::string(reinterpret_cast<char*>(data.get()), size);
}

// Each archive has a member "which" naming the archive, so the loaded text tells which file
// OpenModule chose. The cases expect the extension to be replaced by .dat before the path itself
// is tried: tool.bin opens tool.dat. The dot in the folder app.d is not taken for an extension,
// and plain.dat is found but is no zip archive.
TEST(ResourceModule, ModulePaths) {
  UninstallerTest::TemporaryFolder folder;
  ASSERT_EQ(std::system(("mkdir -p '" + folder.File("app") + "' '" + folder.File("app.d") + "'").c_str()), 0);
  MakeModule(folder, folder.File("app/uninstaller.dat"), {{"which", "uninstaller.dat"}});
  MakeModule(folder, folder.File("app/tool.dat"), {{"which", "tool.dat"}});
  MakeModule(folder, folder.File("app.d/tool.dat"), {{"which", "app.d/tool.dat"}});
  MakeModule(folder, folder.File("app/archive.zip"), {{"which", "archive.zip"}});
  folder.Write("app/plain.dat", "not a zip archive");
  struct Case {
    std::string path;
    std::string opened;
  };
  const Case cases[] = {
      {folder.File("app/uninstaller"), "uninstaller.dat"},
      {folder.File("app/uninstaller.dat"), "uninstaller.dat"},
      {folder.File("app/tool.bin"), "tool.dat"},
      {folder.File("app.d/tool"), "app.d/tool.dat"},
      {folder.File("app/archive.zip"), "archive.zip"},  // no archive.dat: the path itself
      {folder.File("app/missing"), "(none)"},
      {folder.File("app/plain"), "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Common::String path = W(c.path);
    ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(path.c_str());
    EXPECT_EQ(module ? Load(module, "which", "en") : "(none)", c.opened);
    // Cases that opened nothing pass null here, so closing must accept null, as the last call of
    // the test also checks.
    ResourceApi::CloseModule(module);
  }
  EXPECT_EQ(ResourceApi::OpenModule(nullptr), nullptr);
  ResourceApi::CloseModule(nullptr);
}

// The locale list is built once per process, and the core library loads
// its texts once: cases that need their own run in a fresh process whose
// environment is set before the first use. Returns 0 when body's output is
// expected, else prints both.
int InFreshProcess(const std::string& languageList, const std::function<std::string()>& body,
                   const std::string& expected) {
  setenv("KORVANE_LANGUAGE_LIST", languageList.c_str(), 1);
  // Cleared so that the locale settings of the machine running the test cannot influence the
  // result.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
  const std::string output = body();
  if (output == expected) return 0;
  // Both texts go to stderr because the parent process shows the child's stderr when the test
  // fails.
  std::fprintf(stderr, "expected:\n%s\ngot:\n%s\n", expected.c_str(), output.c_str());
  return 1;
}

// Builds a module whose members exist for different sets of locales and reports one lookup per
// line. It must run where the locale list has not been built yet, so call it through
// InFreshProcess.
std::string FilesByLocale() {
  UninstallerTest::TemporaryFolder folder;
  const std::string path = folder.File("m.dat");
  MakeModule(folder, path,
             {{"f.txt", "top f"},
              {"es_ES/f.txt", "es_ES f"},
              {"de/f.txt", "de f"},
              {"de/g.txt", "de g"},
              {"h.txt", "top h"},
              {"empty", ""},
              {"es/empty", ""}});
  std::string out;
  {
    const Common::String wide = W(path);
    ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(wide.c_str());
    // This text matches no expected report, so a module that fails to open fails the test.
    if (!module) return "no module";
    for (const std::string& locale : Common::GetLocaleList()) out += "[" + locale + "]";
    out += "\n";
    // A null locale means the process's own list, with the top level as the last resort. A named
    // locale is looked up alone: "fr" finds nothing although the top level has f.txt, while "en"
    // stands for the top level.
    out += "f: " + Load(module, "f.txt", nullptr) + "\n";
    out += "g: " + Load(module, "g.txt", nullptr) + "\n";
    out += "h: " + Load(module, "h.txt", nullptr) + "\n";
    out += "f de: " + Load(module, "f.txt", "de") + "\n";
    out += "f fr: " + Load(module, "f.txt", "fr") + "\n";
    out += "f en: " + Load(module, "f.txt", "en") + "\n";
    // A member without bytes counts as not found, so the result is "(null)" although both the top
    // level and es have one.
    out += "empty: " + Load(module, "empty", nullptr) + "\n";
    // Room for two letters and the terminating NUL. The question marks would show up in the report
    // if the call left the buffer alone.
    char locale[3] = "??";
    std::unique_ptr<si_file> file(Common::OpenLocalizedDataFile(module->dir.get(), "f.txt", locale, sizeof locale));
    out += std::string("f locale: ") + locale + "\n";
    file.reset(Common::OpenLocalizedDataFile(module->dir.get(), "h.txt", locale, sizeof locale));
    out += std::string("h locale: ") + locale + "\n";
    ResourceApi::CloseModule(module);
  }
  return out;
}

TEST(ResourceModule, FilesByLocale) {
  // "es" brings its fallback "es_ES"; the folder es has no f.txt.
  EXPECT_IN_FRESH_PROCESS([] {
    // With the list es, es_ES, f.txt is taken from es_ES before the top level. g.txt exists only
    // under de, which the list does not name, so it is not found.
    return InFreshProcess("es", FilesByLocale,
                          "[es][es_ES]\n"
                          "f: es_ES f\n"
                          "g: (null)\n"
                          "h: top h\n"
                          "f de: de f\n"
                          "f fr: (null)\n"
                          "f en: top f\n"
                          "empty: (null)\n"
                          "f locale: es\n"  // "es_ES" cut to the buffer
                          "h locale: en\n");
  });
}

TEST(ResourceModule, LoadFileRefusesMembersOver64MiB) {
  UninstallerTest::TemporaryFolder folder;
  const std::string path = folder.File("big.dat");
  // 67108864 is 64 * 1024 * 1024, the largest size that must load, and big is one byte longer.
  // Zero bytes compress well, so the archive stays small.
  ASSERT_EQ(std::system(("cd '" + folder.Path() +
                         "' && head -c 67108865 /dev/zero > big && head -c 67108864 /dev/zero > fits"
                         " && zip -q big.dat big fits && rm big fits")
                            .c_str()),
            0);
  const Common::String wide = W(path);
  ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(wide.c_str());
  ASSERT_TRUE(module);
  EXPECT_EQ(Load(module, "big", "en"), "(null)");
  // Comparing sizes keeps a failure from printing the whole member. A refused load would give 6,
  // the length of "(null)".
  EXPECT_EQ(Load(module, "fits", "en").size(), 64u << 20);
  ResourceApi::CloseModule(module);
}

TEST(ResourceModule, XmlStrings) {
  UninstallerTest::TemporaryFolder folder;
  const std::string path = folder.File("x.dat");
  // Each element tests one lookup rule: the first of two equal names wins, names are
  // case-sensitive, only string elements directly under the root count, and a text ends at its
  // first child element. The root's own name does not matter.
  MakeModule(folder, path,
             {{"strings.xml",
               "<any><string name='a'>first<b/>later</string><string name='a'>second</string>"
               "<string name='A'>upper</string><group><string name='deep'>no</string></group>"
               "<other name='o'>no</other><string>nameless</string><string name='empty'/></any>"},
              {"broken.xml", "<root><string name='x'>kept</string><open>"},
              {"notxml.xml", "just text"}});
  const Common::String wide = W(path);
  ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(wide.c_str());
  ASSERT_TRUE(module);
  ResourceApi::XmlHandle* handle = ResourceApi::OpenXml(module, "strings.xml");
  ASSERT_TRUE(handle);
  struct Case {
    const char* id;
    const char* text;
  };
  // An empty element gives an empty text, not null. The empty id must not match the string element
  // that has no name.
  for (const Case c : {Case{"a", "first"},
                       {"A", "upper"},
                       {"deep", "(null)"},
                       {"o", "(null)"},
                       {"empty", ""},
                       {"missing", "(null)"},
                       {"", "(null)"}}) {
    EXPECT_EQ(N(ResourceApi::GetXmlString(handle, c.id)), c.text) << c.id;
  }
  // A text handed out stays valid after the handle reads its file again.
  const unsigned short* before = ResourceApi::GetXmlString(handle, "a");
  ResourceApi::SimulateLanguageChangeForTest();
  const unsigned short* after = ResourceApi::GetXmlString(handle, "a");
  // Different addresses show that the second text is a new copy, so the next check really covers a
  // text from before the file was read again.
  EXPECT_NE(before, after);
  EXPECT_EQ(N(before), "first");
  EXPECT_EQ(N(after), "first");
  ResourceApi::CloseXml(handle);

  // A partial tree is used as the reader left it.
  handle = ResourceApi::OpenXml(module, "broken.xml");
  ASSERT_TRUE(handle);
  // The document ends with two elements still open, but the string completed before that point
  // stays available.
  EXPECT_EQ(N(ResourceApi::GetXmlString(handle, "x")), "kept");
  ResourceApi::CloseXml(handle);
  // A member without any element and a missing member both give no handle. Reading from or closing
  // a null handle must do nothing harmful.
  EXPECT_EQ(ResourceApi::OpenXml(module, "notxml.xml"), nullptr);
  EXPECT_EQ(ResourceApi::OpenXml(module, "missing.xml"), nullptr);
  EXPECT_EQ(ResourceApi::GetXmlString(nullptr, "a"), nullptr);
  ResourceApi::CloseXml(nullptr);
  ResourceApi::CloseModule(module);
}

// A string file is read only when its member declares at most the size
// LoadFile loads. Each member is a document followed by a NUL byte and
// padding: the reader stops at the NUL, so only the declared size differs.
TEST(ResourceModule, XmlMembersOverTheLoadCapAreNotRead) {
  const std::string document = "<r><string name='a'>x</string></r>";
  // Pads the document with NUL bytes to exactly size bytes. size must not be below the document's
  // length, or the unsigned subtraction wraps to a huge count.
  auto padded = [&](std::uint64_t size) { return document + std::string(size - document.size(), '\0'); };
  UninstallerTest::TemporaryFolder folder;
  const std::string path = folder.File("x.dat");
  // The two members sit on either side of the boundary: exactly kMaxLoadSize is accepted, one byte
  // more is refused.
  MakeModule(folder, path,
             {{"fits.xml", padded(ResourceApi::kMaxLoadSize)}, {"over.xml", padded(ResourceApi::kMaxLoadSize + 1)}});
  const Common::String wide = W(path);
  ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(wide.c_str());
  ASSERT_TRUE(module);
  ResourceApi::XmlHandle* fits = ResourceApi::OpenXml(module, "fits.xml");
  ASSERT_TRUE(fits);
  EXPECT_EQ(N(ResourceApi::GetXmlString(fits, "a")), "x");
  ResourceApi::CloseXml(fits);
  EXPECT_EQ(ResourceApi::OpenXml(module, "over.xml"), nullptr);
  ResourceApi::CloseModule(module);
}

// The tree of a document the XML reader stopped at its element limit is
// not kept (a partial tree cut short for any other reason is: XmlStrings).
TEST(ResourceModule, XmlDocumentsPastTheElementLimitAreDropped) {
  std::string elements = "<r><string name='a'>x</string>";
  // Counting starts at 2 because r and string are elements too. Were the limit 10, the loop would
  // add 9 and the document would have 11.
  for (unsigned i = 2; i <= xml_parser::kMaxElements; ++i) elements += "<b/>";  // one more than the limit
  elements += "</r>";
  UninstallerTest::TemporaryFolder folder;
  const std::string path = folder.File("x.dat");
  MakeModule(folder, path, {{"elements.xml", elements}});
  const Common::String wide = W(path);
  ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(wide.c_str());
  ASSERT_TRUE(module);
  // The string "a" comes long before the limit is reached, so a null handle shows that the whole
  // tree was dropped and not just its tail.
  EXPECT_EQ(ResourceApi::OpenXml(module, "elements.xml"), nullptr);
  ResourceApi::CloseModule(module);
}

// Subscribers are plain functions without a context argument, so they record their calls in this
// global.
std::vector<std::string> calls;
void SubscriberB() { calls.push_back("B"); }
// Subscribes from inside its own callback, so the subscriber list has to cope with being changed
// while a subscriber runs. On later calls both functions are already listed and nothing is added.
void SubscriberA() {
  calls.push_back("A");
  ResourceApi::SubscribeLanguageEvents(SubscriberB);  // goes before A
  ResourceApi::SubscribeLanguageEvents(SubscriberA);  // already listed: not called
}
void SubscriberC() { calls.push_back("C"); }
// Checks that an exception from a subscriber reaches the caller of SubscribeLanguageEvents.
void Throwing() { throw std::runtime_error("subscriber failed"); }

TEST(LanguageSubscribers, OrderAndDuplicates) {
  calls.clear();
  ResourceApi::SubscribeLanguageEvents(SubscriberA);
  // Subscribing calls the new subscriber at once: A runs and subscribes B, which runs before A
  // returns.
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
  ResourceApi::SubscribeLanguageEvents(SubscriberA);
  ResourceApi::SubscribeLanguageEvents(SubscriberC);
  EXPECT_THROW(ResourceApi::SubscribeLanguageEvents(Throwing), std::runtime_error);
  // Whether or not a subscriber that threw stays listed, removing it keeps the language change
  // below from throwing.
  ResourceApi::UnsubscribeLanguageEvents(Throwing);
  calls.clear();
  ResourceApi::SimulateLanguageChangeForTest();
  // One entry per subscriber proves that the repeated subscriptions of A and B added no second
  // listing.
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "A", "C"}));
  ResourceApi::UnsubscribeLanguageEvents(SubscriberA);
  ResourceApi::UnsubscribeLanguageEvents(SubscriberA);  // not listed: nothing changes
  calls.clear();
  ResourceApi::SimulateLanguageChangeForTest();
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "C"}));
  // The list belongs to the process, so the rest is removed before other tests run.
  ResourceApi::UnsubscribeLanguageEvents(SubscriberB);
  ResourceApi::UnsubscribeLanguageEvents(SubscriberC);
}

// The English message file with one text replaced in place by a German one
// of at most the same length.
std::string GermanMessageFile() {
  std::string bytes = ReadFile(UNINSTALLER_MESSAGE_FILE_PATH);
  // Spells the text as UTF-16 with the low byte first, the form in which the message file is
  // searched.
  auto wide = [](const std::u16string& text) {
    std::string out;
    for (char16_t c : text) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  };
  const std::string english = wide(u"The end of the file has been reached.");
  const std::size_t at = bytes.find(english);
  // An empty result means the English text was not found. CoreTextsComeFromTheModule checks for
  // that first.
  if (at == std::string::npos) return {};
  std::string german = wide(u"Das Dateiende wurde erreicht: \u00C4");
  // The English text has 37 units and the German one 31, so 12 zero bytes fill the gap. Keeping
  // the length leaves everything behind the text at its old offset, and the first NUL ends the
  // shorter text.
  german.resize(english.size(), '\0');
  bytes.replace(at, english.size(), german);
  return bytes;
}

// The text of TEXT_FILE_EOF with the resource loader installed, the
// program's module holding the English message file at its top level and a
// German one under "de".
std::string EndOfFileText() {
  UninstallerTest::TemporaryFolder folder;
  MakeModule(folder, folder.File("prog.dat"),
             {{"hv_mac_uninstaller.msg", ReadFile(UNINSTALLER_MESSAGE_FILE_PATH)},
              {"de/hv_mac_uninstaller.msg", GermanMessageFile()}});
  const std::string program = folder.File("prog");
  // The program path and the loader must be in place before the first text is requested, because
  // the texts are loaded once. The path prog leads to the module prog.dat.
  Common::SetExeFullPathForTest(program.c_str());
  ResourceApi::InstallAsResourceProvider();
  std::string out = N(GetTextFromMessageFile(TEXT_FILE_EOF));
  // "Das Dateiende wurde erreicht: " has 30 units, so index 30 is the letter N turned into '?'.
  // The English text has 37 units, so the index is valid there too.
  if (GetTextFromMessageFile(TEXT_FILE_EOF)[30] == 0xC4) out += " (U+00C4)";
  return out;
}

TEST(ResourceModule, CoreTextsComeFromTheModule) {
  ASSERT_FALSE(GermanMessageFile().empty());
  EXPECT_IN_FRESH_PROCESS(
      [] { return InFreshProcess("de", EndOfFileText, "Das Dateiende wurde erreicht: ? (U+00C4)"); });
  // The module has no folder for fr, so the text comes from the top level.
  EXPECT_IN_FRESH_PROCESS([] { return InFreshProcess("fr", EndOfFileText, "The end of the file has been reached."); });
}

// The core library's exit handler unsubscribes its texts after the static
// objects made after it are gone: the subscribers outlive it.
TEST(ResourceModule, ExitAfterTheCoreTextsWereLoaded) {
  EXPECT_IN_FRESH_PROCESS([] {
    if (InFreshProcess("de", EndOfFileText, "Das Dateiende wurde erreicht: ? (U+00C4)") != 0) return 1;
    // EXPECT_IN_FRESH_PROCESS would end the process with _exit, which skips exit handlers and
    // static destructors. A crash in one of them changes the exit status and fails the test.
    std::exit(0);  // runs the exit handlers, as the program's end does
    return 0;
  });
}

TEST(ResourceModule, BuiltModule) {
  const Common::String path = W(UNINSTALLER_MODULE_PATH);
  ResourceApi::ModuleHandle* module = ResourceApi::OpenModule(path.c_str());
  ASSERT_TRUE(module);
  // The module the build made must hold the message file unchanged at its top level.
  EXPECT_EQ(Load(module, "hv_mac_uninstaller.msg", "en"), ReadFile(UNINSTALLER_MESSAGE_FILE_PATH));
  ResourceApi::XmlHandle* handle = ResourceApi::OpenXml(module, "resource.xml");
  ASSERT_TRUE(handle);
  EXPECT_EQ(N(ResourceApi::GetXmlString(handle, "registry_settings")), "Software\\Korvane\\Analytics");
  EXPECT_EQ(N(ResourceApi::GetXmlString(handle, "ga_registry_value")), "TrackingId");
  ResourceApi::CloseXml(handle);
  ResourceApi::CloseModule(module);

  // Packed again elsewhere, the module has the same bytes.
  UninstallerTest::TemporaryFolder folder;
  // Output and work folder are both temporary, so the built module is only read.
  const std::string again = folder.File("again.dat");
  const std::string command = std::string(CMAKE_COMMAND_PATH) + " -DOUTPUT='" + again + "' -DMESSAGE_FILE='" +
                              UNINSTALLER_MESSAGE_FILE_PATH + "' -DSOURCE='" + UNINSTALLER_MODULE_SOURCE +
                              "' -DWORK='" + folder.File("work") + "' -P '" + UNINSTALLER_PACK_SCRIPT + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // EXPECT_TRUE on the comparison keeps a failure from printing two binary files.
  EXPECT_TRUE(ReadFile(again) == ReadFile(UNINSTALLER_MODULE_PATH));
}

}  // namespace
