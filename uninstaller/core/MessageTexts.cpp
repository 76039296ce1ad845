/*
 * Finds message texts by id and keeps the table they come from up to date. The first lookup
 * subscribes to language events, which runs the loader; the loader fetches the message file
 * through the shared module handle, checks it and publishes it as the current table, or falls back
 * to the built-in one. Lookups then need only atomic loads, because a published table is neither
 * changed nor freed. Exit handlers end the subscription and close the module.
 */
#include "core/MessageTexts.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "core/ExePath.h"
#include "core/MessageTable.h"

namespace {

const char kMessageFileName[] = "hv_mac_uninstaller.msg";
const unsigned short kEmptyText[] = {0};

#define KORVANE_SKIP(id, offset, text)
#define KORVANE_OFFSET(id, offset, text) offset,
// Holds the offsets of the U entries only. An id that is not found here, such as the unlisted 8,
// is checked as an 8-bit text.
constexpr TextFromMessageFile kWideIds[] = {KORVANE_MESSAGE_TEXTS(KORVANE_OFFSET, KORVANE_SKIP)};
#undef KORVANE_SKIP
#undef KORVANE_OFFSET

// A message file that was made current. Pushed at the front, never removed or
// freed: error records and callers may hold its texts until the process ends.
struct LoadedTable {
  const unsigned char* data;
  unsigned size;
  LoadedTable* next;
};

std::atomic<LoadedTable*> loadedTables{nullptr};
std::atomic<const unsigned char*> currentTable{DefaultTexts};
std::atomic<bool> loaded{false};
// The provider the loading routine subscribed with; it is unsubscribed
// through the same provider at exit.
std::atomic<Common::ResourceProvider*> subscribedWith{nullptr};

std::atomic<ResourceApi::ModuleHandle*> resourceModule{nullptr};
std::atomic<Common::ResourceProvider*> moduleOpenedWith{nullptr};

// Copies the bytes because data need not be aligned for a 32-bit read; the value comes out right
// on a little-endian machine.
std::uint32_t ReadWord(const unsigned char* data, std::uint64_t offset) {
  std::uint32_t value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

bool Contains(const TextFromMessageFile* begin, const TextFromMessageFile* end, std::uint32_t id) {
  for (; begin != end; ++begin) {
    if (*begin == id) return true;
  }
  return false;
}

bool WideTextEndsInside(const unsigned char* data, std::uint64_t start, unsigned size) {
  if (start % 2 != 0) return false;
  // Steps by whole units, so the bytes 41 00 00 01 hold no terminator although two zeros are
  // adjacent. The at + 1 test keeps the second byte of a unit inside the table.
  for (std::uint64_t at = start; at + 1 < size; at += 2) {
    if (data[at] == 0 && data[at + 1] == 0) return true;
  }
  return false;
}

bool ByteTextEndsInside(const unsigned char* data, std::uint64_t start, unsigned size) {
  // The caller has already checked that start is below size, so the difference cannot wrap.
  return std::memchr(data + start, 0, size - start) != nullptr;
}

void LoadMessageTexts() {
  ReadMsgFromResource();
  // Set even when the built-in table was chosen, so a missing or unusable file is not looked for
  // again at each lookup, only on the next language event.
  loaded.store(true, std::memory_order_release);
}

void UnsubscribeAtExit() {
  if (Common::ResourceProvider* provider = subscribedWith.exchange(nullptr)) {
    provider->UnsubscribeLanguageEvents(LoadMessageTexts);
  }
  // loaded stays true, so lookups made later during exit read the built-in table and do not
  // subscribe again.
  currentTable.store(DefaultTexts, std::memory_order_release);
}

void LoadOnFirstUse() {
  const int savedErrno = errno;
  Common::ResourceProvider& provider = Common::GetResourceProvider();
  static std::once_flag exitHandler;
  // Several threads can get here before loaded is set, yet the exit handler must be registered
  // once. The subscription stays outside the call_once, because the load it starts may look up a
  // text and enter this function again, which would deadlock inside it.
  std::call_once(exitHandler, [&provider] {
    subscribedWith.store(&provider);
    std::atexit(UnsubscribeAtExit);
  });
  // Runs LoadMessageTexts at once, unless it is already subscribed (a lookup
  // made by the loading itself): then the current table serves.
  provider.SubscribeLanguageEvents(LoadMessageTexts);
  errno = savedErrno;
}

void CloseModuleAtExit() {
  ResourceApi::ModuleHandle* module = resourceModule.exchange(nullptr);
  if (module) moduleOpenedWith.load()->CloseModule(module);
}

}  // namespace

namespace Common {

bool IsUsableMessageTable(const unsigned char* data, unsigned size) {
  if (!data || size < kMessageTableHeaderSize) return false;
  if (ReadWord(data, 0) != size || ReadWord(data, 4) != KORVANE_MESSAGE_VERIFIER) return false;
  for (std::uint32_t id = 8; id < kMessageTableHeaderSize; id += 4) {
    // The distance counts from the entry itself: entry 60 holding 964 starts at 1024, the first
    // place allowed, while 963 would point into the header and is refused.
    const std::uint64_t start = std::uint64_t{id} + ReadWord(data, id);
    if (start < kMessageTableHeaderSize || start >= size) return false;
    const bool wide = Contains(std::begin(kWideIds), std::end(kWideIds), id);
    if (!(wide ? WideTextEndsInside(data, start, size) : ByteTextEndsInside(data, start, size))) return false;
  }
  return true;
}

bool IsMessageTableText(const void* text) {
  const auto* at = static_cast<const unsigned char*>(text);
  auto inside = [at](const unsigned char* data, unsigned size) {
    // Comparing pointers into different arrays with the built-in operators gives no dependable
    // order; std::less and std::less_equal guarantee one. The end is exclusive.
    return std::less_equal<const unsigned char*>()(data, at) && std::less<const unsigned char*>()(at, data + size);
  };
  if (inside(DefaultTexts, DefaultTextsSize)) return true;
  for (LoadedTable* table = loadedTables.load(std::memory_order_acquire); table; table = table->next) {
    if (inside(table->data, table->size)) return true;
  }
  return false;
}

ResourceApi::ModuleHandle* GetResourceApiModule() {
  if (ResourceApi::ModuleHandle* module = resourceModule.load(std::memory_order_acquire)) return module;
  ResourceProvider& provider = GetResourceProvider();
  // Lets the loader set itself up; that may load the message texts, which
  // open the module through this same function.
  provider.CloseModule(provider.OpenModule(nullptr));
  // Looks again because the nested load may have stored the handle meanwhile.
  if (ResourceApi::ModuleHandle* module = resourceModule.load(std::memory_order_acquire)) return module;
  const String path = GetModulePath();
  ResourceApi::ModuleHandle* opened = provider.OpenModule(path.c_str());
  if (!opened) return nullptr;
  ResourceApi::ModuleHandle* stored = nullptr;
  // When another thread stored its handle first, the exchange puts that handle into stored; this
  // one is closed and the winner's returned, so all callers share one.
  if (!resourceModule.compare_exchange_strong(stored, opened, std::memory_order_acq_rel)) {
    provider.CloseModule(opened);
    return stored;
  }
  static std::once_flag exitHandler;
  std::call_once(exitHandler, [&provider] {
    moduleOpenedWith.store(&provider);
    std::atexit(CloseModuleAtExit);
  });
  return opened;
}

}  // namespace Common

const unsigned short* GetTextFromMessageFile(const TextFromMessageFile& id) {
  if (!loaded.load(std::memory_order_acquire)) LoadOnFirstUse();
  // Refuses ids that name no entry, such as 4, 62 or 1024, before the table is read.
  if (id < 8 || id >= Common::kMessageTableHeaderSize || id % 4 != 0) return kEmptyText;
  const unsigned char* table = currentTable.load(std::memory_order_acquire);
  // With 1000 stored in entry 60, the text begins 60 + 1000 = 1060 bytes into the table.
  return reinterpret_cast<const unsigned short*>(table + id + ReadWord(table, id));
}

void ReadMsgFromResource() {
  unsigned size = 0;
  std::unique_ptr<unsigned char[]> data(LoadResourceFromData(kMessageFileName, &size));
  // A failed load arrives as null with size 0 and is refused here too; a refused buffer is freed
  // by the unique_ptr.
  if (!Common::IsUsableMessageTable(data.get(), size)) {
    currentTable.store(DefaultTexts, std::memory_order_release);
    return;
  }
  auto* table = new LoadedTable{data.release(), size, loadedTables.load(std::memory_order_relaxed)};
  // A failed exchange writes the present head into table->next, so the retry already links to the
  // right record and the body has nothing to do.
  while (!loadedTables.compare_exchange_weak(table->next, table, std::memory_order_acq_rel)) {
  }
  // Published last, after the record is in the list, so a text taken from the new table is already
  // recognised by IsMessageTableText.
  currentTable.store(table->data, std::memory_order_release);
}

unsigned char* LoadResourceFromData(const char* name, unsigned* size) {
  if (size) *size = 0;
  ResourceApi::ModuleHandle* module = Common::GetResourceApiModule();
  if (!module) return nullptr;
  return Common::GetResourceProvider().LoadFile(module, name, nullptr, size);
}
