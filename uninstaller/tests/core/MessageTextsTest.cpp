/*
 * Checks how message texts are looked up by id, either in the table built into the program or in a
 * message file supplied by the resource loader. An id is a byte offset into the table, and the
 * 32-bit word there gives the distance from that word to the text. The first lookup in a process
 * settles which table is used, so cases that need a certain loader run in a fresh process and
 * return the number of the failing step, or 0. The last case lets two threads open the resource
 * module at once.
 */
#include "core/MessageTexts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/Error.h"
#include "core/ErrorKind.h"
#include "core/ExePath.h"
#include "core/MessageTable.h"
#include "support/FakeResourceProvider.h"
#include "support/FreshProcess.h"

namespace {

const char kMessageFile[] = "hv_mac_uninstaller.msg";

std::u16string Text(const unsigned short* text) { return std::u16string(reinterpret_cast<const char16_t*>(text)); }

std::string BuiltInTable() { return std::string(reinterpret_cast<const char*>(DefaultTexts), DefaultTextsSize); }

// Copies the bytes instead of casting the pointer, so any alignment will do. The offset counts
// bytes and is not checked: the caller keeps offset + 4 within the table.
std::uint32_t Word(const std::string& table, std::uint32_t offset) {
  std::uint32_t value;
  std::memcpy(&value, table.data() + offset, sizeof value);
  return value;
}

void SetWord(std::string& table, std::uint32_t offset, std::uint32_t value) {
  std::memcpy(table.data() + offset, &value, sizeof value);
}

// The built-in table with the first letter of the brand name replaced.
std::string TableWithBrandInitial(char initial) {
  std::string table = BuiltInTable();
  // The text starts at the id plus the word stored there. Only the low byte of the first
  // little-endian unit changes, so 'Q' turns "Korvane" into "Qorvane" while the size and the other
  // offsets stay as they were.
  table[TEXT_BRAND_NAME + Word(table, TEXT_BRAND_NAME)] = initial;
  return table;
}

// Tells by address, not by content, where a text came from: the same words loaded from a file
// would lie outside this range.
bool InBuiltInTable(const void* text) {
  const auto* at = static_cast<const unsigned char*>(text);
  return at >= DefaultTexts && at < DefaultTexts + DefaultTextsSize;
}

// Runs body in a fresh process whose resource loader is a fake, installed
// before the first lookup.
void ExpectWithFakeLoader(const std::function<int(UninstallerTest::FakeResourceProvider&)>& body, const char* what) {
  SCOPED_TRACE(what);
  EXPECT_IN_FRESH_PROCESS([&body, what] {
    static UninstallerTest::FakeResourceProvider provider;
    Common::SetResourceProvider(&provider);
    const int failed = body(provider);
    if (failed) std::fprintf(stderr, "%s: step %d failed\n", what, failed);
    return failed;
  });
}

TEST(MessageTextsTest, EveryUsedIdHasItsEnglishText) {
  const struct {
    TextFromMessageFile id;
    const char16_t* text;
  } cases[] = {
#define KORVANE_CASE(id, offset, text) {id, u"" text},
#define KORVANE_NONE(id, offset, text)
      KORVANE_MESSAGE_TEXTS(KORVANE_CASE, KORVANE_NONE)
#undef KORVANE_CASE
#undef KORVANE_NONE
  };
  EXPECT_EQ(std::size(cases), 56u);
  for (const auto& c : cases) EXPECT_EQ(Text(GetTextFromMessageFile(c.id)), c.text) << c.id;
  EXPECT_EQ(Text(GetTextFromMessageFile(TEXT_REG_ERROR_LX_VALUE_NOT_FOUND)), u"The value cannot be found.");
  // This entry holds 8-bit text, hence the cast to char instead of a call to Text().
  EXPECT_STREQ(reinterpret_cast<const char*>(GetTextFromMessageFile(TEXT_SYSTEM_LOCALE)), "en_US");
  // Unlisted entries are empty, ids outside the table too.
  EXPECT_EQ(Text(GetTextFromMessageFile(8)), u"");
  EXPECT_EQ(Text(GetTextFromMessageFile(1024)), u"");
  EXPECT_EQ(Text(GetTextFromMessageFile(61)), u"");
}

TEST(MessageTextsTest, BuiltInTableAndGeneratedFileAgree) {
  std::ifstream in(KORVANE_TEST_MESSAGE_FILE, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, BuiltInTable());
  EXPECT_EQ(Word(file, 0), file.size());
  EXPECT_TRUE(Common::IsUsableMessageTable(DefaultTexts, DefaultTextsSize));
}

TEST(MessageTextsTest, FirstLookupKeepsErrnoAndUsesTheBuiltInTableWithoutALoader) {
  EXPECT_IN_FRESH_PROCESS([] {
    // Opening files does not normally produce this value, so an errno changed during the lookup
    // shows up.
    errno = EOWNERDEAD;
    const unsigned short* text = GetTextFromMessageFile(TEXT_BRAND_NAME);
    if (errno != EOWNERDEAD) return 1;
    if (!InBuiltInTable(text) || Text(text) != u"Korvane") return 2;
    return Common::GetResourceApiModule() == nullptr ? 0 : 3;
  });
}

TEST(MessageTextsTest, GoodFileFromTheLoaderWins) {
  ExpectWithFakeLoader(
      [](UninstallerTest::FakeResourceProvider& provider) {
        provider.SetFile(kMessageFile, TableWithBrandInitial('Q'));
        errno = ENOTRECOVERABLE;
        const unsigned short* text = GetTextFromMessageFile(TEXT_BRAND_NAME);
        if (errno != ENOTRECOVERABLE) return 1;
        if (Text(text) != u"Qorvane" || InBuiltInTable(text)) return 2;
        if (Text(GetTextFromMessageFile(TEXT_FILE_EOF)) != u"The end of the file has been reached.") return 3;
        // Two lookups have run by now, so a count of 1 shows that the second used the table
        // already loaded.
        if (provider.Loads(kMessageFile) != 1) return 4;
        // The module was looked for beside the executable.
        const auto paths = provider.OpenedPaths();
        const Common::String exe = Common::GetModulePath();
        if (paths.size() != 1 || paths[0] != std::u16string(exe.begin(), exe.end())) return 5;
        return 0;
      },
      "good file");
}

TEST(MessageTextsTest, DamagedFilesFallBackToTheBuiltInTable) {
  // Every case starts from a usable table with "Qorvane", so a damaged file that was accepted
  // would show by its text as well as by its address.
  const std::string good = TableWithBrandInitial('Q');
  auto edit = [&good](const std::function<void(std::string&)>& change) {
    std::string table = good;
    change(table);
    return table;
  };
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"7 bytes", good.substr(0, 7)},
      {"size word one short", edit([](std::string& t) { SetWord(t, 0, static_cast<std::uint32_t>(t.size() - 1)); })},
      {"other verifier", edit([](std::string& t) { SetWord(t, 4, Word(t, 4) ^ 1); })},
      {"shorter than the entries", edit([](std::string& t) {
         t.resize(1000);
         // The size word is made to match the cut, so the refusal has to come from the missing
         // entries and not from a wrong size.
         SetWord(t, 0, 1000);
       })},
      {"entry past the end", edit([](std::string& t) {
         // The word counts from its own entry, so the target lies four bytes past the end. With a
         // size of 5000 and an id of 100 the word is 4904 and the target 5004.
         SetWord(t, TEXT_BRAND_NAME, static_cast<std::uint32_t>(t.size()) - TEXT_BRAND_NAME + 4);
       })},
      {"entry in the header", edit([](std::string& t) { SetWord(t, TEXT_FILE_EOF, 0); })},
      {"entry wrapping around", edit([](std::string& t) { SetWord(t, TEXT_FILE_EOF, 0xFFFFFFFF); })},
      {"UTF-16 text at an odd offset",
       edit([](std::string& t) { SetWord(t, TEXT_FILE_EOF, Word(t, TEXT_FILE_EOF) + 1); })},
      {"unterminated 8-bit text", edit([](std::string& t) {
         t.pop_back();
         SetWord(t, 0, static_cast<std::uint32_t>(t.size()));
       })},
      {"unterminated UTF-16 text", edit([](std::string& t) {
         // The last UTF-16 text loses its zero unit: cut the file after it.
         const std::uint32_t start = TEXT_URI_CANNOT_CONVERT_STRING + Word(t, TEXT_URI_CANNOT_CONVERT_STRING);
         // The text has 44 units, so the file ends 88 bytes after the text's start, just before
         // the zero unit.
         t.resize(start + 2 * std::char_traits<char16_t>::length(u"Cannot convert the string while parsing URI."));
         SetWord(t, 0, static_cast<std::uint32_t>(t.size()));
         // Points the locale entry at the brand text, so that the lost zero unit is the only
         // defect left. Read as 8-bit text, 'Q' and the zero high byte after it form a terminated
         // string.
         SetWord(t, TEXT_SYSTEM_LOCALE, TEXT_BRAND_NAME + Word(t, TEXT_BRAND_NAME) - TEXT_SYSTEM_LOCALE);
       })},
  };
  for (const auto& c : cases) {
    const std::string file = c.file;
    ExpectWithFakeLoader(
        [file](UninstallerTest::FakeResourceProvider& provider) {
          provider.SetFile(kMessageFile, file);
          const unsigned short* text = GetTextFromMessageFile(TEXT_BRAND_NAME);
          if (!InBuiltInTable(text) || Text(text) != u"Korvane") return 1;
          return provider.Loads(kMessageFile) == 1 ? 0 : 2;
        },
        c.what);
  }
}

TEST(MessageTextsTest, LanguageChangeMakesTheNewTableCurrentAndOldErrorsKeepTheirText) {
  ExpectWithFakeLoader(
      [](UninstallerTest::FakeResourceProvider& provider) {
        provider.SetFile(kMessageFile, TableWithBrandInitial('A'));
        const unsigned short* before = GetTextFromMessageFile(TEXT_BRAND_NAME);
        const Common::Error made(COMMON_LINE_TAG("Test"), 1, before);
        if (Common::_ErrorGetSlot(made.GetData(), 0) != before) return 1;  // referenced, not copied
        provider.ChangeLanguage(kMessageFile, TableWithBrandInitial('B'));
        if (Text(GetTextFromMessageFile(TEXT_BRAND_NAME)) != u"Borvane") return 2;
        Common::String text;
        made.GetText(text);
        // The first table is no longer current, yet the error still points into it, so a replaced
        // table has to stay in memory unchanged.
        if (std::u16string(text.begin(), text.end()) != u"Aorvane" || Text(before) != u"Aorvane") return 3;
        // A language without a usable file brings the built-in table back.
        provider.ChangeLanguage(kMessageFile, "damaged");
        if (!InBuiltInTable(GetTextFromMessageFile(TEXT_BRAND_NAME))) return 4;
        // One load for the first table and one for each of the two language changes, the damaged
        // file included.
        return provider.Loads(kMessageFile) == 3 ? 0 : 5;
      },
      "language change");
}

// Opens hold until two threads are inside OpenModule, so both really race.
class RacingProvider : public UninstallerTest::FakeResourceProvider {
 public:
  ResourceApi::ModuleHandle* OpenModule(const unsigned short* path) override {
    if (!path) return nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    const int n = ++opens_;
    arrived_.notify_all();
    // Waiting releases the mutex, which lets the second thread in. The limit of 10 seconds keeps
    // the process from hanging if only one open comes; the count of closes then fails the test.
    arrived_.wait_for(lock, std::chrono::seconds(10), [this] { return opens_ >= 2; });
    // The two opens get n = 1 and n = 2, so their handles have different addresses.
    return reinterpret_cast<ResourceApi::ModuleHandle*>(&handles_[n]);
  }
  void CloseModule(ResourceApi::ModuleHandle* module) override {
    if (!module) return;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = module;
    ++closes;
  }
  ResourceApi::ModuleHandle* Closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int opens_ = 0;                                // protected by mutex_
  ResourceApi::ModuleHandle* closed_ = nullptr;  // protected by mutex_
  char handles_[3] = {};
};

// Both threads open a module but one is kept: the other has to be closed, and both callers must
// receive the kept handle.
TEST(MessageTextsTest, RacingFirstOpensShareOneModule) {
  EXPECT_IN_FRESH_PROCESS([] {
    static RacingProvider provider;
    Common::SetResourceProvider(&provider);
    ResourceApi::ModuleHandle* seen[2] = {};
    std::thread first([&seen] { seen[0] = Common::GetResourceApiModule(); });
    std::thread second([&seen] { seen[1] = Common::GetResourceApiModule(); });
    first.join();
    second.join();
    if (!seen[0] || seen[0] != seen[1]) return 1;
    if (provider.closes != 1 || provider.Closed() == seen[0]) return 2;
    return Common::GetResourceApiModule() == seen[0] ? 0 : 3;
  });
}

}  // namespace
