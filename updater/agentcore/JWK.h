// One JSON Web Key of the agent core's key set.
//
// A JWK is a read-only map of field names to texts; it is shared as
// std::shared_ptr<const JWK> and may be read from any number of threads.
// Keys read from the agent core hold exactly the fields of JWK::fieldSet.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace Quorix {

class JWK : public std::enable_shared_from_this<JWK> {
public:
    using Fields = std::map<std::string, std::string>;

    // The fields a key is made of, in the order that drives the key-set
    // parser, Cmp and Validate.
    static const std::array<const char*, 4> fieldSet;

    JWK() = default;
    explicit JWK(Fields fields) : fields_(std::move(fields)) {}

    // The field's text, "" when the key has no such field.
    std::string Get(const char* name) const;
    std::string Kty() const { return Get("kty"); }
    bool IsEmpty() const { return fields_.empty(); }

    // "{\n", one line "\"name\" : \"value\"\n" per field in name order, "}".
    // Names and values are written as they are (no escaping).
    std::string ToString() const;

    // True when every field name is one of fieldSet; values are not looked at.
    bool Validate() const;

    // Strict ordering of a key set: at the first field of fieldSet whose
    // texts differ, a key orders before another when its text is greater
    // (so a set runs in descending order). Keys equal in all four fields are
    // equivalent. For pointers, false when either is empty.
    struct Cmp {
        bool operator()(const JWK& a, const JWK& b) const;
        bool operator()(const std::shared_ptr<const JWK>& a, const std::shared_ptr<const JWK>& b) const;
    };

private:
    Fields fields_;
};

// The agent core's key set; never holds an empty pointer.
using JWKSet = std::set<std::shared_ptr<const JWK>, JWK::Cmp>;

}  // namespace Quorix
