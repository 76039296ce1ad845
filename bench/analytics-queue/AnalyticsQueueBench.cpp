// Fills a file queue with count events of two dimensions each, one SaveEvent
// per event, then drains it with ReadEvents(20) and RemoveEvents until it is
// empty; prints the seconds of both phases ("<save> <drain>"). Also writes
// the same statements, with the values written out, one transaction per
// event (and per batch read and batch removal), for the sqlite3 tool:
// <folder>/save.sql and <folder>/drain.sql.
//   uninstaller_analytics_queue_bench <folder> <count>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "analytics/GaStorage.h"
#include "core/StringConversion.h"

namespace {

using Home::Analytics::Event;
using Home::Analytics::GaStorage;

constexpr size_t kBatch = 20;
const char kSession[] = "5C8D1F2A-0B3E-4F6A-9D7C-1E2F3A4B5C6D";

Event MakeEvent(long i) {
  Event event;
  event.application = "KHV2021_MAC";
  event.module = "installer";
  event.version = "25.0.1.38450";
  event.language = "en_US";
  event.category = "Installer";
  event.action = "Remove";
  event.time = i * 1000;
  event.params = {{4, "dimension four"}, {75, kSession}};
  return event;
}

// The statements SaveEvent runs for event number i (row id i on a new queue).
void WriteSave(std::ofstream& out, long i) {
  const Event e = MakeEvent(i);
  out << "BEGIN;\n"
      << "INSERT INTO events(application, version, module, language, category, action, time, value, details) "
      << "VALUES ('" << e.application << "', '" << e.version << "', '" << e.module << "', '" << e.language << "', '"
      << e.category << "', '" << e.action << "', " << e.time << ", 0, '');\n"
      << "SELECT last_insert_rowid();\n";
  for (const auto& [number, text] : e.params) {
    out << "INSERT INTO event_params(param_id, value, event_fk) VALUES (" << number << ", '" << text << "', " << i
        << ");\n";
  }
  out << "COMMIT;\n";
}

// The statements of one ReadEvents(20) and one RemoveEvents of rows first..last.
void WriteDrainBatch(std::ofstream& out, long first, long last) {
  out << "BEGIN;\n"
      << "SELECT event_id, application, version, module, language, category, action, time, value, details FROM "
         "events ORDER BY time ASC LIMIT "
      << kBatch << ";\n";
  for (long id = first; id <= last; ++id)
    out << "SELECT param_id, value FROM event_params WHERE event_fk=" << id << ";\n";
  out << "COMMIT;\nBEGIN;\n";
  for (long id = first; id <= last; ++id) out << "DELETE FROM events WHERE event_id == " << id << ";\n";
  out << "COMMIT;\n";
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder> <count>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const long count = std::atol(argv[2]);
  Common::String path;
  Common::ConvertFromUtf8(path, (folder + "/ga20.db").c_str());
  try {
    GaStorage queue(std::make_shared<Home::SqliteApi::SQLiteConnection>(path, Home::SqliteApi::ReadWriteCreate));

    auto start = std::chrono::steady_clock::now();
    for (long i = 1; i <= count; ++i) queue.SaveEvent(MakeEvent(i));
    const double save = Seconds(start);

    start = std::chrono::steady_clock::now();
    long drained = 0;
    for (;;) {
      const Home::Analytics::EventList batch = queue.ReadEvents(kBatch);
      if (batch.empty()) break;
      drained += static_cast<long>(batch.size());
      queue.RemoveEvents(batch);
    }
    const double drain = Seconds(start);
    if (drained != count) {
      std::fprintf(stderr, "drained %ld of %ld events\n", drained, count);
      return 1;
    }
    std::printf("%.6f %.6f\n", save, drain);
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "queue error 0x%x\n", error.GetCode());
    return 1;
  }

  std::ofstream saveSql(folder + "/save.sql"), drainSql(folder + "/drain.sql");
  for (long i = 1; i <= count; ++i) WriteSave(saveSql, i);
  for (long first = 1; first <= count; first += kBatch) {
    WriteDrainBatch(drainSql, first, std::min<long>(first + kBatch - 1, count));
  }
  // One more read that finds the queue empty ends the drain, as above.
  drainSql << "BEGIN;\nSELECT event_id FROM events ORDER BY time ASC LIMIT " << kBatch << ";\nCOMMIT;\n";
  return saveSql && drainSql ? 0 : 1;
}
