// A fresh folder for one test, removed with everything in it when the object
// goes. Made by mkdtemp, so two tests never share one, also under ctest -j.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace Korvane::Test {

class TempFolder {
public:
    // "<parent>/<prefix>XXXXXX"; the parent is the system's temporary folder
    // unless given (tests that place unix sockets inside want a short "/tmp").
    explicit TempFolder(const std::string& prefix = "updater-test-", const std::string& parent = {}) {
        const std::string base = parent.empty() ? std::filesystem::temp_directory_path().string() : parent;
        std::string pattern = base + "/" + prefix + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path_; }
    // The path of `name` inside the folder.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to `name` inside the folder; returns its path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string file = *this / name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

}  // namespace Korvane::Test
