/*
 * Checks the exact text produced for errors, events and line tags. Errors are built either through
 * the public constructors or from two metaclasses defined here, whose field list decides which
 * fields are printed and in what order. The formatter asks the metaclass for each listed field and
 * then walks the chain of reasons, so a test controls the output through the record, its tag and
 * its reasons. Expected blocks are mostly spelled out in full, which makes line order and the "| "
 * prefixes part of what is tested.
 */
#include "core/ErrorFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "WideText.h"
#include "core/ErrorKind.h"
#include "core/MessageTexts.h"

namespace {

using Common::Error;
using UninstallerTest::U16;

// A file error as the file abstraction makes it: a UTF-16 text and the 8-bit
// field "path".
const char* FileErrorAString(const Error::ErrorData* record, const char* field) {
  // Slot 1 is where FileError puts the path. Other names, such as "$module", go to the default
  // lookup.
  if (std::strcmp(field, "path") == 0) return static_cast<const char*>(Common::_ErrorGetSlot(record, 1));
  return Common::_ErrorDefaultGetAString(record, field);
}

const char* FileErrorFields(const Error::ErrorData*) { return "path,$module"; }

// The entries are positional. Only the 8-bit lookup and the field list differ from the defaults.
const Error::ErrorMetaclass kFileErrorKind = {
    Common::_ErrorDefaultDestructor,
    Common::_ErrorDefaultMakeCopy,
    Common::_ErrorDefaultGetText_WString,
    Common::_ErrorDefaultGetNumber,
    FileErrorAString,
    Common::_ErrorDefaultGetWString,
    FileErrorFields,
};

// The order of the strings fixes the slots: 0 for the text, 1 for the path that FileErrorAString
// reads. The flag is true for the UTF-16 string and false for the 8-bit one. The text may be null,
// which leaves the heading without a message.
Error FileError(Common::LineTag tag, unsigned code, const unsigned short* text, const char* path) {
  const Common::ErrorString strings[] = {{text, true}, {path, false}};
  return Error(Common::_ErrorMakeRecord(&kFileErrorKind, tag, code, strings, 2));
}

// A kind whose field list names fields it has no value for, an empty name
// among them.
const char* BareFields(const Error::ErrorData*) { return "count,,$module"; }

// The default lookups know neither "count" nor the empty name, so both fall through to the default
// number, 0.
const Error::ErrorMetaclass kBareKind = {
    Common::_ErrorDefaultDestructor,
    Common::_ErrorDefaultMakeCopy,
    Common::_ErrorDefaultGetText_NoMessage,
    Common::_ErrorDefaultGetNumber,
    Common::_ErrorDefaultGetAString,
    Common::_ErrorDefaultGetWString,
    BareFields,
};

const Common::LineTag kOpenTag = {0x51e7, "core/file/unix/posixsp", "Open", 412};
const Common::LineTag kBareTag = {0xab, nullptr, nullptr, 0};

TEST(ErrorFormatTest, FileErrorWithPlatformReasonRendersAsOneBlock) {
  Error error = FileError(kOpenTag, 0x40007, GetTextFromMessageFile(TEXT_FILE_OPEN_ERROR), "/tmp/a");
  // Error number 2 is ENOENT, hence the reason's text. Its tag has neither file nor function, so
  // the reason shows only "line: 0x0", once for the separate form and once for the combined one.
  error.AddPosixError(Error::SuccessTag, 2);
  EXPECT_EQ(U16(Common::FormatErrorMessage(error)),
            u"Error 0x40007: Error occurred while opening the file.\n"
            u"| line: 0x51e7\n"
            u"| file: core/file/unix/posixsp:412\n"
            u"| function: Open\n"
            u"| line: 0x51e7, core/file/unix/posixsp:412, Open\n"
            u"| path: /tmp/a\n"
            u"| $module: hv_mac_uninstaller_macia64_38450\n"
            u"|\n"
            u"| error 0xfff1: No such file or directory\n"
            u"| line: 0x0\n"
            u"| line: 0x0\n"
            u"| code: 0x2\n"
            u"| $module: hv_mac_uninstaller_macia64_38450");
}

TEST(ErrorFormatTest, SuccessAsAnErrorAndAsAWarningEvent) {
  EXPECT_EQ(U16(Common::FormatErrorMessage(Common::Success)), u"Success");
  // As an event, success loses its one-word form and gets a full block. It has no "$module" line
  // because its field list is empty.
  EXPECT_EQ(U16(Common::FormatEventMessage("uninstaller", Common::EventLevelWarning, Common::Success)),
            u"Error 0x0\n"
            u"| trace level: warning\n"
            u"| channel: uninstaller\n"
            u"| line: 0x0\n"
            u"| line: 0x0");
}

TEST(ErrorFormatTest, EventLevelsByNameOrNumberAndNoEmptyChannel) {
  const Error error(kBareTag, 5);
  struct Case {
    unsigned level;
    std::u16string name;
  };
  // Level 7 has no name and is printed as a decimal number.
  const Case cases[] = {{1, u"debug"}, {2, u"information"},    {3, u"warning"},
                        {4, u"error"}, {5, u"critical error"}, {7, u"7"}};
  for (const Case& c : cases) {
    EXPECT_EQ(U16(Common::FormatEventMessage("", static_cast<Common::EventLevel>(c.level), error)),
              u"Error 0x5\n| trace level: " + c.name +
                  u"\n| line: 0xab\n| line: 0xab\n| $module: hv_mac_uninstaller_macia64_38450")
        << c.level;
  }
}

TEST(ErrorFormatTest, MultiLineTextKeepsEveryLineInTheBlock) {
  const Error error(kBareTag, 0x12, "first\nsecond\nthird");
  EXPECT_EQ(U16(Common::FormatErrorMessage(error)),
            u"Error 0x12: first\n"
            u"| second\n"
            u"| third\n"
            u"| line: 0xab\n"
            u"| line: 0xab\n"
            u"| $module: hv_mac_uninstaller_macia64_38450");
}

TEST(ErrorFormatTest, ChainEndsWithTheLastReasonAndReasonsCarryNoEventLines) {
  Error inner(kBareTag, 3);
  Error middle(kBareTag, 2);
  // The chain is built from the inside out. Once outer shares middle's record, adding a reason to
  // middle would give middle a copy of its own, and outer would not see it.
  middle.AddReason(inner);
  Error outer(kBareTag, 1);
  outer.AddReason(middle);
  // All three errors use the same tag and kind, so each block ends alike; level and channel belong
  // to the outermost block only.
  const std::u16string tail = u"\n| line: 0xab\n| line: 0xab\n| $module: hv_mac_uninstaller_macia64_38450";
  EXPECT_EQ(U16(Common::FormatEventMessage("main", Common::EventLevelError, outer)),
            u"Error 0x1\n| trace level: error\n| channel: main" + tail +  //
                u"\n|\n| error 0x2" + tail +                              //
                u"\n|\n| error 0x3" + tail);
}

TEST(ErrorFormatTest, FieldsWithoutStringsShowTheirNumber) {
  const Common::ErrorString none[] = {{nullptr, true}};
  const Error error(Common::_ErrorMakeRecord(&kBareKind, kBareTag, 9, none, 1));
  EXPECT_EQ(U16(Common::FormatErrorMessage(error)),
            u"Error 0x9\n"
            u"| line: 0xab\n"
            u"| line: 0xab\n"
            u"| count: 0x0\n"
            u"| : 0x0\n"
            u"| $module: hv_mac_uninstaller_macia64_38450");
}

TEST(ErrorFormatTest, FieldValuesAreUtf8AndMultiLine) {
  // The bytes C3 A9 must come out as the single character U+00E9, and the newline inside the path
  // must open a new prefixed line.
  const Error error = FileError(kBareTag, 4, nullptr, "/tmp/caf\xC3\xA9\nnext");
  EXPECT_EQ(U16(Common::FormatErrorMessage(error)),
            u"Error 0x4\n"
            u"| line: 0xab\n"
            u"| line: 0xab\n"
            u"| path: /tmp/caf\u00e9\n"
            u"| next\n"
            u"| $module: hv_mac_uninstaller_macia64_38450");
}

TEST(ErrorFormatTest, LineTagText) {
  EXPECT_EQ(Common::FormatLineTag(kOpenTag), "0x51e7, core/file/unix/posixsp:412, Open");
  EXPECT_EQ(Common::FormatLineTag(kBareTag), "0xab");
  // A site id of 0 is still printed, and a missing function is dropped.
  EXPECT_EQ(Common::FormatLineTag({0, "a.cpp", nullptr, 7}), "0x0, a.cpp:7");
  // Without a file the line number 7 is left out too. The id uses all 64 bits.
  EXPECT_EQ(Common::FormatLineTag({0xFFFFFFFFFFFFFFFFull, nullptr, "F", 7}), "0xffffffffffffffff, F");
}

}  // namespace
