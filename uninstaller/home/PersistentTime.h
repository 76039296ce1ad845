// Persistent time: time points in milliseconds that keep growing across
// program restarts and reboots. A point is the machine's uptime plus an
// offset fixed when the store is set up from the timers database, which
// holds the last point handed out and the wall-clock time of that moment.
// When the wall clock has moved by more than a maximum jump since then, the
// base is reset to the bare uptime and the owner's callback runs.
//
// Not synchronised: the store is set up, used and removed on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/String.h"
#include "home/TimeTicksProvider.h"
#include "home/sqlite_api.h"

namespace Home::Time {

struct TimeStorageConfig {
  std::shared_ptr<TimeTicksProvider> provider;
  std::function<void()> onJump;  // called once when the base is reset
  std::int64_t maxJump = 0;      // ms; a move of exactly this much is no jump
};

class PersistTimeStorage {
 public:
  // Opens (creating) the database at path and continues as below; the open
  // error passes to the caller.
  PersistTimeStorage(Common::String path, const TimeStorageConfig& config);
  // Sets the database up (write-ahead log, the timers table) and decides the
  // offset. Database failures are logged and leave offset 0 or the offset
  // reached; other exceptions (a jump with an empty callback) pass through.
  PersistTimeStorage(const SqliteApi::SQLiteConnectionPtr& connection, const TimeStorageConfig& config);

  // Decides the offset from the stored row (no transaction of its own):
  // no row: one is written with the current wall-clock time and uptime;
  // wall clock moved by at most maxJump: offset = the stored point when the
  // uptime has not passed it (restart or reboot), else 0; moved further,
  // or a stored point that is negative or whose sum with the uptime leaves
  // the 64-bit range: the row is rewritten with ticks 0 and callback runs.
  // Throws Common::Error on database failures.
  void SetupTimers(std::function<void()> callback, std::int64_t maxJump);

  // Uptime + offset (at most the largest 64-bit value), saved with the
  // current wall-clock time; a failed save is logged at level 1 and the
  // point returned all the same.
  std::int64_t GetNewTimePoint();

 private:
  std::shared_ptr<TimeTicksProvider> provider_;
  SqliteApi::SQLiteConnectionPtr connection_;
  std::int64_t offset_ = 0;
};

// Replaces the process-wide store with one on the database at path (opened
// before the old store goes); an open error passes to the caller and keeps
// the old store.
void PersistentTimeInitialize(const Common::String& path, std::int64_t maxJump, const std::function<void()>& callback);
// Removes the process-wide store.
void PersistentTimeCleanup();
// The store's next time point; 0 while there is no store.
std::int64_t GetNewTimePoint();

}  // namespace Home::Time
