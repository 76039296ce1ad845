/*
 * Checks how the socket path is derived from BRIMEL_HOME, or from the built-in default when the
 * variable is unset.
 */
#include "agentcore/LocalIPC.h"

#include "TestSupport.h"

namespace {

using AgentCoreTest::ScopedEnv;

// Exactly one trailing slash is dropped, so two leave one behind and give "//var". An empty value
// counts as set and does not fall back to the default.
TEST(LocalIpc, SocketPathFollowsBrimelHome) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/Library/Application Support/Korvane/Agent/var/run/brimel/brimel.sock"},
        {"/opt/agent", "/opt/agent/var/run/brimel/brimel.sock"},
        {"/opt/agent/", "/opt/agent/var/run/brimel/brimel.sock"},
        {"/opt/agent//", "/opt/agent//var/run/brimel/brimel.sock"},
        {"", "/var/run/brimel/brimel.sock"},
        {"/", "/var/run/brimel/brimel.sock"},
        {"relative", "relative/var/run/brimel/brimel.sock"},
    };
    for (const auto& [home, expected] : cases) {
        ScopedEnv env("BRIMEL_HOME", home);
        EXPECT_EQ(Quorix::GetLocalIPCObjectName(), expected) << home.value_or("<unset>");
    }
}

}  // namespace
