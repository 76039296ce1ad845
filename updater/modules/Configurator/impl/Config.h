// The settings store: one tree of text values addressed by dotted keys such
// as "Logger.GlobalLogLevel".
//
// A key is split at every "." into steps; each step selects the first child
// with that name (names may repeat; new children are appended). Settings take
// four shapes: a scalar (a node's text), a list of texts (children with empty
// names), a map of texts (named children) and a list of maps. Every value is
// text; numbers are converted when read and written.
//
// Not thread-safe: the owner (ConfiguratorImpl) serialises every call with
// its settings lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Korvane::Updater {

class Config {
public:
    Config();
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Merges a YAML file into the tree; the file's values win. A missing
    // file is logged and leaves the tree unchanged; a file that exists but
    // cannot be read or parsed throws yaml-cpp's exception, with the tree
    // unchanged. A
    // structure that cannot be read as text where text is needed (a null or
    // nested sequence as a list element, a map as a key) throws yaml-cpp's
    // conversion error; what was put before stays in the tree. So does a
    // key with an empty step ("a.", ".a", "a..b"), a key path deeper than
    // 128 steps (an alias cycle) and a document that expands past 100,000
    // entries (aliases of aliases): yaml-cpp's exception type, with the text.
    void ParseYamlConfig(const std::string& fileName);

    // Merges a JSON file into the tree as a JSON merge patch (a null member
    // deletes the key); the file's values win. A file that cannot be read or
    // parsed, or whose top level is not an object, is logged and leaves the
    // tree unchanged. Never throws.
    void ParseJsonConfig(const std::string& fileName);

    // The whole tree as pretty-printed JSON text (every value a string).
    // Throws when the tree cannot be represented in JSON (a node with both
    // a text and children).
    std::string ToJson() const;

    // The value at the key when a node exists there and its text converts to
    // T (string, int, unsigned int, unsigned long, unsigned long long).
    // The empty key addresses the root.
    template <typename T>
    std::optional<T> GetValue(const std::string& key) const;

    // Stores the value's text at the key (missing nodes appended; an existing
    // node keeps its children). Returns whether a value of type T was there
    // before (not whether storing worked). The empty key stores nothing and
    // returns false. T: string, int, unsigned int, unsigned long long.
    template <typename T>
    bool SetValue(const std::string& key, const T& value);

    // Whether GetValue<T> of the key would give a value.
    template <typename T>
    bool ValueExist(const std::string& key) const;

    // The texts of the children of the node at the key, in order; none when
    // there is no node or it has no children. T: std::string.
    template <typename T>
    std::optional<std::vector<std::string>> GetValues(const std::string& key) const;

    // Replaces the node at the key by a list node of the values. Returns
    // whether a node was there before. An empty vector stores an empty node.
    template <typename T>
    bool SetValues(const std::string& key, const std::vector<std::string>& values);

    // (child name, child text) of the named children of the node at the key,
    // skipping children with an empty text; none when nothing remains.
    template <typename K, typename V>
    std::optional<std::vector<std::pair<std::string, std::string>>> GetPairValues(const std::string& key) const;

    // For each child of the node at the key, the map of its children's names
    // to their texts; empty maps are skipped; none when nothing remains.
    template <typename K, typename V>
    std::optional<std::vector<std::unordered_map<std::string, std::string>>> GetArrayOfPairValues(
        const std::string& key) const;

private:
    struct Tree;
    std::unique_ptr<Tree> tree_;
};

}  // namespace Korvane::Updater
