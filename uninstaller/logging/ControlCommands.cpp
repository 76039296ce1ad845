/*
 * Turns one line of command text into manager calls and a one-line reply. RunCommand splits the
 * text, lowercases its first word, finds that word in the sorted Commands table and passes a
 * Command to the handler, which overwrites the reply or leaves the "ok" already in it. Handlers
 * that change one field read a copy of the channel's record, edit it and hand it back through
 * TuneChannel, while tune builds a fresh record from its parameters. No state is kept here between
 * commands.
 */
#include "logging/ControlCommands.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "logging/LoggingManager.h"
#include "logging/Platform.h"
#include "logging/TextUtils.h"

namespace Logging {
namespace {

// Accepted where a channel name is expected. Command::Channel resolves this one, while "<self>"
// has a meaning only as the target of redirect.
const char* const DefaultID = "<default>";
const char* const SelfID = "<self>";
const char* const PipeSuccess = "ok";
const char* const UnsupportedCommand = "Error: unsupported command";
const char* const InvalidParameters = "Error: invalid parameters";
// Texts that end in a colon and a space are prefixes: Fail appends the formatted error code, and
// the flags command appends the word it could not accept.
const char* const RetrieveConfigError = "Error: unable to retrieve channel config: ";
const char* const ReconfigureError = "Error: unable to reconfigure channel: ";
const char* const LinkError = "Error: unable to link channels: ";
const char* const UnlinkError = "Error: unable to unlink channels: ";
const char* const RedirectError = "Error: unable to set redirection: ";
const char* const InvalidFileName = "Error: invalid file name";
const char* const TuneError = "Error: unable to tune channel: ";
const char* const InvalidLevel = "Error: invalid level identifier";
const char* const DeleteError = "Error: unable to delete channel: ";
const char* const SetDefaultError = "Error: unable to set default channel: ";
const char* const InvalidFlagError = "Error: invalid flag: ";
const char* const GetPropError = "Error: unable to get property: ";
const char* const SetPropError = "Error: unable to set property: ";
const char* const InvalidTracepoint = "Error: tracepoint with specified id is not registered";

using Words = std::vector<std::string>;

// What a handler gets to work with. All members are references, words and reply being locals of
// RunCommand, so a Command must not outlive that call. The text is the unsplit input, kept because
// splitting loses the spaces inside a value.
struct Command {
  LoggingManager& manager;
  const Words& words;
  const std::string& text;
  std::string& reply;

  // Includes the command word itself, so "enable x" counts 2. Handlers check it before they index
  // words or call Channel, neither of which checks the range.
  size_t Count() const { return words.size(); }
  // Word i with "<default>" replaced by the current default channel.
  std::string Channel(size_t i) const { return words[i] == DefaultID ? manager.GetDefaultChannel() : words[i]; }
  // Replaces the whole reply, including a preset "ok" or anything a handler has built so far.
  void Fail(const char* what, uint32_t code) { reply = std::string(what) + FormatError(code); }
};

// key=value, followed by "," when more values of the record follow.
void MakeValue(std::string& out, const std::string& key, const std::string& value, bool more = true) {
  // For example, key "enabled" with value "1" appends "enabled=1,", and the last value of a record
  // passes false to leave out the comma.
  out += key + "=" + value;
  if (more) out += ",";
}

std::string ToLower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The channel's record, or null with the reply set.
std::unique_ptr<ChannelConfig> ReadRecord(Command& command, const std::string& channel) {
  ChannelConfig* copy = nullptr;
  uint32_t code = command.manager.GetChannel(channel.c_str(), &copy);
  // Takes ownership before the code is checked, so the copy is released on the failure path too.
  std::unique_ptr<ChannelConfig> record(copy);
  if (code != LOGGING_RC_NOERROR || !record) {
    command.Fail(RetrieveConfigError, code);
    return nullptr;
  }
  return record;
}

// Searches the list that GetPropertyName returns for false, the same one that config prints ahead
// of its props=1 mark.
bool IsTableProperty(LoggingManager& manager, const std::string& channel, const std::string& name) {
  std::vector<std::string> names = manager.GetPropertyName(channel.c_str(), false);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- Handlers

void ConfigCommandHandler(Command& command) {
  if (command.Count() < 2) {
    command.reply = InvalidParameters;
    return;
  }
  std::string channel = command.Channel(1);
  std::unique_ptr<ChannelConfig> record = ReadRecord(command, channel);
  if (!record) return;
  LoggingManager& manager = command.manager;
  std::string& out = command.reply;
  out.clear();
  // Echoes the word as typed, so "config <default>" answers name=<default>, while the other values
  // come from the resolved channel.
  MakeValue(out, "name", command.words[1]);
  MakeValue(out, "type", GetTypeString(record->GetType()));
  MakeValue(out, "enabled", record->enabled ? "yes" : "no");
  MakeValue(out, "level", GetLevelString(static_cast<int>(record->level)));
  MakeValue(out, "flags", GetFlagsString(record->flags));
  MakeValue(out, "msgprefix", record->msgprefix);
  std::string redirect = manager.GetRedirect(channel.c_str());
  MakeValue(out, "redirect", redirect.empty() ? "<not redirected>" : redirect);
  std::string links;
  for (const std::string& link : manager.GetLinks(channel.c_str())) {
    links += (links.empty() ? "" : " ") + link;
  }
  // Written without a trailing comma, because the properties below are optional and each puts its
  // own comma in front. The record then ends cleanly whether or not any follow.
  MakeValue(out, "links", links.empty() ? "<no links>" : links, false);
  std::string value;
  for (const std::string& name : manager.GetPropertyName(channel.c_str(), false)) {
    // A property that can't be read is left out, and the rest of the record is still reported.
    if (manager.GetProperty(channel.c_str(), name.c_str(), value) != LOGGING_RC_NOERROR) continue;
    out += ",";
    MakeValue(out, name, value, false);
  }
  bool first = true;
  for (const std::string& name : manager.GetPropertyName(channel.c_str(), true)) {
    if (manager.GetProperty(channel.c_str(), name.c_str(), value) != LOGGING_RC_NOERROR) continue;
    // The mark is written once, just before the first readable property of the second list. With
    // properties a and b there, the tail reads ",props=1,a=1,b=2;", and with none readable the
    // mark doesn't appear.
    if (first) out += ",props=1";
    first = false;
    out += ",";
    MakeValue(out, name, value, false);
  }
  out += ";";
}

// Builds one record per channel, separated by semicolons. With no channels the reply is an empty
// string, not "ok".
void ListCommandHandler(Command& command) {
  LoggingManager& manager = command.manager;
  std::string defaultChannel = manager.GetDefaultChannel();
  std::string& out = command.reply;
  out.clear();
  for (const std::string& name : manager.GetChannels()) {
    ChannelConfig* copy = nullptr;
    // The names were fetched by an earlier call and no lock is held in between, so a channel may
    // be gone by now. It is skipped, and since the separator is added only after this check, no
    // stray semicolon is left.
    if (manager.GetChannel(name.c_str(), &copy) != LOGGING_RC_NOERROR || !copy) continue;
    std::unique_ptr<ChannelConfig> record(copy);
    if (!out.empty()) out += ";";
    MakeValue(out, "name", name);
    MakeValue(out, "type", GetTypeString(record->GetType()));
    MakeValue(out, "enabled", record->enabled ? "1" : "0");
    MakeValue(out, "level", GetLevelString(static_cast<int>(record->level)));
    MakeValue(out, "default", name == defaultChannel ? "1" : "0", false);
  }
}

// Walks the access map rather than the channel list, so it also reports names that have no channel
// at the moment, with exists=0.
void StatCommandHandler(Command& command) {
  LoggingManager& manager = command.manager;
  std::string& out = command.reply;
  out.clear();
  for (const auto& entry : manager.GetAccessMap()) {
    uint64_t usage = 0;
    bool exists = manager.GetUsageCount(entry.first.c_str(), usage);
    if (!out.empty()) out += ";";
    MakeValue(out, "name", entry.first);
    MakeValue(out, "count", std::to_string(entry.second));
    MakeValue(out, "exists", exists ? "1" : "0");
    MakeValue(out, "usageCount", std::to_string(usage), false);
  }
}

// enable, disable, level and flags: change one field of the record.
void RetuneCommand(Command& command, const char* word) {
  if (command.Count() < 2) {
    command.reply = InvalidParameters;
    return;
  }
  std::string channel = command.Channel(1);
  std::unique_ptr<ChannelConfig> record = ReadRecord(command, channel);
  if (!record) return;
  if (strcmp(word, "enable") == 0 || strcmp(word, "disable") == 0) {
    // RunCommand has already lowercased the command word, so "Enable" arrives here as "enable" and
    // exact comparison is enough.
    record->enabled = strcmp(word, "enable") == 0;
  } else if (strcmp(word, "level") == 0) {
    if (command.Count() < 3) {
      // Without a level to set, the command becomes a query and answers with the bare level name.
      // The flags branch below does the same but answers in key=value form.
      command.reply = GetLevelString(static_cast<int>(record->level));
      return;
    }
    int level = 0;
    if (!StringToLevel(command.words[2].c_str(), level)) {
      command.reply = InvalidLevel;
      return;
    }
    record->level = static_cast<uint32_t>(level);
  } else {
    if (command.Count() < 3) {
      command.reply.clear();
      MakeValue(command.reply, "flags", GetFlagsString(record->flags), false);
      return;
    }
    // Starts from zero and not from record->flags, so the words given replace the whole set. To
    // add one flag, the caller must list the existing ones again.
    uint32_t flags = 0;
    for (size_t i = 2; i < command.Count(); ++i) {
      if (!AppendFlag(command.words[i].c_str(), flags)) {
        command.reply = InvalidFlagError + command.words[i];
        // Leaves before TuneChannel, so one unacceptable word means that none of the listed flags
        // is applied.
        return;
      }
    }
    record->flags = flags;
  }
  uint32_t code = command.manager.TuneChannel(channel.c_str(), *record);
  if (code != LOGGING_RC_NOERROR) command.Fail(ReconfigureError, code);
}

void EnableDisableCommandHandler(Command& command) { RetuneCommand(command, command.words[0].c_str()); }
void LevelCommandHandler(Command& command) { RetuneCommand(command, "level"); }
void FlagsCommandHandler(Command& command) { RetuneCommand(command, "flags"); }

void PropCommandHandler(Command& command) {
  if (command.Count() < 3) {
    command.reply = InvalidParameters;
    return;
  }
  std::string channel = command.Channel(1);
  const std::string& word = command.words[2];
  size_t equals = word.find('=');
  LoggingManager& manager = command.manager;
  if (equals != std::string::npos) {
    std::string name = word.substr(0, equals);
    // The value comes from the unsplit text because it may contain spaces. For "prop ch title=a b"
    // the third word is only "title=a", yet the value set is "a b".
    std::string value = command.text.substr(command.text.find('=') + 1);
    uint32_t code = manager.SetProperty(channel.c_str(), name.c_str(), value.c_str());
    if (code != LOGGING_RC_NOERROR) command.Fail(SetPropError, code);
    return;
  }
  std::string value;
  uint32_t code = manager.GetProperty(channel.c_str(), word.c_str(), value);
  if (code != LOGGING_RC_NOERROR) {
    command.Fail(GetPropError, code);
    return;
  }
  command.reply = IsTableProperty(manager, channel, word) ? "" : "props=1";
  MakeValue(command.reply, word, value, false);
}

// Needs both a channel and a target, since there is no query form; config reports the current
// redirection.
void RedirectCommandHandler(Command& command) {
  if (command.Count() < 3) {
    command.reply = InvalidParameters;
    return;
  }
  std::string channel = command.Channel(1);
  const std::string& target = command.words[2];
  const char* to = target.c_str();
  if (target == DefaultID) {
    // Unlike in Channel, "<default>" is not resolved to a channel name here but passed on as an
    // empty target. An empty redirect is also what config shows as "<not redirected>".
    to = "";
  } else if (target == SelfID) {
    to = kDiscardChannel;
  }
  uint32_t code = command.manager.RedirectChannel(channel.c_str(), to);
  if (code != LOGGING_RC_NOERROR) command.Fail(RedirectError, code);
}

// Serves both link and unlink; the table points both names here and the first word decides which
// manager call and which error text are used.
void LinkCommandHandler(Command& command) {
  if (command.Count() < 3) {
    command.reply = InvalidParameters;
    return;
  }
  std::string a = command.Channel(1);
  std::string b = command.Channel(2);
  bool link = command.words[0] == "link";
  uint32_t code =
      link ? command.manager.LinkChannel(a.c_str(), b.c_str()) : command.manager.UnlinkChannel(a.c_str(), b.c_str());
  if (code != LOGGING_RC_NOERROR) command.Fail(link ? LinkError : UnlinkError, code);
}

void DeleteCommandHandler(Command& command) {
  if (command.Count() < 2) {
    command.reply = InvalidParameters;
    return;
  }
  uint32_t code = command.manager.RemoveChannel(command.Channel(1).c_str());
  if (code != LOGGING_RC_NOERROR) command.Fail(DeleteError, code);
}

void DefaultCommandHandler(Command& command) {
  if (command.Count() >= 3) {
    command.reply = InvalidParameters;
    return;
  }
  if (command.Count() == 1) {
    command.reply.clear();
    MakeValue(command.reply, "name", command.manager.GetDefaultChannel(), false);
    return;
  }
  // Uses the word as typed, without the "<default>" replacement made by the handlers that go
  // through Channel.
  uint32_t code = command.manager.SetDefaultChannel(command.words[1].c_str());
  if (code != LOGGING_RC_NOERROR) command.Fail(SetDefaultError, code);
}

// This library registers no tracepoints, so the list is always empty.
void TraceCommandHandler(Command& command) {
  if (command.Count() >= 4) {
    command.reply = InvalidParameters;
    return;
  }
  if (!command.manager.GetTracepoints()) command.reply = InvalidTracepoint;
}

// ---- tune

std::string Param(const std::map<std::string, std::string>& params, const char* name, const char* def) {
  auto it = params.find(name);
  // The default applies only when the name is absent. A parameter given as "maxSize=" yields an
  // empty string, not the default.
  return it == params.end() ? def : it->second;
}

using Params = std::map<std::string, std::string>;

// A new record of the type from the parameters; null with required set
// false when the required parameter is missing, null with it true for an
// unknown type.
std::unique_ptr<ChannelConfig> TuneRecord(const std::string& type, const Params& params, bool& missing) {
  missing = false;
  if (type == "null") return std::make_unique<NullConfig>();
  if (type == "debugger") return std::make_unique<DebuggerConfig>();
  if (type == "console") return std::make_unique<ConsoleConfig>();
  if (type == "file") {
    auto record = std::make_unique<FileConfig>();
    record->append = ParseBool(Param(params, "append", "1").c_str());
    record->maxSize = ParseDword(Param(params, "maxSize", "1048576").c_str());
    record->file = Param(params, "file", "");
    // The record is still returned when the file name is empty, so the caller can tell a missing
    // parameter from an unknown type, which returns null.
    missing = record->file.empty();
    return record;
  }
  if (type == "sharedfile") {
    auto record = std::make_unique<SharedFileConfig>();
    record->timeout = ParseDword(Param(params, "timeout", "3000").c_str());
    record->maxSize = ParseDword(Param(params, "maxSize", "33554432").c_str());
    record->file = Param(params, "file", "");
    missing = record->file.empty();
    return record;
  }
  if (type == "filefolder") {
    auto record = std::make_unique<FileFolderConfig>();
    record->folder = Param(params, "folder", "");
    record->prefix = Param(params, "prefix", "");
    record->extension = Param(params, "extension", "");
    record->maxFiles = ParseDword(Param(params, "maxFiles", "4294967295").c_str());
    record->maxAge = ParseDword(Param(params, "maxAge", "168").c_str());
    record->maxSize = ParseDword(Param(params, "maxSize", "4294967295").c_str());
    missing = record->folder.empty();
    return record;
  }
  if (type == "logscope") {
    auto record = std::make_unique<LogScopeConfig>();
    record->prefix = Param(params, "prefix", "");
    record->maxSize = ParseDword(Param(params, "maxSize", "1048576").c_str());
    record->maxFiles = ParseDword(Param(params, "maxFiles", "10").c_str());
    record->compress = ParseCompression(Param(params, "compress", "1").c_str());
    return record;
  }
  return nullptr;
}

// Replaces the channel's settings instead of editing them: parameters left out get the defaults of
// TuneRecord, not the channel's current values.
void TuneCommandHandler(Command& command) {
  if (command.Count() < 3) {
    command.reply = InvalidParameters;
    return;
  }
  std::string channel = command.Channel(1);
  Params params;
  // Only the fourth word is parsed, so the parameters must form one word without spaces, as in
  // "tune ch file file=a.log,append=0".
  if (command.Count() >= 4) params = ParseParams(command.words[3]);
  bool missing = false;
  std::unique_ptr<ChannelConfig> record = TuneRecord(ToLower(command.words[2]), params, missing);
  if (!record) {
    command.Fail(TuneError, LOGGING_RC_INVALID_PARAM);
    return;
  }
  if (missing) {
    command.reply = InvalidFileName;
    return;
  }
  uint32_t code = command.manager.TuneChannel(channel.c_str(), *record);
  if (code != LOGGING_RC_NOERROR) command.Fail(TuneError, code);
}

// Ties a lowercase command word to its handler. Where setsSuccess is true the reply starts as
// "ok", so a handler that succeeds with nothing to report can simply return.
struct CommandEntry {
  const char* name;
  void (*handler)(Command& command);
  bool setsSuccess;  // list and stat build their reply from nothing
};

// Sorted by name.
constexpr CommandEntry Commands[] = {
    {"config", ConfigCommandHandler, true},        {"default", DefaultCommandHandler, true},
    {"delete", DeleteCommandHandler, true},        {"disable", EnableDisableCommandHandler, true},
    {"enable", EnableDisableCommandHandler, true}, {"flags", FlagsCommandHandler, true},
    {"level", LevelCommandHandler, true},          {"link", LinkCommandHandler, true},
    {"list", ListCommandHandler, false},           {"prop", PropCommandHandler, true},
    {"redirect", RedirectCommandHandler, true},    {"stat", StatCommandHandler, false},
    {"trace", TraceCommandHandler, true},          {"tune", TuneCommandHandler, true},
    {"unlink", LinkCommandHandler, true},
};

}  // namespace

std::vector<std::string> SplitCommand(const std::string& text) {
  std::vector<std::string> words;
  Split(text, ' ', words);
  return words;
}

std::map<std::string, std::string> ParseParams(const std::string& text) {
  std::vector<std::string> pieces;
  Split(text, ',', pieces);
  std::map<std::string, std::string> params;
  for (const std::string& piece : pieces) {
    size_t equals = piece.find('=');
    if (equals == std::string::npos) continue;
    // Cuts at the first equals sign, so "file=a=b" gives file the value "a=b". emplace leaves an
    // existing key alone, which makes the first of several equal names win.
    params.emplace(piece.substr(0, equals), piece.substr(equals + 1));
  }
  return params;
}

std::string RunCommand(LoggingManager& manager, const std::string& text) {
  Words words = SplitCommand(text);
  std::string reply;
  if (words.empty()) return UnsupportedCommand;
  words[0] = ToLower(words[0]);
  // Binary search, so a new command must be inserted in name order or lookups can miss entries.
  auto entry =
      std::lower_bound(std::begin(Commands), std::end(Commands), words[0],
                       [](const CommandEntry& item, const std::string& name) { return name.compare(item.name) > 0; });
  // lower_bound returns the first entry not less than the word, which need not be equal: "foo"
  // lands on "level" and is turned down by the name comparison.
  if (entry == std::end(Commands) || words[0] != entry->name) return UnsupportedCommand;
  if (entry->setsSuccess) reply = PipeSuccess;
  Command command{manager, words, text, reply};
  entry->handler(command);
  return reply;
}

}  // namespace Logging
