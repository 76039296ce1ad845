/*
 * Reads XML logging configuration and applies it to a LoggingManager. ParseConfig picks one named
 * file or the .config files of a folder; ReadFile parses each into a tree and walks it with
 * ProcessTags, which hands the elements at one path to a reader. ConfigReader turns them into
 * manager calls, building a ChannelConfig record for a channel element and passing that element's
 * children to PropReader. Elements take effect as the walk meets them, so their order in the tree
 * is the order of the manager calls. ParseConfig returns nothing: what goes wrong shows up at most
 * as a trace line.
 */
#include "logging/ConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/StringConversion.h"
#include "core/TextToNumber.h"
#include "file/FileErrors.h"
#include "file/file.h"
#include "logging/LogFiles.h"
#include "logging/LoggingManager.h"
#include "logging/Platform.h"
#include "logging/TextUtils.h"
#include "xml/xml_parser.h"

namespace Logging {
namespace {

using Tag = xml_parser::tag;

// ---- The file

// An i_file over a stdio stream opened for reading (it takes stream over). A
// null stream leaves the open failure pending, so the parser fails.
class FileStream : public i_file {
 public:
  explicit FileStream(FILE* stream) : stream_(stream) {
    if (!stream_) error = FileErrors::Make(COMMON_LINE_TAG("FileStream::FileStream"), FileErrors::kOpenError);
  }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  ~FileStream() override {
    if (stream_) fclose(stream_);
  }
  void Read(void* buffer, std::size_t n, std::size_t& got) override {
    got = stream_ ? fread(buffer, 1, n, stream_) : 0;
  }
  using i_file::Read;

 private:
  FILE* stream_;
};

// ---- Element views

class XmlAccessor {
 public:
  explicit XmlAccessor(const Tag& element) : element_(element) {}

  const std::string& Name() const { return element_.name; }
  bool Has(const char* name) const { return element_.attributes.count(name) != 0; }
  // The attribute's text in UTF-8, empty when absent.
  std::string GetStringAttribute(const char* name) const {
    auto it = element_.attributes.find(name);
    if (it == element_.attributes.end()) return {};
    std::string text;
    Common::ConvertToUtf8(text, it->second.value.c_str(), it->second.value.size());
    return text;
  }
  // "true", "false", else a leading decimal number that is not 0.
  bool GetBoolAttribute(const char* name) const {
    std::string text = GetStringAttribute(name);
    if (text == "true") return true;
    if (text == "false") return false;
    return ParseDword(text.c_str()) != 0;
  }
  const Tag& Element() const { return element_; }

 private:
  const Tag& element_;
};

class BaseReader {
 public:
  virtual ~BaseReader() = default;
  virtual void Process(const XmlAccessor& element) = 0;
};

// Hands reader every element whose parent path is target.
void ProcessTags(const Tag& element, const std::string& parentPath, const std::string& target, BaseReader& reader) {
  // parentPath holds the slash-joined names above element, so target names the parent and not the
  // element itself. For target config/logging, the root config is visited with an empty path and
  // logging with config; a channel below them has the path config/logging and goes to the reader.
  // The walk goes on below a match, and a parent comes before its children.
  if (parentPath == target) reader.Process(XmlAccessor(element));
  std::string path = parentPath.empty() ? element.name : parentPath + "/" + element.name;
  for (const Tag* child : element.children) {
    if (child) ProcessTags(*child, path, target, reader);
  }
}

// ---- Channel records from attributes

// Boolean switches of the line flags, applied in this order.
struct FlagSwitch {
  const char* attribute;
  uint32_t flag;
};
constexpr FlagSwitch kFlagSwitches[] = {
    {"timestamp", OF_TIMESTAMP},
    {"tzd", OF_TZD},
    {"tid", OF_TID},
    {"pid", OF_PID},
    {"pname", OF_PNAME},
    {"signature", OF_SIGNATURE},
    {"dumperror", OF_DUMPERROR},
    {"nolf", OF_NOLF},
    {"debug", OF_DEBUG},
    {"dumpline", OF_DUMPLINE},
    {"dumpfunction", OF_DUMPFUNCTION},
    {"highlight", OF_HIGHLIGHT},
    {"eol", OF_NATIVE_EOL},
};

struct LevelWord {
  const char* word;
  int level;
};
constexpr LevelWord kLevelWords[] = {
    {"debug", DEBUG_TRACE},
    {"information", INFORMATION},
    {"info", INFORMATION},
    {"warning", WARNING},
    {"warn", WARNING},
    {"error", ERROR_TRACE},
    {"critical_error", CRITICAL_ERROR},
};

class ConfigReader : public BaseReader {
 public:
  explicit ConfigReader(LoggingManager& manager) : manager_(manager) {}

  void Process(const XmlAccessor& element) override;

  // The attribute as a 32-bit decimal number; def when absent or refused.
  static uint32_t GetNumericValue(const char* name, const XmlAccessor& element, uint32_t def) {
    if (!element.Has(name)) return def;
    unsigned long long value = 0;
    std::string text = element.GetStringAttribute(name);
    // Parsed into a wider type so that an overlarge number is seen and not cut: 4294967295 passes
    // and equals kNoLimit, 4294967296 falls back to def.
    if (!TextToNumber(value, text.c_str(), 10) || value > kNoLimit) return def;
    return static_cast<uint32_t>(value);
  }
  int GetEventLevel(const XmlAccessor& element) {
    // An absent attribute reads as an empty word, which matches no entry, so it too is traced and
    // gives INFORMATION. Words match exactly, case included.
    std::string word = element.GetStringAttribute("level");
    for (const LevelWord& entry : kLevelWords) {
      if (word == entry.word) return entry.level;
    }
    manager_.LogTrace("GetEventLevel: invalid event level value: %s", word.c_str());
    return INFORMATION;
  }

 private:
  std::unique_ptr<ChannelConfig> BuildRecord(const std::string& type, const XmlAccessor& element);
  void ApplyCommon(ChannelConfig& record, const XmlAccessor& element);
  void ProcessChannel(const std::string& id, const XmlAccessor& element);

  LoggingManager& manager_;
};

// With oneday set, the type's default gives way to no limit, but an explicit maxsize still counts:
// oneday="true" alone gives 0xFFFFFFFF, with maxsize="5000" added it gives 5000.
uint32_t SizeLimit(const XmlAccessor& element, bool oneday, uint32_t def) {
  return ConfigReader::GetNumericValue("maxsize", element, oneday ? kNoLimit : def);
}

std::unique_ptr<ChannelConfig> MakeFile(const XmlAccessor& element) {
  auto record = std::make_unique<FileConfig>();
  record->file = element.GetStringAttribute("file");
  record->oneday = element.Has("oneday") && element.GetBoolAttribute("oneday");
  record->append = !element.Has("append") || element.GetBoolAttribute("append");
  // Must come after oneday is read, which decides the default.
  record->maxSize = SizeLimit(element, record->oneday, 1048576);
  return record;
}

std::unique_ptr<ChannelConfig> MakeSharedFile(const XmlAccessor& element) {
  auto record = std::make_unique<SharedFileConfig>();
  record->file = element.GetStringAttribute("file");
  record->oneday = element.Has("oneday") && element.GetBoolAttribute("oneday");
  record->maxSize = SizeLimit(element, record->oneday, 33554432);
  record->timeout = ConfigReader::GetNumericValue("timeout", element, 3000);
  // Added to the type's default flags. A flags attribute drops them again, since ApplyCommon then
  // starts from 0.
  record->flags |= OF_PID | OF_PNAME;
  return record;
}

// folder and extension are not read from the element, so they keep the record's defaults: an empty
// folder and "log".
std::unique_ptr<ChannelConfig> MakeLogScope(const XmlAccessor& element) {
  auto record = std::make_unique<LogScopeConfig>();
  record->prefix = element.GetStringAttribute("prefix");
  record->oneday = element.Has("oneday") && element.GetBoolAttribute("oneday");
  record->maxSize = SizeLimit(element, record->oneday, 1048576);
  record->maxFiles = ConfigReader::GetNumericValue("maxfiles", element, 10);
  record->compress = ParseCompression(element.GetStringAttribute("compress").c_str());
  return record;
}

std::unique_ptr<ChannelConfig> MakeFileFolder(const XmlAccessor& element) {
  auto record = std::make_unique<FileFolderConfig>();
  record->folder = element.GetStringAttribute("folder");
  record->file = element.GetStringAttribute("file");
  record->prefix = element.GetStringAttribute("prefix");
  record->extension = element.GetStringAttribute("extension");
  record->maxFiles = ConfigReader::GetNumericValue("maxfiles", element, kNoLimit);
  record->maxSize = ConfigReader::GetNumericValue("maxsize", element, kNoLimit);
  record->maxAge = ConfigReader::GetNumericValue("maxage", element, 168);
  record->scanPeriod = ConfigReader::GetNumericValue("scanperiod", element, 1800000);
  return record;
}

struct ChannelMaker {
  const char* type;
  std::unique_ptr<ChannelConfig> (*make)(const XmlAccessor& element);
};
// A type without an entry, gate and custom among them, makes BuildRecord return null, and
// ProcessChannel then drops the element with its properties.
const ChannelMaker kChannelMakers[] = {
    {"null", [](const XmlAccessor&) -> std::unique_ptr<ChannelConfig> { return std::make_unique<NullConfig>(); }},
    {"debugger",
     [](const XmlAccessor&) -> std::unique_ptr<ChannelConfig> { return std::make_unique<DebuggerConfig>(); }},
    {"console", [](const XmlAccessor&) -> std::unique_ptr<ChannelConfig> { return std::make_unique<ConsoleConfig>(); }},
    {"file", MakeFile},
    {"sharedfile", MakeSharedFile},
    {"logscope", MakeLogScope},
    {"filefolder", MakeFileFolder},
};

std::unique_ptr<ChannelConfig> ConfigReader::BuildRecord(const std::string& type, const XmlAccessor& element) {
  for (const ChannelMaker& maker : kChannelMakers) {
    if (type == maker.type) return maker.make(element);
  }
  return nullptr;
}

// Lays the shared attributes over a freshly built record, so the type's defaults hold where an
// attribute is absent. The level is the exception: GetEventLevel sets it in every case.
void ConfigReader::ApplyCommon(ChannelConfig& record, const XmlAccessor& element) {
  if (element.Has("enabled")) record.enabled = element.GetBoolAttribute("enabled");
  record.level = static_cast<uint32_t>(GetEventLevel(element));
  if (element.Has("msgprefix")) record.msgprefix = element.GetStringAttribute("msgprefix");
  if (element.Has("flags")) {
    std::vector<std::string> words;
    Split(element.GetStringAttribute("flags"), ' ', words);
    // The attribute replaces the type's flags instead of adding to them. A word that AppendFlag
    // refuses is traced and the remaining words are still applied.
    record.flags = 0;
    for (const std::string& word : words) {
      if (!AppendFlag(word.c_str(), record.flags)) {
        manager_.LogTrace("GetFlags: invalid flag value: %s", word.c_str());
      }
    }
  }
  // Runs after the flags list so that a single switch can correct it: if the list set OF_PID,
  // pid="false" takes it out again. An absent switch leaves its bit alone.
  for (const FlagSwitch& entry : kFlagSwitches) {
    if (!element.Has(entry.attribute)) continue;
    if (element.GetBoolAttribute(entry.attribute)) {
      record.flags |= entry.flag;
    } else {
      record.flags &= ~entry.flag;
    }
  }
  // The stored bit has the opposite sense, so true clears it; this is why stderr is not in
  // kFlagSwitches.
  if (element.Has("stderr")) {
    if (element.GetBoolAttribute("stderr")) {
      record.flags &= ~OF_NOSTDERR;
    } else {
      record.flags |= OF_NOSTDERR;
    }
  }
}

// The direct children of one `channel` element: its properties.
class PropReader : public BaseReader {
 public:
  PropReader(LoggingManager& manager, const std::string& channel) : manager_(manager), channel_(channel) {}

  void Process(const XmlAccessor& element) override {
    if (element.Name() != "property" || !element.Has("name")) return;
    std::string name = element.GetStringAttribute("name");
    std::string value;
    const Tag& tag = element.Element();
    // Only the first piece of text is used; an element without text sets an empty value.
    if (!tag.texts.empty()) Common::ConvertToUtf8(value, tag.texts[0].c_str(), tag.texts[0].size());
    // Stored before the type is looked at, so an unsupported type or a bad number is traced but
    // the call is not undone.
    manager_.SetProperty(channel_.c_str(), name.c_str(), value.c_str());
    std::string type = element.GetStringAttribute("type");
    if (type.empty() || type == "string") return;
    if (type != "dword") {
      manager_.LogTrace("PropReader: unsupported property type: %s", type.c_str());
      return;
    }
    uint32_t number = 0;
    if (manager_.GetDWordProperty(channel_.c_str(), name.c_str(), number) != LOGGING_RC_NOERROR) {
      manager_.LogTrace("PropReader: invalid dword property: %s", value.c_str());
    }
  }

 private:
  LoggingManager& manager_;
  std::string channel_;
};

void ConfigReader::ProcessChannel(const std::string& id, const XmlAccessor& element) {
  std::unique_ptr<ChannelConfig> record = BuildRecord(element.GetStringAttribute("type"), element);
  if (!record) return;
  ApplyCommon(*record, element);
  manager_.TuneChannel(id.c_str(), *record);
  if (element.Element().children.empty()) return;
  PropReader properties(manager_, id);
  // Starts a new walk with the channel element as its root: the element itself has an empty parent
  // path and is passed over, while its direct children match. This relies on Process sending only
  // elements named channel here.
  ProcessTags(element.Element(), "", "channel", properties);
}

void ConfigReader::Process(const XmlAccessor& element) {
  // Every action needs an id. An element without one is ignored with no trace, as are an unknown
  // name, a setlevel without level, a redirect or link without to, and a channel without type.
  if (!element.Has("id")) return;
  std::string id = element.GetStringAttribute("id");
  const std::string& name = element.Name();
  if (name == "setlevel") {
    if (element.Has("level")) manager_.SetLevel(id.c_str(), GetEventLevel(element));
  } else if (name == "redirect") {
    if (element.Has("to")) manager_.RedirectChannel(id.c_str(), element.GetStringAttribute("to").c_str());
  } else if (name == "link") {
    if (element.Has("to")) manager_.LinkChannel(id.c_str(), element.GetStringAttribute("to").c_str());
  } else if (name == "default") {
    manager_.SetDefaultChannel(id.c_str());
  } else if (name == "channel") {
    if (element.Has("type")) ProcessChannel(id, element);
  }
}

// ---- Files

struct ParseContext {
  LoggingManager* manager;
  uint32_t type;
  std::string program;
};

// The size test must come first: with a tail longer than text the subtraction would wrap and
// compare would throw.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Deletes the parser's tree, which the parser leaves to its holder.
struct Document {
  xml_parser parser;
  // Covers a failed parse too, where ReadFile returns early; deleting a null root does nothing.
  ~Document() { delete parser.root; }
};

// A configuration file can point channels at any file, so a root process
// reads only one that no other user could have written: a regular file of
// root's, closed to group and others, not reached through a link. Opened
// without blocking, so a FIFO put in its place cannot stall the program.
// False when the file is to be skipped (after its warning); otherwise
// stream is the open file, or null when it cannot be opened.
bool OpenConfigFile(LoggingManager& manager, const std::string& path, FILE*& stream) {
  stream = nullptr;
  if (!RunsAsRoot()) {
    stream = fopen(path.c_str(), "rbe");
    return true;
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // ELOOP is how O_NOFOLLOW reports a link, and it goes on to the warning below. Any other
  // failure, such as an absent file, returns true with a null stream, so that it surfaces as a
  // parser error.
  if (fd == -1 && errno != ELOOP) return true;
  struct stat info {};
  // A refused link stops at the first test and never reaches fstat. The checks use the open
  // descriptor and not the path, so they hold for the very file that is read, even if the path is
  // replaced in the meantime.
  if (fd == -1 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (fd != -1) close(fd);
    manager.LogTrace(WARNING, "Skip %s: not a regular file of root's that only root may write", path.c_str());
    return false;
  }
  stream = fdopen(fd, "rb");
  // Once fdopen succeeds the stream owns fd; after a failure it must still be closed here.
  if (!stream) close(fd);
  return true;
}

void ReadFile(LoggingManager& manager, const std::string& path, const std::string& program) {
  FILE* file = nullptr;
  if (!OpenConfigFile(manager, path, file)) return;
  manager.LogTrace("Processing %s", path.c_str());
  FileStream stream(file);
  Document document;
  unsigned line = 0, column = 0;
  if (!document.parser.read(&stream, line, column)) {
    manager.LogTrace("XML parser error. Line %i, Column %i", static_cast<int>(line), static_cast<int>(column));
    return;
  }
  if (!document.parser.root) return;
  const Tag& root = *document.parser.root;
  // A root named after the program selects that program's section, such as setup/logging for the
  // program setup. Any other root is searched for config/logging, so a root with neither name
  // matches nothing.
  std::string target = root.name == program ? program + "/logging" : "config/logging";
  ConfigReader reader(manager);
  ProcessTags(root, "", target, reader);
}

bool ProcessFile(const std::string& path, const char* name, unsigned long long, void* raw) {
  auto& context = *static_cast<ParseContext*>(raw);
  // The file's own name must end with it: a folder named like it does not count.
  if (context.type == 1 && !EndsWith(name ? name : "", context.program + ".config")) {
    context.manager->LogTrace("Skip %s", path.c_str());
    return true;
  }
  ReadFile(*context.manager, path, context.program);
  return true;
}

}  // namespace

std::string JoinPaths(const std::string& folder, const std::string& name) {
  // An empty folder gives the bare name, and a folder that already ends in a slash gets no second
  // one.
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void ParseConfig(LoggingManager& manager, const std::string& configFolder, const std::string& configFile,
                 uint32_t xmlConfigType) {
  ParseConfig(manager, configFolder, configFile, xmlConfigType, TrimExtension(GetExeName()));
}

void ParseConfig(LoggingManager& manager, const std::string& configFolder, const std::string& configFile,
                 uint32_t xmlConfigType, const std::string& program) {
  // An empty configFolder means the executable's folder. Type 3 reads just configFile from it; the
  // other types go through the folder and leave configFile unused.
  std::string folder = configFolder.empty() ? GetExeDirectory() : configFolder;
  if (xmlConfigType == 3) {
    ReadFile(manager, JoinPaths(folder, configFile), program);
    return;
  }
  manager.LogTrace("Parsing configuration files: %s\\*.config", folder.c_str());
  ParseContext context{&manager, xmlConfigType, program};
  // ProcessFile gets context as a raw pointer into this stack frame, so it may be used only during
  // this call.
  EnumerateFiles(folder.c_str(), nullptr, "config", ProcessFile, &context);
}

}  // namespace Logging
