/*
 * Checks the two counts behind module handles: how many references a server module has, and how
 * many interfaces a holder module keeps. ModulePtr touches only the first count, while
 * InterfacePtr raises and lowers both together. The cases copy, move, assign and reset handles and
 * compare the exact counts after the steps. Modules live on the stack here and are declared before
 * the handles, so they outlive them.
 */
#include "framework/InterfacePtr.h"
#include "framework/ModulePtr.h"

#include <gtest/gtest.h>

#include <utility>

namespace Korvane::Bax {
namespace {

struct Greeter {
    virtual ~Greeter() = default;
    virtual int Answer() const = 0;
};

// Module and Greeter are unrelated bases, so a handle must get from a Module pointer to the
// Greeter part of the same object.
struct Server : Module, Greeter {
    int Answer() const override { return 42; }
};

struct Holder : Module {};

struct Counts {
    int serverReferences;
    int holderHeld;
};

void ExpectCounts(const Server& server, const Holder& holder, Counts expected) {
    EXPECT_EQ(server.GetReferenceCount(), expected.serverReferences);
    EXPECT_EQ(holder.GetHeldInterfaceCount(), expected.holderHeld);
}

TEST(ModulePtrTest, CountsEveryLiveReferenceAndNeverDeletes) {
    // A stack object: a pointer that deleted its module at count 0 would break the test.
    Server server;
    {
        ModulePtr first(&server);
        EXPECT_EQ(server.GetReferenceCount(), 1);
        ModulePtr copy(first);
        ModulePtr moved(std::move(first));
        EXPECT_FALSE(first);
        // The move passes the count on: copy and moved make 2, not 3.
        EXPECT_EQ(server.GetReferenceCount(), 2);
        ModulePtr assigned;
        assigned = copy;
        assigned = assigned;  // self-assignment keeps the count
        EXPECT_EQ(server.GetReferenceCount(), 3);
        assigned.reset();
        EXPECT_EQ(server.GetReferenceCount(), 2);
    }
    EXPECT_EQ(server.GetReferenceCount(), 0);
}

TEST(InterfacePtrTest, CopyMoveAssignAndResetKeepBothCountsExact) {
    Server server;
    Holder holder;
    {
        // The temporary ModulePtr is gone after this statement, so only the handle itself is
        // counted.
        InterfacePtr<Greeter> handle(ModulePtr(&server), &holder);
        ExpectCounts(server, holder, {1, 1});
        EXPECT_EQ(handle->Answer(), 42);

        InterfacePtr<Greeter> copy(handle);
        ExpectCounts(server, holder, {2, 2});

        InterfacePtr<Greeter> moved(std::move(copy));
        EXPECT_FALSE(copy);
        ExpectCounts(server, holder, {2, 2});

        InterfacePtr<Greeter> assigned;
        assigned = handle;
        ExpectCounts(server, holder, {3, 3});
        assigned = std::move(moved);  // releases its own first, takes moved's
        ExpectCounts(server, holder, {2, 2});

        handle.reset();
        EXPECT_FALSE(handle);
        EXPECT_EQ(handle.get(), nullptr);
        // moved was emptied above and handle was reset, which leaves assigned as the one live
        // handle.
        ExpectCounts(server, holder, {1, 1});
    }
    ExpectCounts(server, holder, {0, 0});
}

TEST(InterfacePtrTest, AssigningOverAHandleReleasesTheOldServerAndHolder) {
    Server first;
    Server second;
    Holder holderA;
    Holder holderB;
    InterfacePtr<Greeter> handle(ModulePtr(&first), &holderA);
    InterfacePtr<Greeter> other(ModulePtr(&second), &holderB);
    handle = other;
    ExpectCounts(first, holderA, {0, 0});
    // Both handle and other now refer to the second server on behalf of holderB.
    ExpectCounts(second, holderB, {2, 2});
}

TEST(InterfacePtrTest, DefaultAndEmptyHandlesCountNothing) {
    Holder holder;
    InterfacePtr<Greeter> empty;
    // A holder is named but there is no server, so nothing is held and its count stays 0.
    InterfacePtr<Greeter> emptyForHolder(ModulePtr(), &holder);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(emptyForHolder);
    EXPECT_EQ(holder.GetHeldInterfaceCount(), 0);
}

}  // namespace
}  // namespace Korvane::Bax
