#include "modules/Configurator/impl/Config.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <yaml-cpp/yaml.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "logger/Log.h"
#include "utils/JsonNesting.h"

namespace Korvane::Updater {

namespace pt = boost::property_tree;

struct Config::Tree {
    pt::ptree root;
};

namespace {

constexpr char kChannel[] = "ConfigParser";
// Bounds of a YAML settings document. Aliases let a short file name a cycle
// (an endless key path) or an exponential number of entries.
constexpr std::size_t kMaxYamlKeySteps = 128;
constexpr std::size_t kMaxYamlEntries = 100000;

// Reads the whole text as a T with stream extraction in the classic locale;
// white space before and after is allowed, anything else is not.
template <typename T>
std::optional<T> ConvertText(const std::string& text) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    T value{};
    in >> value;
    if (in.fail()) return std::nullopt;
    in >> std::ws;
    if (!in.eof()) return std::nullopt;
    return value;
}

template <typename T>
std::string ToText(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else {
        return std::to_string(value);
    }
}

template <typename T>
std::optional<T> NodeValue(const pt::ptree& node) {
    if constexpr (std::is_same_v<T, std::string>) {
        return node.data();
    } else {
        return ConvertText<T>(node.data());
    }
}

std::string CombinePath(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
}

// The text of a YAML scalar. yaml-cpp would turn a null into "null"; a null,
// a map or a sequence where text is needed is a structural error instead.
std::string ScalarText(const YAML::Node& node) {
    if (!node.IsScalar()) throw YAML::TypedBadConversion<std::string>(node.Mark());
    return node.Scalar();
}

// A key path the tree can hold: no empty step ("a.", ".a", "a..b", an empty
// key) and no more than kMaxYamlKeySteps steps; else a structural error.
const std::string& CheckedKeyPath(const std::string& path, const YAML::Node& at) {
    std::size_t steps = 1;
    bool emptyStep = path.empty() || path.front() == '.' || path.back() == '.';
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '.') continue;
        ++steps;
        if (i + 1 < path.size() && path[i + 1] == '.') emptyStep = true;
    }
    if (emptyStep) throw YAML::Exception(at.Mark(), "empty step in the key '" + path + "'");
    if (steps > kMaxYamlKeySteps) {
        throw YAML::Exception(at.Mark(), "key nested deeper than " + std::to_string(kMaxYamlKeySteps) + " levels");
    }
    return path;
}

std::string ReadWholeFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open file '" + fileName + "'");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::runtime_error("cannot read file '" + fileName + "'");
    return text;
}

nlohmann::json ParseJsonObject(const std::string& text) {
    // The property-tree reader and writer recurse per level.
    if (!Korvane::Bax::Utils::JsonNestingWithin(text)) {
        throw std::runtime_error("the settings file is nested deeper than " +
                                 std::to_string(Korvane::Bax::Utils::kMaxJsonNesting) + " levels");
    }
    nlohmann::json doc = nlohmann::json::parse(text);
    // A settings document whose top level is not an object would replace the
    // whole settings tree; refuse it like any other unreadable file.
    if (!doc.is_object()) throw std::runtime_error("the top level of the settings file is not a JSON object");
    return doc;
}

pt::ptree ReadPropertyTree(const std::string& jsonText) {
    std::istringstream in(jsonText);
    pt::ptree tree;
    pt::read_json(in, tree);
    return tree;
}

}  // namespace

Config::Config() : tree_(std::make_unique<Tree>()) {}
Config::~Config() = default;

void Config::ParseYamlConfig(const std::string& fileName) {
    KLOG(debug, kChannel) << "File name: " << fileName;
    YAML::Node document;
    try {
        document = YAML::LoadFile(fileName);
    } catch (const std::exception& e) {
        // Departure: only a missing file is passed over. A file that is there
        // but cannot be read or parsed (cut short, half written) must not let
        // the updater run on defaults.
        struct stat status {};
        if (::stat(fileName.c_str(), &status) == 0 || errno != ENOENT) throw;
        KLOG(warning, kChannel) << "Parsing user config failed:" << e.what();
        return;
    }

    struct Entry {
        std::string prefix;
        YAML::Node key;
        YAML::Node value;
    };
    // Breadth-first: the pairs of a nested map are handled after everything
    // queued before them, so a level's scalars come before its nested maps.
    std::deque<Entry> queue;
    // Every pair and list element read counts once, also when an alias
    // makes the same part of the document be read again.
    std::size_t entries = 0;
    auto count = [&entries](const YAML::Node& at) {
        if (++entries > kMaxYamlEntries) {
            throw YAML::Exception(at.Mark(), "more than " + std::to_string(kMaxYamlEntries) + " entries");
        }
    };
    if (document.IsMap()) {
        for (auto it = document.begin(); it != document.end(); ++it) {
            count(it->first);
            queue.push_back({"", it->first, it->second});
        }
    }

    pt::ptree& root = tree_->root;
    while (!queue.empty()) {
        Entry entry = std::move(queue.front());
        queue.pop_front();
        const std::string fullKey = CheckedKeyPath(CombinePath(entry.prefix, ScalarText(entry.key)), entry.key);
        const YAML::Node& value = entry.value;
        if (value.IsScalar()) {
            root.put(fullKey, value.Scalar());
        } else if (value.IsMap()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                count(it->first);
                queue.push_back({fullKey, it->first, it->second});
            }
        } else if (value.IsSequence()) {
            pt::ptree list;
            for (const YAML::Node& element : value) {
                count(element);
                pt::ptree item;
                if (element.IsMap()) {
                    for (auto it = element.begin(); it != element.end(); ++it) {
                        count(it->first);
                        item.put(CheckedKeyPath(ScalarText(it->first), it->first), ScalarText(it->second));
                    }
                } else {
                    item.put_value(ScalarText(element));
                }
                list.push_back({"", item});
            }
            // An empty sequence keeps what the tree held at that key.
            if (!list.empty()) root.put_child(fullKey, list);
        }
        // A key without a value leaves the tree as it was.
    }
}

void Config::ParseJsonConfig(const std::string& fileName) {
    KLOG(debug, kChannel) << "File name: " << fileName;
    if (fileName.empty()) KLOG(warning, kChannel) << "Config file passed is empty!";
    try {
        const std::string fileText = ReadWholeFile(fileName);
        nlohmann::json patch = ParseJsonObject(fileText);
        if (tree_->root.empty()) {
            tree_->root = ReadPropertyTree(fileText);
            return;
        }
        nlohmann::json merged = nlohmann::json::parse(ToJson());
        merged.merge_patch(patch);
        tree_->root = ReadPropertyTree(merged.dump());
    } catch (const std::exception& e) {
        KLOG(warning, kChannel) << "Parsing user config failed:" << e.what();
    }
}

std::string Config::ToJson() const {
    std::ostringstream out;
    pt::write_json(out, tree_->root, true);
    return out.str();
}

template <typename T>
std::optional<T> Config::GetValue(const std::string& key) const {
    auto node = tree_->root.get_child_optional(key);
    if (!node) return std::nullopt;
    return NodeValue<T>(*node);
}

template <typename T>
bool Config::ValueExist(const std::string& key) const {
    return GetValue<T>(key).has_value();
}

template <typename T>
bool Config::SetValue(const std::string& key, const T& value) {
    if (key.empty()) return false;
    const bool existed = ValueExist<T>(key);
    tree_->root.put(key, ToText(value));
    return existed;
}

template <typename T>
std::optional<std::vector<std::string>> Config::GetValues(const std::string& key) const {
    if (key.empty()) return std::nullopt;
    auto node = tree_->root.get_child_optional(key);
    if (!node || node->empty()) return std::nullopt;
    std::vector<std::string> values;
    for (const auto& [name, child] : *node) values.push_back(child.data());
    return values;
}

template <typename T>
bool Config::SetValues(const std::string& key, const std::vector<std::string>& values) {
    if (key.empty()) return false;
    const bool existed = ValueExist<std::string>(key);
    pt::ptree list;
    for (const std::string& value : values) list.push_back({"", pt::ptree(value)});
    tree_->root.put_child(key, list);
    return existed;
}

template <typename K, typename V>
std::optional<std::vector<std::pair<std::string, std::string>>> Config::GetPairValues(const std::string& key) const {
    if (key.empty()) return std::nullopt;
    auto node = tree_->root.get_child_optional(key);
    if (!node || node->empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, child] : *node) {
        if (!child.data().empty()) pairs.emplace_back(name, child.data());
    }
    if (pairs.empty()) return std::nullopt;
    return pairs;
}

template <typename K, typename V>
std::optional<std::vector<std::unordered_map<std::string, std::string>>> Config::GetArrayOfPairValues(
    const std::string& key) const {
    if (key.empty()) return std::nullopt;
    auto node = tree_->root.get_child_optional(key);
    if (!node || node->empty()) return std::nullopt;
    std::vector<std::unordered_map<std::string, std::string>> maps;
    for (const auto& [name, child] : *node) {
        std::unordered_map<std::string, std::string> entries;
        for (const auto& [grandName, grandChild] : child) entries.insert_or_assign(grandName, grandChild.data());
        if (!entries.empty()) maps.push_back(std::move(entries));
    }
    if (maps.empty()) return std::nullopt;
    return maps;
}

template std::optional<std::string> Config::GetValue<std::string>(const std::string&) const;
template std::optional<int> Config::GetValue<int>(const std::string&) const;
template std::optional<unsigned int> Config::GetValue<unsigned int>(const std::string&) const;
template std::optional<unsigned long> Config::GetValue<unsigned long>(const std::string&) const;
template std::optional<unsigned long long> Config::GetValue<unsigned long long>(const std::string&) const;

template bool Config::ValueExist<std::string>(const std::string&) const;
template bool Config::ValueExist<int>(const std::string&) const;
template bool Config::ValueExist<unsigned int>(const std::string&) const;
template bool Config::ValueExist<unsigned long>(const std::string&) const;
template bool Config::ValueExist<unsigned long long>(const std::string&) const;

template bool Config::SetValue<std::string>(const std::string&, const std::string&);
template bool Config::SetValue<int>(const std::string&, const int&);
template bool Config::SetValue<unsigned int>(const std::string&, const unsigned int&);
template bool Config::SetValue<unsigned long long>(const std::string&, const unsigned long long&);

template std::optional<std::vector<std::string>> Config::GetValues<std::string>(const std::string&) const;
template bool Config::SetValues<std::string>(const std::string&, const std::vector<std::string>&);

template std::optional<std::vector<std::pair<std::string, std::string>>>
Config::GetPairValues<std::string, std::string>(const std::string&) const;
template std::optional<std::vector<std::unordered_map<std::string, std::string>>>
Config::GetArrayOfPairValues<std::string, std::string>(const std::string&) const;

}  // namespace Korvane::Updater
