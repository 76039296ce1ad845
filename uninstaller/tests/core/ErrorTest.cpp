/*
 * Checks how error values hold their records: sharing on copy, copying before a change to a shared
 * record, chains of reasons, and behaviour when allocation fails. Copies of an Error point to one
 * counted record, so many tests compare GetData pointers and read the count directly. Two pieces
 * of process-wide state are involved: the pending allocation failure, which the fixture clears
 * after each test, and the destroyed list, which tests clear before use. An armed failure strikes
 * the next record allocation, so the place where it is armed decides which record is lost.
 */
#include "core/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorKind.h"
#include "core/MessageTexts.h"

namespace {

using Common::Error;

// Widens character by character without decoding UTF-8, so it suits ASCII text only.
Common::String Wide(const std::string& text) { return Common::String(text.begin(), text.end()); }

// The string starts non-empty so that a GetText that leaves its argument alone, instead of
// clearing it for an error without text, is noticed.
Common::String TextOf(const Error& error) {
  Common::String text = Wide("not cleared");
  error.GetText(text);
  return text;
}

// Reads the count atomically, as other threads may change it. atomic_ref needs a non-const object,
// hence the cast; nothing is written.
std::uint64_t Count(const Error& error) {
  return std::atomic_ref<std::uint64_t>(const_cast<Error::ErrorData*>(error.GetData())->refCount).load();
}

class ErrorTest : public ::testing::Test {
 protected:
  // A failure left armed by one test would otherwise hit the first allocation of the next.
  void TearDown() override { Common::FailErrorAllocationsForTest(0); }
};

TEST_F(ErrorTest, SuccessAllocatesNothing) {
  Common::FailErrorAllocationsForTest(1);  // an allocation would take this failure
  const Error values[] = {Error(), Error(COMMON_LINE_TAG("Test"), 0), Error(COMMON_LINE_TAG("Test"), 0, "text"),
                          Error(COMMON_LINE_TAG("Test"), 0, reinterpret_cast<const unsigned short*>(u"text")),
                          Common::Success};
  for (const Error& value : values) {
    EXPECT_TRUE(value.IsSuccess());
    EXPECT_EQ(value.GetCode(), 0u);
    EXPECT_TRUE(TextOf(value).empty());
    EXPECT_STREQ(value.GetFieldList(), "");
    EXPECT_EQ(value.GetAString("$module"), nullptr);
    EXPECT_EQ(value.GetLineTag().siteId, 0u);
    EXPECT_EQ(value.GetLineTag().file, nullptr);
    EXPECT_TRUE(value.GetReason().IsSuccess());
  }
  // The failure is still pending: none of the successes allocated.
  EXPECT_EQ(Error(COMMON_LINE_TAG("Test"), 5).GetCode(), Common::kOutOfMemoryCode);
}

TEST_F(ErrorTest, CodesSplitIntoModuleAndNumber) {
  const Error error(COMMON_LINE_TAG("Test"), 0x260003);
  // The number is the low 16 bits and the module the bits above: 0x260003 gives 0x26 and 3.
  EXPECT_EQ(Common::GetModuleCode(error.GetCode()), 0x26u);
  EXPECT_EQ(Common::GetErrorCode(error.GetCode()), 3u);
}

TEST_F(ErrorTest, LineTagNamesOurSourceFunctionAndSite) {
  const Common::LineTag first = COMMON_LINE_TAG("ReadMsgFromResource");
  // Must stay on the line right after the first tag, because the test expects the line numbers to
  // differ by exactly one.
  const Common::LineTag second = COMMON_LINE_TAG("ReadMsgFromResource");
  EXPECT_STREQ(first.file, "uninstaller/tests/core/ErrorTest.cpp");
  EXPECT_STREQ(first.function, "ReadMsgFromResource");
  EXPECT_EQ(second.line, first.line + 1);
  EXPECT_NE(first.siteId, second.siteId);
  EXPECT_NE(first.siteId, 0u);
  const Error error(first, 1);
  EXPECT_EQ(error.GetLineTag().siteId, first.siteId);
  EXPECT_EQ(error.GetLineTag().line, first.line);
}

TEST_F(ErrorTest, FieldListsAndModuleOfEveryKind) {
  const std::string platformText = std::strerror(EACCES);
  // One row per way of making an error. The 8-bit text is expected byte by byte, C3 and A9 as two
  // units, while the UTF-16 text keeps the single unit E9.
  struct Case {
    const char* kind;
    Error error;
    const char* fields;
    Common::String text;
  } const cases[] = {
      {"ErrorNoMessage", Error(COMMON_LINE_TAG("Test"), 7), "$module", {}},
      {"ErrorAMessage", Error(COMMON_LINE_TAG("Test"), 7, "caf\xC3\xA9"), "$module", {'c', 'a', 'f', 0xC3, 0xA9}},
      {"ErrorAMessage without text",
       Error(COMMON_LINE_TAG("Test"), 7, static_cast<const char*>(nullptr)),
       "$module",
       {}},
      {"ErrorWMessage",
       Error(COMMON_LINE_TAG("Test"), 7, reinterpret_cast<const unsigned short*>(u"caf\u00e9")),
       "$module",
       {'c', 'a', 'f', 0xE9}},
      {"PlatformError", Error().AddPosixError(COMMON_LINE_TAG("Test"), EACCES), "code,$module", Wide(platformText)},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.GetFieldList(), c.fields) << c.kind;
    EXPECT_STREQ(c.error.GetAString("$module"), "hv_mac_uninstaller_macia64_38450") << c.kind;
    EXPECT_EQ(c.error.GetAString("path"), nullptr) << c.kind;
    // The module is available as an 8-bit string only; the UTF-16 and number lookups answer null
    // and 0.
    EXPECT_EQ(c.error.GetWString("$module"), nullptr) << c.kind;
    EXPECT_EQ(c.error.GetNumber("$module"), 0u) << c.kind;
    EXPECT_EQ(TextOf(c.error), c.text) << c.kind;
  }
  // Index 4 is the PlatformError row, so a row inserted before it must move this index as well.
  const Error& platform = cases[4].error;
  EXPECT_EQ(platform.GetCode(), 0xFFF1u);
  EXPECT_EQ(platform.GetNumber("code"), static_cast<std::uint64_t>(EACCES));
  EXPECT_EQ(platform.GetNumber("other"), 0u);
  EXPECT_EQ(platform.GetLineTag().line, cases[4].error.GetLineTag().line);
}

TEST_F(ErrorTest, OtherTextsAreCopiedAndOutliveTheCallersBuffer) {
  auto narrow = std::make_unique<std::string>("temporary 8-bit text");
  auto wide = std::make_unique<Common::String>(Wide("temporary UTF-16 text"));
  const Error a(COMMON_LINE_TAG("Test"), 9, narrow->c_str());
  const Error w(COMMON_LINE_TAG("Test"), 9, wide->c_str());
  EXPECT_NE(Common::_ErrorGetSlot(a.GetData(), 0), narrow->c_str());
  EXPECT_NE(Common::_ErrorGetSlot(w.GetData(), 0), wide->c_str());
  // Overwriting the buffer before it is freed makes a kept pointer show up as a wrong text.
  narrow->assign(narrow->size(), 'x');
  narrow.reset();
  wide.reset();
  EXPECT_EQ(TextOf(a), Wide("temporary 8-bit text"));
  EXPECT_EQ(TextOf(w), Wide("temporary UTF-16 text"));
}

TEST_F(ErrorTest, MessageFileTextsAreReferenced) {
  const unsigned short* text = GetTextFromMessageFile(TEXT_FILE_NOT_FOUND);
  const Error error(COMMON_LINE_TAG("Test"), 0x40001, text);
  // Same pointer, not merely equal text: message file texts are not copied into the record.
  EXPECT_EQ(Common::_ErrorGetSlot(error.GetData(), 0), text);
  // The record is its header plus one slot of 8 bytes.
  EXPECT_EQ(static_cast<const Common::SizedErrorData*>(error.GetData())->size,
            sizeof(Common::SizedErrorData) + 8);  // nothing inline
  EXPECT_EQ(TextOf(error), Wide("The specified file does not exist."));
  // Copies keep the reference.
  const Error copy = Error(error).AddPosixError(ENOENT);
  EXPECT_EQ(Common::_ErrorGetSlot(copy.GetData(), 0), text);
}

TEST_F(ErrorTest, CopyThenAddPosixErrorLeavesTheOriginal) {
  const Error original(COMMON_LINE_TAG("Test"), 3, "outer");
  Error copy = original;
  EXPECT_EQ(copy.GetData(), original.GetData());
  EXPECT_EQ(Count(original), 2u);
  // The record has two owners here, so it is copied first. The original keeps its record without a
  // reason, and its count falls from 2 to 1.
  copy.AddPosixError(ENOSPC);
  EXPECT_NE(copy.GetData(), original.GetData());
  EXPECT_TRUE(original.GetReason().IsSuccess());
  EXPECT_EQ(Count(original), 1u);
  EXPECT_EQ(copy.GetReason().GetCode(), 0xFFF1u);
  EXPECT_EQ(copy.GetReason().GetNumber("code"), static_cast<std::uint64_t>(ENOSPC));
  EXPECT_EQ(TextOf(copy), Wide("outer"));
  EXPECT_EQ(copy.GetCode(), 3u);
  // The tag of AddPosixError(errnum) names that function.
  EXPECT_STREQ(copy.GetReason().GetLineTag().function, "AddPosixError");
}

TEST_F(ErrorTest, AddReasonOnAnUnsharedRecordReplacesInPlace) {
  Error error(COMMON_LINE_TAG("Test"), 3);
  // Remembered to show that with a single owner no copy is made: the address stays the same while
  // the reason is set, replaced and removed.
  const Error::ErrorData* record = error.GetData();
  error.AddPosixError(EIO);
  EXPECT_EQ(error.GetData(), record);
  error.AddReason(Error(COMMON_LINE_TAG("Test"), 4));
  EXPECT_EQ(error.GetData(), record);
  EXPECT_EQ(error.GetReason().GetCode(), 4u);
  // A success as the reason removes it; on a success it changes nothing.
  error.AddReason(Common::Success);
  EXPECT_EQ(error.GetData(), record);
  EXPECT_TRUE(error.GetReason().IsSuccess());
  Error success;
  success.AddReason(Common::Success);
  EXPECT_TRUE(success.IsSuccess());
  // On a success, the reason becomes the value itself.
  const Error reason(COMMON_LINE_TAG("Test"), 8);
  success.AddReason(reason);
  EXPECT_EQ(success.GetData(), reason.GetData());
}

TEST_F(ErrorTest, AddingAnErrorAsItsOwnReasonMakesNoLoop) {
  Error error(COMMON_LINE_TAG("Test"), 3);
  // The argument is the very object being changed. The result must be a chain of two, where the
  // inner error has code 3 and no reason, and not a record that refers to itself.
  error.AddReason(error);
  EXPECT_EQ(error.GetReason().GetCode(), 3u);
  EXPECT_TRUE(error.GetReason().GetReason().IsSuccess());
}

// A kind that records the order in which its records are destroyed.
std::vector<unsigned> destroyed;
void RecordingDestructor(Error::ErrorData* record) {
  // The code is read before the default destructor runs, since the record must not be used after
  // that.
  destroyed.push_back(record->code);
  Common::_ErrorDefaultDestructor(record);
}
const Error::ErrorMetaclass kRecordingKind = {RecordingDestructor,
                                              Common::_ErrorDefaultMakeCopy,
                                              Common::_ErrorDefaultGetText_NoMessage,
                                              Common::_ErrorDefaultGetNumber,
                                              Common::_ErrorDefaultGetAString,
                                              Common::_ErrorDefaultGetWString,
                                              Common::_ErrorDefaultGetFieldList};

Error Recording(unsigned code) {
  return Error(Common::_ErrorMakeRecord(&kRecordingKind, COMMON_LINE_TAG("Test"), code, nullptr, 0));
}

TEST_F(ErrorTest, ChainOfThreeIsFreedOutermostFirst) {
  // The list is shared by the tests of this process, so earlier entries are dropped first.
  destroyed.clear();
  {
    Error inner = Recording(3);
    Error middle = Recording(2);
    middle.AddReason(inner);
    Error outer = Recording(1);
    outer.AddReason(middle);
    // Letting go of the local values destroys nothing, because each record is still held as the
    // reason of the next one out.
    inner = Error();
    middle = Error();
    EXPECT_TRUE(destroyed.empty());
  }
  // Only outer still held the chain, so its end releases 1, then 2, then 3.
  EXPECT_EQ(destroyed, (std::vector<unsigned>{1, 2, 3}));
}

TEST_F(ErrorTest, ReleaseStopsAtARecordStillHeld) {
  destroyed.clear();
  Error kept = Recording(2);
  {
    Error outer = Recording(1);
    outer.AddReason(kept);
  }
  EXPECT_EQ(destroyed, std::vector<unsigned>{1});
  // The count was 2 while outer referred to this record; releasing outer took one away and went no
  // further.
  EXPECT_EQ(Count(kept), 1u);
}

TEST_F(ErrorTest, OutOfMemoryRecord) {
  Common::FailErrorAllocationsForTest(1);
  {
    const Error error(COMMON_LINE_TAG("Test"), 0x40010, "never stored");
    // When allocation fails, the constructor falls back to one common record, which explains the
    // lost code, text and tag below.
    EXPECT_EQ(error.GetData(), Common::_ErrorOutOfMemory());
    EXPECT_EQ(error.GetCode(), 0xFFF2u);
    EXPECT_TRUE(TextOf(error).empty());
    EXPECT_EQ(error.GetLineTag().siteId, 0u);
    EXPECT_EQ(error.GetLineTag().line, 0u);
    EXPECT_STREQ(error.GetFieldList(), "$module");
  }
  // Never freed: usable again after every value let go of it.
  Common::FailErrorAllocationsForTest(1);
  const Error again(COMMON_LINE_TAG("Test"), 1);
  EXPECT_EQ(again.GetCode(), 0xFFF2u);
  // One count belongs to this value and at least one more is held elsewhere, so the count cannot
  // reach zero when values let go.
  EXPECT_GE(Count(again), 2u);
}

TEST_F(ErrorTest, FailedCopyLeavesASharedErrorAsItWas) {
  const Error original(COMMON_LINE_TAG("Test"), 3, "outer");
  Error copy = original;
  const Error reason(COMMON_LINE_TAG("Test"), 4);
  // Armed after original and reason exist, so that it strikes the copy and not one of them.
  Common::FailErrorAllocationsForTest(1);  // the copy of the shared record
  copy.AddReason(reason);
  EXPECT_EQ(copy.GetData(), original.GetData());
  EXPECT_TRUE(copy.GetReason().IsSuccess());
  // The reason has gained no owner, so the abandoned change leaves no reference behind.
  EXPECT_EQ(Count(reason), 1u);
}

TEST_F(ErrorTest, OutOfMemoryForThePlatformErrorBecomesTheReason) {
  Error error(COMMON_LINE_TAG("Test"), 3);
  // The outer error already has its record, so the failure meets the platform error, and the
  // out-of-memory record takes its place as the reason.
  Common::FailErrorAllocationsForTest(1);
  error.AddPosixError(EPERM);
  EXPECT_EQ(error.GetReason().GetCode(), 0xFFF2u);
}

TEST_F(ErrorTest, SharedRecordsAcrossThreads) {
  const Error shared = Error(COMMON_LINE_TAG("Test"), 3, "shared").AddPosixError(EINTR);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 2000; ++i) {
        Error copy = shared;
        Common::String text;
        copy.GetText(text);
        // The main thread's value keeps the record shared, so each round copies it before setting
        // the reason. The threads therefore compete on the count and never write to the common
        // record's reason.
        copy.AddReason(Error(COMMON_LINE_TAG("Test"), 5));
        // The text "shared" has 6 units. A wrong result aborts the whole process at once.
        if (copy.GetReason().GetCode() != 5u || text.size() != 6) std::abort();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All threads are joined by now, so a lost or surplus count from the 8000 rounds would show
  // here.
  EXPECT_EQ(Count(shared), 1u);
  EXPECT_EQ(shared.GetReason().GetCode(), 0xFFF1u);
}

}  // namespace
