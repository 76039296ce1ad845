// Small helpers of the agent-core tests: a temporary folder and an
// environment variable set for the life of a scope.
#pragma once

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace AgentCoreTest {

// A fresh folder under /tmp (short, so socket paths fit), removed afterwards.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/ac-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        Set(value);
    }
    ~ScopedEnv() { Set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const std::optional<std::string>& value) {
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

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
