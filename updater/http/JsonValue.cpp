/*
 * Parses JSON text into one shared tree and hands out light views of its nodes. Parse builds the
 * tree; a view pairs a shared owner with a raw pointer to its node, and Get and Elements make
 * further views by copying the owner, so a child may outlive the view it came from. Both integer
 * readers go through ReadInteger, which turns to ParseDecimal for strings. Malformed text gives an
 * empty optional, while reading a node as the wrong type throws.
 */
#include "http/JsonValue.h"

#include <charconv>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/JsonNesting.h"

namespace Korvane::Bax::Http {
namespace {

const char* TypeName(const nlohmann::ordered_json& value) { return value.type_name(); }

// Parses "[+-]?[0-9]+" into T; std::nullopt for anything else or out of range.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // The digits are read unsigned and the sign is applied afterwards, because the lowest signed
    // value has a magnitude one above the signed maximum.
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    if constexpr (std::is_signed_v<T>) {
        // For int64_t, "-9223372036854775808" just fits, while the same digits without the minus
        // sign are refused.
        const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
        if (magnitude > limit) {
            return std::nullopt;
        }
        // Negating in unsigned arithmetic avoids signed overflow: for "-5", 0 - 5 wraps to 2^64 -
        // 5, which the cast turns into -5.
        return negative ? static_cast<T>(0 - magnitude) : static_cast<T>(magnitude);
    } else {
        // "-0" is accepted and reads as 0.
        if (negative && magnitude != 0) {
            return std::nullopt;
        }
        return static_cast<T>(magnitude);
    }
}

template <typename T>
T ReadInteger(const nlohmann::ordered_json& value) {
    // This test has to come first: is_number_integer is also true for unsigned numbers, and values
    // above the int64_t maximum would then be read as negative.
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
            throw std::runtime_error("number out of range");
        }
        return static_cast<T>(v);
    }
    // Numbers such as 1.0 or 1e3 are held as floating point, so they miss both number branches and
    // reach the final throw.
    if (value.is_number_integer()) {
        const int64_t v = value.get<int64_t>();
        if (std::is_unsigned_v<T> && v < 0) {
            throw std::runtime_error("number out of range");
        }
        return static_cast<T>(v);
    }
    if (value.is_string()) {
        if (auto parsed = ParseDecimal<T>(value.get_ref<const std::string&>())) {
            return *parsed;
        }
        throw std::runtime_error("string is not an integer");
    }
    throw std::runtime_error(std::string("expected an integer, got ") + TypeName(value));
}

}  // namespace

std::optional<JsonValue> JsonValue::Parse(std::string_view text) {
    // nlohmann accepts exactly one value with white space around it; it
    // refuses trailing text, empty input and invalid UTF-8 in strings. A
    // document nested too deeply for the recursive walks is refused as well.
    if (!Korvane::Bax::Utils::JsonNestingWithin(text)) {
        return std::nullopt;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value.
    auto document = std::make_shared<Document>(Document::parse(text, nullptr, false));
    if (document->is_discarded()) {
        return std::nullopt;
    }
    // Taken before the move below, which leaves document empty.
    const Document* node = document.get();
    return JsonValue(std::move(document), node);
}

bool JsonValue::IsNull() const { return node_->is_null(); }
bool JsonValue::IsObject() const { return node_->is_object(); }
bool JsonValue::IsArray() const { return node_->is_array(); }
bool JsonValue::IsString() const { return node_->is_string(); }

bool JsonValue::Has(const std::string& key) const {
    if (node_->is_object()) {
        return node_->contains(key);
    }
    if (node_->is_array()) {
        return false;
    }
    throw std::runtime_error(std::string("value is not a container: ") + TypeName(*node_));
}

JsonValue JsonValue::Get(const std::string& key) const {
    if (!node_->is_object()) {
        throw std::runtime_error(std::string("value is not an object: ") + TypeName(*node_));
    }
    const auto it = node_->find(key);
    if (it == node_->end()) {
        throw std::runtime_error("no member " + key);
    }
    return JsonValue(root_, &*it);
}

std::string JsonValue::AsString() const {
    if (!node_->is_string()) {
        throw std::runtime_error(std::string("expected a string, got ") + TypeName(*node_));
    }
    return node_->get<std::string>();
}

int64_t JsonValue::AsInt64() const { return ReadInteger<int64_t>(*node_); }

uint64_t JsonValue::AsUInt64() const { return ReadInteger<uint64_t>(*node_); }

std::vector<JsonValue> JsonValue::Elements() const {
    if (!node_->is_array() && !node_->is_object()) {
        throw std::runtime_error(std::string("value is not a container: ") + TypeName(*node_));
    }
    std::vector<JsonValue> elements;
    elements.reserve(node_->size());
    // Iterating an object this way yields its member values without the keys, so one loop serves
    // both containers.
    for (const auto& element : *node_) {
        elements.push_back(JsonValue(root_, &element));
    }
    return elements;
}

void JsonValue::AppendStrings(std::vector<std::string>& out) const {
    // Elements throws for a scalar before anything is appended.
    for (const JsonValue& element : Elements()) {
        out.push_back(element.AsString());
    }
}

std::string JsonValue::Dump() const { return node_->dump(); }

}  // namespace Korvane::Bax::Http
