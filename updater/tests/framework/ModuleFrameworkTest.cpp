/*
 * Runs the module lifecycle with probe modules that log each step into one shared event list, then
 * compares that list with the exact expected order. A case registers probes through factory
 * functions, attaches hooks that look up interfaces or fail on demand, and lets the manager
 * initialise, start and destroy them. Start-up follows registration order and shutdown runs
 * backwards. Registrations live in a process-wide registry rather than in the manager, so the
 * fixture clears it around each test.
 */
#include "framework/ModuleManager.h"
#include "framework/ModuleSupport.h"
#include "framework/TypeName.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Korvane::Bax {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Two interfaces; every probe implements Alpha, none implements Beta.
struct Alpha {
    virtual ~Alpha() = default;
    virtual int Id() const = 0;
};
struct Beta {
    virtual ~Beta() = default;
};

std::vector<std::string> events;  // lifecycle calls of every probe, in order
int factoryCalls = 0;

// A module that records its lifecycle and runs test-supplied hooks.
class Probe : public Module, public Alpha {
public:
    explicit Probe(int id) : id_(id) {}
    // Also recorded from the destructor, so the list shows whether and when a module was deleted.
    ~Probe() override { events.push_back("delete " + std::to_string(id_)); }

    int Id() const override { return id_; }

    bool Initialize(const ModuleDispatcher& dispatcher) override {
        events.push_back("initialize " + std::to_string(id_));
        // Without a hook, initialisation succeeds.
        return onInitialize ? onInitialize(dispatcher) : true;
    }
    void Start(const ModuleDispatcher& dispatcher) override {
        events.push_back("start " + std::to_string(id_));
        if (onStart) onStart(dispatcher);
    }
    void Finish() override { events.push_back("finish " + std::to_string(id_)); }
    void Finalize(const ModuleDispatcher&) override {
        events.push_back("finalize " + std::to_string(id_));
        // A module has to give its handles back by the end of Finalize. keepHandles breaks that
        // rule to provoke the shutdown error.
        if (!keepHandles) handles.clear();
    }

    std::function<bool(const ModuleDispatcher&)> onInitialize;
    std::function<void(const ModuleDispatcher&)> onStart;
    std::vector<InterfacePtr<Alpha>> handles;
    bool keepHandles = false;

private:
    int id_;
};

// Each N makes a separate function and with it a separate module type for the registry, so several
// probes of the same class can be registered side by side.
template <int N>
Module* CreateProbe() {
    ++factoryCalls;
    return new Probe(N);
}

// The cast is valid because CreateProbe makes nothing but Probe objects. The returned pointer is
// for setting hooks and reading counts; shutdown deletes the probe, so it must not be used after a
// successful Destroy.
template <int N>
Probe* Register(const std::string& name, RegisterModule<>::TypeList interfaces = {}) {
    return static_cast<Probe*>(RegisterModule<>(name, std::move(interfaces)).CreateFromFunc<&CreateProbe<N>>());
}

// Modules are keyed by the wrapper type built around their factory, not by Probe, and this is the
// name that error texts show.
template <int N>
std::string KeyName() {
    return TypeName(typeid(RegisterModule<>::ModuleFromFunc<&CreateProbe<N>>));
}

// Catches framework errors only; an exception of another type passes through and fails the test.
// The fixed text tells "nothing was thrown" apart from an empty message.
std::string ThrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const ModuleException& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

class ModuleFrameworkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry is emptied before the list is cleared, so deletions of left-over probes
        // cannot show up in the new test's events.
        ModuleRegistry::Get().Destroy(true);
        events.clear();
        factoryCalls = 0;
    }
    // Some cases end with modules still registered, and those must not reach the next test.
    void TearDown() override { ModuleRegistry::Get().Destroy(true); }
};

TEST_F(ModuleFrameworkTest, WithoutModulesTheLifecycleRunsThrough) {
    ModuleManager manager;
    manager.InitializeAllModules();
    EXPECT_TRUE(manager.IsInitialized());
    manager.StartAllModules();
    manager.Destroy();
    EXPECT_TRUE(manager.IsDestroyed());
    EXPECT_THAT(events, IsEmpty());
}

TEST_F(ModuleFrameworkTest, LifecycleRunsInOrderAndHandlesAreCountedAndGivenBack) {
    ModuleManager manager;
    // Only the first probe is listed as serving Alpha, so lookups of Alpha lead to it.
    Probe* first = Register<1>("First", {typeid(Alpha)});
    Probe* second = Register<2>("Second");
    Probe* third = Register<3>("Third");
    // A lookup during Initialize works here because First was registered earlier and is already
    // initialised.
    second->onInitialize = [second](const ModuleDispatcher& d) {
        second->handles.push_back(d.GetInterface<Alpha>());
        return true;
    };
    third->onStart = [third](const ModuleDispatcher& d) {
        third->handles.push_back(d.GetInterface<Alpha>());
        // A copied handle counts like a new lookup, so Third holds two.
        third->handles.push_back(third->handles.back());
    };

    // InitializeAllModules is not called first: starting also initialises what is not initialised
    // yet.
    manager.StartAllModules();
    EXPECT_EQ(second->handles.at(0)->Id(), 1);
    // 1 for the record, 1 handle in Second and 2 in Third make 4.
    EXPECT_EQ(first->GetReferenceCount(), 4);  // the record plus three handles
    EXPECT_EQ(second->GetHeldInterfaceCount(), 1);
    EXPECT_EQ(third->GetHeldInterfaceCount(), 2);
    EXPECT_TRUE(first->IsInitialized() && second->IsInitialized() && third->IsInitialized());

    manager.Destroy();
    EXPECT_THAT(events, ElementsAre("initialize 1", "initialize 2", "initialize 3", "start 1", "start 2", "start 3",
                                    "finish 3", "finish 2", "finish 1", "finalize 3", "finalize 2", "finalize 1",
                                    "delete 3", "delete 2", "delete 1"));
    EXPECT_TRUE(ModuleRegistry::Get().GetModulesRegistrationOrder().empty());
}

TEST_F(ModuleFrameworkTest, SameFactoryTwiceIsRefusedBeforeTheFactoryRuns) {
    ModuleManager manager;
    Register<1>("Once");
    // The names differ but the factory is the same, and it is the factory's type that counts as
    // the duplicate.
    EXPECT_EQ(ThrownText([] { Register<1>("Twice"); }),
              "Module of same type '" + KeyName<1>() + "' is already registered.");
    EXPECT_THAT(KeyName<1>(), HasSubstr("CreateProbe<1>"));
    EXPECT_EQ(factoryCalls, 1);
    EXPECT_EQ(ModuleRegistry::Get().GetModulesRegistrationOrder().size(), 1u);
}

TEST_F(ModuleFrameworkTest, AnInterfaceServedTwiceIsRefusedAndTheSecondModuleStaysRegistered) {
    ModuleManager manager;
    Register<1>("First", {typeid(Alpha)});
    EXPECT_EQ(ThrownText([] {
                  Register<2>("Second", {typeid(Beta), typeid(Alpha)});
              }),
              "Interface registered multiple times!");
    const auto& registry = ModuleRegistry::Get();
    EXPECT_EQ(registry.GetModulesRegistrationOrder().size(), 2u);
    // Interfaces are taken from the end of the list: Alpha failed, Beta never came.
    EXPECT_EQ(registry.GetRegisteredInterfaces().size(), 1u);
    EXPECT_EQ(registry.GetInterfaceModule(typeid(Alpha))->GetName(), "First");
}

TEST_F(ModuleFrameworkTest, AMissingDependencyIsRefusedBeforeTheFactoryRuns) {
    ModuleManager manager;
    // The third argument lists the interfaces that must already be served when this module is
    // registered.
    EXPECT_EQ(ThrownText([] { RegisterModule<>("Needy", {}, {typeid(Beta)}).CreateFromFunc<&CreateProbe<1>>(); }),
              "This module depends on '" + TypeName(typeid(Beta)) + "' that is not registered yet.");
    EXPECT_EQ(factoryCalls, 0);
    // Probe does not implement Beta, yet this is accepted: registration goes by the listed types
    // and does not check the object.
    Register<2>("Beta server", {typeid(Beta)});
    EXPECT_NO_THROW(RegisterModule<>("Needy", {}, {typeid(Beta)}).CreateFromFunc<&CreateProbe<1>>());
}

TEST_F(ModuleFrameworkTest, RegistryRefusesAnInterfaceOfAnUnknownModule) {
    // This record is built by hand and never registered, so the registry does not know it.
    ModuleInfo stranger("Stranger", typeid(Probe), new Probe(9));
    EXPECT_EQ(ThrownText([&] { ModuleRegistry::Get().RegisterInterface(&stranger, typeid(Alpha)); }),
              "Module hasn't been registered!");
}

TEST_F(ModuleFrameworkTest, InitializeReturningFalseStopsStartUpAndDestroyOnlyDeletes) {
    ModuleManager manager;
    Register<1>("First");
    Probe* failing = Register<2>("Failing");
    Register<3>("Third");
    failing->onInitialize = [](const ModuleDispatcher&) { return false; };

    // The message names the module by its factory type, not by the name "Failing" given at
    // registration.
    EXPECT_EQ(ThrownText([&] { manager.StartAllModules(); }), "Failed to initialize module " + KeyName<2>());
    EXPECT_FALSE(manager.IsInitialized());
    manager.Destroy();
    // Third is never initialised, and since start-up did not complete, Destroy skips finish and
    // finalize even for First and goes straight to deleting.
    EXPECT_THAT(events, ElementsAre("initialize 1", "initialize 2", "delete 3", "delete 2", "delete 1"));
}

TEST_F(ModuleFrameworkTest, InterfaceLookupFailures) {
    ModuleManager manager;
    Probe* early = Register<1>("Early", {typeid(Beta)});  // listed as Beta, does not implement it
    Register<2>("Late", {typeid(Alpha)});
    std::string duringInitialize;
    // The error is caught inside the hook, which then returns true, so start-up goes on. Early is
    // initialised before Late, so Alpha is registered at that moment but its module is not ready.
    early->onInitialize = [&](const ModuleDispatcher& d) {
        duringInitialize = ThrownText([&] { d.GetInterface<Alpha>(); });
        return true;
    };
    manager.InitializeAllModules();
    EXPECT_EQ(duringInitialize, "Module 'Late' not initialized.");

    // A dispatcher made by hand, with early as the holder, allows lookups outside the lifecycle
    // calls.
    const ModuleDispatcher dispatcher(manager, early);
    struct Unserved {};
    EXPECT_EQ(ThrownText([&] { dispatcher.GetInterface<Unserved>(); }),
              "Couldn't get interface for type " + TypeName(typeid(Unserved)));
    // Spelled out in full instead of through TypeName, which also pins down the readable form of
    // the type name.
    EXPECT_EQ(ThrownText([&] { dispatcher.GetInterface<Beta>(); }),
              "Couldn't get interface for type Korvane::Bax::(anonymous namespace)::Beta");
    EXPECT_EQ(early->GetReferenceCount(), 1);  // the failed lookup gave its count back
    EXPECT_EQ(early->GetHeldInterfaceCount(), 0);

    manager.Destroy();
    // The manager object still exists after Destroy, so the dispatcher can ask it and gets a
    // refusal.
    EXPECT_EQ(ThrownText([&] { dispatcher.GetInterface<Alpha>(); }), "Modules are de-initialized.");
}

TEST_F(ModuleFrameworkTest, AHandleKeptAfterFinalizeStopsShutdownAndNothingIsDeleted) {
    ModuleManager manager;
    Register<1>("First", {typeid(Alpha)});
    Register<2>("Second");
    Probe* keeper = Register<3>("Keeper");
    keeper->keepHandles = true;
    keeper->onStart = [keeper](const ModuleDispatcher& d) { keeper->handles.push_back(d.GetInterface<Alpha>()); };
    manager.StartAllModules();

    EXPECT_EQ(ThrownText([&] { manager.Destroy(); }),
              "Module 'Keeper' is finalized but still owns interfaces to other modules.");
    // Keeper was registered last and is therefore finalized first. The check right after its
    // Finalize throws, so First and Second are finished but not finalized.
    EXPECT_THAT(events, ElementsAre("initialize 1", "initialize 2", "initialize 3", "start 1", "start 2", "start 3",
                                    "finish 3", "finish 2", "finish 1", "finalize 3"));
    // Even though Destroy threw, the manager counts as destroyed and the registry is empty.
    EXPECT_TRUE(manager.IsDestroyed());
    EXPECT_TRUE(ModuleRegistry::Get().GetModulesRegistrationOrder().empty());
}

TEST_F(ModuleFrameworkTest, AModuleStillReferencedWhenItsTurnComesStopsShutdown) {
    ModuleManager manager;
    Probe* first = Register<1>("First", {typeid(Alpha)});
    Register<2>("Second");
    manager.StartAllModules();
    // The returned pointer counts as a reference to First, beyond the one its record holds.
    const ModulePtr outstanding = manager.GetModule<Alpha>();
    EXPECT_EQ(outstanding.get(), first);

    EXPECT_EQ(ThrownText([&] { manager.Destroy(); }), "Module 'First' is about to be finalized but still referenced.");
    // The reference check comes before a module's own Finalize: Second is finalized, then First is
    // refused and "finalize 1" does not appear.
    EXPECT_THAT(events, ElementsAre("initialize 1", "initialize 2", "start 1", "start 2", "finish 2", "finish 1",
                                    "finalize 2"));
}

TEST_F(ModuleFrameworkTest, AFailedStartStillFinishesAndFinalizesEveryModule) {
    ModuleManager manager;
    Probe* first = Register<1>("First");
    Register<2>("Second");
    // Not a ModuleException, so it also shows that errors from a module's Start reach the caller
    // unchanged.
    first->onStart = [](const ModuleDispatcher&) { throw std::runtime_error("start failed"); };
    EXPECT_THROW(manager.StartAllModules(), std::runtime_error);
    manager.Destroy();
    // Initialisation had completed, so Second gets finish and finalize although its Start never
    // ran. Compare the failed initialisation above, where both steps are skipped.
    EXPECT_THAT(events, ElementsAre("initialize 1", "initialize 2", "start 1", "finish 2", "finish 1", "finalize 2",
                                    "finalize 1", "delete 2", "delete 1"));
}

TEST_F(ModuleFrameworkTest, StopOnlySetsTheFlagAtAnyTime) {
    ModuleManager manager;
    Probe* probe = Register<1>("First");
    bool seenWhileInitializing = false;
    probe->onInitialize = [&](const ModuleDispatcher& d) {
        seenWhileInitializing = d.IsStoped();
        return true;
    };
    EXPECT_FALSE(manager.IsStoped());
    // Stopping before start-up, and stopping twice, are both allowed. Modules can read the flag
    // through their dispatcher, but it does not hold back StartAllModules.
    manager.Stop();
    manager.Stop();
    EXPECT_TRUE(manager.IsStoped());
    manager.StartAllModules();
    EXPECT_TRUE(seenWhileInitializing);
    // Compared while the manager is still alive, so finish, finalize or delete events here could
    // only have come from Stop.
    EXPECT_THAT(events, ElementsAre("initialize 1", "start 1"));
}

TEST_F(ModuleFrameworkTest, ASecondDestroyAndTheDestructorDeleteNothingMore) {
    // Held by pointer so that the destructor can run before the events are compared.
    auto manager = std::make_unique<ModuleManager>();
    Register<1>("First");
    manager->StartAllModules();
    manager->Destroy();
    manager->Destroy();
    manager.reset();
    EXPECT_THAT(events, ElementsAre("initialize 1", "start 1", "finish 1", "finalize 1", "delete 1"));
}

TEST_F(ModuleFrameworkTest, TheDestructorTearsDownWhatWasLeft) {
    {
        // The inner scope ends the manager's life before the check. Its destructor produces the
        // same order as an explicit Destroy.
        ModuleManager manager;
        Register<1>("First");
        Register<2>("Second");
        manager.StartAllModules();
    }
    EXPECT_THAT(events, ElementsAre("initialize 1", "initialize 2", "start 1", "start 2", "finish 2", "finish 1",
                                    "finalize 2", "finalize 1", "delete 2", "delete 1"));
}

}  // namespace
}  // namespace Korvane::Bax
