// A read-only JSON document read with the lenient rules request handlers
// expect of their inputs:
//   - a number may also be given as a string holding a decimal integer;
//   - asking whether an array has a member answers false; asking a scalar
//     (null, boolean, number, string) raises an error;
//   - a list may be an array or an object, whose member values are taken in
//     document order.
// Reading errors are std::runtime_error with a short text. Values share the
// parsed document; copies are cheap and safe to read from several threads.
// Answers are written with nlohmann JSON directly (compact `dump()`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace Korvane::Bax::Http {

class JsonValue {
public:
    // Parses exactly one JSON value; space, tab, CR and LF may surround it.
    // std::nullopt for anything else (empty text, malformed JSON, trailing
    // text, arrays and objects nested deeper than 128 levels).
    static std::optional<JsonValue> Parse(std::string_view text);

    bool IsNull() const;
    bool IsObject() const;
    bool IsArray() const;
    bool IsString() const;

    // True when this object has member `key`; false for an array; throws for a scalar.
    bool Has(const std::string& key) const;
    // Member `key` of an object; throws when this is not an object or has no such member.
    JsonValue Get(const std::string& key) const;

    // The text of a JSON string; throws for any other type.
    std::string AsString() const;
    // A JSON integer, or a string whose whole text is a decimal integer with
    // an optional leading "+" or "-". Throws for fractions, exponents,
    // booleans, null, arrays, objects and values out of range.
    int64_t AsInt64() const;
    // As AsInt64, for an unsigned 64-bit value; a negative value throws.
    uint64_t AsUInt64() const;

    // The elements of an array or the member values of an object, in order;
    // throws for a scalar.
    std::vector<JsonValue> Elements() const;

    // Appends each element (see Elements) to `out` as a string. Throws at the
    // first element that is not a string; the ones before it stay appended.
    void AppendStrings(std::vector<std::string>& out) const;

    // Compact text of this value.
    std::string Dump() const;

private:
    using Document = nlohmann::ordered_json;
    JsonValue(std::shared_ptr<const Document> root, const Document* node) : root_(std::move(root)), node_(node) {}

    std::shared_ptr<const Document> root_;  // keeps node_ alive
    const Document* node_;
};

}  // namespace Korvane::Bax::Http
