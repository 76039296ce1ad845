// A fresh folder below the system's temporary folder, removed with its
// contents when the object goes.
#pragma once

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

// Not copyable, since two objects holding one path would each remove the folder.
class TempFolder {
public:
    // unique_path replaces each percent sign with a random hex digit, so runs side by side get
    // different folders.
    TempFolder()
        : path_(boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("utils-test-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        // Passing an error code makes remove_all report failure instead of throwing out of the
        // destructor.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const boost::filesystem::path& path() const { return path_; }
    std::string Child(const std::string& name) const { return (path_ / name).string(); }

    std::string Write(const std::string& name, const std::string& content) const {
        const auto file = Child(name);
        // The unnamed stream closes at the end of this statement, so the content is written out
        // before the caller gets the path.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    boost::filesystem::path path_;
};
