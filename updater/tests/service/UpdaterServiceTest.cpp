/*
 * Drives the updater service with a Recorder module that writes each lifecycle call into a shared
 * list, then compares that list with the expected order for a normal run, an early stop and two
 * failing starts. The module registry is process-wide, so the fixture empties it around each test.
 * Two further tests cover the host side: a thread that turns signals into handler calls, and a
 * console run that passes on the body's result.
 */
#include "framework/ModuleSupport.h"
#include "service/ApplicationHost.h"
#include "service/UpdaterService.h"
#include "support/WaitFor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace Korvane::Updater {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::vector<std::string> events;  // lifecycle calls, main thread only

class Recorder : public Bax::Module {
public:
    explicit Recorder(bool initializes = true) : initializes_(initializes) {}
    ~Recorder() override { events.push_back("delete"); }
    bool Initialize(const Bax::ModuleDispatcher&) override {
        events.push_back("initialize");
        return initializes_;
    }
    void Start(const Bax::ModuleDispatcher&) override { events.push_back("start"); }
    void Finish() override { events.push_back("finish"); }
    void Finalize(const Bax::ModuleDispatcher&) override { events.push_back("finalize"); }

private:
    bool initializes_;
};

// CreateFromFunc takes the factory as a template argument, so each variant needs its own function
// without parameters.
Bax::Module* CreateRecorder() { return new Recorder(); }
Bax::Module* CreateFailingRecorder() { return new Recorder(false); }

void RegisterRecorder(UpdaterService*) { Bax::RegisterModule<>("Recorder").CreateFromFunc<&CreateRecorder>(); }

class UpdaterServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Destroying comes before clearing: a Recorder left in the registry would add its "delete"
        // to the list.
        Bax::ModuleRegistry::Get().Destroy(true);
        events.clear();
    }
    void TearDown() override { Bax::ModuleRegistry::Get().Destroy(true); }
};

TEST_F(UpdaterServiceTest, RunsTheModulesUntilStoppedAndThenTearsThemDown) {
    UpdaterService service(RegisterRecorder);
    EXPECT_TRUE(service.IsRunning());
    EXPECT_FALSE(service.HasConfigurator());

    // Declared after service, so it is destroyed first: a future from std::async blocks in its
    // destructor until the body has ended.
    auto body = std::async(std::launch::async, [&service] { return service(); });
    // Let the body reach its wait; a stop at any point must end it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(service.stop());
    ASSERT_EQ(body.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(body.get(), 0);
    EXPECT_FALSE(service.IsRunning());
    // Read only after body.get(), which synchronises with the end of the body's thread. "delete"
    // is expected while service still exists.
    EXPECT_THAT(events, ElementsAre("initialize", "start", "finish", "finalize", "delete"));
}

TEST_F(UpdaterServiceTest, AStopBeforeTheBodyStillStartsEveryModuleThenStops) {
    UpdaterService service(RegisterRecorder);
    service.stop();
    service.stop();
    EXPECT_EQ(service(), 0);
    EXPECT_THAT(events, ElementsAre("initialize", "start", "finish", "finalize", "delete"));
}

TEST_F(UpdaterServiceTest, AFailingBodyReturnsOneAndTheManagerCleansUp) {
    struct Case {
        const char* title;
        ModuleRegistrar registrar;
        std::vector<std::string> eventsAfterServiceEnds;
    };
    const std::vector<Case> cases{
        {"refused registration",
         [](UpdaterService* s) {
             RegisterRecorder(s);
             RegisterRecorder(s);  // the same factory twice
         },
         {"delete"}},
        {"failed initialisation",
         [](UpdaterService*) { Bax::RegisterModule<>("Failing").CreateFromFunc<&CreateFailingRecorder>(); },
         {"initialize", "delete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // SetUp runs once per test, not per case.
        events.clear();
        {
            UpdaterService service(c.registrar);
            service.stop();
            EXPECT_EQ(service(), 1);
            EXPECT_TRUE(service.IsRunning());  // the stop was never seen
        }
        // Compared after the block, so that whatever the service's destructor does is counted too.
        EXPECT_EQ(events, c.eventsAfterServiceEnds);
    }
}

TEST(SignalThreadTest, EverySignalCallsTheHandlerAgain) {
    std::atomic<int> calls{0};
    {
        host::SignalThread signals([&calls] {
            ++calls;
            return true;
        });
        ASSERT_FALSE(signals.Start());
        for (int signal : {SIGTERM, SIGINT, SIGABRT, SIGTERM}) {
            // Read before raise: a quick handler could otherwise count first, and the wait would
            // look for a second change.
            const int before = calls.load();
            // SIGTERM comes twice in the list, which shows that one delivery does not use up the
            // handler.
            ASSERT_EQ(::raise(signal), 0);
            Korvane::Test::WaitFor([&] { return calls.load() != before; }, 5s, 10ms);
            EXPECT_EQ(calls.load(), before + 1) << "signal " << signal;
        }
    }
    // Destroyed: the default actions are back.
    struct sigaction current {};
    // A null new action only queries the current one.
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(ApplicationHostTest, ConsoleRunReturnsTheBodysResult) {
    // 7 is neither of the statuses 0 and 1 that the service body returns.
    const host::RunResult result = host::Run(
        host::RunMode::console, [] { return 7; }, [] { return true; });
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.bodyRan);
    EXPECT_EQ(result.exitStatus, 7);
}

}  // namespace
}  // namespace Korvane::Updater
