// Shared pieces of the transport tests: the settings module without its
// start-up work, a BrimelProxy whose tokens the test sets, a temporary
// folder, and a way to run the current test again in a child process of its
// own (in a network or mount namespace of its own).
#pragma once

#include <ifaddrs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "framework/ModuleSupport.h"
#include "modules/BrimelProxy/BrimelProxyInterface.h"
#include "support/ConfiguratorWithoutStartUp.h"
#include "support/Files.h"
#include "support/TempFolder.h"

namespace TransportTest {

using TestConfigurator = Korvane::Updater::Testing::ConfiguratorWithoutStartUp;

// Hands out "token-cached" or, when asked to renew, "token-fresh"; records
// every call's `force`. Can be told to throw.
class FakeBrimelProxy : public Korvane::Bax::Module, public Korvane::Bax::BrimelProxyInterface {
public:
    static constexpr const char* kCached = "token-cached-9f8e7d";
    static constexpr const char* kFresh = "token-fresh-1a2b3c";

    std::string GetAuthorizationToken(bool force) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(force);
        if (throwOnForce_ && force) throw std::runtime_error("agent core unreachable");
        return force ? kFresh : kCached;
    }
    bool VerifyAuthorizationToken(const std::string&) override { return true; }

    std::vector<bool> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void ThrowOnForce() {
        std::lock_guard<std::mutex> lock(mutex_);
        throwOnForce_ = true;
    }

private:
    std::mutex mutex_;
    std::vector<bool> calls_;    // protected by mutex_
    bool throwOnForce_ = false;  // protected by mutex_
};

inline Korvane::Bax::Module* CreateFakeBrimelProxy() { return new FakeBrimelProxy(); }

using Korvane::Test::ReadFile;
using Korvane::Test::TempFolder;
using Korvane::Test::WriteFile;

inline std::string Answer(const std::string& statusLine, const std::string& fields, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The SHA-256 of `data` as 64 lower-case hex digits.
inline std::string Sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

// The target of the request line ("GET <target> HTTP/1.1").
inline std::string RequestTarget(const std::string& request) {
    const std::size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

// ---------------------------------------------------------------- child runs

// Set in the environment of a child run; holds what the child is for.
constexpr const char* kChildVariable = "KORVANE_TRANSPORT_CHILD";

// The purpose of this process when it is a child run, "" otherwise.
inline std::string ChildPurpose() {
    const char* value = std::getenv(kChildVariable);
    return value != nullptr ? value : "";
}

inline bool CommandSucceeds(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The `unshare` words that give the child the namespaces of `flags` ("-n",
// "-m"), adding a user namespace when not root; empty when not permitted here.
inline std::string UnshareCommand(const std::string& flags) {
    for (const std::string& command : {"unshare " + flags, "unshare -r " + flags}) {
        if (CommandSucceeds(command + " true")) return command;
    }
    return "";
}

// Runs the current test alone in a new process of this test program,
// prefixed by `wrapper` (an unshare command, or nothing), with the child
// variable set to `purpose` and `extraEnvironment` ("NAME=value ...").
// Returns the child's exit status (0: its test passed).
inline int RunCurrentTestInChild(const std::string& wrapper, const std::string& purpose,
                                 const std::string& extraEnvironment = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "env " + std::string(kChildVariable) + "='" + purpose + "' " + extraEnvironment + " " +
                                wrapper + " '" + self + "' --gtest_filter='" + info->test_suite_name() + "." +
                                info->name() + "'";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names of the network interfaces this process sees.
inline std::vector<std::string> NetworkInterfaces() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return names;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (std::find(names.begin(), names.end(), entry->ifa_name) == names.end()) names.push_back(entry->ifa_name);
    }
    freeifaddrs(list);
    return names;
}

// Whether name lookups can reach beyond this network namespace through a
// local daemon (systemd-resolved answers over a unix socket, which a network
// namespace does not cut off).
inline bool LookupsMayLeaveTheNamespace() {
    std::ifstream nsswitch("/etc/nsswitch.conf");
    for (std::string line; std::getline(nsswitch, line);) {
        if (line.rfind("hosts:", 0) == 0) {
            return line.find("resolve") != std::string::npos;
        }
    }
    return false;
}

}  // namespace TransportTest
