/*
 * Checks how Common::Event hands an Error to the sinks registered through AddTraceLogic and
 * RemoveTraceLogic. The tests register CountingSink objects, send events and read the counters and
 * last values the sinks kept. Registration is state shared by the whole process and refers to
 * sinks that the tests own, so each test removes what it added before its sinks are destroyed. The
 * last test does the same under load, with one thread changing the registrations while three
 * others send events.
 */
#include "core/TraceLogic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Error.h"

namespace {

using Common::Error;
using Common::EventLevel;

// Counts what reaches it; optionally records the order of calls in a shared
// log.
class CountingSink : public Common::TraceLogic {
 public:
  // Pass log and logMutex together or neither: TraceError locks *logMutex_ as soon as log_ is set.
  explicit CountingSink(bool filtersLevels = false, std::vector<const void*>* log = nullptr,
                        std::mutex* logMutex = nullptr)
      : filtersLevels_(filtersLevels), log_(log), logMutex_(logMutex) {}

  void Trace(const char*, EventLevel, unsigned, unsigned, const unsigned short*) override { ++traces; }
  void TraceWithFields(const char*, EventLevel, unsigned, unsigned, const unsigned short*, const Common::EventField*,
                       int) override {
    ++traces;
  }
  // The level and code are atomics, but the channel is a string and needs channelMutex_. A null
  // channel is kept as "(default)", which is how the tests recognise an Event call made without a
  // channel.
  void TraceError(const char* channel, EventLevel level, const Error& error) override {
    ++errors;
    lastLevel = level;
    lastCode = error.GetCode();
    std::lock_guard<std::mutex> lock(channelMutex_);
    lastChannel = channel != nullptr ? channel : "(default)";
    if (log_ != nullptr) {
      // The log is shared between sinks while channelMutex_ belongs to one sink, so pushing needs
      // this second lock, taken after the first.
      std::lock_guard<std::mutex> logLock(*logMutex_);
      log_->push_back(this);
    }
  }
  bool SupportsLevelFiltering() override { return filtersLevels_; }

  // Returns a copy made under the lock, so the caller's text cannot change while another thread
  // reports.
  std::string LastChannel() {
    std::lock_guard<std::mutex> lock(channelMutex_);
    return lastChannel;
  }

  std::atomic<int> traces{0};
  std::atomic<int> errors{0};
  std::atomic<int> lastLevel{0};
  std::atomic<unsigned> lastCode{0};

 private:
  const bool filtersLevels_;
  std::vector<const void*>* log_;
  std::mutex* logMutex_;
  std::mutex channelMutex_;
  std::string lastChannel;  // protected by channelMutex_
};

const Error kError(Common::LineTag{1, nullptr, nullptr, 0}, 0x42);

TEST(TraceLogicTest, EventWithoutSinksDoesNothing) {
  Common::Event(Common::EventLevelCriticalError, kError);
  Common::Event("channel", Common::EventLevelDebug, Common::Success);
  CountingSink never;
  Common::RemoveTraceLogic(never);  // never registered: nothing changes
  Common::Event(Common::EventLevelError, kError);
  EXPECT_EQ(never.errors.load(), 0);
}

TEST(TraceLogicTest, SinkAddedTwiceReceivesEachEventOnceAndGoesWithOneRemoval) {
  CountingSink sink;
  Common::AddTraceLogic(sink);
  Common::AddTraceLogic(sink);
  Common::Event("uninstaller", Common::EventLevelWarning, kError);
  EXPECT_EQ(sink.errors.load(), 1);
  EXPECT_EQ(sink.lastLevel.load(), Common::EventLevelWarning);
  EXPECT_EQ(sink.lastCode.load(), 0x42u);
  EXPECT_EQ(sink.LastChannel(), "uninstaller");
  Common::Event(Common::EventLevelError, kError);
  EXPECT_EQ(sink.LastChannel(), "(default)");
  EXPECT_EQ(sink.errors.load(), 2);

  // One removal undoes both additions: the next event leaves the count at 2.
  Common::RemoveTraceLogic(sink);
  Common::Event(Common::EventLevelError, kError);
  EXPECT_EQ(sink.errors.load(), 2);
}

TEST(TraceLogicTest, DebugEventsReachOnlySinksThatFilterLevelsThemselves) {
  CountingSink plain;
  CountingSink filtering(true);
  Common::AddTraceLogic(plain);
  Common::AddTraceLogic(filtering);
  // Debug is held back from the plain sink but passed to the filtering one, which decides for
  // itself; Information reaches both.
  Common::Event(Common::EventLevelDebug, kError);
  EXPECT_EQ(plain.errors.load(), 0);
  EXPECT_EQ(filtering.errors.load(), 1);
  Common::Event(Common::EventLevelInformation, kError);
  EXPECT_EQ(plain.errors.load(), 1);
  EXPECT_EQ(filtering.errors.load(), 2);

  Common::RemoveTraceLogic(plain);
  Common::Event(Common::EventLevelInformation, kError);
  EXPECT_EQ(plain.errors.load(), 1);
  EXPECT_EQ(filtering.errors.load(), 3);
  Common::RemoveTraceLogic(filtering);  // the last one: nothing is left to call
  Common::Event(Common::EventLevelInformation, kError);
  EXPECT_EQ(filtering.errors.load(), 3);
}

TEST(TraceLogicTest, SinksAreCalledInAscendingOrderOfAddress) {
  std::vector<const void*> log;
  std::mutex logMutex;
  // Held by pointer, so a sink keeps its address when the vector grows; the registration and the
  // order under test both depend on it.
  std::vector<std::unique_ptr<CountingSink>> sinks;
  for (int i = 0; i < 5; ++i) sinks.push_back(std::make_unique<CountingSink>(false, &log, &logMutex));
  for (auto it = sinks.rbegin(); it != sinks.rend(); ++it) Common::AddTraceLogic(**it);
  Common::Event(Common::EventLevelError, kError);
  // Removal comes before the assertion on the size, because a failing ASSERT_EQ leaves the test at
  // once and would destroy sinks that are still registered.
  for (auto& sink : sinks) Common::RemoveTraceLogic(*sink);
  ASSERT_EQ(log.size(), 5u);
  // std::less gives a total order even for pointers to unrelated objects, which the plain <
  // operator does not promise.
  for (size_t i = 1; i < log.size(); ++i) EXPECT_TRUE(std::less<const void*>()(log[i - 1], log[i])) << i;
}

// Events from several threads while one thread registers and removes sinks:
// no event may touch a composite that was replaced (run under the
// sanitizers).
TEST(TraceLogicTest, EventsFromSeveralThreadsWhileSinksComeAndGo) {
  CountingSink steady;
  std::vector<std::unique_ptr<CountingSink>> transient;
  // Sinks 0 and 2 filter levels and 1 and 3 do not, so the mix of answers changes while events are
  // running.
  for (int i = 0; i < 4; ++i) transient.push_back(std::make_unique<CountingSink>(i % 2 == 0));
  Common::AddTraceLogic(steady);

  constexpr int kEvents = 2000;
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    // stop is read only between full rounds, so the loop ends with the transient sinks removed.
    while (!stop) {
      for (auto& sink : transient) Common::AddTraceLogic(*sink);
      for (auto& sink : transient) Common::RemoveTraceLogic(*sink);
    }
  });
  std::vector<std::thread> reporters;
  for (int t = 0; t < 3; ++t) {
    reporters.emplace_back([&] {
      for (int i = 0; i < kEvents; ++i) Common::Event("load", Common::EventLevelError, kError);
    });
  }
  // The reporters finish before stop is set, so registrations keep changing during their events;
  // the registrar is joined before the sinks are read or destroyed.
  for (std::thread& t : reporters) t.join();
  stop = true;
  registrar.join();
  Common::RemoveTraceLogic(steady);

  // The steady sink is registered throughout and must see 3 * 2000 = 6000 events; a transient one
  // may miss some but must not get an event twice.
  EXPECT_EQ(steady.errors.load(), 3 * kEvents);
  for (auto& sink : transient) EXPECT_LE(sink->errors.load(), 3 * kEvents);
}

}  // namespace
