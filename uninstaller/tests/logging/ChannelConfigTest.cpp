/*
 * Checks the channel configuration records in their three forms: objects, flat C structures and a
 * tagged byte stream. Records go out through StoreToStream or CreateLogConfig and come back
 * through RestoreFromStream or ChannelConfig::Create, and the tests compare the fields on both
 * sides. Damaged streams have to throw the offset at which reading failed, while malformed flat
 * structures give null. The last tests cover assignment between records and the tracer references
 * that custom records hold. Small helpers set and compare the fields common to every record, so
 * each test adds just the fields of its own type.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/ChannelConfig.h"
#include "logging/CountingTracer.h"

namespace Logging {
namespace {

// Also checks that reading stops exactly at the end of what was written, so a field stored but not
// read back shows up even when the restored values look right.
std::unique_ptr<ChannelConfig> RoundTrip(const ChannelConfig& record) {
  Serializer out;
  StoreToStream(out, record);
  Deserializer in(out.Data().data(), out.Data().size());
  std::unique_ptr<ChannelConfig> restored(RestoreFromStream(in));
  EXPECT_EQ(in.Position(), out.Data().size());
  return restored;
}

// Covers the shared fields alone; fields of a particular type have to be compared by the caller.
void ExpectCommon(const ChannelConfig& a, const ChannelConfig& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.level, b.level);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.msgprefix, b.msgprefix);
}

// Returns a borrowed pointer, so the unique_ptr passed in must stay alive while it is used. A
// wrong type is recorded as a failure but does not stop the test, and null is returned.
template <class Record>
Record* As(const std::unique_ptr<ChannelConfig>& record) {
  auto* typed = dynamic_cast<Record*>(record.get());
  EXPECT_NE(typed, nullptr);
  return typed;
}

// Each value differs from the defaults, so a field that is dropped or reset on the way cannot pass
// by coincidence.
void SetCommon(ChannelConfig& record) {
  record.enabled = false;
  record.level = 5;
  record.flags = 0x3F0;
  record.msgprefix = "[{pid}] ";
}

TEST(ChannelConfigTest, Defaults) {
  struct Case {
    std::unique_ptr<ChannelConfig> record;
    uint32_t type;
    uint32_t flags;
  } cases[] = {
      {std::make_unique<NullConfig>(), 0, 0x1000F4},        {std::make_unique<DebuggerConfig>(), 1, 0x1000F4},
      {std::make_unique<ConsoleConfig>(), 2, 0x1008F4},     {std::make_unique<FileConfig>(), 4, 0x1000F4},
      {std::make_unique<CustomConfig>(), 6, 0x1000F4},      {std::make_unique<LogScopeConfig>(), 7, 0x1000F4},
      {std::make_unique<GateConfig>(), 8, 0x1000F4},        {std::make_unique<FileFolderConfig>(), 9, 0x1000F4},
      {std::make_unique<SharedFileConfig>(), 10, 0x1030F4},
  };
  for (const Case& c : cases) {
    // The record is changed before Alloc is called, which shows that Alloc makes a fresh default
    // record of the same type and not a copy of the changed one.
    SetCommon(*c.record);
    std::unique_ptr<ChannelConfig> fresh(c.record->Alloc());
    EXPECT_EQ(fresh->type, c.type);
    EXPECT_TRUE(fresh->enabled) << c.type;
    EXPECT_EQ(fresh->level, 2u) << c.type;
    EXPECT_EQ(fresh->flags, c.flags) << c.type;
    EXPECT_EQ(fresh->msgprefix, "") << c.type;
  }
  FileConfig file;
  EXPECT_TRUE(file.append);
  EXPECT_FALSE(file.oneday);
  EXPECT_EQ(file.maxSize, 1048576u);
  LogScopeConfig scope;
  EXPECT_EQ(scope.extension, "log");
  EXPECT_EQ(scope.maxFiles, 10u);
  EXPECT_EQ(scope.compress, 1u);
  GateConfig gate;
  EXPECT_TRUE(gate.filter);
  EXPECT_EQ(gate.port, 0u);
  FileFolderConfig folder;
  EXPECT_EQ(folder.maxSize, 0xFFFFFFFFu);
  EXPECT_EQ(folder.maxFiles, 0xFFFFFFFFu);
  EXPECT_EQ(folder.maxAge, 168u);
  EXPECT_EQ(folder.scanPeriod, 1800000u);
  SharedFileConfig shared;
  EXPECT_EQ(shared.maxSize, 33554432u);
  EXPECT_EQ(shared.timeout, 3000u);
}

TEST(ChannelConfigTest, ConstructorsWithArguments) {
  LogScopeConfig scope(std::string("uninstaller"), 0x100000, 10, 1, false);
  EXPECT_EQ(scope.prefix, "uninstaller");
  EXPECT_EQ(scope.folder, "");
  EXPECT_EQ(scope.extension, "log");
  EXPECT_EQ(scope.flags, 0x1000F4u);
  // The four numbers are all different, so two swapped constructor arguments would be noticed.
  // Their order is file count, age, size and scan period.
  FileFolderConfig folder("/logs", "app", "txt", 3, 24, 4096, 1000, "current");
  EXPECT_EQ(folder.folder, "/logs");
  EXPECT_EQ(folder.prefix, "app");
  EXPECT_EQ(folder.extension, "txt");
  EXPECT_EQ(folder.maxFiles, 3u);
  EXPECT_EQ(folder.maxAge, 24u);
  EXPECT_EQ(folder.maxSize, 4096u);
  EXPECT_EQ(folder.scanPeriod, 1000u);
  EXPECT_EQ(folder.file, "current");
  // Null is accepted for the prefix, extension and file name, and at least the prefix and file
  // name checked here become empty strings. Building a std::string from a null pointer is
  // undefined, so the constructor has to test for it.
  FileFolderConfig nulls(std::string("/x"), nullptr, nullptr, 1, 2, 3, 4, nullptr);
  EXPECT_EQ(nulls.prefix, "");
  EXPECT_EQ(nulls.file, "");
}

TEST(ChannelConfigTest, EveryTypeRoundTripsThroughTheStream) {
  NullConfig null;
  DebuggerConfig debugger;
  ConsoleConfig console;
  SetCommon(console);
  FileConfig file;
  SetCommon(file);
  file.append = false;
  file.oneday = true;
  file.maxSize = 77;
  // The name holds multi-byte characters, so it comes back whole only if the stored length counts
  // bytes and not characters.
  file.file = "ünïcode.log";
  CountingTracer tracer;
  _log_custom_channel_config flat{};
  flat.size = 40;
  flat.type = 6;
  flat.TracerIf = &tracer.table;
  CustomConfig custom(flat);
  // Neither the folder nor the extension is a constructor argument here, so both are set
  // afterwards to give them values other than the defaults.
  LogScopeConfig scope("scope", 5, 6, 2, true);
  scope.folder = "/var/log";
  scope.extension = "txt";
  GateConfig gate;
  gate.server = "127.0.0.1";
  gate.port = 24100;
  gate.filter = false;
  FileFolderConfig folder("/f", "p", "e", 1, 2, 3, 4, "file");
  SharedFileConfig shared;
  shared.maxSize = 9;
  shared.timeout = 10;
  shared.file = "shared.log";
  shared.oneday = true;

  for (const ChannelConfig* record :
       std::vector<const ChannelConfig*>{&null, &debugger, &console, &file, &custom, &scope, &gate, &folder, &shared}) {
    auto restored = RoundTrip(*record);
    // Stops the test on null, because ExpectCommon takes a reference to the restored record.
    ASSERT_TRUE(restored) << record->type;
    ExpectCommon(*restored, *record);
  }
  // The owner is kept in a local variable because As returns a pointer into it; the same pattern
  // is used for the types below.
  auto fOwner = RoundTrip(file);
  auto* f = As<FileConfig>(fOwner);
  EXPECT_FALSE(f->append);
  EXPECT_TRUE(f->oneday);
  EXPECT_EQ(f->maxSize, 77u);
  EXPECT_EQ(f->file, "ünïcode.log");

  auto c = RoundTrip(custom);
  EXPECT_EQ(As<CustomConfig>(c)->TracerIf, nullptr) << "a tracer never travels";

  auto s = RoundTrip(scope);
  auto* ls = As<LogScopeConfig>(s);
  EXPECT_EQ(ls->folder, "/var/log");
  EXPECT_EQ(ls->prefix, "scope");
  EXPECT_EQ(ls->extension, "txt");
  EXPECT_EQ(ls->maxSize, 5u);
  EXPECT_EQ(ls->maxFiles, 6u);
  EXPECT_EQ(ls->compress, 2u);
  EXPECT_TRUE(ls->oneday);

  auto g = RoundTrip(gate);
  EXPECT_EQ(As<GateConfig>(g)->server, "127.0.0.1");
  EXPECT_EQ(As<GateConfig>(g)->port, 24100u);
  EXPECT_FALSE(As<GateConfig>(g)->filter);

  auto ff = RoundTrip(folder);
  auto* ffc = As<FileFolderConfig>(ff);
  EXPECT_EQ(ffc->folder, "/f");
  EXPECT_EQ(ffc->file, "file");
  EXPECT_EQ(ffc->prefix, "p");
  EXPECT_EQ(ffc->extension, "e");
  EXPECT_EQ(ffc->maxFiles, 1u);
  EXPECT_EQ(ffc->maxAge, 2u);
  EXPECT_EQ(ffc->maxSize, 3u);
  EXPECT_EQ(ffc->scanPeriod, 4u);

  auto sh = RoundTrip(shared);
  auto* shc = As<SharedFileConfig>(sh);
  EXPECT_EQ(shc->maxSize, 9u);
  EXPECT_EQ(shc->timeout, 10u);
  EXPECT_EQ(shc->file, "shared.log");
  EXPECT_TRUE(shc->oneday);
}

TEST(ChannelConfigTest, StreamLayoutIsTaggedLittleEndian) {
  // A console record writes nothing beyond the common fields, so the whole stream can be spelled
  // out: 8+8+5+8+8+10 = 47 bytes.
  ConsoleConfig console;
  console.msgprefix = "ab";
  Serializer out;
  StoreToStream(out, console);
  // Each value follows a four-character tag, and numbers have their low byte first, so 0x1008F4
  // becomes F4 08 10 00. Text carries its length in bytes and no terminator. The type appears
  // twice: StoreToStream writes it to select the record class on reading, and the record then
  // writes it again.
  const std::vector<uint8_t> expected = {
      'd', 'w', 'r', 'd', 2,    0,    0,    0,            // type from StoreToStream
      'd', 'w', 'r', 'd', 2,    0,    0,    0,            // type
      'b', 'o', 'o', 'l', 1,                              // enabled
      'd', 'w', 'r', 'd', 2,    0,    0,    0,            // level
      'd', 'w', 'r', 'd', 0xF4, 0x08, 0x10, 0,            // flags
      's', 't', 'r', ' ', 2,    0,    0,    0, 'a', 'b',  // msgprefix
  };
  EXPECT_EQ(out.Data(), expected);
}

// A stored file record, cut or damaged by the caller.
std::vector<uint8_t> StoredFile() {
  FileConfig file;
  // The name has 8 bytes, which puts the end of the record at 71 + 8 = 79, the size that the
  // damage table relies on.
  file.file = "name.log";
  Serializer out;
  StoreToStream(out, file);
  return out.Data();
}

TEST(ChannelConfigTest, DamagedStreamsThrowThePositionAndLeaveNoRecord) {
  std::vector<uint8_t> whole = StoredFile();
  // Offsets of the file record: 0 type, 8 type, 16 enabled, 21 level, 29
  // flags, 37 prefix, 45 append, 50 oneday, 55 maxSize, 63 file text
  // (its length at 67, its bytes from 71).
  ASSERT_EQ(whole.size(), 79u);
  // The thrown position is the start of the piece that could not be read: a tag, a text length or
  // the text itself. With 69 bytes kept, the tag at 63 is complete but the length needs 67 to 70,
  // so 67 is thrown. With 75 kept, the length 8 is readable but the text needs 71 to 78, so 71 is
  // thrown.
  struct Case {
    const char* what;
    size_t cut;      // bytes kept
    size_t patchAt;  // where a tag is replaced (SIZE_MAX for none)
    const char* tag;
    uint64_t position;
  } cases[] = {
      {"empty", 0, SIZE_MAX, nullptr, 0},
      {"inside the first tag", 3, SIZE_MAX, nullptr, 0},
      {"inside a text length", 69, SIZE_MAX, nullptr, 67},
      {"text longer than what is left", 75, SIZE_MAX, nullptr, 71},
      {"bool where dwrd belongs", 79, 21, "bool", 21},
      {"dwrd where bool belongs", 79, 45, "dwrd", 45},
      {"unknown tag", 79, 63, "strx", 63},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(whole.begin(), whole.begin() + c.cut);
    // Overwrites the four tag characters alone, without a terminator, so the value behind the tag
    // stays as it was.
    if (c.tag) memcpy(bytes.data() + c.patchAt, c.tag, 4);
    Deserializer in(bytes.data(), bytes.size());
    ChannelConfig* record = nullptr;
    try {
      record = RestoreFromStream(in);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (uint64_t position) {
      EXPECT_EQ(position, c.position) << c.what;
    }
    // The throw happens before the assignment, so the pointer keeps its null and the delete below
    // has no effect.
    EXPECT_EQ(record, nullptr) << c.what;
    delete record;
  }
}

// Every cut and every single-byte change of stored records either restores a
// record or throws a position inside the range; nothing is read past it
// (checked under AddressSanitizer, where the range is its own allocation).
TEST(ChannelConfigTest, EveryCutAndByteChangeIsHandled) {
  LogScopeConfig scope("p", 1, 2, 0, true);
  FileFolderConfig folder("f", "p", "e", 1, 2, 3, 4, "x");
  SharedFileConfig shared;
  for (const ChannelConfig* record : std::vector<const ChannelConfig*>{&scope, &folder, &shared}) {
    Serializer out;
    StoreToStream(out, *record);
    const std::vector<uint8_t>& whole = out.Data();
    auto attempt = [](const std::vector<uint8_t>& bytes) {
      auto copy = std::make_unique<uint8_t[]>(bytes.size() + 1);
      if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
      Deserializer in(copy.get(), bytes.size());
      try {
        std::unique_ptr<ChannelConfig> restored(RestoreFromStream(in));
      } catch (uint64_t position) {
        // Success and a thrown position are both acceptable here; an exception of another type
        // would escape and fail the test.
        EXPECT_LE(position, bytes.size());
      }
      EXPECT_LE(in.Position(), bytes.size());
    };
    // Starts with zero bytes and stops one short of the whole, so each attempt in this loop is
    // missing at least one byte.
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      attempt(std::vector<uint8_t>(whole.begin(), whole.begin() + cut));
    }
    for (size_t at = 0; at < whole.size(); ++at) {
      // In the top byte of a text length, 0xFF claims more than four thousand million bytes. The
      // check against the remaining bytes must hold for such a length without wrapping round.
      for (uint8_t value : {0x00, 0x01, 0x7F, 0xFF}) {
        std::vector<uint8_t> changed = whole;
        changed[at] = value;
        attempt(changed);
      }
    }
  }
}

TEST(ChannelConfigTest, InnerTypeMustMatchTheStoredType) {
  std::vector<uint8_t> bytes = StoredFile();
  // The second type field has its tag at 8 to 11, so byte 12 is the low byte of its value. The
  // first type still says 4, which makes the reader build a file record and then find the
  // mismatch. The position thrown is the start of that field, 8.
  bytes[12] = 2;  // the record claims to be a console
  Deserializer in(bytes.data(), bytes.size());
  try {
    std::unique_ptr<ChannelConfig> record(RestoreFromStream(in));
    ADD_FAILURE() << "a file record claiming type 2 was accepted";
  } catch (uint64_t position) {
    EXPECT_EQ(position, 8u);
  }
}

TEST(ChannelConfigTest, UnknownTypesConsumeOnlyTheirTypeWord) {
  // 3 and 5 are gaps in the known types and 11 is just past the last one. These give null without
  // an exception, and the second word stays unread: 4 bytes of tag and 4 of value make position 8.
  for (uint32_t type : {3u, 5u, 11u, 0xFFFFFFFFu}) {
    Serializer out;
    out.WriteDword(type);
    out.WriteDword(99);
    Deserializer in(out.Data().data(), out.Data().size());
    EXPECT_EQ(RestoreFromStream(in), nullptr) << type;
    EXPECT_EQ(in.Position(), 8u) << type;
  }
}

TEST(ChannelConfigTest, CreateRefusesMalformedFlatStructures) {
  struct Case {
    // A known type is refused unless its size matches exactly: 40 is right for a custom record but
    // wrong for a console, which needs 32. Types 3, 5 and 11 are refused at a size that a file
    // record would accept.
    uint32_t size;
    uint32_t type;
  } refused[] = {
      {0, 2},           {31, 0}, {40, 2}, {32, 4}, {48, 3},  {48, 5},  {48, 11},
      {48, 0xFFFFFFFF}, {32, 6}, {72, 9}, {56, 7}, {80, 10}, {48, 10},
  };
  for (const Case& c : refused) {
    // Large enough for any size the case claims.
    alignas(8) unsigned char buffer[128] = {};
    auto* flat = reinterpret_cast<_log_channel_config*>(buffer);
    flat->size = c.size;
    flat->type = c.type;
    std::unique_ptr<ChannelConfig> record(ChannelConfig::Create(flat));
    EXPECT_EQ(record, nullptr) << c.size << " " << c.type;
  }
  EXPECT_EQ(ChannelConfig::Create(nullptr), nullptr);
}

TEST(ChannelConfigTest, CreateCopiesEveryField) {
  _log_file_channel_config file{};
  file.size = 48;
  file.type = 4;
  // Flags in the flat form are integers and any non-zero value counts as true, hence 7 here and 2
  // for oneday.
  file.enabled = 7;
  file.level = 3;
  file.flags = 0x10;
  file.msgprefix = nullptr;
  file.append = 0;
  file.oneday = 2;
  file.maxSize = 1234;
  file.file = "a.log";
  std::unique_ptr<ChannelConfig> record(ChannelConfig::Create(&file));
  auto* f = As<FileConfig>(record);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled);
  EXPECT_EQ(f->level, 3u);
  EXPECT_EQ(f->flags, 0x10u);
  EXPECT_EQ(f->msgprefix, "");
  EXPECT_FALSE(f->append);
  EXPECT_TRUE(f->oneday);
  EXPECT_EQ(f->maxSize, 1234u);
  EXPECT_EQ(f->file, "a.log");

  // The other fields stay zero. The null file name has to become an empty string.
  _log_shared_file_channel_config shared{};
  shared.size = 56;
  shared.type = 10;
  shared.oneday = 1;
  shared.timeout = 5;
  std::unique_ptr<ChannelConfig> sharedRecord(ChannelConfig::Create(&shared));
  auto* s = As<SharedFileConfig>(sharedRecord);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->oneday);
  EXPECT_EQ(s->timeout, 5u);
  EXPECT_EQ(s->file, "");

  _log_console_channel_config console{};
  console.size = 32;
  console.type = 2;
  console.msgprefix = "> ";
  std::unique_ptr<ChannelConfig> consoleRecord(ChannelConfig::Create(&console));
  ASSERT_TRUE(As<ConsoleConfig>(consoleRecord));
  EXPECT_EQ(consoleRecord->msgprefix, "> ");
  // The zero in the flat structure wins over the default of a new record, which is enabled.
  EXPECT_FALSE(consoleRecord->enabled);
}

TEST(ChannelConfigTest, CreateLogConfigOfADefaultLogScope) {
  LogScopeConfig scope;
  // The flat structure belongs to the caller and is released with free, not delete. It has to
  // outlive the Create call below, which reads from it.
  auto* flat = static_cast<_log_logscope_config*>(scope.CreateLogConfig());
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->size, 72u);
  EXPECT_EQ(flat->type, 7u);
  EXPECT_EQ(flat->enabled, 1);
  EXPECT_EQ(flat->level, 2u);
  EXPECT_EQ(flat->flags, 0x1000F4u);
  EXPECT_STREQ(flat->msgprefix, "");
  EXPECT_STREQ(flat->extension, "log");
  EXPECT_STREQ(flat->folder, "");
  EXPECT_EQ(flat->maxSize, 1048576u);
  EXPECT_EQ(flat->maxFiles, 10u);
  EXPECT_EQ(flat->compress, 1u);
  EXPECT_EQ(flat->oneday, 0);
  // And back: the flat form makes an equal record.
  std::unique_ptr<ChannelConfig> again(ChannelConfig::Create(flat));
  ASSERT_TRUE(As<LogScopeConfig>(again));
  EXPECT_EQ(As<LogScopeConfig>(again)->extension, "log");
  free(flat);

  // Built by a lambda because a vector cannot be initialised from a braced list of unique_ptrs,
  // which would need to be copied.
  const std::vector<std::unique_ptr<ChannelConfig>> all = [] {
    std::vector<std::unique_ptr<ChannelConfig>> v;
    v.emplace_back(new NullConfig);
    v.emplace_back(new DebuggerConfig);
    v.emplace_back(new ConsoleConfig);
    v.emplace_back(new FileConfig);
    v.emplace_back(new CustomConfig);
    v.emplace_back(new GateConfig);
    v.emplace_back(new FileFolderConfig);
    v.emplace_back(new SharedFileConfig);
    return v;
  }();
  // Paired by index with the records above, so both lists must be changed together. The log scope
  // size, 72, is checked separately above.
  const uint32_t sizes[] = {32, 32, 32, 48, 40, 48, 80, 56};
  for (size_t i = 0; i < all.size(); ++i) {
    _log_channel_config* made = all[i]->CreateLogConfig();
    EXPECT_EQ(made->size, sizes[i]);
    EXPECT_EQ(made->type, all[i]->type);
    std::unique_ptr<ChannelConfig> back(ChannelConfig::Create(made));
    EXPECT_NE(back, nullptr) << all[i]->type;
    free(made);
  }
}

TEST(ChannelConfigTest, AssignmentCopiesAllButTheType) {
  ConsoleConfig source;
  source.level = 4;
  source.msgprefix = "p";
  ConsoleConfig target;
  // Cleared first, so that the expected 0x1008F4 can only have come from the source.
  target.flags = 0;
  static_cast<ChannelConfig&>(target) = source;
  EXPECT_EQ(target.type, 2u);
  EXPECT_EQ(target.flags, 0x1008F4u);
  EXPECT_EQ(target.level, 4u);
  EXPECT_EQ(target.msgprefix, "p");

  FileConfig a;
  a.file = "a";
  a.maxSize = 1;
  FileConfig b;
  b = a;
  EXPECT_EQ(b.file, "a");
  EXPECT_EQ(b.maxSize, 1u);
}

TEST(ChannelConfigTest, AssigningAnotherTypeIsReportedAndCopiesOnlyTheCommonFields) {
  FileConfig file;
  file.file = "keep";
  GateConfig gate;
  gate.level = 6;
  testing::internal::CaptureStderr();
  // Assigning through the base reference lets two different record types meet. The mismatch is
  // reported on stderr but the call still copies the common fields, so the level becomes 6 while
  // type 4 and the file name stay.
  static_cast<ChannelConfig&>(file) = gate;
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("GetType() == source.GetType()"), std::string::npos) << report;
  EXPECT_EQ(file.type, 4u);
  EXPECT_EQ(file.level, 6u);
  EXPECT_EQ(file.file, "keep");
}

TEST(ChannelConfigTest, CustomRecordsBalanceTheirTracerReferences) {
  CountingTracer tracer;
  CountingTracer other;
  {
    // The flat structure itself holds no reference; the count rises to 1 when Create makes a
    // record from it.
    _log_custom_channel_config flat{};
    flat.size = 40;
    flat.type = 6;
    flat.TracerIf = &tracer.table;
    std::unique_ptr<ChannelConfig> record(ChannelConfig::Create(&flat));
    ASSERT_TRUE(record);
    EXPECT_EQ(tracer.references.load(), 1);
    CustomConfig copy(*As<CustomConfig>(record));
    EXPECT_EQ(tracer.references.load(), 2);
    CustomConfig assigned;
    flat.TracerIf = &other.table;
    CustomConfig holdsOther(flat);
    assigned = holdsOther;
    EXPECT_EQ(other.references.load(), 2);
    // Replaces the tracer that assigned held: the other tracer drops from 2 to 1 and this one
    // rises from 2 to 3.
    static_cast<ChannelConfig&>(assigned) = *record;
    EXPECT_EQ(other.references.load(), 1);
    EXPECT_EQ(tracer.references.load(), 3);
    // Self-assignment must take and release equally, or change nothing, so the count stays at 3.
    assigned = assigned;
    EXPECT_EQ(tracer.references.load(), 3);
    _log_channel_config* made = record->CreateLogConfig();
    EXPECT_EQ(reinterpret_cast<_log_custom_channel_config*>(made)->TracerIf, &tracer.table);
    EXPECT_EQ(tracer.references.load(), 3) << "the flat copy holds no reference";
    free(made);
  }
  // Read after the inner scope, when every record made there has been destroyed. A missed release
  // would leave a count above zero, and an extra one would push it below.
  EXPECT_EQ(tracer.references.load(), 0);
  EXPECT_EQ(other.references.load(), 0);
}

}  // namespace
}  // namespace Logging
