/*
 * Converts channel configurations between three forms: records that own their strings, flat C
 * structures that hold pointers, and a byte stream. Create and RestoreFromStream pick the record
 * class from a type number through two parallel tables. The Common methods handle the fields all
 * records share, and each class with fields of its own adds them in its flat constructor,
 * AssignOwn and FillOwn, and in its stream operators where it has them. The stream carries no
 * field names, so operator>> and operator<< of a class must list the same fields in the same
 * order.
 */
#include "logging/ChannelConfig.h"

#include <cstddef>
#include <memory>

#include "logging/Assert.h"

namespace Logging {
namespace {

// The flat structures cross the flat interface: their layout is fixed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(_log_channel_config) == 32);
// The offsets assume eight-byte pointers. The common part ends with msgprefix in bytes 24 to 31,
// so the fields of each derived structure start at 32.
static_assert(offsetof(_log_channel_config, type) == 4);
static_assert(offsetof(_log_channel_config, enabled) == 8);
static_assert(offsetof(_log_channel_config, level) == 12);
static_assert(offsetof(_log_channel_config, flags) == 16);
static_assert(offsetof(_log_channel_config, msgprefix) == 24);
// These three add no fields, so their size stays that of the common part.
static_assert(sizeof(_log_null_channel_config) == 32);
static_assert(sizeof(_log_debugger_channel_config) == 32);
static_assert(sizeof(_log_console_channel_config) == 32);
static_assert(sizeof(_log_file_channel_config) == 48);
// Two flags in the first bytes, then a gap up to 36, the next multiple of four, where maxSize
// begins.
static_assert(offsetof(_log_file_channel_config, append) == 32);
static_assert(offsetof(_log_file_channel_config, oneday) == 33);
static_assert(offsetof(_log_file_channel_config, maxSize) == 36);
static_assert(offsetof(_log_file_channel_config, file) == 40);
static_assert(sizeof(_log_custom_channel_config) == 40);
static_assert(offsetof(_log_custom_channel_config, TracerIf) == 32);
// The last field, oneday, starts at 68, and the size is rounded up to 72 to keep the structure a
// multiple of eight.
static_assert(sizeof(_log_logscope_config) == 72);
static_assert(offsetof(_log_logscope_config, folder) == 32);
static_assert(offsetof(_log_logscope_config, prefix) == 40);
static_assert(offsetof(_log_logscope_config, extension) == 48);
static_assert(offsetof(_log_logscope_config, maxSize) == 56);
static_assert(offsetof(_log_logscope_config, maxFiles) == 60);
static_assert(offsetof(_log_logscope_config, compress) == 64);
static_assert(offsetof(_log_logscope_config, oneday) == 68);
static_assert(sizeof(_log_gate_channel_config) == 48);
static_assert(offsetof(_log_gate_channel_config, server) == 32);
static_assert(offsetof(_log_gate_channel_config, port) == 40);
static_assert(offsetof(_log_gate_channel_config, filter) == 44);
// Four numbers fill bytes 32 to 47 and four pointers bytes 48 to 79, so there is no gap.
static_assert(sizeof(_log_file_folder_channel_config) == 80);
static_assert(offsetof(_log_file_folder_channel_config, maxSize) == 32);
static_assert(offsetof(_log_file_folder_channel_config, maxFiles) == 36);
static_assert(offsetof(_log_file_folder_channel_config, maxAge) == 40);
static_assert(offsetof(_log_file_folder_channel_config, scanPeriod) == 44);
static_assert(offsetof(_log_file_folder_channel_config, folder) == 48);
static_assert(offsetof(_log_file_folder_channel_config, file) == 56);
static_assert(offsetof(_log_file_folder_channel_config, prefix) == 64);
static_assert(offsetof(_log_file_folder_channel_config, extension) == 72);
// Here oneday follows the pointer, unlike in the file structure, and the size is rounded up from
// there to 56.
static_assert(sizeof(_log_shared_file_channel_config) == 56);
static_assert(offsetof(_log_shared_file_channel_config, maxSize) == 32);
static_assert(offsetof(_log_shared_file_channel_config, timeout) == 36);
static_assert(offsetof(_log_shared_file_channel_config, file) == 40);
static_assert(offsetof(_log_shared_file_channel_config, oneday) == 48);
#pragma GCC diagnostic pop

// A std::string must not be built from null. Null and empty text thus become the same in a record,
// and a structure filled from it later has "" where null was.
std::string Text(const char* text) { return text ? text : ""; }

// Both the table and its callback may be null; a table without the callback is simply not counted.
void AddRef(_log_tracer_t* tracer) {
  if (tracer && tracer->AddRef) tracer->AddRef(tracer);
}

void Release(_log_tracer_t* tracer) {
  if (tracer && tracer->Release) tracer->Release(tracer);
}

// The size must match the record's flat size exactly before the cast, because the constructor then
// reads the fields behind the common part. A mismatch gives null; otherwise the caller owns the
// new record.
template <class Record>
ChannelConfig* FromFlat(const _log_channel_config* config) {
  if (config->size != Record::kFlatSize) return nullptr;
  return new Record(*static_cast<const typename Record::FlatConfig*>(config));
}

using Factory = ChannelConfig* (*)(const _log_channel_config*);

// Indexed by channel type; null for the numbers that name no type.
constexpr Factory kFromFlat[] = {
    FromFlat<NullConfig>,       FromFlat<DebuggerConfig>,
    FromFlat<ConsoleConfig>,    nullptr,
    FromFlat<FileConfig>,       nullptr,
    FromFlat<CustomConfig>,     FromFlat<LogScopeConfig>,
    FromFlat<GateConfig>,       FromFlat<FileFolderConfig>,
    FromFlat<SharedFileConfig>,
};

using Maker = ChannelConfig* (*)();

// The values are only a starting point that operator<< overwrites. What matters is the type the
// constructor sets, since RestoreCommon compares the stored one with it.
template <class Record>
ChannelConfig* Make() {
  return new Record();
}

// Same order as kFromFlat, with gaps at 3 and 5 and SharedFileConfig at 10. Change both tables
// together, or a type could be created from a flat structure but not restored from a stream, or
// the reverse.
constexpr Maker kWithDefaults[] = {
    Make<NullConfig>,       Make<DebuggerConfig>,
    Make<ConsoleConfig>,    nullptr,
    Make<FileConfig>,       nullptr,
    Make<CustomConfig>,     Make<LogScopeConfig>,
    Make<GateConfig>,       Make<FileFolderConfig>,
    Make<SharedFileConfig>,
};

}  // namespace

// The condition is passed as text and is not evaluated here; the caller has already found the
// types to differ.
void ReportTypeMismatch() { LOGGING_ASSERT_FAILED("GetType() == source.GetType()"); }

// ---- ChannelConfig

ChannelConfig::ChannelConfig(const _log_channel_config& flat)
    : type(flat.type),
      enabled(flat.enabled != 0),
      level(flat.level),
      flags(flat.flags),
      msgprefix(Text(flat.msgprefix)) {}

// Copies the common fields only; fields of a derived class are the business of its AssignOwn.
ChannelConfig& ChannelConfig::operator=(const ChannelConfig& source) {
  AssignCommon(source);
  return *this;
}

// The type is left out on purpose of the rule that it belongs to the object's class: a record with
// a foreign type number would be written to a stream under the wrong class.
void ChannelConfig::AssignCommon(const ChannelConfig& source) {
  if (this == &source) return;
  enabled = source.enabled;
  level = source.level;
  flags = source.flags;
  msgprefix = source.msgprefix;
}

// The caller passes the size of the whole derived structure, which FromFlat checks on the way
// back. The msgprefix pointer is borrowed from this record and holds only until the record is
// changed or destroyed.
void ChannelConfig::FillCommon(_log_channel_config& flat, uint32_t size) const {
  flat.size = size;
  flat.type = type;
  flat.enabled = enabled ? 1 : 0;
  flat.level = level;
  flat.flags = flags;
  flat.msgprefix = msgprefix.c_str();
}

// RestoreCommon reads these five fields in this order.
void ChannelConfig::StoreCommon(Serializer& out) const {
  out.WriteDword(type);
  out.WriteBool(enabled);
  out.WriteDword(level);
  out.WriteDword(flags);
  out.WriteString(msgprefix);
}

// The base versions serve records that have no fields beyond the common ones.
void ChannelConfig::operator>>(Serializer& out) const { StoreCommon(out); }

void ChannelConfig::operator<<(Deserializer& in) { RestoreCommon(in); }

void ChannelConfig::RestoreCommon(Deserializer& in) {
  // The position is taken before the read, so the number thrown is the offset of the type field
  // itself.
  size_t typeAt = in.Position();
  uint32_t storedType = in.ReadDword();
  // Nothing in the record has changed yet at this point. What is thrown is a plain uint64_t, and a
  // handler has to name that type, since catching does not convert between integers.
  if (storedType != type) throw static_cast<uint64_t>(typeAt);
  enabled = in.ReadBool();
  level = in.ReadDword();
  flags = in.ReadDword();
  msgprefix = in.ReadString();
}

ChannelConfig* ChannelConfig::Create(const _log_channel_config* config) {
  // The size test comes first because the type may be read only once the common part is known to
  // be there.
  if (!config || config->size < sizeof(_log_channel_config)) return nullptr;
  // Type 7 selects LogScopeConfig, while 3, 5 and anything from 11 up give null.
  if (config->type >= std::size(kFromFlat) || !kFromFlat[config->type]) return nullptr;
  return kFromFlat[config->type](config);
}

// ---- FileConfig

FileConfig::FileConfig(const _log_file_channel_config& flat)
    : BaseConfig(flat),
      append(flat.append != 0),
      oneday(flat.oneday != 0),
      maxSize(flat.maxSize),
      file(Text(flat.file)) {}

// The common part goes first, since its type field is what the reader checks before it touches
// anything else.
void FileConfig::operator>>(Serializer& out) const {
  StoreCommon(out);
  out.WriteBool(append);
  out.WriteBool(oneday);
  out.WriteDword(maxSize);
  out.WriteString(file);
}

// RestoreCommon throws on a foreign type, so the fields below are then left as they were.
void FileConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  append = in.ReadBool();
  oneday = in.ReadBool();
  maxSize = in.ReadDword();
  file = in.ReadString();
}

// Leaves out the common fields, which AssignCommon copies.
void FileConfig::AssignOwn(const FileConfig& source) {
  append = source.append;
  oneday = source.oneday;
  maxSize = source.maxSize;
  file = source.file;
}

// Flags become exactly 1 or 0, and file is borrowed from this record like msgprefix.
void FileConfig::FillOwn(_log_file_channel_config& flat) const {
  flat.append = append ? 1 : 0;
  flat.oneday = oneday ? 1 : 0;
  flat.maxSize = maxSize;
  flat.file = file.c_str();
}

// ---- CustomConfig

CustomConfig::CustomConfig(const _log_custom_channel_config& flat) : BaseConfig(flat), TracerIf(flat.TracerIf) {
  // The record holds a reference of its own, given back by the destructor; the caller's reference
  // is untouched.
  AddRef(TracerIf);
}

// Without this constructor the pointer would be copied uncounted, and two destructors would
// release one reference.
CustomConfig::CustomConfig(const CustomConfig& source) : BaseConfig(source), TracerIf(source.TracerIf) {
  AddRef(TracerIf);
}

// A generated assignment would overwrite TracerIf without any counting. The cast selects the base
// assignment that takes a ChannelConfig.
CustomConfig& CustomConfig::operator=(const CustomConfig& source) {
  BaseConfig::operator=(static_cast<const ChannelConfig&>(source));
  return *this;
}

// Gives back the one reference the record holds, whether it came from a constructor or from
// AssignOwn.
CustomConfig::~CustomConfig() { Release(TracerIf); }

void CustomConfig::AssignOwn(const CustomConfig& source) {
  // Take the new reference before dropping the old: the same table may be
  // held by both.
  AddRef(source.TracerIf);
  Release(TracerIf);
  TracerIf = source.TracerIf;
}

// Hands out the pointer without a new reference, so it is good only as long as something else,
// such as this record, holds the tracer.
void CustomConfig::FillOwn(_log_custom_channel_config& flat) const { flat.TracerIf = TracerIf; }

// ---- LogScopeConfig

LogScopeConfig::LogScopeConfig(const char* prefixText, uint32_t maxSizeValue, uint32_t maxFilesValue,
                               uint32_t compressValue, bool onedayValue)
    : prefix(Text(prefixText)),
      maxSize(maxSizeValue),
      maxFiles(maxFilesValue),
      compress(compressValue),
      oneday(onedayValue) {}

// Goes through c_str(), so a prefix with an embedded NUL is cut there.
LogScopeConfig::LogScopeConfig(const std::string& prefixText, uint32_t maxSizeValue, uint32_t maxFilesValue,
                               uint32_t compressValue, bool onedayValue)
    : LogScopeConfig(prefixText.c_str(), maxSizeValue, maxFilesValue, compressValue, onedayValue) {}

// Any nonzero oneday becomes true, while compress stays a number and keeps its exact value.
LogScopeConfig::LogScopeConfig(const _log_logscope_config& flat)
    : BaseConfig(flat),
      folder(Text(flat.folder)),
      prefix(Text(flat.prefix)),
      extension(Text(flat.extension)),
      maxSize(flat.maxSize),
      maxFiles(flat.maxFiles),
      compress(flat.compress),
      oneday(flat.oneday != 0) {}

// compress takes a full dword and oneday a bool, matching the reads in operator<<; swapping them
// would shift everything after.
void LogScopeConfig::operator>>(Serializer& out) const {
  StoreCommon(out);
  out.WriteString(folder);
  out.WriteString(prefix);
  out.WriteString(extension);
  out.WriteDword(maxSize);
  out.WriteDword(maxFiles);
  out.WriteDword(compress);
  out.WriteBool(oneday);
}

void LogScopeConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  folder = in.ReadString();
  prefix = in.ReadString();
  extension = in.ReadString();
  maxSize = in.ReadDword();
  maxFiles = in.ReadDword();
  compress = in.ReadDword();
  oneday = in.ReadBool();
}

// The strings are copied, so the two records stay independent of each other.
void LogScopeConfig::AssignOwn(const LogScopeConfig& source) {
  folder = source.folder;
  prefix = source.prefix;
  extension = source.extension;
  maxSize = source.maxSize;
  maxFiles = source.maxFiles;
  compress = source.compress;
  oneday = source.oneday;
}

// The three text pointers lead into this record; the structure must not be used after the record
// changes.
void LogScopeConfig::FillOwn(_log_logscope_config& flat) const {
  flat.folder = folder.c_str();
  flat.prefix = prefix.c_str();
  flat.extension = extension.c_str();
  flat.maxSize = maxSize;
  flat.maxFiles = maxFiles;
  flat.compress = compress;
  flat.oneday = oneday ? 1 : 0;
}

// ---- GateConfig

GateConfig::GateConfig(const _log_gate_channel_config& flat)
    : BaseConfig(flat), server(Text(flat.server)), port(flat.port), filter(flat.filter != 0) {}

// The port is written as a whole dword, the same width as in the reader.
void GateConfig::operator>>(Serializer& out) const {
  StoreCommon(out);
  out.WriteString(server);
  out.WriteDword(port);
  out.WriteBool(filter);
}

void GateConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  server = in.ReadString();
  port = in.ReadDword();
  filter = in.ReadBool();
}

void GateConfig::AssignOwn(const GateConfig& source) {
  server = source.server;
  port = source.port;
  filter = source.filter;
}

// Of these fields only server is borrowed; port and filter are copies.
void GateConfig::FillOwn(_log_gate_channel_config& flat) const {
  flat.server = server.c_str();
  flat.port = port;
  flat.filter = filter ? 1 : 0;
}

// ---- FileFolderConfig

FileFolderConfig::FileFolderConfig(const char* folderText, const char* prefixText, const char* extensionText,
                                   uint32_t maxFilesValue, uint32_t maxAgeValue, uint32_t maxSizeValue,
                                   uint32_t scanPeriodValue, const char* fileText)
    : maxSize(maxSizeValue),
      maxFiles(maxFilesValue),
      maxAge(maxAgeValue),
      scanPeriod(scanPeriodValue),
      folder(Text(folderText)),
      file(Text(fileText)),
      prefix(Text(prefixText)),
      extension(Text(extensionText)) {}

// Mind the order of the numbers: the parameters run maxFiles, maxAge, maxSize, scanPeriod, but the
// record, the flat structure and the stream put maxSize first. All are uint32_t, so the compiler
// does not notice a swap.
FileFolderConfig::FileFolderConfig(const std::string& folderText, const char* prefixText, const char* extensionText,
                                   uint32_t maxFilesValue, uint32_t maxAgeValue, uint32_t maxSizeValue,
                                   uint32_t scanPeriodValue, const char* fileText)
    : FileFolderConfig(folderText.c_str(), prefixText, extensionText, maxFilesValue, maxAgeValue, maxSizeValue,
                       scanPeriodValue, fileText) {}

FileFolderConfig::FileFolderConfig(const _log_file_folder_channel_config& flat)
    : BaseConfig(flat),
      maxSize(flat.maxSize),
      maxFiles(flat.maxFiles),
      maxAge(flat.maxAge),
      scanPeriod(flat.scanPeriod),
      folder(Text(flat.folder)),
      file(Text(flat.file)),
      prefix(Text(flat.prefix)),
      extension(Text(flat.extension)) {}

// Four numbers, then four strings, in the order of the flat structure, where file comes before
// prefix.
void FileFolderConfig::operator>>(Serializer& out) const {
  StoreCommon(out);
  out.WriteDword(maxSize);
  out.WriteDword(maxFiles);
  out.WriteDword(maxAge);
  out.WriteDword(scanPeriod);
  out.WriteString(folder);
  out.WriteString(file);
  out.WriteString(prefix);
  out.WriteString(extension);
}

// A swap among the strings would go unnoticed, since each of them is read the same way.
void FileFolderConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  maxSize = in.ReadDword();
  maxFiles = in.ReadDword();
  maxAge = in.ReadDword();
  scanPeriod = in.ReadDword();
  folder = in.ReadString();
  file = in.ReadString();
  prefix = in.ReadString();
  extension = in.ReadString();
}

void FileFolderConfig::AssignOwn(const FileFolderConfig& source) {
  maxSize = source.maxSize;
  maxFiles = source.maxFiles;
  maxAge = source.maxAge;
  scanPeriod = source.scanPeriod;
  folder = source.folder;
  file = source.file;
  prefix = source.prefix;
  extension = source.extension;
}

// All four texts are borrowed from this record, and an unset one appears as "" rather than null.
void FileFolderConfig::FillOwn(_log_file_folder_channel_config& flat) const {
  flat.maxSize = maxSize;
  flat.maxFiles = maxFiles;
  flat.maxAge = maxAge;
  flat.scanPeriod = scanPeriod;
  flat.folder = folder.c_str();
  flat.file = file.c_str();
  flat.prefix = prefix.c_str();
  flat.extension = extension.c_str();
}

// ---- SharedFileConfig

SharedFileConfig::SharedFileConfig(const _log_shared_file_channel_config& flat)
    : BaseConfig(flat), maxSize(flat.maxSize), timeout(flat.timeout), file(Text(flat.file)), oneday(flat.oneday != 0) {}

// oneday comes last here but second in FileConfig, so the order of one class cannot be reused for
// the other.
void SharedFileConfig::operator>>(Serializer& out) const {
  StoreCommon(out);
  out.WriteDword(maxSize);
  out.WriteDword(timeout);
  out.WriteString(file);
  out.WriteBool(oneday);
}

void SharedFileConfig::operator<<(Deserializer& in) {
  RestoreCommon(in);
  maxSize = in.ReadDword();
  timeout = in.ReadDword();
  file = in.ReadString();
  oneday = in.ReadBool();
}

void SharedFileConfig::AssignOwn(const SharedFileConfig& source) {
  maxSize = source.maxSize;
  timeout = source.timeout;
  file = source.file;
  oneday = source.oneday;
}

// The structure receives numbers by value and file as a borrowed pointer.
void SharedFileConfig::FillOwn(_log_shared_file_channel_config& flat) const {
  flat.maxSize = maxSize;
  flat.timeout = timeout;
  flat.file = file.c_str();
  flat.oneday = oneday ? 1 : 0;
}

// ---- Streams

void StoreToStream(Serializer& out, const ChannelConfig& record) {
  // The type goes out twice, here and again in StoreCommon. The first lets RestoreFromStream
  // choose the class before a record exists; the second is checked by RestoreCommon.
  out.WriteDword(record.GetType());
  record >> out;
}

ChannelConfig* RestoreFromStream(Deserializer& in) {
  uint32_t type = in.ReadDword();
  // An unknown type gives null with only the type number consumed, so the rest of that record is
  // still unread in the stream.
  if (type >= std::size(kWithDefaults) || !kWithDefaults[type]) return nullptr;
  // The unique_ptr frees the half-filled record if operator<< throws, for instance on a second
  // type number that differs from the first.
  std::unique_ptr<ChannelConfig> record(kWithDefaults[type]());
  *record << in;
  // From here on the caller owns the record and has to delete it.
  return record.release();
}

}  // namespace Logging
