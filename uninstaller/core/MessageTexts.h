#pragma once

// Message texts: every user-visible text that is not a log format, looked up
// by id in the message table. The table is the resource module's message
// file "hv_mac_uninstaller.msg" for the current language when there is a
// usable one, else the built-in English table.

#include <cstdint>

#include "core/MessageTextList.h"
#include "core/ResourceProvider.h"

// A message id: the byte offset of the message's entry in the table.
using TextFromMessageFile = std::uint32_t;

#define KORVANE_MESSAGE_ID(id, offset, text) inline constexpr TextFromMessageFile id = offset;
KORVANE_MESSAGE_TEXTS(KORVANE_MESSAGE_ID, KORVANE_MESSAGE_ID)
#undef KORVANE_MESSAGE_ID

// The text of id in the current table: UTF-16 with a zero unit at its end,
// except the 8-bit texts (TEXT_SYSTEM_LOCALE), which the caller reads through
// reinterpret_cast<const char*>. Never null; owned by the library and valid
// until the process ends, also after a language change. The first call loads
// the message file (through the installed ResourceProvider) and leaves errno
// as it was; a lookup made while that load runs gets the table current at
// that moment. Safe to call from several threads.
const unsigned short* GetTextFromMessageFile(const TextFromMessageFile& id);

// Loads "hv_mac_uninstaller.msg" and makes it the current table when it is
// usable (at least 1024 bytes, size word equal to its length, this build's
// verifier, every entry's text inside the file and terminated there); else
// the built-in table becomes current. Runs at the first lookup and again on
// every language change.
void ReadMsgFromResource();

// The whole file name of the resource module for the current locales, in a
// new array the caller frees with delete[], its length in *size (when size
// is not null). Null when there is no module or no such file.
unsigned char* LoadResourceFromData(const char* name, unsigned* size);

namespace Common {

// The shared handle of the program's resource module (beside the executable,
// see ResourceApi::OpenModule), opened on first use and closed at process
// exit. Null when it cannot be opened; the next call tries again. Safe to
// call from several threads: racing first openers share one handle.
ResourceApi::ModuleHandle* GetResourceApiModule();

}  // namespace Common
