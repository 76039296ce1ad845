// Small helpers of the agent-core tests: a temporary folder and an
// environment variable set for the life of a scope.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace AgentCoreTest {

// A fresh folder under /tmp (short, so unix socket paths inside it fit),
// removed afterwards.
class TempDir : public Korvane::Test::TempFolder {
public:
    TempDir() : TempFolder("ac-", "/tmp") {}
};

using Korvane::Test::ScopedEnv;

// what() of an exception and of every exception nested in it, outermost first.
inline std::vector<std::string> ExceptionChain(const std::exception& e) {
    std::vector<std::string> chain{e.what()};
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        auto rest = ExceptionChain(nested);
        chain.insert(chain.end(), rest.begin(), rest.end());
    } catch (...) {
        chain.push_back("<not a std::exception>");
    }
    return chain;
}

}  // namespace AgentCoreTest
