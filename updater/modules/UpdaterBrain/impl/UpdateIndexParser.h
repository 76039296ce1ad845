// Reads an update index file into the model records: every product build
// and every component version (with its patches) in document order, and the
// index version. An entry whose hash is not 64 hex digits (a SHA-256, either
// case) is left out with a warning naming it; the rest is read. The whole
// document is parsed by the constructor; any error leaves the constructor as
// an exception, so no half-filled parser is seen.
// The parser only reads: it never writes the file or touches the repository.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "model/Component.h"
#include "model/Product.h"

namespace Korvane::Updater {

// The index file cannot be opened. Text: "no update index".
class UpdateIndexNotExists : public std::runtime_error {
public:
    UpdateIndexNotExists() : std::runtime_error("no update index") {}
};

class UpdateIndexParser {
public:
    // Parses the file at path. With headerOnly only "version" (and, for the
    // log, "release_date") is read and both lists stay empty.
    // Throws UpdateIndexNotExists when the file cannot be opened, the JSON
    // library's parse or type error for malformed JSON or a value of the
    // wrong type, and std::runtime_error "<key> does not exist <context>"
    // for a missing required key or an element that is not an object.
    UpdateIndexParser(const char* path, bool headerOnly);

    std::vector<Product> products;
    std::vector<Component> components;
    std::string version;

private:
    void ParseUpdateIndex(const char* path, bool headerOnly);
};

}  // namespace Korvane::Updater
