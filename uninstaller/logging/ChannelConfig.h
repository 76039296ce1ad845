// Channel configuration records: what output a channel feeds and how, with
// their defaults, their flat structures (the form that crosses the flat
// interface) and their tagged byte-stream form.
//
// A record is a plain value owned by one holder at a time; copies are deep.
// A custom record holds one reference on its tracer table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "logging/LoggingTypes.h"
#include "logging/Serializer.h"

// ---- Flat structures (natural alignment of a 64-bit platform; booleans are
// one byte, texts NUL-terminated UTF-8 with null meaning empty). `size` is
// the size of the whole structure.

struct _log_channel_config {
  uint32_t size;
  uint32_t type;
  uint8_t enabled;
  uint32_t level;
  uint32_t flags;
  const char* msgprefix;
};

struct _log_null_channel_config : _log_channel_config {};
struct _log_debugger_channel_config : _log_channel_config {};
struct _log_console_channel_config : _log_channel_config {};

struct _log_file_channel_config : _log_channel_config {
  uint8_t append;
  uint8_t oneday;
  uint32_t maxSize;
  const char* file;
};

struct _log_custom_channel_config : _log_channel_config {
  _log_tracer_t* TracerIf;
};

struct _log_logscope_config : _log_channel_config {
  const char* folder;
  const char* prefix;
  const char* extension;
  uint32_t maxSize;
  uint32_t maxFiles;
  uint32_t compress;
  uint8_t oneday;
};

struct _log_gate_channel_config : _log_channel_config {
  const char* server;
  uint32_t port;
  uint8_t filter;
};

struct _log_file_folder_channel_config : _log_channel_config {
  uint32_t maxSize;
  uint32_t maxFiles;
  uint32_t maxAge;
  uint32_t scanPeriod;
  const char* folder;
  const char* file;
  const char* prefix;
  const char* extension;
};

struct _log_shared_file_channel_config : _log_channel_config {
  uint32_t maxSize;
  uint32_t timeout;
  const char* file;
  uint8_t oneday;
};

namespace Logging {

enum ChannelType : uint32_t {
  NullChannelType = 0,
  DebuggerChannelType = 1,
  ConsoleChannelType = 2,
  FileChannelType = 4,
  CustomChannelType = 6,
  LogScopeChannelType = 7,
  GateChannelType = 8,
  FileFolderChannelType = 9,
  SharedFileChannelType = 10,
};

constexpr uint32_t kDefaultLineFlags = 0x1000F4;
constexpr uint32_t kConsoleLineFlags = 0x1008F4;
constexpr uint32_t kSharedFileLineFlags = 0x1030F4;
constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// The common part of every record. Never instantiated on its own.
class ChannelConfig {
 public:
  virtual ~ChannelConfig() = default;

  // Writes the record to a stream: the common fields, then its own.
  virtual void operator>>(Serializer& out) const;
  // Reads the record from a stream (RestoreCommon, then its own fields).
  // Throws the position as uint64_t on a short or malformed stream.
  virtual void operator<<(Deserializer& in);
  // Reads the five common fields. A type other than the record's own is
  // refused (the position of its tag is thrown): a record of one class
  // never claims another type.
  virtual void RestoreCommon(Deserializer& in);
  // Copies everything but `type` from a record of the same type. Another
  // type is reported as a failed assertion; then only the common fields are
  // copied.
  virtual ChannelConfig& operator=(const ChannelConfig& source) = 0;
  // The flat structure (from Logging_Malloc; free with free). Its texts
  // point into this record: valid while the record lives unchanged. A
  // custom record's tracer is copied without a reference. Null when memory
  // is exhausted.
  virtual _log_channel_config* CreateLogConfig() const = 0;
  // A new record of the same type with the type's defaults.
  virtual ChannelConfig* Alloc() const = 0;

  void StoreCommon(Serializer& out) const;
  uint32_t GetType() const { return type; }

  // A record from a flat structure; null when the structure is refused
  // (null, size below 32 or not the type's size, an unknown type).
  static ChannelConfig* Create(const _log_channel_config* config);

  uint32_t type;
  bool enabled = true;
  uint32_t level = INFORMATION;
  uint32_t flags;
  std::string msgprefix;

 protected:
  ChannelConfig(uint32_t recordType, uint32_t lineFlags) : type(recordType), flags(lineFlags) {}
  ChannelConfig(const ChannelConfig&) = default;
  explicit ChannelConfig(const _log_channel_config& flat);

  void AssignCommon(const ChannelConfig& source);
  void FillCommon(_log_channel_config& flat, uint32_t size) const;
};

// Supplies assignment, the flat structure and Alloc for one record type.
// Record provides AssignOwn(const Record&) and FillOwn(Flat&) const.
template <class Record, class Flat, uint32_t Type, uint32_t DefaultFlags = kDefaultLineFlags>
class BaseConfig : public ChannelConfig {
 public:
  using FlatConfig = Flat;
  static constexpr uint32_t kType = Type;
  static constexpr uint32_t kFlatSize = sizeof(Flat);

  ChannelConfig& operator=(const ChannelConfig& source) override {
    AssignCommon(source);
    const auto* same = dynamic_cast<const Record*>(&source);
    if (GetType() != source.GetType() || !same) {
      AssertTypeMismatch();
      return *this;
    }
    static_cast<Record*>(this)->AssignOwn(*same);
    return *this;
  }
  BaseConfig& operator=(const BaseConfig& source) {
    operator=(static_cast<const ChannelConfig&>(source));
    return *this;
  }

  _log_channel_config* CreateLogConfig() const override {
    auto* flat = static_cast<Flat*>(Logging_Malloc(sizeof(Flat)));
    if (!flat) return nullptr;
    *flat = Flat{};
    FillCommon(*flat, sizeof(Flat));
    static_cast<const Record*>(this)->FillOwn(*flat);
    return flat;
  }

  ChannelConfig* Alloc() const override { return new Record(); }

 protected:
  BaseConfig() : ChannelConfig(Type, DefaultFlags) {}
  BaseConfig(const BaseConfig&) = default;
  explicit BaseConfig(const _log_channel_config& flat) : ChannelConfig(flat) {}

 private:
  static void AssertTypeMismatch();
};

void ReportTypeMismatch();

template <class Record, class Flat, uint32_t Type, uint32_t DefaultFlags>
void BaseConfig<Record, Flat, Type, DefaultFlags>::AssertTypeMismatch() {
  ReportTypeMismatch();
}

// Records without own fields.
template <class Record, class Flat, uint32_t Type, uint32_t DefaultFlags = kDefaultLineFlags>
class PlainConfig : public BaseConfig<Record, Flat, Type, DefaultFlags> {
 public:
  void AssignOwn(const Record&) {}
  void FillOwn(Flat&) const {}

 protected:
  using BaseConfig<Record, Flat, Type, DefaultFlags>::BaseConfig;
};

class NullConfig : public PlainConfig<NullConfig, _log_null_channel_config, NullChannelType> {
 public:
  NullConfig() = default;
  explicit NullConfig(const _log_null_channel_config& flat) : PlainConfig(flat) {}
};

class DebuggerConfig : public PlainConfig<DebuggerConfig, _log_debugger_channel_config, DebuggerChannelType> {
 public:
  DebuggerConfig() = default;
  explicit DebuggerConfig(const _log_debugger_channel_config& flat) : PlainConfig(flat) {}
};

class ConsoleConfig
    : public PlainConfig<ConsoleConfig, _log_console_channel_config, ConsoleChannelType, kConsoleLineFlags> {
 public:
  ConsoleConfig() = default;
  explicit ConsoleConfig(const _log_console_channel_config& flat) : PlainConfig(flat) {}
};

class FileConfig : public BaseConfig<FileConfig, _log_file_channel_config, FileChannelType> {
 public:
  FileConfig() = default;
  explicit FileConfig(const _log_file_channel_config& flat);

  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  void AssignOwn(const FileConfig& source);
  void FillOwn(_log_file_channel_config& flat) const;

  bool append = true;
  bool oneday = false;
  uint32_t maxSize = 1048576;
  std::string file;
};

// Hands the channel's events to a program's tracer table, on which the
// record holds one reference.
class CustomConfig : public BaseConfig<CustomConfig, _log_custom_channel_config, CustomChannelType> {
 public:
  CustomConfig() = default;
  explicit CustomConfig(const _log_custom_channel_config& flat);
  CustomConfig(const CustomConfig& source);
  CustomConfig& operator=(const CustomConfig& source);
  ~CustomConfig() override;

  void AssignOwn(const CustomConfig& source);
  void FillOwn(_log_custom_channel_config& flat) const;

  _log_tracer_t* TracerIf = nullptr;
};

class LogScopeConfig : public BaseConfig<LogScopeConfig, _log_logscope_config, LogScopeChannelType> {
 public:
  enum Compression : uint32_t {
    CompressNone = 0,  // plain text files
    CompressGzip = 1,  // files made of a chain of gzip members
    CompressOld = 2,   // plain text, rotated files compressed in the background
  };

  LogScopeConfig() = default;
  LogScopeConfig(const char* prefix, uint32_t maxSize, uint32_t maxFiles, uint32_t compress, bool oneday);
  LogScopeConfig(const std::string& prefix, uint32_t maxSize, uint32_t maxFiles, uint32_t compress, bool oneday);
  explicit LogScopeConfig(const _log_logscope_config& flat);

  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  void AssignOwn(const LogScopeConfig& source);
  void FillOwn(_log_logscope_config& flat) const;

  std::string folder;
  std::string prefix;
  std::string extension = "log";
  uint32_t maxSize = 1048576;
  uint32_t maxFiles = 10;
  uint32_t compress = CompressGzip;
  bool oneday = false;
};

class GateConfig : public BaseConfig<GateConfig, _log_gate_channel_config, GateChannelType> {
 public:
  GateConfig() = default;
  explicit GateConfig(const _log_gate_channel_config& flat);

  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  void AssignOwn(const GateConfig& source);
  void FillOwn(_log_gate_channel_config& flat) const;

  std::string server;  // dotted IPv4 address
  uint32_t port = 0;
  bool filter = true;
};

class FileFolderConfig : public BaseConfig<FileFolderConfig, _log_file_folder_channel_config, FileFolderChannelType> {
 public:
  FileFolderConfig() = default;
  // Note the argument order; the fields are stored in their own order.
  FileFolderConfig(const char* folder, const char* prefix, const char* extension, uint32_t maxFiles, uint32_t maxAge,
                   uint32_t maxSize, uint32_t scanPeriod, const char* file);
  FileFolderConfig(const std::string& folder, const char* prefix, const char* extension, uint32_t maxFiles,
                   uint32_t maxAge, uint32_t maxSize, uint32_t scanPeriod, const char* file);
  explicit FileFolderConfig(const _log_file_folder_channel_config& flat);

  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  void AssignOwn(const FileFolderConfig& source);
  void FillOwn(_log_file_folder_channel_config& flat) const;

  uint32_t maxSize = kNoLimit;
  uint32_t maxFiles = kNoLimit;
  uint32_t maxAge = 168;          // hours
  uint32_t scanPeriod = 1800000;  // ms
  std::string folder;
  std::string file;
  std::string prefix;
  std::string extension;
};

class SharedFileConfig : public BaseConfig<SharedFileConfig, _log_shared_file_channel_config, SharedFileChannelType,
                                           kSharedFileLineFlags> {
 public:
  SharedFileConfig() = default;
  explicit SharedFileConfig(const _log_shared_file_channel_config& flat);

  void operator>>(Serializer& out) const override;
  void operator<<(Deserializer& in) override;
  void AssignOwn(const SharedFileConfig& source);
  void FillOwn(_log_shared_file_channel_config& flat) const;

  uint32_t maxSize = 33554432;
  uint32_t timeout = 3000;  // ms
  std::string file;
  bool oneday = false;
};

// Writes the record's type, then the record.
void StoreToStream(Serializer& out, const ChannelConfig& record);
// Reads a record written by StoreToStream; null (after reading only the
// type) for an unknown type. The caller owns the record. Throws the
// position as uint64_t on a short or malformed stream, leaving no record.
ChannelConfig* RestoreFromStream(Deserializer& in);

}  // namespace Logging
