// The manager's channel operations: creation and retuning, removal, levels,
// properties, redirections, links, the default channel and the queries.
#include <cstring>
#include <memory>

#include "logging/Assert.h"
#include "logging/LoggingManager.h"
#include "logging/RWGuards.h"

namespace Logging {
namespace {

// The identifier is recognised by its address, so the text behind name is not read, and a string
// with the same characters is still an ordinary name.
bool IsDiscard(const char* name) { return name == kDiscardChannel; }
// Null and the discard identifier are ruled out before strncmp reads the text. A null name
// therefore is no pattern; it goes on to NormalizeChannelID and becomes the default channel.
bool IsPattern(const char* name) { return name && name != kDiscardChannel && strncmp(name, "re:", 3) == 0; }
// '#' is refused because it separates a channel from its hive in the names that DeliverPacket
// splits. An empty text passes.
bool ValidName(const std::string& name) { return name.find_first_of(" \t#") == std::string::npos; }

// The panic channel may only be of these types; TuneChannel refuses another type before it touches
// the existing backend.
bool PanicType(uint32_t type) {
  return type == DebuggerChannelType || type == ConsoleChannelType || type == FileChannelType;
}

}  // namespace

// ---- Creation and retuning

uint32_t LoggingManager::TuneChannel(const char* name, const ChannelConfig& config) {
  // One record describes one channel, so a pattern is refused here, although SetLevel and
  // SetProperty accept one.
  if (IsDiscard(name) || IsPattern(name)) {
    LogTrace("TuneChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  // Taken once for the whole operation, so that the lookup and the creation or retyping that
  // follows see the same map. The traces below are issued while it is held, which relies on
  // channelLock_ being recursive.
  WriteGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(name);
  if (!ValidName(normal.text)) {
    LogTrace("TuneChannel: invalid channel name - %s", normal.text.c_str());
    return LOGGING_RC_INVALID_PARAM;
  }
  bool panic = normal.text == STDPANIC_CHANNEL;
  if (panic && !PanicType(config.GetType())) {
    LogTrace("TuneChannel: not allowed type(%i) for panic channel", static_cast<int>(config.GetType()));
    return LOGGING_RC_INVALID_PARAM;
  }
  // Comes after the name and type checks, so a refused request leaves no entry in the access
  // statistics.
  MarkAccessed(normal.text);
  std::shared_ptr<Backend> backend = Find(normal.text);
  // Three ways from here: a missing channel is created, one of another type is rebuilt by
  // RetypeChannel, and one of the same type keeps its backend and only takes the new settings. A
  // file channel tuned with a console record, for example, goes to RetypeChannel and never reaches
  // SetConfig.
  if (!backend) return CreateChannel(normal.text, config);
  if (backend->GetConfig().GetType() != config.GetType()) return RetypeChannel(normal.text, config);
  uint32_t code = backend->SetConfig(normal.text.c_str(), config);
  if (code != LOGGING_RC_NOERROR) {
    LogTrace("TuneChannel: SetConfig for channel %s. status=%Xh", normal.text.c_str(), code);
    return code;
  }
  // Reached only after the backend accepted the record, so a refused configuration does not change
  // the panic output.
  if (panic) SetPanicLogic(backend);
  return LOGGING_RC_NOERROR;
}

// Converts the caller's plain structure into a record and passes it to the overload above. The
// record belongs to this call and is deleted on return, whatever the result; when none can be
// made, no lock is taken and no channel is touched.
uint32_t LoggingManager::TuneChannel(const char* name, const _log_channel_config* config) {
  std::unique_ptr<ChannelConfig> record(ChannelConfig::Create(config));
  if (!record) return LOGGING_RC_UNNAMED_12;
  return TuneChannel(name, *record);
}

// ---- Removal

uint32_t LoggingManager::RemoveChannel(const char* name) {
  if (IsDiscard(name)) {
    LogTrace("RemoveChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  WriteGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(name);
  MarkAccessed(normal.text);
  std::vector<std::string> matches;
  if (QueryChannels(normal, matches) == 0) {
    LogTrace("RemoveChannel: channel does not exist %s", normal.text.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  // The loop runs over copies of the names, because EraseChannel changes the map they came from.
  for (const std::string& match : matches) {
    EraseChannel(match);
    LogTrace("RemoveChannel: %s", match.c_str());
  }
  return LOGGING_RC_NOERROR;
}

void LoggingManager::RemoveAllChannels() {
  WriteGuard guard(channelLock_);
  // Backends are stopped explicitly before the map is cleared: a shared_ptr held elsewhere would
  // keep a backend alive, so dropping the map's reference alone need not end it.
  for (auto& channel : channels_) channel.second->StopChannel();
  channels_.clear();
  // The old default name has no channel behind it once the map is empty, so it is adjusted under
  // the same write lock.
  AdjustDefaultChannel();
}

// ---- Levels and properties

uint32_t LoggingManager::SetLevel(const char* name, int level) {
  if (IsDiscard(name)) {
    LogTrace("SetLevel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  // A read hold is enough because the map itself is not changed here. It must be the thread's only
  // hold, since AutoCreate gives it up for a moment to create under the write lock; a caller that
  // already holds channelLock_ would break that.
  ReadGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(name);
  MarkAccessed(normal.text);
  AutoCreate(normal);
  // Collected after AutoCreate, not before: other threads may add or remove channels while the
  // read hold is given up, and a channel just created must be among the matches.
  std::vector<std::string> matches;
  if (QueryChannels(normal, matches) == 0) {
    LogTrace("SetLevel: channel does not exist %s", normal.text.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  // Levels and property values are fields the backend's output reads while
  // it writes an event, so these operations hold the backend's lock as
  // delivery does.
  for (const std::string& match : matches) {
    if (std::shared_ptr<Backend> backend = Find(match)) {
      backend->UnderOwnLock([&] { return backend->SetLevel(level); });
    }
    LogTrace("SetLevel: %s level=%i", match.c_str(), level);
  }
  return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::SetProperty(const char* channel, const char* property, const char* value) {
  if (IsDiscard(channel)) {
    LogTrace("SetProperty: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  ReadGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(channel);
  MarkAccessed(normal.text);
  AutoCreate(normal);
  std::vector<std::string> matches;
  if (QueryChannels(normal, matches) == 0) {
    LogTrace("SetProp: channel does not exist %s", normal.text.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  // A null value is passed to the backend as it is; this text only keeps a null pointer out of the
  // trace's %s.
  const char* shown = value ? value : "<clear>";
  for (const std::string& match : matches) {
    std::shared_ptr<Backend> backend = Find(match);
    if (!backend) continue;
    // The first refusal ends the loop and nothing is rolled back. If a pattern matches a, b and c
    // and b refuses, a keeps the new value, c is untouched and the caller gets b's code.
    uint32_t code = backend->UnderOwnLock([&] { return backend->SetProperty(property, value); });
    if (code != LOGGING_RC_NOERROR) {
      LogTrace("SetProp: channel=%s %s=%s. Failed rc=%i", match.c_str(), property ? property : "", shown,
               static_cast<int>(code));
      return code;
    }
    LogTrace("SetProp: channel=%s %s=%s", match.c_str(), property ? property : "", shown);
  }
  return LOGGING_RC_NOERROR;
}

// Reads from exactly one channel, hence no patterns. A predefined channel is created if need be,
// so its properties can be asked for before its first event. When the channel does not exist,
// value is left as it was.
uint32_t LoggingManager::GetProperty(const char* channel, const char* property, std::string& value) {
  if (IsDiscard(channel) || IsPattern(channel)) {
    LogTrace("GetProperty: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  ReadGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(channel);
  MarkAccessed(normal.text);
  AutoCreate(normal);
  std::shared_ptr<Backend> backend = Find(normal.text);
  if (!backend) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  return backend->UnderOwnLock([&] { return backend->GetProperty(property, value); });
}

uint32_t LoggingManager::GetDWordProperty(const char* channel, const char* property, uint32_t& value) {
  if (IsDiscard(channel) || IsPattern(channel)) {
    LogTrace("GetDWordProperty: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  ReadGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(channel);
  MarkAccessed(normal.text);
  AutoCreate(normal);
  std::shared_ptr<Backend> backend = Find(normal.text);
  if (!backend) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  // The value is read under the backend's lock because SetProperty may be changing it on another
  // thread that also holds only the read lock.
  return backend->UnderOwnLock([&] { return backend->GetDWordProperty(property, value); });
}

// ---- Redirections and links

uint32_t LoggingManager::RedirectChannel(const char* from, const char* to) {
  // The two sides differ: from may be a pattern but not the discard identifier, while to may be
  // the discard identifier, which asks for removal of the redirection, but not a pattern, since a
  // channel has a single target.
  if (IsDiscard(from) || IsPattern(to)) {
    LogTrace("RedirectChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  WriteGuard guard(channelLock_);
  ChannelName source = NormalizeChannelID(from);
  ChannelName target = NormalizeChannelID(to);
  if (!target.discard) MarkAccessed(target.text);
  std::vector<std::string> matches;
  // The source must exist already; only the target is created on demand further down.
  if (QueryChannels(source, matches) == 0) {
    LogTrace("RedirectChannel: no such channel (from) %s", source.text.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  for (const std::string& match : matches) {
    MarkAccessed(match);
    std::shared_ptr<Backend> backend = Find(match);
    if (target.discard) {
      backend->SetRedirection(nullptr);
      LogTrace("RedirectChannel: Remove redirection of channel %s", match.c_str());
      return LOGGING_RC_NOERROR;
    }
    AutoCreateWithWriteLock(target.text);
    if (!Find(target.text)) {
      LogTrace("RedirectChannel: no such channel (to) %s", target.text.c_str());
      return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    // The redirection is set first, because ValidateChannel follows what the backends hold. If b
    // already leads to a, redirecting a to b closes a ring: the check starting at a fails, the
    // redirection is cleared and the caller gets LOGGING_RC_ENDLESS_LOOP. The write lock keeps
    // deliveries from seeing the ring in between.
    backend->SetRedirection(target.text.c_str());
    if (!ValidateChannel(match)) {
      LogTrace("RedirectChannel: invalid redirection %s->%s", match.c_str(), target.text.c_str());
      backend->SetRedirection(nullptr);
      return LOGGING_RC_ENDLESS_LOOP;
    }
    LogTrace("RedirectChannel: %s->%s", match.c_str(), target.text.c_str());
  }
  return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::LinkChannel(const char* a, const char* b) {
  if (IsDiscard(a) || IsDiscard(b) || IsPattern(b)) {
    LogTrace("LinkChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  WriteGuard guard(channelLock_);
  ChannelName linked = NormalizeChannelID(a);
  ChannelName target = NormalizeChannelID(b);
  MarkAccessed(target.text);
  std::vector<std::string> matches;
  // The write lock is already held, so this variant is used; AutoCreate expects a read hold that
  // it can give up.
  AutoCreateWithWriteLock(linked.text);
  if (QueryChannels(linked, matches) == 0) {
    LogTrace("LinkChannel: no such channel (from) %s", linked.text.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  for (const std::string& match : matches) {
    MarkAccessed(match);
    AutoCreateWithWriteLock(target.text);
    std::shared_ptr<Backend> backend = Find(target.text);
    if (!backend) {
      LogTrace("LinkChannel: no such channel (to) %s", target.text.c_str());
      return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
    }
    // The link is stored at the target b and names a, so GetLinks(b) lists a. With a pattern for
    // a, b gets one link per matching channel.
    uint32_t code = backend->AddLink(match.c_str());
    if (code != LOGGING_RC_NOERROR) {
      LogTrace("LinkChannel: add link %s->%s error %Xh", match.c_str(), target.text.c_str(), code);
      return code;
    }
    // The check starts at the target, which holds the new link. On a loop only this link is taken
    // back; links added for earlier matches stay.
    if (!ValidateChannel(target.text)) {
      LogTrace("LinkChannel: invalid link %s->%s", match.c_str(), target.text.c_str());
      backend->RemoveLink(match.c_str());
      return LOGGING_RC_ENDLESS_LOOP;
    }
    LogTrace("LinkChannel: %s linked to %s", match.c_str(), target.text.c_str());
  }
  return LOGGING_RC_NOERROR;
}

uint32_t LoggingManager::UnlinkChannel(const char* a, const char* b) {
  if (IsDiscard(a) || IsDiscard(b) || IsPattern(b)) {
    LogTrace("LinkChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  WriteGuard guard(channelLock_);
  ChannelName linked = NormalizeChannelID(a);
  ChannelName target = NormalizeChannelID(b);
  MarkAccessed(target.text);
  // Links are kept by the target, so it is looked up first and must exist. Neither side is created
  // on demand, as a channel made now would have no link to remove.
  std::shared_ptr<Backend> backend = Find(target.text);
  if (!backend) {
    LogTrace("UnlinkChannel: channel does not exist");
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  std::vector<std::string> matches;
  if (QueryChannels(linked, matches) == 0) {
    LogTrace("LinkChannel: no such channel %s", linked.text.c_str());
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  // Only names of existing channels get here. The first code other than LOGGING_RC_NOERROR ends
  // the loop, and links removed before it stay removed.
  for (const std::string& match : matches) {
    uint32_t code = backend->RemoveLink(match.c_str());
    if (code != LOGGING_RC_NOERROR) {
      LogTrace("UnlinkChannel: unlink %s from %s. Failed rc=%i", match.c_str(), target.text.c_str(),
               static_cast<int>(code));
      return code;
    }
    LogTrace("UnlinkChannel: unlink %s from %s", match.c_str(), target.text.c_str());
  }
  return LOGGING_RC_NOERROR;
}

// ---- Default channel

uint32_t LoggingManager::SetDefaultChannel(const char* name) {
  // Null and empty are refused because elsewhere they stand for the default channel itself, so
  // they cannot name a new one.
  if (!name || !*name || IsDiscard(name) || IsPattern(name)) {
    LogTrace("SetDefaultChannel: invalid param");
    return LOGGING_RC_INVALID_PARAM;
  }
  WriteGuard guard(channelLock_);
  std::string text = name;
  AutoCreateWithWriteLock(text);
  MarkAccessed(text);
  // Checked after the attempt to create it, so that "null", "debugger" or "panic" can become the
  // default before first use, while an unknown name leaves the old default in place.
  if (!channels_.count(text)) {
    LogTrace("SetDefaultChannel: channel does not exist %s", name);
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  defaultChannel_ = text;
  LogTrace("SetDefaultChannel: %s", name);
  return LOGGING_RC_NOERROR;
}

std::string LoggingManager::GetDefaultChannel() {
  ReadGuard guard(channelLock_);
  // Returned by value: the copy is made while the lock is held, and a later SetDefaultChannel
  // cannot change it under the caller.
  return defaultChannel_;
}

// ---- Queries

uint32_t LoggingManager::GetChannel(const char* name, ChannelConfig** copy) {
  if (!copy) return LOGGING_RC_INVALID_PARAM;
  *copy = nullptr;
  if (IsDiscard(name) || IsPattern(name)) return LOGGING_RC_INVALID_PARAM;
  WriteGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(name);
  MarkAccessed(normal.text);
  // Owns the clone until it is handed over by release(); from then on the caller must delete it.
  std::unique_ptr<ChannelConfig> clone;
  if (!FindConfigWithReadLock(normal.text, clone)) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  *copy = clone.release();
  return LOGGING_RC_NOERROR;
}

// Looks for a channel of our own first, then in the lists of the gates, so a local channel hides a
// receiver's channel of the same name. Among several gates the first in channel name order that
// knows the name wins.
bool LoggingManager::FindConfigWithReadLock(const std::string& name, std::unique_ptr<ChannelConfig>& config) {
  if (std::shared_ptr<Backend> backend = Find(name)) {
    // Held during the copy because property changes take only the read lock of the map plus this
    // lock; without it the clone could mix old and new values.
    MutexGuard lock(backend->GetLock());
    const ChannelConfig& own = backend->GetConfig();
    config.reset(own.Alloc());
    *config = own;
    return true;
  }
  // A channel of a receiver that one of our gates has listed.
  for (const auto& channel : channels_) {
    auto* gate = dynamic_cast<GateBackend*>(channel.second.get());
    if (!gate) continue;
    MutexGuard lock(gate->GetLock());
    if (gate->FindConfig(name, config)) return true;
  }
  return false;
}

bool LoggingManager::ChannelExists(const char* name, bool localOnly) {
  // With localOnly, a null or empty name asks for the default channel and a pattern for any match.
  // Without it they are refused, because the search through the gates' lists takes one exact name.
  if (IsDiscard(name) || (!localOnly && (!name || !*name || IsPattern(name)))) {
    LogTrace("ChannelExists: invalid param");
    return false;
  }
  ReadGuard guard(channelLock_);
  ChannelName normal = NormalizeChannelID(name);
  MarkAccessed(normal.text);
  std::vector<std::string> matches;
  if (QueryChannels(normal, matches) != 0) return true;
  std::unique_ptr<ChannelConfig> remote;
  // Gates are asked only when no local channel matched. The copy serves just as proof that the
  // record exists and is dropped on return.
  return !localOnly && FindConfigWithReadLock(normal.text, remote);
}

// An empty result also covers a refused name and a missing channel. Like the queries for links,
// property names and the usage count below, it neither marks the channel as accessed nor creates
// it, so looking does not alter what is looked at.
std::string LoggingManager::GetRedirect(const char* name) {
  if (IsDiscard(name) || IsPattern(name)) {
    LogTrace("GetRedirect: invalid param");
    return {};
  }
  ReadGuard guard(channelLock_);
  std::shared_ptr<Backend> backend = Find(NormalizeChannelID(name).text);
  return backend ? backend->GetRedirection() : std::string();
}

std::vector<std::string> LoggingManager::GetLinks(const char* name) {
  if (IsDiscard(name) || IsPattern(name)) {
    LogTrace("GetLinks: invalid param");
    return {};
  }
  ReadGuard guard(channelLock_);
  std::shared_ptr<Backend> backend = Find(NormalizeChannelID(name).text);
  // The links change only under the write lock, so the read hold is what keeps the list steady
  // here.
  return backend ? backend->GetLinks() : std::vector<std::string>();
}

std::vector<std::string> LoggingManager::GetPropertyName(const char* name, bool custom) {
  if (IsDiscard(name) || IsPattern(name)) {
    LogTrace("GetPropertyName: invalid param");
    return {};
  }
  ReadGuard guard(channelLock_);
  std::shared_ptr<Backend> backend = Find(NormalizeChannelID(name).text);
  return backend ? backend->GetPropertyName(custom) : std::vector<std::string>();
}

bool LoggingManager::GetUsageCount(const char* name, uint64_t& count) {
  if (IsDiscard(name) || IsPattern(name)) {
    LogTrace("GetUsageCount: invalid param");
    return false;
  }
  ReadGuard guard(channelLock_);
  std::shared_ptr<Backend> backend = Find(NormalizeChannelID(name).text);
  if (!backend) return false;
  // count is written only on success; with false the caller's value is unchanged.
  count = backend->GetUsageCount();
  return true;
}

// A snapshot in name order, the order of the map. A listed channel may be gone by the time the
// caller uses its name.
std::vector<std::string> LoggingManager::GetChannels() {
  ReadGuard guard(channelLock_);
  std::vector<std::string> names;
  for (const auto& channel : channels_) names.push_back(channel.first);
  return names;
}

void LoggingManager::FlushBuffers() {
  ReadGuard guard(channelLock_);
  // The read hold keeps the backends in the map during the walk, while deliveries on other threads
  // may go on.
  for (auto& channel : channels_) channel.second->FlushBuffers();
}

uint32_t LoggingManager::ReadLog(const char* name, int lines, std::string& out, int index) {
  if (IsDiscard(name) || IsPattern(name)) return LOGGING_RC_INVALID_PARAM;
  // The read lock keeps a retuning of the channel out while it reads.
  ReadGuard guard(channelLock_);
  // A predefined channel that was not used yet is reported as missing instead of being created for
  // the read.
  std::shared_ptr<Backend> backend = Find(NormalizeChannelID(name).text);
  if (!backend) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  return backend->ReadLog(lines, out, index);
}

}  // namespace Logging
