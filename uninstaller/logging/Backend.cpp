/*
 * Holds what the channel backends share: the level test, links, the report callback, and
 * properties read and written as text. A property name is looked up in the table properties_ first
 * and in customProperties_ only when the table lacks it, so a table name hides a custom one.
 * Within a table entry the direct value pointer goes before the accessor. Failures come back as
 * nonzero result codes, and nothing here takes the backend's lock, so that is left to the caller.
 */
#include "logging/Backend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "logging/Assert.h"
#include "logging/TextUtils.h"

namespace Logging {

// The mask limits expansion to the process id and name, which stay the same for every event. A
// true result makes SetConfig clear OWN_PREFIX_FINAL, so the rest is expanded per event.
bool ExpandPrefix(std::string& prefix) {
  ProcessTemplateParam param;
  param.mask = TEMPLATE_PID | TEMPLATE_PNAME;
  unsigned missing = 0;
  prefix = ProcessTemplate(prefix.c_str(), param, &missing);
  return missing != 0;
}

PrefixParams MessagePrefix(const ChannelConfig& config, uint32_t ownFlags) {
  PrefixParams prefix;
  prefix.prefix = config.msgprefix.empty() ? nullptr : config.msgprefix.c_str();
  prefix.raw = (ownFlags & OWN_PREFIX_FINAL) != 0;
  return prefix;
}

bool LogFileIndex(const char* name, long& index) {
  static constexpr char kLogFile[] = "log-file-";
  // sizeof counts the closing NUL, so the length is 9, and "log-file-12" hands "12" to StrTol.
  constexpr size_t kLength = sizeof kLogFile - 1;
  return name && strncmp(name, kLogFile, kLength) == 0 && StrTol(name + kLength, index);
}

bool Backend::SkipEvent(const LogEvent& event) const {
  const ChannelConfig& config = GetConfig();
  // The comparison is signed: with level 3 an event of level 2 is skipped and one of level 3
  // passes, and a level set to -1 lets level 0 through.
  return !config.enabled || event.GetCommonData().level < static_cast<int32_t>(config.level);
}

uint32_t Backend::AddLink(const char* name) {
  // Null and "" are the same link name here, as in RemoveLink.
  std::string link = name ? name : "";
  if (std::find(links_.begin(), links_.end(), link) != links_.end()) {
    return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  }
  links_.push_back(std::move(link));
  return LOGGING_RC_NOERROR;
}

uint32_t Backend::RemoveLink(const char* name) {
  auto it = std::find(links_.begin(), links_.end(), std::string(name ? name : ""));
  if (it == links_.end()) return LOGGING_RC_CHANNEL_DOES_NOT_EXIST;
  links_.erase(it);
  return LOGGING_RC_NOERROR;
}

uint32_t Backend::ReportEvent(uint32_t kind, const void* data, uint32_t size) {
  return report_ ? report_(reportContext_, kind, data, size) : 0;
}

const PropertyEntry* Backend::FindProperty(const char* name) const {
  // The first match wins and entries without a name are passed over. The result points into
  // properties_ and is void once the table is rebuilt.
  for (const PropertyEntry& entry : properties_) {
    if (entry.name && strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

std::vector<std::string> Backend::GetPropertyName(bool custom) {
  std::vector<std::string> names;
  if (custom) {
    for (const auto& property : customProperties_) names.push_back(property.first);
  } else {
    // A nameless entry is listed as "" so that positions still match the table.
    for (const PropertyEntry& entry : properties_) names.push_back(entry.name ? entry.name : "");
  }
  return names;
}

uint32_t Backend::GetProperty(const char* name, std::string& value) {
  if (!name) return LOGGING_RC_INVALID_PARAM;
  if (const PropertyEntry* entry = FindProperty(name)) {
    switch (entry->type) {
      case PropertyNumber: {
        // Only the constant can exceed 32 bits; values and accessors deliver a uint32_t. The 20
        // digits of the largest 64-bit number fit into text.
        unsigned long long number = entry->constant;
        if (entry->value) {
          number = *static_cast<const uint32_t*>(entry->value);
        } else if (entry->accessor) {
          uint32_t read = 0;
          if (uint32_t rc = entry->accessor(this, name, &read, true)) return rc;
          number = read;
        }
        char text[32];
        snprintf(text, sizeof text, "%llu", number);
        value = text;
        return LOGGING_RC_NOERROR;
      }
      case PropertyBoolean: {
        // Compared with 0 rather than cast, since a cast to uint8_t would turn 256 into 0.
        uint8_t flag = entry->constant != 0;
        if (entry->value) {
          flag = *static_cast<const uint8_t*>(entry->value);
        } else if (entry->accessor) {
          if (uint32_t rc = entry->accessor(this, name, &flag, true)) return rc;
        }
        value = flag ? "1" : "0";
        return LOGGING_RC_NOERROR;
      }
      case PropertyText:
        if (entry->value) {
          value = *static_cast<const std::string*>(entry->value);
          return LOGGING_RC_NOERROR;
        }
        if (entry->accessor) return entry->accessor(this, name, &value, true);
        value.clear();
        return LOGGING_RC_NOERROR;
      default: LOGGING_ASSERT_FAILED("!\"invalid property type\""); return LOGGING_RC_INTERNAL;
    }
  }
  auto custom = customProperties_.find(name);
  if (custom == customProperties_.end()) return LOGGING_RC_NO_SUCH_PROPERTY;
  value = custom->second;
  return LOGGING_RC_NOERROR;
}

uint32_t Backend::GetDWordProperty(const char* name, uint32_t& value) {
  std::string text;
  if (uint32_t rc = GetProperty(name, text)) return rc;
  // The number is cut to 32 bits, so "-1" gives 4294967295. On failure value keeps its old
  // content.
  long number = 0;
  if (!StrTol(text.c_str(), number)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
  value = static_cast<uint32_t>(number);
  return LOGGING_RC_NOERROR;
}

uint32_t Backend::SetProperty(const char* name, const char* value) {
  if (!name || !*name) return LOGGING_RC_INVALID_PARAM;
  if (!value) value = "";
  if (const PropertyEntry* entry = FindProperty(name)) return SetTableProperty(*entry, name, value);
  return SetCustomProperty(name, value);
}

uint32_t Backend::SetTableProperty(const PropertyEntry& entry, const char* name, const char* value) {
  if (entry.readOnly) return LOGGING_RC_READ_ONLY;
  if (entry.type == PropertyText) {
    if (entry.value) {
      *static_cast<std::string*>(entry.value) = value;
      return LOGGING_RC_NOERROR;
    }
    // Without a value or an accessor there is nowhere to store, so the entry counts as read-only
    // whatever its readOnly says.
    if (!entry.accessor) return LOGGING_RC_READ_ONLY;
    std::string text = value;
    return entry.accessor(this, name, &text, false);
  }
  if (entry.type != PropertyNumber && entry.type != PropertyBoolean) {
    LOGGING_ASSERT_FAILED("!\"invalid property type\"");
    return LOGGING_RC_INTERNAL;
  }
  long number = 0;
  if (!StrTol(value, number)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
  uint32_t dword = static_cast<uint32_t>(number);
  uint8_t flag = number != 0;
  // The accessor receives an untyped pointer, so its target must have the width of the entry's
  // type: one byte for a boolean, four for a number.
  void* converted = entry.type == PropertyBoolean ? static_cast<void*>(&flag) : &dword;
  if (entry.value) {
    if (entry.type == PropertyBoolean) {
      *static_cast<uint8_t*>(entry.value) = flag;
    } else {
      *static_cast<uint32_t*>(entry.value) = dword;
    }
    return LOGGING_RC_NOERROR;
  }
  if (!entry.accessor) return LOGGING_RC_READ_ONLY;
  return entry.accessor(this, name, converted, false);
}

uint32_t Backend::SetCustomProperty(const char* name, const char* value) {
  // An empty value deletes the property, and deleting an absent one is an error. A null passed to
  // SetProperty arrives here as "" and deletes too.
  if (!*value) {
    return customProperties_.erase(name) ? LOGGING_RC_NOERROR : LOGGING_RC_NO_SUCH_PROPERTY;
  }
  long number = 0;
  // The number serves only as a check; the text is stored as given, and GetDWordProperty parses it
  // again.
  if (!StrTol(value, number)) return LOGGING_RC_PROPERTY_TYPE_MISMATCH;
  customProperties_[name] = value;
  return LOGGING_RC_NOERROR;
}

}  // namespace Logging
